#include "app/handshake.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/json/writer.hpp"

namespace velmora {

std::string handshakeLine(int port, std::string_view token) {
  json::Writer w;
  w.beginObject().key("port").integer(port).key("token").string(token).endObject();
  return w.text() + "\n";
}

void writeHandshake(int port, std::string_view token) {
  std::string line = handshakeLine(port, token);
  // One write straight to the descriptor: nothing buffered, so the reader sees it at once.
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace velmora
