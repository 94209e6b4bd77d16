/*
 * Formats times as UTC text and checks, through the caller's cached statements, whether a thread
 * has pending changes.
 */
#include "core/store/mail_sql.hpp"

#include <fmt/format.h>

#include <ctime>

namespace velmora::mailsql {

std::string utcMillis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Floor rounds towards the past, keeping the millisecond part within 0 to 999 even before 1970:
  // -1 ms becomes second -1 and 999.
  auto ms = floor<milliseconds>(t);
  auto secs = floor<seconds>(ms);
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, (ms - secs).count());
}

Result<bool> hasPendingChange(Queries& q, const std::string& threadId) {
  return q.one<bool>("SELECT EXISTS(SELECT 1 FROM pending_changes WHERE thread_id = ?)", threadId);
}

}  // namespace velmora::mailsql
