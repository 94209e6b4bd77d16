/*
 * Runs an HTTP server on its own thread and answers the two queries of the import. For each
 * request serve() takes the mutex, records what came in and picks the answer; tests change the
 * key, the answers and the hook through setters that take the same mutex, so a script can change
 * between requests. A malformed request or unknown query also fails the running test, while a
 * wrong key just gets a 401.
 */
#pragma once
// A stand-in for Linear's GraphQL service on loopback, speaking real HTTP. It refuses requests
// whose path, method, content type, key or query text are not what the import must send, and
// otherwise answers from a script: the assigned issues in pages, or any answer a test sets.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/http/server.hpp"

namespace velmora::testing {

// The query texts exactly as the import must send them.
inline const std::string kViewerQuery = "query VelmoraViewer { viewer { id name } }";
inline const std::string kAssignedQuery =
    "query VelmoraAssigned($after: String) { viewer { id name assignedIssues(first: 50, after: $after) { nodes { id "
    "identifier title url dueDate updatedAt state { name type } } pageInfo { hasNextPage endCursor } } } }";

struct SeenRequest {
  std::string authorization, query;
  nlohmann::json variables;
};

// One answer: status and body.
struct Answer {
  int status = 200;
  std::string body;
};

// The defaults give an issue that linearTask accepts: id "1" gets the identifier ENG-1 and ends as
// task "linear-1". An empty dueDate is sent as JSON null.
inline nlohmann::json issue(const std::string& id, const std::string& stateType = "unstarted",
                            const std::string& dueDate = "") {
  return {{"id", id},
          {"identifier", "ENG-" + id},
          {"title", "Issue " + id},
          {"url", "https://linear.app/acme/issue/ENG-" + id},
          {"dueDate", dueDate.empty() ? nlohmann::json(nullptr) : nlohmann::json(dueDate)},
          {"updatedAt", "2026-01-01T00:00:00.000Z"},
          {"state", {{"name", "State " + stateType}, {"type", stateType}}}};
}

// One page of the assigned issues.
inline std::string page(const std::vector<nlohmann::json>& nodes, bool hasNext, const std::string& endCursor) {
  // An empty endCursor is sent as null, so a test can promise a next page without giving a cursor
  // for it.
  nlohmann::json body = {
      {"data",
       {{"viewer",
         {{"id", "user-1"},
          {"name", "Ada Lovelace"},
          {"assignedIssues",
           {{"nodes", nlohmann::json(nodes)},
            {"pageInfo",
             {{"hasNextPage", hasNext},
              {"endCursor", endCursor.empty() ? nlohmann::json(nullptr) : nlohmann::json(endCursor)}}}}}}}}}};
  return body.dump();
}

class FakeLinear {
 public:
  // Answers the assigned-issues query; `after` is the cursor sent (empty for the first page).
  using Pages = std::function<Answer(const std::string& after)>;

  explicit FakeLinear(std::string key)
      : key_(std::move(key)), server_([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {
    // Port 0 lets the system pick a free port. Listening comes before the thread starts, so base()
    // has the real port once the constructor returns.
    EXPECT_TRUE(server_.listen("127.0.0.1:0").has_value());
    thread_ = std::thread([this] { (void)server_.serve(); });
  }
  ~FakeLinear() {
    // Closing comes first so that serve() can return; a join before it would wait on a server
    // still running.
    server_.close();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  void setKey(std::string key) {
    std::lock_guard lock(mu_);
    key_ = std::move(key);
  }
  void setViewer(Answer a) {
    std::lock_guard lock(mu_);
    viewer_ = std::move(a);
  }
  void setPages(Pages p) {
    std::lock_guard lock(mu_);
    pages_ = std::move(p);
  }
  // A hook run before answering each request (to hold an answer back).
  void setBeforeAnswer(std::function<void(const std::string& query)> hook) {
    std::lock_guard lock(mu_);
    before_ = std::move(hook);
  }
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void forget() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    auto answer = [&](int status, const std::string& body) {
      w.header().set("Content-Type", "application/json");
      w.writeHeader(status);
      w.write(body);
    };
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    SeenRequest seen{r.headers.get("Authorization"), "", nullptr};
    if (body.is_object()) {
      seen.query = body.value("query", "");
      // Absent variables are recorded as a text, so they cannot pass for the explicit null that
      // the viewer query must send.
      seen.variables = body.contains("variables") ? body["variables"] : nlohmann::json("<missing>");
    }
    std::function<void(const std::string&)> before;
    Answer reply;
    {
      // The hook is copied here and run after the lock is released, so a hook that sleeps does not
      // block seen() or the setters. A page function runs with the lock held and must not call
      // back into this object.
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
      before = before_;
      // Just two members are allowed, so an added third one counts as malformed. This test
      // precedes the key check and fails the running test even when the key is wrong too.
      if (r.path != "/graphql" || r.method != "POST" || r.headers.get("Content-Type") != "application/json" ||
          !body.is_object() || body.size() != 2) {
        ADD_FAILURE() << "malformed request: " << r.method << " " << r.path << " " << r.body;
        reply = {400, R"({"errors":[{"message":"bad request"}]})"};
      } else if (seen.authorization != key_) {
        reply = {401, R"({"errors":[{"message":"authentication failed"}]})"};
      } else if (seen.query == kViewerQuery && seen.variables.is_null()) {
        reply = viewer_;
      } else if (seen.query == kAssignedQuery && seen.variables.is_object() && seen.variables.size() == 1 &&
                 seen.variables.contains("after")) {
        const auto& after = seen.variables["after"];
        // Without a script the answer is a 500, so a test must set pages before it pulls. A null
        // cursor reaches the script as an empty string.
        reply = pages_ ? pages_(after.is_string() ? after.get<std::string>() : "") : Answer{500, ""};
      } else {
        ADD_FAILURE() << "unexpected query: " << r.body;
        reply = {400, R"({"errors":[{"message":"unknown query"}]})"};
      }
    }
    // The request is already recorded and its answer chosen; the hook delays only the sending.
    if (before) before(seen.query);
    answer(reply.status, reply.body);
  }

  // Guards the key, both answers, the hook and the list of requests.
  std::mutex mu_;
  std::string key_;
  Answer viewer_{200, R"({"data":{"viewer":{"id":"user-1","name":"Ada Lovelace"}}})"};
  Pages pages_;
  std::function<void(const std::string&)> before_;
  std::vector<SeenRequest> seen_;
  // The server and its thread are declared last, so the state that serve() uses is built before
  // them.
  http::Server server_;
  std::thread thread_;
};

}  // namespace velmora::testing
