#pragma once
// Method-and-path routing. Patterns are like "/threads/{id}/move": a parameter matches exactly
// one non-empty raw path segment (so an encoded %2F stays inside it) and is percent-decoded
// afterwards. The most specific pattern wins (a literal segment beats a parameter, compared from
// the left). A GET route also answers HEAD. A path without a route answers 404, a path routed
// only for other methods answers 405 with an Allow header; both in plain text.
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/http/request.hpp"

namespace velmora::http {

// One answer recorded in process.
struct InProcessAnswer {
  int status = 200;
  Headers headers;
  std::string body;
};

class Router {
 public:
  Router();
  // An empty method matches every method (methods named elsewhere take precedence).
  void handle(std::string_view method, std::string_view pattern, Handler handler);
  void serve(ResponseWriter& w, Request& r) const;
  // A handler that serves through this router; it shares the route table with it.
  Handler handler() const;
  InProcessAnswer serveInProcess(std::string_view method, std::string_view target, std::string body,
                                 std::stop_token stop = {}) const;

 private:
  struct Table;
  std::shared_ptr<Table> table_;
};

// Runs one request through any handler in process and records the answer.
InProcessAnswer serveInProcess(const Handler& handler, std::string_view method, std::string_view target,
                               std::string body, std::stop_token stop = {}, Headers headers = {});

}  // namespace velmora::http
