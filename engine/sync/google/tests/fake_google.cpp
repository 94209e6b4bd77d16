/*
 * Answers token and profile requests on a server thread of its own while the test thread plays the
 * browser through authorize. A code issued there carries its challenge, redirect address, identity
 * and scope to token(), which redeems it once and hands out a refresh and an access token. Refresh
 * tokens come back to token() for further access tokens, and profile() turns an access token into
 * the identity that consented. The test and server threads share these maps and the script,
 * guarded by mu.
 */
#include "fake_google.hpp"

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "core/https_client/https_client.hpp"
#include "sync/google/pkce.hpp"

namespace velmora::testing {

namespace {

using Json = nlohmann::json;

void answerJson(http::ResponseWriter& w, int status, const Json& body) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  w.write(body.dump());
}

// Pluses become blanks before the escapes are decoded, so an escaped plus survives: "a%2Bb+c"
// gives "a+b c". Text with a malformed escape comes back undecoded, with its pluses already
// replaced.
std::string decode(std::string_view raw) {
  std::string plus(raw), out;
  for (char& c : plus)
    if (c == '+') c = ' ';
  if (!http::percentDecode(plus, out)) return plus;
  return out;
}

}  // namespace

// Each round cuts one pair off the front until nothing is left. "a=1&b&a=2" gives a → "2" and b →
// "": a name without "=" gets an empty value, and a later pair overwrites an earlier one.
std::map<std::string, std::string> parseForm(std::string_view text) {
  std::map<std::string, std::string> form;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    auto eq = pair.find('=');
    form[decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
  }
  return form;
}

FakeGoogle::FakeGoogle(std::string clientId, std::string clientSecret)
    : clientId_(std::move(clientId)), clientSecret_(std::move(clientSecret)) {
  router_.handle("POST", "/token", [this](http::ResponseWriter& w, http::Request& r) { token(w, r); });
  router_.handle("GET", "/gmail/v1/users/me/profile",
                 [this](http::ResponseWriter& w, http::Request& r) { profile(w, r); });
  server_ = std::make_unique<http::Server>(router_.handler());
  (void)server_->listen("127.0.0.1:0");
  // Serving starts after listen, so the system has already picked the port and base() is usable
  // once the constructor returns.
  serving_ = std::thread([this] { (void)server_->serve(); });
}

FakeGoogle::~FakeGoogle() {
  // Closing comes first because the thread is inside serve(), and join waits until that returns.
  server_->close();
  serving_.join();
}

std::string FakeGoogle::base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

// The list needs at least one token, since nextAccessToken falls back on its last entry. Resetting
// the count makes the next answer start at the front.
void FakeGoogle::setAccessTokens(std::vector<std::string> tokens) {
  std::lock_guard lock(mu);
  tokenSequence_ = std::move(tokens);
  issued_ = 0;
}

void FakeGoogle::acceptRefreshToken(const std::string& refreshToken, const std::string& identity) {
  std::lock_guard lock(mu);
  refreshTokens_[refreshToken] = identity;
}

// Called with mu held. With two tokens the indexes run 0, 1, 1, and so on: the count keeps growing
// while the index stops at the last entry.
std::string FakeGoogle::nextAccessToken() {
  std::string token = tokenSequence_[std::min(issued_, tokenSequence_.size() - 1)];
  ++issued_;
  return token;
}

FakeGoogle::Redirect FakeGoogle::authorize(const std::string& address, const std::string& identity) {
  Redirect out;
  if (address.rfind(authorizationUrl() + "?", 0) != 0) return {0, "", "not the authorisation endpoint: " + address};
  auto q = parseForm(std::string_view(address).substr(address.find('?') + 1));
  std::string prefix = "http://127.0.0.1:";
  // An S256 challenge is a 32-byte SHA-256 digest in unpadded base64url, which comes to 43
  // characters.
  if (q["response_type"] != "code" || q["client_id"] != clientId_ || q["code_challenge_method"] != "S256" ||
      q["access_type"] != "offline" || q["prompt"] != "consent" || q["state"].empty() ||
      q["code_challenge"].size() != 43 || q["redirect_uri"].rfind(prefix, 0) != 0 || q["scope"].empty())
    return {0, "", "authorisation request refused: " + address};
  std::string redirect = q["redirect_uri"];
  out.port = static_cast<std::uint16_t>(std::stoi(redirect.substr(prefix.size())));
  std::lock_guard lock(mu);
  std::string code = "4/code-" + std::to_string(++serial_);
  // Kept for token(), which demands the same redirect address and a verifier that hashes to this
  // challenge.
  codes_[code] = Code{q["code_challenge"], redirect, identity, q["scope"], false};
  out.target = "/?" + web::formEncode({{"state", q["state"]}, {"code", code}, {"scope", q["scope"]}});
  return out;
}

// Scripted faults are answered before the client check and before any grant is looked up, so they
// neither use up a code nor issue a token. The request is still counted and its form recorded.
void FakeGoogle::token(http::ResponseWriter& w, http::Request& r) {
  ++tokenRequests;
  int now = ++concurrentTokenRequests;
  // Raises the recorded maximum to now. A failed exchange reloads seen, and the loop ends once the
  // exchange succeeds or another request has stored a value at least as high.
  for (int seen = mostConcurrentTokenRequests; now > seen && !mostConcurrentTokenRequests.compare_exchange_weak(seen, now);) {
  }
  // Lowers the count on every return path below.
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { --n; }
  } leave{concurrentTokenRequests};

  auto form = parseForm(r.body);
  GoogleScript s;
  {
    // The script is copied so that the hook and the delay run without mu; a hook may take the lock
    // itself, and a test can go on changing the script.
    std::lock_guard lock(mu);
    forms.push_back(form);
    s = script;
  }
  if (onTokenRequest) onTokenRequest(form["grant_type"]);
  if (s.tokenDelay.count() > 0) std::this_thread::sleep_for(s.tokenDelay);
  if (s.tokenRedirect) {
    w.header().set("Location", "https://accounts.example/elsewhere");
    // The body holds a token that looks usable, so a client that overlooks the 302 would wrongly
    // succeed.
    return answerJson(w, 302, {{"access_token", "ya29.redirected"}, {"expires_in", 3600}});
  }
  if (s.tokenStatus == 400) return answerJson(w, 400, {{"error", "invalid_grant"}, {"error_description", "Token has been expired or revoked."}});
  if (s.tokenStatus != 0) return answerJson(w, s.tokenStatus, {{"error", "backend_error"}});
  if (s.tokenOversized)
    return answerJson(w, 200, {{"access_token", "ya29.big"}, {"expires_in", 3600}, {"padding", std::string(70 * 1024, 'x')}});
  if (form["client_id"] != clientId_ || form["client_secret"] != clientSecret_)
    return answerJson(w, 401, {{"error", "invalid_client"}});

  std::lock_guard lock(mu);
  Json answer{{"token_type", "Bearer"}};
  std::string identity, scope;
  if (form["grant_type"] == "authorization_code") {
    // A mismatch returns before the code is marked as used, so a failed attempt does not spend it.
    auto code = codes_.find(form["code"]);
    if (code == codes_.end() || code->second.used || code->second.redirect != form["redirect_uri"] ||
        velmora::codeChallenge(form["code_verifier"]) != code->second.challenge)
      return answerJson(w, 400, {{"error", "invalid_grant"}});
    code->second.used = true;
    identity = code->second.identity;
    scope = code->second.scope;
    std::string refresh = "rt-" + std::to_string(++serial_);
    refreshTokens_[refresh] = identity;
    if (!s.omitRefreshToken) answer["refresh_token"] = refresh;
  } else if (form["grant_type"] == "refresh_token") {
    auto known = refreshTokens_.find(form["refresh_token"]);
    if (known == refreshTokens_.end()) return answerJson(w, 400, {{"error", "invalid_grant"}});
    identity = known->second;
    scope = "https://mail.google.com/";
    if (s.rotateRefreshToken && !s.omitRefreshToken) {
      std::string refresh = "rt-" + std::to_string(++serial_);
      // The earlier refresh token stays in the map and goes on working after a rotation.
      refreshTokens_[refresh] = identity;
      answer["refresh_token"] = refresh;
    }
  } else {
    return answerJson(w, 400, {{"error", "unsupported_grant_type"}});
  }
  std::string access = nextAccessToken();
  accessTokens_[access] = identity;
  answer["access_token"] = access;
  if (!s.omitLifetime) answer["expires_in"] = 3599;
  if (s.scope) scope = *s.scope;
  if (!scope.empty()) answer["scope"] = scope;
  answerJson(w, 200, answer);
}

void FakeGoogle::profile(http::ResponseWriter& w, http::Request& r) {
  std::string auth = r.headers.get("Authorization");
  std::lock_guard lock(mu);
  // A missing or different scheme and an unknown token both end as end(), and so as a 401.
  auto known = auth.rfind("Bearer ", 0) == 0 ? accessTokens_.find(auth.substr(7)) : accessTokens_.end();
  if (known == accessTokens_.end()) return answerJson(w, 401, {{"error", {{"code", 401}}}});
  Json answer{{"emailAddress", script.profileAddress.value_or(known->second)}, {"messagesTotal", 12}};
  if (script.profileOversized) answer["padding"] = std::string(20 * 1024, 'x');
  answerJson(w, 200, answer);
}

}  // namespace velmora::testing
