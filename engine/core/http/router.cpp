/*
 * Keeps a table of routes and picks one handler for each request by path shape first and method
 * second. Patterns are cut into segments when registered; serve cuts the request path the same
 * way, tries it against the whole table and then calls the winner or answers 400, 404 or 405
 * itself. Handlers made from a router share its table, and in-process calls take the same path as
 * socket requests, with the answer kept in memory instead of sent.
 */
#include "core/http/router.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "core/http/guard.hpp"
#include "core/http/respond.hpp"
#include "core/json/scan.hpp"

namespace velmora::http {
namespace {

struct Segment {
  std::string text;  // literal text, or the parameter's name
  bool parameter = false;
};

struct Route {
  std::string method;  // "" for any
  std::vector<Segment> segments;
  Handler handler;
};

// The parts are views into the caller's string, which must outlive them. The result is never
// empty: "/" gives one empty part, and "/a/" gives "a" and "", so a trailing slash makes a
// different path.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Matches the raw segments against a route; parameters come out percent-decoded.
// Returns false when the path does not fit, and sets badEscape for a malformed escape.
bool matchPath(const Route& route, const std::vector<std::string_view>& raw, Params& params, bool& badEscape) {
  if (raw.size() != route.segments.size()) return false;
  params.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto& seg = route.segments[i];
    std::string decoded;
    // Literals are compared decoded too, so "/%74hreads" matches "/threads".
    if (!percentDecode(raw[i], decoded)) {
      badEscape = true;
      return false;
    }
    if (seg.parameter) {
      if (raw[i].empty()) return false;
      params.emplace_back(seg.text, std::move(decoded));
    } else if (decoded != seg.text) {
      return false;
    }
  }
  return true;
}

// Ids are text: one whose bytes are not UTF-8 names nothing this engine stores, and must not reach
// the store or the keyring at all.
bool validUtf8(std::string_view s) {
  unsigned codePoint = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = json::detail::utf8Length(s, i, codePoint);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// True when a is more specific than b: at the first segment where one is literal and the other a
// parameter, the literal wins.
bool moreSpecific(const Route& a, const Route& b) {
  for (std::size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
    // For "/threads/new" and "/threads/{id}" the second segment decides, and the first pattern
    // wins.
    if (a.segments[i].parameter != b.segments[i].parameter) return !a.segments[i].parameter;
  }
  return false;
}

// Exact method, then GET serving HEAD, then a route for any method.
int methodRank(const Route& r, std::string_view method) {
  // The 1 for a differing method holds only because serve has already dropped routes that fail
  // methodMatches.
  if (r.method == method) return 2;
  return r.method.empty() ? 0 : 1;
}

bool methodMatches(const Route& r, std::string_view method, bool& viaGet) {
  viaGet = false;
  if (r.method.empty() || r.method == method) return true;
  if (method == "HEAD" && r.method == "GET") {
    viaGet = true;
    return true;
  }
  return false;
}

// Records an answer in memory; flushing has nothing to send to.
class Recorder final : public ResponseWriter {
 public:
  Headers& header() override { return answer.headers; }
  void writeHeader(int status) override {
    // Zero means no status yet; the first one set stays, and later calls are ignored.
    if (status_ == 0) status_ = status;
  }
  bool write(std::string_view bytes) override {
    if (status_ == 0) status_ = 200;
    answer.body.append(bytes);
    return true;
  }
  bool writeOwned(std::string&& bytes) override {
    // Taking over the buffer would lose bytes already recorded, so it happens only while the body
    // is empty.
    if (!answer.body.empty()) return write(bytes);
    if (status_ == 0) status_ = 200;
    answer.body = std::move(bytes);
    return true;
  }
  bool flush() override {
    if (status_ == 0) status_ = 200;
    return true;
  }
  bool canFlush() const override { return false; }
  int status() const override { return status_; }
  void cutOff() override {
    // Unlike writeHeader, this replaces a status already set, along with the headers and body
    // recorded so far.
    status_ = 500;
    answer.headers = Headers{};
    answer.headers.set("Content-Type", "text/plain; charset=utf-8");
    answer.body = "internal error\n";
  }

  InProcessAnswer answer;
  int status_ = 0;
};

}  // namespace

struct Router::Table {
  std::vector<Route> routes;
};

Router::Router() : table_(std::make_shared<Table>()) {}

void Router::handle(std::string_view method, std::string_view pattern, Handler handler) {
  Route r;
  r.method = std::string(method);
  for (auto part : splitPath(pattern)) {
    Segment s;
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      s.parameter = true;
      s.text = std::string(part.substr(1, part.size() - 2));
    } else {
      s.text = std::string(part);
    }
    r.segments.push_back(std::move(s));
  }
  r.handler = std::move(handler);
  // Appending can relocate the stored routes, while serve holds a pointer into this vector during
  // the handler call and takes no lock. Register routes before serving.
  table_->routes.push_back(std::move(r));
}

void Router::serve(ResponseWriter& w, Request& req) const {
  auto raw = splitPath(req.path);
  const Route* best = nullptr;
  Params bestParams;
  bool pathKnown = false, badEscape = false;
  std::set<std::string> allowed;
  for (const auto& route : table_->routes) {
    Params params;
    // splitPath makes the leading slash optional, so it is required here; a target such as "*"
    // ends in 404.
    if (!req.path.starts_with('/') || !matchPath(route, raw, params, badEscape)) continue;
    pathKnown = true;
    if (!route.method.empty()) allowed.insert(route.method);
    bool viaGet = false;
    if (!methodMatches(route, req.method, viaGet)) continue;
    // Only routes that accept the method compete: with GET "/threads/{id}" and POST
    // "/threads/new", a GET of "/threads/new" goes to the first. On a full tie the route
    // registered earlier stays.
    bool better = !best || moreSpecific(route, *best) ||
                  (!moreSpecific(*best, route) && methodRank(route, req.method) > methodRank(*best, req.method));
    if (better) {
      best = &route;
      bestParams = std::move(params);
    }
  }
  if (best) {
    for (const auto& [name, value] : bestParams)
      if (!validUtf8(value)) return respondError(w, requestInvalid());
    req.params = std::move(bestParams);
    best->handler(w, req);
    return;
  }
  // A bad escape is noticed only by a route with the same segment count whose earlier segments
  // fit; otherwise the answer is 404.
  if (badEscape && !pathKnown) {
    plainText(w, 400, "400 Bad Request: invalid URL escape");
    return;
  }
  if (!pathKnown) {
    plainText(w, 404, "404 page not found");
    return;
  }
  // An any-method route would have been chosen above, so this set is not empty here. It is sorted
  // without duplicates: GET and POST give "GET, HEAD, POST".
  if (allowed.contains("GET")) allowed.insert("HEAD");
  std::string allow;
  for (const auto& m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  w.header().set("Allow", allow);
  plainText(w, 405, "Method Not Allowed");
}

Handler Router::handler() const {
  // Captures the table, not the router, so the handler may outlive the router and also sees routes
  // added later.
  return [table = table_](ResponseWriter& w, Request& r) {
    Router view;
    view.table_ = table;
    view.serve(w, r);
  };
}

InProcessAnswer Router::serveInProcess(std::string_view method, std::string_view target, std::string body,
                                       std::stop_token stop) const {
  return http::serveInProcess(handler(), method, target, std::move(body), std::move(stop));
}

InProcessAnswer serveInProcess(const Handler& handler, std::string_view method, std::string_view target,
                               std::string body, std::stop_token stop, Headers headers) {
  Request req;
  req.method = std::string(method);
  req.target = std::string(target);
  auto q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  req.headers = std::move(headers);
  // A body of exactly the limit is kept; a larger one is dropped and the handler still runs, with
  // only the flag to tell it.
  if (body.size() > kMaxBodyBytes)
    req.bodyTooLarge = true;
  else
    req.body = std::move(body);
  req.stop = std::move(stop);
  Recorder rec;
  // Runs on the calling thread, and an exception from the handler reaches the caller, whereas the
  // server's runHandler catches it.
  handler(rec, req);
  rec.answer.status = rec.status_ == 0 ? 200 : rec.status_;
  return std::move(rec.answer);
}

}  // namespace velmora::http
