#pragma once
// One sign-in attempt, shared by the sign-in service, its callback server and its waiter.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/http/server.hpp"
#include "sync/google/sign_in.hpp"

namespace velmora {

struct GoogleOAuth::Flow {
  std::string id;        // names the flow in the routes
  std::string state;     // the OAuth state value
  std::string verifier;  // the PKCE code verifier
  std::string redirect;  // "http://127.0.0.1:PORT/"
  std::string host;      // "127.0.0.1:PORT": the only Host a callback may name
  googleClient client;
  std::string calendarAccountID;  // empty for a mail sign-in

  std::mutex mu;  // over consumed, status and code
  bool consumed = false;
  googleStatus status{"pending", "", ""};
  std::optional<std::string> code;  // the code queue: room for one, filled at most once
  std::condition_variable_any codeArrived;

  // The flow's context: ended by the deadline, a newer flow, DELETE, a declined callback, or
  // the end of the engine.
  std::stop_source cancel;
  std::chrono::steady_clock::time_point deadline;

  std::unique_ptr<http::Server> server;  // the callback server, closed by the waiter
};

}  // namespace velmora
