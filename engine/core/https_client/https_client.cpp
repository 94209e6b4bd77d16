/*
 * Runs one HTTP exchange on a fresh libcurl handle and turns its outcome into a Response or an
 * Error. The callbacks share one Exchange on the stack of send(): they collect headers, gather the
 * body up to the limit and poll the stop token. A callback can end the transfer on purpose, so the
 * libcurl result is read together with the flags left behind before it becomes an error. The
 * encoders at the end stand apart and build URL and form text.
 */
#include "core/https_client/https_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace velmora::web {

namespace {

void initOnce() {
  // libcurl needs its global setup before other use; call_once makes concurrent first sends wait
  // for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// What the callbacks share during one exchange.
struct Exchange {
  CURL* curl = nullptr;
  const ClientOptions* options = nullptr;
  std::stop_token stop;
  Response response;
  bool droppedBody = false;  // a non-2xx body that we chose not to read
};

bool is2xx(long status) { return status >= 200 && status < 300; }

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  std::size_t n = size * count;
  if (ex.options->bodyOnlyOn2xx) {
    long status = 0;
    curl_easy_getinfo(ex.curl, CURLINFO_RESPONSE_CODE, &status);
    // The head comes before the body, so the status is known here. This test precedes the size
    // limit, so a large 503 body sets droppedBody and not overLimit.
    if (!is2xx(status)) {
      ex.droppedBody = true;
      return 0;  // ends the transfer; the status is all the caller wants
    }
  }
  // Checked before appending, so with a limit of 1000 a body of 1000 bytes is kept and 1001 trips
  // it. Returning 0 for a non-empty piece makes libcurl stop with CURLE_WRITE_ERROR.
  if (ex.response.body.size() + n > ex.options->maxBody) {
    ex.response.overLimit = true;
    ex.response.body.clear();
    ex.response.body.shrink_to_fit();
    return 0;
  }
  ex.response.body.append(data, n);
  return n;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    ex.response.headers.clear();  // an interim answer (100 Continue) precedes the real one
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  ex.response.headers[std::string(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& ex = *static_cast<Exchange*>(user);
  // A non-zero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which send() reports as
  // kCancelled.
  return ex.stop.stop_requested() ? 1 : 0;
}

Error transportError(const Sentinel& kind, std::string_view detail) {
  Error e = Error::of(kTransportFailed).wrap(detail);
  return e.also(kind);
}

}  // namespace

bool HeaderLess::operator()(const std::string& a, const std::string& b) const {
  // Names that differ only in case are equivalent, as neither sorts first. The cast matters
  // because tolower is undefined for negative char values.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

Result<Response> Client::send(const Request& request, std::stop_token stop) const {
  initOnce();
  if (stop.stop_requested()) return fail(transportError(kCancelled, "cancelled"));
  Easy easy{curl_easy_init()};
  if (!easy) return fail(Error::of(kTransportFailed).wrap("cannot start an HTTP exchange"));
  CURL* c = easy.get();

  Exchange ex;
  ex.curl = c;
  ex.options = &options_;
  ex.stop = stop;

  List headers;
  for (const auto& [name, value] : request.headers) {
    // A header carrying a line break would split the request; refuse rather than send it.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      return fail(invalidRequest("header holds a line break"));
    std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return fail(Error::of(kTransportFailed).wrap("out of memory"));
    // Append returns the head of the list, usually the pointer already held. Without release(),
    // reset() would free the very list it is about to keep.
    headers.release();
    headers.reset(grown);
  }
  // A body is sent at once; waiting for "100 Continue" only adds a second of delay.
  {
    // A name with nothing after the colon tells libcurl to leave its own header out. A failed
    // append is tolerated, since the request can go out without this entry.
    curl_slist* grown = curl_slist_append(headers.get(), "Expect:");
    if (grown) {
      headers.release();
      headers.reset(grown);
    }
  }
  // Both lists must outlive curl_easy_perform, because libcurl keeps the pointers and does not
  // copy the lists.
  List connectTo;
  for (const auto& entry : options_.connectTo) {
    curl_slist* grown = curl_slist_append(connectTo.get(), entry.c_str());
    if (!grown) return fail(Error::of(kTransportFailed).wrap("out of memory"));
    connectTo.release();
    connectTo.reset(grown);
  }

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Proxy variables of the environment would hand tokens to whoever set them.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  if (options_.connectTimeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.caFile.c_str());
  if (connectTo) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo.get());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);  // bodies arrive as sent, limits count real bytes
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  // Progress reports are off by default; without them onProgress would not run and a stop request
  // during the transfer would go unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);

  const std::string& m = request.method;
  if (m == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
    // The explicit size lets the body hold zero bytes and sends an empty one as length 0. libcurl
    // does not copy the data, so request.body must stay unchanged until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  }
  if (m == "GET" && !request.body.empty()) {
    // Setting POSTFIELDS switches the handle to POST; the custom verb keeps GET on the request
    // line.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  }

  CURLcode code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.response.status);
  // A write error caused by our own callback counts as a finished exchange; any other stays a
  // failure.
  if (code == CURLE_WRITE_ERROR && (ex.response.overLimit || ex.droppedBody)) code = CURLE_OK;
  switch (code) {
    case CURLE_OK:
      return std::move(ex.response);
    case CURLE_OPERATION_TIMEDOUT:
      return fail(transportError(kTimedOut, "timed out"));
    case CURLE_ABORTED_BY_CALLBACK:
      return fail(transportError(kCancelled, "cancelled"));
    default:
      return fail(Error::of(kTransportFailed).wrap(curl_easy_strerror(code)));
  }
}

std::string urlEncode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      // High four bits, then low: '=' is 0x3D, giving 3 and 13, so "%3D". Because ch is unsigned,
      // bytes from 0x80 up still index within the table.
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Even a pair of empty strings leaves "=" behind, so out is non-empty from the second pair on.
    if (!out.empty()) out += '&';
    out += urlEncode(key);
    out += '=';
    out += urlEncode(value);
  }
  return out;
}

}  // namespace velmora::web
