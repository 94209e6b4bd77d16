// The callback server's one route: Google's redirect back from the authorisation page, carrying
// the state and either a code or the user's refusal. Only the first acceptable callback counts.
#include <openssl/crypto.h>

#include <string_view>
#include <vector>

#include "core/http/request.hpp"
#include "sync/google/sign_in_flow.hpp"

namespace velmora {

namespace {

constexpr std::size_t kCodeLimit = 4096;

// Every value of one query parameter, in order; "+" is a blank, pairs with a bad escape are skipped.
std::vector<std::string> queryValues(std::string_view query, std::string_view name) {
  std::vector<std::string> values;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string rawKey(pair.substr(0, eq)), rawValue(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    for (auto* part : {&rawKey, &rawValue})
      for (char& c : *part)
        if (c == '+') c = ' ';
    std::string key, value;
    if (!http::percentDecode(rawKey, key) || !http::percentDecode(rawValue, value)) continue;
    if (key == name) values.push_back(std::move(value));
  }
  return values;
}

bool sameSecret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// The answer goes out whole before the handler goes on: ending the flow closes the callback
// server, and with it this connection, at once.
void answer(http::ResponseWriter& w, int status, std::string_view body) {
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  w.write(body);
  w.flush();
}

// 400 and 409: the sentence and a newline, never sniffed as anything else.
void refuse(http::ResponseWriter& w, int status, std::string_view sentence) {
  w.header().set("X-Content-Type-Options", "nosniff");
  answer(w, status, std::string(sentence) + "\n");
}

void page(http::ResponseWriter& w, std::string_view sentence) { answer(w, 200, sentence); }

}  // namespace

void googleCallback(GoogleOAuth::Flow& flow, http::ResponseWriter& w, http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  w.header().set("Referrer-Policy", "no-referrer");
  w.header().set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
  w.header().set("Content-Type", "text/plain; charset=utf-8");

  // Only the exact redirect address: a page that reaches this port under another name
  // ("localhost", a rebinding domain) is not Google's redirect.
  auto states = queryValues(r.rawQuery, "state");
  if (r.headers.values("Host").size() != 1 || r.headers.get("Host") != flow.host || states.size() != 1 ||
      !sameSecret(states[0], flow.state))
    return refuse(w, 400, "Invalid Google sign-in response.");

  std::lock_guard lock(flow.mu);
  if (flow.consumed) return refuse(w, 409, "This sign-in response has already been used.");
  auto errors = queryValues(r.rawQuery, "error");
  if (!errors.empty() && !errors[0].empty()) {
    flow.consumed = true;
    page(w, "Google access was declined. Return to Velmora Local to try again.");
    flow.cancel.request_stop();
    return;
  }
  auto codes = queryValues(r.rawQuery, "code");
  if (codes.size() != 1 || codes[0].empty() || codes[0].size() > kCodeLimit)
    return refuse(w, 400, "Missing Google authorization code.");
  flow.consumed = true;
  page(w, "Google sign-in received. You can close this tab and return to Velmora Local while it verifies the connection.");
  flow.code = std::move(codes[0]);
  flow.codeArrived.notify_all();
}

}  // namespace velmora
