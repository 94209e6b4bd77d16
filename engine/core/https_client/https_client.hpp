#pragma once
// One outgoing HTTP(S) exchange over libcurl, for every call the engine makes to an outside web
// service (Google, Linear, the hosted assistant service). Each call is bounded: one deadline for
// the whole exchange (a slowly trickling body included), redirects never followed, the answer
// body read up to a byte limit, and cancellation through a stop token. Proxy variables of the
// environment are ignored unless a proxy is named explicitly.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"

namespace velmora::web {

// Header names are compared without regard to case; a repeated header keeps its last value.
struct HeaderLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::map<std::string, std::string, HeaderLess>;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;                                        // sent when not empty (or method needs one)
};

struct Response {
  long status = 0;
  Headers headers;
  std::string body;
  // True when the body passed `maxBody` and was cut off (then `body` is empty).
  bool overLimit = false;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{30000};  // whole exchange
  std::chrono::milliseconds connectTimeout{0};  // 0: only the whole-exchange deadline
  std::size_t maxBody = 4 * 1024 * 1024;        // bytes of answer body kept
  // Read the body only for 2xx answers (other bodies are dropped unread).
  bool bodyOnlyOn2xx = false;
  // Tests: a CA bundle file to trust instead of the system's.
  std::string caFile;
  // Tests: "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries (curl's connect-to), so a fake server
  // answers for the real host name while host-name and certificate checks still run.
  std::vector<std::string> connectTo;
};

// What went wrong when no HTTP answer came back at all.
inline const Sentinel kTransportFailed{"request could not be completed"};
inline const Sentinel kTimedOut{"request timed out"};
inline const Sentinel kCancelled{"request cancelled"};

class Client {
 public:
  explicit Client(ClientOptions options = {}) : options_(std::move(options)) {}

  // Any HTTP status is a successful exchange; transport failures, time-outs and cancellation
  // are errors that are kTransportFailed (and kTimedOut or kCancelled where that applies).
  // A body over `maxBody` gives a Response with `overLimit` set; callers treat it as the
  // "message exceeds the local safety limit" failure.
  Result<Response> send(const Request& request, std::stop_token stop = {}) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

// application/x-www-form-urlencoded encoding of pairs, in order.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& pairs);
// Percent-encoding of one URL component (unreserved characters kept).
std::string urlEncode(std::string_view text);

}  // namespace velmora::web
