#pragma once
// The one client of the hosted assistant service. Every call is a POST of JSON to a path on one
// host compiled into the engine, bounded to 25 s for the whole exchange, never redirected, and
// its answer read only for a 2xx status, at most 32,768 bytes, decoded strictly into the record
// the caller names (no undeclared member, no second value). The service's own error bodies are
// never read: each caller turns any failure into a fixed sentence of its own.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/json/record.hpp"
#include "core/https_client/https_client.hpp"

namespace velmora::assistant {

inline constexpr std::size_t kMaxServiceAnswer = 32768;
inline constexpr std::chrono::seconds kServiceTimeout{25};

// A status outside 200..299 (a redirect included); the error text is "provider status N".
inline const Sentinel kServiceStatus{"provider status"};

class HostedService {
 public:
  // `base` is "https://" and the host ("https://api.example"); `options` adds test-only trust and
  // connect-to entries; the bounds above are always applied (tests may shorten the deadline).
  HostedService(std::string base, web::ClientOptions options = {},
                std::chrono::milliseconds timeout = kServiceTimeout);

  const std::string& host() const { return host_; }
  std::string url(std::string_view path) const { return base_ + std::string(path); }

  // True when the text is an https address on the service's host (any port), at most 2048
  // bytes, without CR, LF, NUL or user information.
  bool onService(std::string_view text) const;

  // POSTs `body` (JSON text, or "{}"-less empty for none) to `path` with the bearer token when
  // one is given. With a destination the 2xx answer is decoded into it; without one it is
  // drained and dropped.
  template <class T>
  Status post(std::string_view path, const std::string& token, const json::Encoded* body, T* result,
              std::stop_token stop) const {
    auto answer = exchange(path, token, body, stop, result != nullptr);
    if (!answer) return fail(answer.error());
    if (!result) return {};
    return json::decode(*answer, *result);
  }

 private:
  // The body of a 2xx answer (empty when `keepBody` is false).
  Result<std::string> exchange(std::string_view path, const std::string& token, const json::Encoded* body,
                               std::stop_token stop, bool keepBody) const;

  std::string base_;
  std::string host_;
  web::Client client_;
};

}  // namespace velmora::assistant
