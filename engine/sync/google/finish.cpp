// Completing a flow once its code has arrived: the code exchange, the granted scopes, the
// signed-in address, and then the new account or the calendar grant. Every failure ends in a
// fixed sentence; what went wrong inside stays out of the status.
#include "core/store/store.hpp"
#include "sync/google/authorization_request.hpp"
#include "sync/google/gmail_profile.hpp"
#include "sync/google/google_secret.hpp"
#include "sync/google/sign_in_flow.hpp"
#include "sync/google/token_endpoint.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora {

namespace {

googleStatus failed(std::string sentence) { return googleStatus{"error", std::move(sentence), ""}; }

}  // namespace

googleStatus GoogleOAuth::finish(std::stop_token flowContext, const Flow& flow, const std::string& code) {
  const googleStatus incomplete =
      failed("Google sign-in could not be completed. Try again or contact the app publisher if it continues.");
  const GoogleSettings& google = sy_.config().google;
  const bool calendar = !flow.calendarAccountID.empty();

  auto exchanged = exchangeCode(google, flow.client, code, flow.redirect, flow.verifier, flowContext);
  if (!exchanged || exchanged->refreshToken.empty()) return incomplete;
  if (exchanged->scope && !grantsScopes(*exchanged->scope, calendar)) return incomplete;

  auto address = gmailProfileAddress(google, exchanged->token.accessToken, flowContext);
  if (!address || !plainMailAddress(*address) || flowContext.stop_requested()) return incomplete;

  googleSecret grant{flow.client, exchanged->refreshToken, 0};
  if (calendar) {
    grant.CalendarScopesVersion = kCalendarScopesVersion;
    auto settings = sy_.store().AccountSettings(flow.calendarAccountID);
    if (!settings || settings->authType != "google" || !sameAddressIgnoringCase(settings->email, *address))
      return failed("Choose the same Google account as the selected Gmail inbox.");
    if (!sy_.storeCalendarGrant(flow.calendarAccountID, grant, exchanged->token)) return incomplete;
    return googleStatus{"connected", "", flow.calendarAccountID};
  }

  auto account = sy_.addGoogleAccount(flowContext, grant, exchanged->token, *address);
  if (!account) return failed("Gmail could not be connected. Check IMAP access and whether the account is already added.");
  return googleStatus{"connected", "", account->id};
}

}  // namespace velmora
