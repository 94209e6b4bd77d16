#pragma once
// What the action tests against real servers share: the action ports wired to a running syncer,
// a chat request, and the error sentence of a route answer.
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>

#include "assistant/actions.hpp"
#include "assistant/settings.hpp"
#include "core/http/router.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora::assistant::testing {

inline ActionPorts portsFor(Store& store, SettingsStore& settings, Syncer& syncer, std::atomic<int>& notices) {
  ActionPorts ports;
  ports.store = &store;
  ports.settings = &settings;
  ports.wake = [&syncer](const std::string& id) { syncer.Wake(id); };
  ports.saveDraft = [&syncer](const Draft& d) { return syncer.SaveDraft(d); };
  ports.send = [&syncer](const Draft& d) { return syncer.Send(d); };
  ports.fileThread = [&syncer](std::stop_token stop, const std::string& account, const std::string& thread,
                               const std::string& folder, bool move) {
    return syncer.fileThread(stop, account, thread, folder, move);
  };
  ports.changed = [&notices] { ++notices; };
  return ports;
}

inline GenerateRequest chat(const std::string& requestId, const std::string& text) {
  GenerateRequest r;
  r.mode = "chat";
  r.requestId = requestId;
  r.instructions = text;
  return r;
}

inline std::string errorOf(const http::InProcessAnswer& a) {
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "<" + a.body + ">";
}

}  // namespace velmora::assistant::testing
