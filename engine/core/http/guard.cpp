#include "core/http/guard.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "core/http/respond.hpp"

namespace velmora::http {

// Only the custom-scheme form: the desktop's web view cannot serve pages on the http form
// (http://velmora.localhost), so a page there would be someone else's local server.
std::vector<std::string> desktopOrigins() { return {"velmora://localhost"}; }

Handler withAuth(std::vector<std::string> allowedOrigins, std::string expectedAuthorization, Handler inner) {
  return [origins = std::move(allowedOrigins), expected = std::move(expectedAuthorization),
          inner = std::move(inner)](ResponseWriter& w, Request& r) {
    auto& h = w.header();
    h.set("Cache-Control", "no-store");
    h.set("X-Content-Type-Options", "nosniff");
    h.set("Referrer-Policy", "no-referrer");

    // Constant time over the bytes; only the length may differ at once.
    std::string given = r.headers.get("Authorization");
    bool authorised = given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
    // Whatever it asked and however it is answered, a request without the token leaves no
    // kept-alive connection behind: preflights and refusals would otherwise hold the server's
    // connection slots for the idle time and lock the real client out.
    if (!authorised) h.set("Connection", "close");

    std::string origin = r.headers.get("Origin");
    if (!origin.empty()) {
      if (std::find(origins.begin(), origins.end(), origin) == origins.end()) {
        plainText(w, 403, "origin not allowed");
        return;
      }
      h.set("Access-Control-Allow-Origin", origin);
      h.set("Vary", "Origin");
    }

    if (r.method == "OPTIONS") {
      h.set("Access-Control-Allow-Headers", "Authorization, Content-Type");
      h.set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE");
      w.writeHeader(204);
      return;
    }

    if (!authorised) {
      plainText(w, 401, "unauthorized");
      return;
    }
    r.authenticated = true;

    if (r.body.size() > kMaxBodyBytes) {
      r.body.clear();
      r.bodyTooLarge = true;
    }
    // Refused here for every route alike: a route that takes its body as optional, or ignores
    // it, must never read a cut body as an empty one.
    if (r.bodyTooLarge) {
      respondError(w, invalidRequest("invalid or oversized JSON request"));
      return;
    }
    inner(w, r);
  };
}

}  // namespace velmora::http
