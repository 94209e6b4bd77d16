#pragma once
// The `--mcp` process's calls to the tool bridge: one POST per tool call, bounded in time and
// size, proxies ignored, redirects not followed, nothing sent to a port another user listens on,
// and no answer trusted without the bridge's proof. The proof's key comes from the locator and
// never goes on the wire, so whoever answers the port cannot make the proof from what it receives.
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "core/https_client/https_client.hpp"

namespace velmora::agent {

// A tool result: its one text item and whether it reports an error.
struct ToolAnswer {
  std::string text;
  bool isError = false;
};

class BridgeClient {
 public:
  BridgeClient(std::string url, std::string token, std::string proofKey, std::chrono::milliseconds timeout);
  ToolAnswer forwardRead(const std::string& tool, const nlohmann::json& arguments) const;
  ToolAnswer forwardWrite(const std::string& tool, const nlohmann::json& arguments) const;

 private:
  struct Reply {
    bool strangeListener = false;  // nothing was sent
    bool transportFailed = false;
    bool overLimit = false;
    bool unproven = false;
    long status = 0;
    std::string body;
  };
  Reply post(const std::string& tool, const nlohmann::json& arguments) const;

  std::string url_, token_, proofKey_;
  web::Client client_;
};

// Compact JSON with members in key order and "<", ">", "&", U+2028 and U+2029 escaped.
std::string safeCompact(const nlohmann::json& value);

}  // namespace velmora::agent
