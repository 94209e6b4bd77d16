#include "core/http/response_writer.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdio>


namespace velmora::http {
namespace {

constexpr std::size_t kBufferLimit = 32 * 1024;

// Header text never carries a line break of its own, whatever a handler put in.
std::string headerSafe(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

}  // namespace

std::string reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

void ConnectionWriter::writeHeader(int status) {
  if (status_ != 0) return;
  status_ = (status >= 100 && status <= 999) ? status : 500;
}

bool ConnectionWriter::bodyAllowed() const {
  return !head_ && status_ != 204 && status_ != 304 && !(status_ >= 100 && status_ < 200);
}

bool ConnectionWriter::write(std::string_view bytes) {
  if (status_ == 0) status_ = 200;
  if (broken_) return false;
  written_ += bytes.size();
  if (!bodyAllowed()) return true;
  if (pending_.empty() && bytes.size() >= kBufferLimit) {
    // A piece as large as the buffer leaves as it is, without a copy into the buffer first.
    if (!committed_) commit(false);
    if (broken_) return false;
    return sendBody(bytes);
  }
  pending_.append(bytes);
  if (pending_.size() >= kBufferLimit) return flush();
  return true;
}

bool ConnectionWriter::writeOwned(std::string&& bytes) {
  if (committed_ || broken_ || !pending_.empty()) return write(bytes);
  if (status_ == 0) status_ = 200;
  written_ += bytes.size();
  if (bodyAllowed()) pending_ = std::move(bytes);
  return true;
}

bool ConnectionWriter::flush() {
  if (status_ == 0) status_ = 200;
  if (broken_) return false;
  if (!committed_) commit(false);
  if (broken_) return false;
  if (head_) return false;  // the answer to HEAD ended with its header
  if (pending_.empty() || !bodyAllowed()) return !broken_;
  bool sent = sendBody(pending_);
  pending_.clear();
  return sent;
}

bool ConnectionWriter::sendBody(std::string_view body) {
  if (!chunked_) return sendAll(body);
  // The chunk's frame goes out around the body in one gather-send: no copy of the body and no
  // allocation per chunk, and no lone two-byte send left waiting on the peer's acknowledgement.
  char size[32];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  std::string_view parts[3] = {std::string_view(size, static_cast<std::size_t>(n)), body, "\r\n"};
  return sendParts(parts);
}

void ConnectionWriter::commit(bool whole) {
  committed_ = true;
  std::string head = (version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ") + std::to_string(status_) + " " +
                     reasonPhrase(status_) + "\r\n";
  bool lengthKnown = headers_.has("Content-Length");
  if (whole && !lengthKnown && status_ != 204 && status_ != 304 && !(status_ >= 100 && status_ < 200)) {
    headers_.set("Content-Length", std::to_string(head_ ? written_ : pending_.size()));
    lengthKnown = true;
  }
  if (!whole && !lengthKnown && bodyAllowed()) {
    if (version_ >= 11)
      chunked_ = true;
    else
      keepAlive_ = false;  // the end of the answer is the end of the connection
  }
  headers_.remove("Transfer-Encoding");
  if (chunked_) headers_.set("Transfer-Encoding", "chunked");
  if (headers_.get("Connection") == "close") keepAlive_ = false;
  // A client refused for its token or origin gets no kept-alive connection to sit on.
  if (status_ == 401 || status_ == 403) keepAlive_ = false;
  if (!keepAlive_)
    headers_.set("Connection", "close");
  else if (version_ < 11)
    headers_.set("Connection", "keep-alive");
  for (const auto& [k, v] : headers_.all()) {
    head += headerSafe(k);
    head += ": ";
    head += headerSafe(v);
    head += "\r\n";
  }
  head += "\r\n";
  if (whole && bodyAllowed()) {
    sendAll(head, pending_);
    pending_ = std::string();
    return;
  }
  sendAll(head);
  if (head_ && headStop_) headStop_->request_stop();
}

void ConnectionWriter::finish() {
  if (status_ == 0) status_ = 200;
  if (broken_) return;
  if (!committed_) {
    commit(true);
    return;
  }
  flush();
  if (chunked_ && !broken_) sendAll("0\r\n\r\n");
}

void ConnectionWriter::abortAfterFailure() {
  if (!committed_) {
    headers_ = Headers{};
    status_ = 0;
    pending_.clear();
    written_ = 0;
    writeHeader(500);
    headers_.set("Content-Type", "text/plain; charset=utf-8");
    write("internal error\n");
    keepAlive_ = false;
    return;
  }
  broken_ = true;
  keepAlive_ = false;
}

bool ConnectionWriter::sendAll(std::string_view first, std::string_view second) {
  // Header and body leave in one gather-send, so the body is never copied behind the header.
  std::string_view parts[2] = {first, second};
  return sendParts(parts);
}

bool ConnectionWriter::sendParts(std::span<std::string_view> parts) {
  while (!parts.empty()) {
    if (parts.front().empty()) {
      parts = parts.subspan(1);
      continue;
    }
    iovec vec[4];
    std::size_t count = 0;
    for (; count < parts.size() && count < std::size(vec); ++count)
      vec[count] = {const_cast<char*>(parts[count].data()), parts[count].size()};
    msghdr message{};
    message.msg_iov = vec;
    message.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken_ = true;
      keepAlive_ = false;
      return false;
    }
    // Drop what has left: whole parts first, then the sent front of the next one.
    auto sent = static_cast<std::size_t>(n);
    while (sent > 0 && sent >= parts.front().size()) {
      sent -= parts.front().size();
      parts = parts.subspan(1);
    }
    if (sent > 0) parts.front().remove_prefix(sent);
  }
  return true;
}

bool ConnectionWriter::sendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken_ = true;
      keepAlive_ = false;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace velmora::http
