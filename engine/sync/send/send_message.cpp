// Sending: compose, hand the message to the SMTP server, and once it is accepted file the copy
// and remove the draft in the background.
#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/store/store.hpp"
#include "sync/accounts/account_login.hpp"
#include "sync/compose/compose.hpp"
#include "sync/net/sasl.hpp"
#include "sync/send/provider_filing.hpp"
#include "sync/smtp/client.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora {
namespace {

Error outgoingServerUnreachable(std::string_view host, std::uint16_t port) {
  return problem(fmt::format(
      "Couldn't connect to the outgoing mail server ({}), so the message wasn't sent. Check your internet "
      "connection and try again later.",
      net::address(host, port)));
}

}  // namespace

Status Syncer::Send(const Draft& draft) {
  auto out = Compose(store_, std::chrono::system_clock::now(), false, draft);
  if (!out) return fail(out.error());
  Credentials creds;
  auto client = signInWithFreshTokenOnRefusal(*this, draft.accountId, creds, [&](const Credentials& c) {
    const AccountSettings& s = c.settings;
    smtp::DialOptions options;
    options.timeouts = config_.timeouts;
    options.trust = config_.trust;
    auto sasl = saslFor(c);
    return smtp::dialSMTP(s.smtp.host, static_cast<std::uint16_t>(s.smtp.port), s.smtp.security, s.username, c.secret,
                          sasl.get(), options);
  });
  const AccountSettings& s = creds.settings;
  if (!client) {
    if (!client.error().is(net::kCantConnect)) return fail(client.error());
    // Told while writing, "Couldn't connect to" an address reads as the recipient's server; the
    // check of names and ports it advises belongs to adding an account.
    logf("send {}: {}", draft.accountId, client.error().text());
    return fail(outgoingServerUnreachable(s.smtp.host, static_cast<std::uint16_t>(s.smtp.port)));
  }
  if (auto sent = client->sendMail(out->From, out->Recipients, out->Raw); !sent) {
    client->close();
    return fail(problem(fmt::format("{} didn't accept the message: {}", s.smtp.host, sent.error().text())));
  }
  (void)client->quit();

  running_.spawn([this, accountId = draft.accountId, host = s.smtp.host, raw = std::move(out->Raw),
                  draftId = draft.draftId](std::stop_token stop) {
    fileSent(stop, accountId, host, raw, draftId);
  });
  return {};
}

void Syncer::fileSent(std::stop_token stop, const std::string& accountId, const std::string& smtpHost,
                      const std::string& raw, const std::string& draftId) {
  bool copyKept = true;
  bool stands = false;
  if (savesSentItself(smtpHost, config_.selfFilingDomains)) {
    // The provider files the copy itself; the next pass imports it.
    Wake(accountId);
  } else if (auto filed = file(accountId, "sent", raw, {"\\Seen"}, stop, &stands);
             !filed && !filed.error().is(kItemNotFound)) {
    logf("send {}: sent, but filing a copy in Sent failed: {}", accountId, filed.error().text());
    copyKept = false;
  } else if (filed && !stands) {
    logf("send {}: filed a copy in Sent that the server did not name", accountId);
    copyKept = false;
  }
  // Without a copy in Sent the draft is the user's only record of what went out: it stays, a
  // leftover draft being far better than a sent text nobody can find again.
  if (!draftId.empty() && !copyKept) {
    logf("send {}: the draft stays, as no copy of the sent message was filed", accountId);
  } else if (!draftId.empty()) {
    if (auto deleted = DeleteDraft(draftId); !deleted)
      logf("send {}: sent, but deleting the draft failed: {}", accountId, deleted.error().text());
  }
  if (callbacks_.onChange) callbacks_.onChange();
}

}  // namespace velmora
