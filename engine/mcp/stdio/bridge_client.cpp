/*
 * Carries one tool call to the engine's local bridge and turns whatever comes back into a
 * ToolAnswer. Reads and writes share one sending step, which checks the listener, posts the call
 * with a fresh nonce and records the outcome in a Reply. Its flags must be tested before status
 * and body, because an unproven reply has both filled in. Reads hand on re-encoded JSON, while
 * writes hand on the receipt only if it names the same request.
 */
#include "mcp/stdio/bridge_client.hpp"

#include "core/random/random.hpp"
#include "mcp/bridge_proof.hpp"
#include "mcp/stdio/listener_owner.hpp"
#include "mcp/stdio/locator_file.hpp"

namespace velmora::agent {

namespace {

constexpr std::size_t kReplyLimit = 1048576;

const char* kEngineGone = "Velmora desktop engine is no longer available";
const char* kReadOversized = "Velmora tool result exceeded its size limit";
const char* kReadFailed = "Velmora could not complete this tool request";
const char* kWriteUnreachable =
    "Brisel write receipt unavailable. Retry only the identical requestId and arguments; never create a new "
    "requestId to repeat an uncertain write.";
const char* kWriteUnreadable = "Brisel write receipt unavailable; inspect the target before another action";
const char* kWriteRefused =
    "Brisel could not authorize or validate this direct write. Check MCP write access and request arguments.";

}  // namespace

std::string safeCompact(const nlohmann::json& value) {
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would throw.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // U+2028 and U+2029 take three bytes in UTF-8 (E2 80 A8 and E2 80 A9), so the other two are
      // skipped.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

BridgeClient::BridgeClient(std::string url, std::string token, std::string proofKey,
                           std::chrono::milliseconds timeout)
    : url_(std::move(url)), token_(std::move(token)), proofKey_(std::move(proofKey)), client_([&] {
        web::ClientOptions o;
        o.timeout = timeout;
        o.maxBody = kReplyLimit;
        return o;
      }()) {}

BridgeClient::Reply BridgeClient::post(const std::string& tool, const nlohmann::json& arguments) const {
  nlohmann::json request{{"arguments", arguments}, {"name", tool}};
  Reply reply;
  // The engine that wrote the locator may be gone and its port taken by someone else: the token
  // and the arguments go only to a listener of this user.
  auto address = bridgeAddress(url_);
  if (!address || !loopbackListenerIsOurs(address->host, address->port)) {
    reply.strangeListener = true;
    return reply;
  }
  web::Request r;
  r.method = "POST";
  r.url = url_;
  // A new nonce for each call ties the proof to this exchange, so a proof from an earlier answer
  // does not fit.
  auto nonce = randomBase32(32);
  if (!nonce) {
    reply.transportFailed = true;
    return reply;
  }
  r.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"},
               {kBridgeNonceHeader, *nonce}};
  r.body = safeCompact(request);
  auto sent = client_.send(r);
  if (!sent) {
    reply.transportFailed = true;
    return reply;
  }
  // Returns with status still 0 and no body, so only the flag tells what happened.
  if (sent->overLimit) {
    reply.overLimit = true;
    return reply;
  }
  reply.status = sent->status;
  reply.body = std::move(sent->body);
  // The proof covers the nonce, the request body as sent, the status and the reply body. `r.body`
  // and `reply.body` must therefore stay byte for byte as they were until this comparison.
  auto proof = sent->headers.find(kBridgeProofHeader);
  if (proof == sent->headers.end() ||
      !sameSecret(proof->second, bridgeProof(proofKey_, *nonce, r.body, static_cast<int>(reply.status), reply.body)))
    reply.unproven = true;
  return reply;
}

ToolAnswer BridgeClient::forwardRead(const std::string& tool, const nlohmann::json& arguments) const {
  Reply reply = post(tool, arguments);
  if (reply.strangeListener) return {kEngineGone, true};
  // Whatever answers without the proof is not the engine that wrote the locator.
  if (reply.transportFailed) return {kEngineGone, true};
  if (reply.overLimit) return {kReadOversized, true};
  if (reply.unproven) return {kEngineGone, true};
  if (reply.status < 200 || reply.status > 299) return {kReadFailed, true};
  // With exceptions off, a parse error gives a discarded value instead of throwing.
  auto value = nlohmann::json::parse(reply.body, nullptr, false);
  if (value.is_discarded()) return {"the engine's answer is not valid JSON", true};
  return {safeCompact(value), false};
}

// Unlike a read, a write whose answer is lost may still have taken effect, so the messages steer
// the caller to the same requestId or to inspecting the target.
ToolAnswer BridgeClient::forwardWrite(const std::string& tool, const nlohmann::json& arguments) const {
  Reply reply = post(tool, arguments);
  // Nothing was sent, so no write can have happened.
  if (reply.strangeListener) return {kEngineGone, true};
  if (reply.transportFailed) return {kWriteUnreachable, true};
  if (reply.overLimit || reply.unproven) return {kWriteUnreadable, true};
  if (reply.status < 200 || reply.status > 299) return {kWriteRefused, true};
  // The receipt must be the one of this write, whatever carried it here.
  auto receipt = nlohmann::json::parse(reply.body, nullptr, false);
  // Both sides must be objects that have a requestId before the two are compared, because
  // nlohmann's const operator[] requires the key to exist. A receipt for "a1" does not answer a
  // write sent as "a2".
  if (!receipt.is_object() || !arguments.is_object() || !receipt.contains("requestId") ||
      !arguments.contains("requestId") || receipt["requestId"] != arguments["requestId"])
    return {kWriteUnreadable, true};
  return {reply.body, false};
}

}  // namespace velmora::agent
