// The list preview of a message body and the store's time text.
#include <ctime>

#include <fmt/format.h>

#include "core/store/mail_queries.hpp"

#include "core/mime/quotes.hpp"

namespace velmora::mailread {

// Message parsing makes the list preview; threads written here use the same one.
std::string previewText(const std::string& body) { return snippet(body); }

std::string timeText(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm utc{};
  gmtime_r(&secs, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, frac);
}

}  // namespace velmora::mailread
