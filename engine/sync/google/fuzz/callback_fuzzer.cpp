// The callback's query comes from whatever reaches the loopback port: reading it must never
// crash, answer anything but its three outcomes, or queue a code outside its limits.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/http/router.hpp"
#include "sync/google/sign_in_flow.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string query(reinterpret_cast<const char*>(data), size);
  GoogleOAuth::Flow flow;
  flow.state = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  flow.host = "127.0.0.1:8080";
  http::Headers headers;
  headers.set("Host", flow.host);
  auto answer = http::serveInProcess(
      [&flow](http::ResponseWriter& w, http::Request& r) { googleCallback(flow, w, r); }, "GET", "/?" + query, "",
      {}, headers);
  if (answer.status != 200 && answer.status != 400 && answer.status != 409) std::abort();
  if (flow.code && (flow.code->empty() || flow.code->size() > 4096)) std::abort();
  if (answer.status == 200 && !flow.consumed) std::abort();
  return 0;
}
