#include "mcp/bridge.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/http/respond.hpp"
#include "core/http/router.hpp"
#include "mcp/bridge_proof.hpp"
#include "mcp/mcp_manager.hpp"

namespace velmora {

namespace {

struct bridgeRequest {
  std::string name;
  json::Raw arguments;
  void describe(json::Fields& f) { f("name", name)("arguments", arguments); }
};

}  // namespace

http::Handler bridgeHandler(mcpManager& manager, std::string token, std::string proofKey,
                            std::chrono::milliseconds toolDeadline) {
  return [&manager, token = std::move(token), proofKey = std::move(proofKey), toolDeadline](http::ResponseWriter& w,
                                                                                           http::Request& r) {
    w.header().set("Cache-Control", "no-store");
    w.header().set("X-Content-Type-Options", "nosniff");
    // Only the agent's own client may keep a connection: anything else would hold one of the
    // bridge's connection slots for the idle time.
    if (!sameSecret(r.headers.get("Authorization"), "Bearer " + token)) w.header().set("Connection", "close");
    if (r.method != "POST" || r.path != "/tool") return http::plainText(w, 404, "404 page not found");
    if (!sameSecret(r.headers.get("Authorization"), "Bearer " + token)) return http::plainText(w, 401, "unauthorized");
    r.authenticated = true;

    // The answer is made in full first, so that its proof covers exactly what is sent.
    http::InProcessAnswer answer = http::serveInProcess(
        [&](http::ResponseWriter& inner, http::Request&) {
          bridgeRequest call;
          if (r.bodyTooLarge || r.body.size() > kBridgeBodyLimit || !json::decode(r.body, call))
            return http::plainText(inner, 400, "invalid tool request");
          auto deadline = std::chrono::steady_clock::now() + toolDeadline;
          // Calls to Google and the like end when the client goes away or the deadline passes.
          std::stop_source ended;
          std::stop_callback clientGone(r.stop, [&ended] { ended.request_stop(); });
          std::jthread timer([&ended, deadline](std::stop_token finished) {
            std::mutex mu;
            std::condition_variable_any wake;
            std::unique_lock lock(mu);
            wake.wait_until(lock, finished, deadline, [] { return false; });
            if (!finished.stop_requested()) ended.request_stop();
          });
          ToolContext ctx{ended.get_token(), deadline, std::nullopt};
          auto result = manager.callTool(ctx, call.name, call.arguments.text);
          if (!result) return http::respondError(inner, result.error());
          http::respond(inner, std::move(*result), std::nullopt);
        },
        "POST", "/tool", "");
    for (const auto& [name, value] : answer.headers.all()) w.header().set(name, value);
    w.header().set(kBridgeProofHeader, bridgeProof(proofKey, r.headers.get(kBridgeNonceHeader).substr(0, 256), r.body,
                                                   answer.status, answer.body));
    w.writeHeader(answer.status);
    if (!answer.body.empty()) w.writeOwned(std::move(answer.body));
  };
}

}  // namespace velmora
