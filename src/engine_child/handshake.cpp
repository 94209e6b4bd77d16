#include "engine_child/handshake.hpp"

#include <nlohmann/json.hpp>

namespace velmora::desktop {

namespace {

using json = nlohmann::json;

std::optional<std::uint16_t> portOf(const json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= 65535) return static_cast<std::uint16_t>(n);
  }
  // Negative integers, fractions, strings and everything else are refused.
  return std::nullopt;
}

}  // namespace

std::optional<Handshake> parseHandshake(std::string_view line) {
  // The parser keeps the last of two equal keys silently, so members of the top object are
  // counted while parsing: `port` or `token` given twice makes the line invalid.
  int ports = 0, tokens = 0;
  auto count = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (key == "port") ++ports;
      if (key == "token") ++tokens;
    }
    return true;
  };
  json value = json::parse(line.begin(), line.end(), count, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;

  const json* port = nullptr;
  const json* token = nullptr;
  if (value.is_object()) {
    if (ports != 1 || tokens != 1) return std::nullopt;
    port = &value["port"];
    token = &value["token"];
  } else if (value.is_array()) {
    if (value.size() != 2) return std::nullopt;
    port = &value[0];
    token = &value[1];
  } else {
    return std::nullopt;
  }
  auto p = portOf(*port);
  if (!p || !token->is_string()) return std::nullopt;
  return Handshake{*p, token->get<std::string>()};
}

EngineInfo engineInfoFor(const Handshake& handshake) {
  return EngineInfo{"http://127.0.0.1:" + std::to_string(handshake.port), handshake.token};
}

std::string engineInfoJson(const EngineInfo& info) {
  nlohmann::ordered_json j;
  j["url"] = info.url;
  j["token"] = info.token;
  return j.dump();
}

}  // namespace velmora::desktop
