#pragma once
// Reading one local task row, for the store methods that change or show a task.
#include <string>

#include "core/base/error.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/task_records.hpp"

namespace velmora {

// The local task with this id; sql::noRows() when there is none (imported tasks never match).
Result<Task> readLocalTask(sql::Db& db, const std::string& id);

}  // namespace velmora
