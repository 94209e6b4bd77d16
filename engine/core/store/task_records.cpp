#include "core/store/task_records.hpp"

#include "core/base/times.hpp"
#include "core/random/random.hpp"
#include "core/mime/utf8.hpp"
#include "core/store/mail_sql.hpp"

namespace velmora {

std::string trimSpace(std::string_view text) { return std::string(utf8::trimSpace(text)); }

bool taskInput::valid() const {
  if (title.size() > 500 || trimSpace(title).empty()) return false;
  if (notes.size() > 20000) return false;
  if (status != "todo" && status != "done") return false;
  if (!dueDate.empty() && !validCalendarDate(dueDate)) return false;
  return threadId.size() <= 2048;
}

Result<std::string> newTaskId() {
  auto random = randomBase32(26);
  if (!random) return fail(random.error());
  return "task-" + *random;
}

std::string nextTaskStamp(std::chrono::system_clock::time_point now, std::string_view stored) {
  using namespace std::chrono;
  auto stamp = floor<milliseconds>(now);
  if (auto previous = parseRFC3339(stored)) {
    auto storedMillis = floor<milliseconds>(*previous);
    // Compared with the full stored value, so a finer stored stamp still ends up below the new one.
    if (Instant(stamp) <= *previous) stamp = time_point_cast<milliseconds>(storedMillis + milliseconds{1});
  }
  return mailsql::utcMillis(system_clock::time_point(stamp));
}

}  // namespace velmora
