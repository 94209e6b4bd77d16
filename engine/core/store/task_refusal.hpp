#pragma once
// Why a task input is refused, told: the task form shows the sentence as it comes.
#include <optional>

#include "core/base/error.hpp"
#include "core/store/task_records.hpp"

namespace velmora {

// Nothing when `valid()` holds. For a field the user types (title, notes, due date) a `problem`
// that names it and says what to change; for the others `requestInvalid`.
std::optional<Error> taskInputRefusal(const taskInput& input);

}  // namespace velmora
