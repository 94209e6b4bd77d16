#pragma once
// The task list's records and rules: the task as the interface shows it, the input that creates
// or changes a local task, the field limits and the update stamp that grows with every write.
// The assistant and the protocol service write local tasks through the same rules.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/json/record.hpp"

namespace velmora {

// Tasks created in the engine; imported issues carry kTaskSourceLinear and are never changed one
// by one.
inline constexpr std::string_view kTaskSourceLocal = "local";
inline constexpr std::string_view kTaskSourceLinear = "linear";

struct Task {
  std::string id, title, notes, status, dueDate, threadId, source, remoteUrl, remoteState, updatedAt;
  void describe(json::Fields& f) {
    f("id", id)("title", title)("notes", notes)("status", status)("dueDate", dueDate)("threadId", threadId)(
        "source", source)("remoteUrl", remoteUrl)("remoteState", remoteState)("updatedAt", updatedAt);
  }
  bool operator==(const Task&) const = default;
};

struct taskInput {
  std::string title, notes, status, dueDate, threadId;
  void describe(json::Fields& f) {
    f("title", title)("notes", notes)("status", status)("dueDate", dueDate)("threadId", threadId);
  }
  // Title 1..500 bytes (not blank once trimmed; the limit counts the untrimmed text), notes at
  // most 20,000 bytes, status "todo" or "done", due date empty or an existing day, thread id at
  // most 2,048 bytes.
  bool valid() const;
};

// Unicode white space (utf8::isSpace: ASCII blanks and line breaks, U+00A0, U+3000 and the other
// space separators) removed from both ends.
std::string trimSpace(std::string_view text);

// "task-" and 26 random upper-case base32 characters.
Result<std::string> newTaskId();

// The stamp of a write at `now`: `now` in UTC truncated to the millisecond, or the stored stamp
// plus 1 ms when that is not later than the stored one (a stored text that does not parse is
// ignored). Written "YYYY-MM-DDTHH:MM:SS.mmmZ", so text order is time order.
std::string nextTaskStamp(std::chrono::system_clock::time_point now, std::string_view stored);

}  // namespace velmora
