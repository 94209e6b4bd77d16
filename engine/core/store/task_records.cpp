#include "core/store/task_records.hpp"
#include "core/store/task_refusal.hpp"

#include "core/base/times.hpp"
#include "core/random/random.hpp"
#include "core/mime/utf8.hpp"
#include "core/store/mail_sql.hpp"

namespace velmora {

std::string trimSpace(std::string_view text) { return std::string(utf8::trimSpace(text)); }

bool taskInput::valid() const { return !taskInputRefusal(*this); }

std::optional<Error> taskInputRefusal(const taskInput& input) {
  if (trimSpace(input.title).empty()) return problem("Add a title for this task.");
  // Bytes, as the limit is kept everywhere tasks are written: the task form counts them too.
  if (input.title.size() > 500)
    return problem("Shorten the title to 500 bytes (fewer characters for non-Latin text).");
  if (input.notes.size() > 20000)
    return problem("Shorten the notes to 20,000 bytes (fewer characters for non-Latin text).");
  if (!input.dueDate.empty() && !validCalendarDate(input.dueDate))
    return problem("Choose a due date that exists, or none.");
  if (input.status != "todo" && input.status != "done") return requestInvalid();
  if (input.threadId.size() > 2048) return requestInvalid();
  return std::nullopt;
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
