/*
 * Binds the four Linear requests to one LinearImport and turns its results into JSON or error
 * answers. The handlers keep the bare pointer, so the import must live as long as the router can
 * call them. The request's stop token goes on to connect and pull; disconnect takes none.
 */
#include "planner/linear/linear_routes.hpp"

#include "core/http/respond.hpp"
#include "planner/linear/linear_import.hpp"

namespace velmora {

namespace {

struct KeyInput {
  std::string apiKey;
  void describe(json::Fields& f) { f("apiKey", apiKey); }
};
struct ConnectedAnswer {
  bool connected = false;
  void describe(json::Fields& f) { f("connected", connected); }
};
struct NameAnswer {
  std::string name;
  void describe(json::Fields& f) { f("name", name); }
};
struct CountAnswer {
  std::uint64_t count = 0;
  void describe(json::Fields& f) { f("count", count); }
};

}  // namespace

void linearRoutes(http::Router& router, LinearImport* linear) {
  if (!linear) {
    for (auto [method, pattern] : {std::pair{"GET", "/linear"}, std::pair{"PUT", "/linear"},
                                   std::pair{"DELETE", "/linear"}, std::pair{"POST", "/linear/pull"}})
      router.handle(method, pattern, [](http::ResponseWriter& w, http::Request&) {
        http::respondError(w, Error{"The Linear import is not set up in this engine."});
      });
    // The handlers below dereference the pointer, so they must not be registered when it is null.
    return;
  }
  router.handle("GET", "/linear", [linear](http::ResponseWriter& w, http::Request&) {
    http::respondValue(w, ConnectedAnswer{linear->connected()});
  });
  router.handle("PUT", "/linear", [linear](http::ResponseWriter& w, http::Request& r) {
    // Checked before the body is decoded, so demo mode gives its own sentence even for a body that
    // is not JSON.
    if (linear->demoOnly()) return http::respondError(w, problem("Demo mode cannot connect Linear."));
    KeyInput input;
    if (!http::decode(w, r, input)) return;
    auto name = linear->connect(input.apiKey, r.stop);
    if (!name) return http::respondError(w, name.error());
    http::respondValue(w, NameAnswer{*name});
  });
  router.handle("DELETE", "/linear",
                [linear](http::ResponseWriter& w, http::Request&) { http::respondStatus(w, linear->disconnect()); });
  router.handle("POST", "/linear/pull", [linear](http::ResponseWriter& w, http::Request& r) {
    auto count = linear->pull(r.stop);
    if (!count) return http::respondError(w, count.error());
    http::respondValue(w, CountAnswer{*count});
  });
}

}  // namespace velmora
