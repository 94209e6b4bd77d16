// The device sign-in: the engine asks the service for a device code bound to the S256 challenge
// of a secret verifier, the user approves it in the browser, and polls carrying the verifier
// bring back the bearer token. Flows live in memory only.
#include <openssl/sha.h>

#include <array>

#include "assistant/assistant_service.hpp"
#include "core/http/respond.hpp"

namespace velmora::assistant {

namespace {

// Only the challenge leaves the engine here; the verifier waits in the flow until the first poll.
struct StartBody {
  std::string challenge;
  void describe(json::Fields& f) { f("challenge", challenge); }
};

struct StartReply {
  std::string deviceCode, userCode, verificationUrl;
  std::int64_t expiresIn = 0, interval = 0;
  void describe(json::Fields& f) {
    f("deviceCode", deviceCode)("userCode", userCode)("verificationUrl", verificationUrl)("expiresIn", expiresIn)(
        "interval", interval);
  }
};

// What the caller sees of a new flow. The random id stands in for the device code, which stays in
// the engine along with the verifier.
struct StartAnswer {
  std::string id, verificationUrl, userCode;
  std::int64_t expiresIn = 0, interval = 0;
  void describe(json::Fields& f) {
    f("id", id)("verificationUrl", verificationUrl)("userCode", userCode)("expiresIn", expiresIn)("interval",
                                                                                                  interval);
  }
};

struct PollBody {
  std::string deviceCode, verifier;
  void describe(json::Fields& f) { f("deviceCode", deviceCode)("verifier", verifier); }
};

struct PollReply {
  std::string status, accessToken;
  void describe(json::Fields& f) { f("status", status)("accessToken", accessToken); }
};

struct PollAnswer {
  std::string status;
  // Seconds to wait before the next poll, set only together with "pending".
  std::optional<std::int64_t> retryAfter;
  void describe(json::Fields& f) { f("status", status)("retryAfter", retryAfter, json::omitEmpty); }
};

Error invalidSignIn() { return problem("Brisel AI returned an invalid sign-in response."); }

// The explicit length 4 keeps the NUL and the space in the refused set; read as a plain C string,
// the literal would end at its NUL.
bool validDeviceCode(const std::string& code) {
  return code.size() >= 16 && code.size() <= 2048 &&
         code.find_first_of(std::string_view("\r\n\0 ", 4)) == std::string::npos;
}

bool validUserCode(const std::string& code) {
  if (code.size() < 4 || code.size() > 64) return false;
  for (char c : code)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

// Unpadded base64url: three bytes give four characters, and one or two left over give two or
// three. The 32 verifier bytes make ten full groups and two spare bytes, so 40 + 3 = 43
// characters; the 24 id bytes make 32.
std::string base64Url(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

// Hashes the encoded text of the verifier, not the raw random bytes, so the poll has to send that
// same text for the two to match.
std::string codeChallenge(const std::string& verifier) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64Url(digest);
}

// Expired flows count too until a start sweeps them out or a poll of their id removes them.
std::size_t AssistantService::openFlows() {
  std::lock_guard hold(mu_);
  return flows_.size();
}

// The service is called without holding mu_, and the flow is stored only once the reply has passed
// its checks, so a failed start leaves nothing behind.
void AssistantService::startDeviceFlow(http::ResponseWriter& w, http::Request& r) {
  if (config_.demo) return http::respondError(w, problem("Brisel AI cannot connect from demo mode."));
  std::array<std::uint8_t, 32> verifierBytes{};
  std::array<std::uint8_t, 24> idBytes{};
  if (!config_.random(verifierBytes) || !config_.random(idBytes))
    return http::respondError(w, problem("Could not start secure Brisel AI sign-in."));
  std::string verifier = base64Url(verifierBytes);
  json::Encoded body = json::encode(StartBody{codeChallenge(verifier)});
  StartReply reply;
  if (!config_.service->post("/api/device/start", "", &body, &reply, r.stop))
    return http::respondError(w, problem("Could not start Brisel AI sign-in. Try again when you are online."));
  if (!validDeviceCode(reply.deviceCode) || !validUserCode(reply.userCode) ||
      !config_.service->onService(reply.verificationUrl) || reply.expiresIn < 30 || reply.expiresIn > 900 ||
      reply.interval < 1 || reply.interval > 30)
    return http::respondError(w, invalidSignIn());
  std::string id = base64Url(idBytes);
  // Read after the service has answered, so the lifetime counts from the reply and not from the
  // request.
  auto now = config_.now();
  DeviceFlow flow{reply.deviceCode, verifier, now + std::chrono::seconds(reply.expiresIn), reply.interval, {}, false};
  {
    std::lock_guard hold(mu_);
    // Sweeping before the count keeps abandoned sign-ins from filling the limit. Count and insert
    // share one lock, so two starts cannot both take the last place.
    std::erase_if(flows_, [&](const auto& entry) { return entry.second.expiresAt < now; });
    if (flows_.size() >= kMaxOpenFlows)
      return http::respondError(w, problem("Too many Brisel sign-in attempts are open. Cancel one and try again."));
    flows_[id] = std::move(flow);
  }
  http::respondValue(w, StartAnswer{id, reply.verificationUrl, reply.userCode, reply.expiresIn, reply.interval});
}

// Works in three stages: claim the flow under mu_, ask the service without the lock, then look the
// flow up again by id to release or end it. The iterator and reference from the first stage must
// not be used later, because a cancel can erase the flow during the call.
void AssistantService::pollDeviceFlow(http::ResponseWriter& w, http::Request& r) {
  std::string id = r.param("id");
  auto now = config_.now();
  PollBody body;
  std::int64_t interval = 0;
  {
    std::lock_guard hold(mu_);
    auto it = flows_.find(id);
    if (it == flows_.end()) return http::respondError(w, itemNotFound());
    DeviceFlow& flow = it->second;
    if (now > flow.expiresAt) {
      flows_.erase(it);
      return http::respondValue(w, PollAnswer{"expired", {}});
    }
    // One poll per interval reaches the service, and never two at once: a poll that overlaps
    // one still waiting for the service is answered here.
    if (flow.polling || (flow.lastPoll && now - *flow.lastPoll < std::chrono::seconds(flow.interval)))
      return http::respondValue(w, PollAnswer{"pending", flow.interval});
    // Set before the call, so a failed poll uses up its interval too. With an interval of 5, a
    // poll at 0 s goes out, one at 3 s is answered "pending", and one at 5 s goes out if the first
    // has returned.
    flow.lastPoll = now;
    flow.polling = true;
    // Copied out, because the flow may be gone by the time the request is encoded.
    body = {flow.deviceCode, flow.verifier};
    interval = flow.interval;
  }
  // The poll is over for this flow (if it still exists) whatever happens below.
  auto settle = [&] {
    std::lock_guard hold(mu_);
    if (auto it = flows_.find(id); it != flows_.end()) it->second.polling = false;
  };
  // True when this poll ended the flow; false when a cancel, a disconnect or another poll did.
  auto finish = [&] {
    std::lock_guard hold(mu_);
    return flows_.erase(id) == 1;
  };
  json::Encoded encoded = json::encode(body);
  PollReply reply;
  if (!config_.service->post("/api/device/poll", "", &encoded, &reply, r.stop)) {
    // A failed call leaves the flow open, so the caller can poll again until it expires.
    settle();
    return http::respondError(w, problem("Could not check Brisel AI sign-in. Try again shortly."));
  }
  if (reply.status == "pending") {
    settle();
    return http::respondValue(w, PollAnswer{"pending", interval});
  }
  if (reply.status == "expired" || reply.status == "denied") {
    if (!finish()) return http::respondError(w, itemNotFound());
    return http::respondValue(w, PollAnswer{reply.status, {}});
  }
  if (reply.status != "authorized" || !validAccessToken(reply.accessToken)) {
    settle();
    return http::respondError(w, invalidSignIn());
  }
  // The token is kept only by the poll that ends the flow, under the settings lock, so a cancel
  // or disconnect that came first wins and one that comes later removes what was stored.
  std::lock_guard settingsHold(settings_.lock());
  // mu_ is taken here inside the settings lock; code that took the two in the opposite order could
  // deadlock with this.
  if (!finish()) return http::respondError(w, itemNotFound());
  // The flow is already erased at this point, so after a keyring failure the user has to start a
  // new sign-in.
  if (!settings_.writeToken(reply.accessToken))
    return http::respondError(w, problem("Unlock this computer's keyring to finish connecting Brisel AI."));
  if (config_.refreshRemote) config_.refreshRemote();
  Error unsaved = problem("Brisel AI was authorized but its local settings could not be saved.");
  // The callback changes no setting; the call is made for the save, and its failure is reported
  // after the token has been written.
  if (!settings_.updateLocked([](AISettings&) -> Status { return {}; }, unsaved, unsaved))
    return http::respondError(w, unsaved);
  http::respondValue(w, PollAnswer{"authorized", {}});
}

// An unknown id gets the same empty answer, so cancelling twice does no harm. A poll that comes
// back authorized after the cancel finds no flow to end and does not store its token.
void AssistantService::cancelDeviceFlow(http::ResponseWriter& w, http::Request& r) {
  {
    std::lock_guard hold(mu_);
    flows_.erase(r.param("id"));
  }
  http::respondNothing(w);
}

}  // namespace velmora::assistant
