#pragma once
// How one assigned Linear issue becomes a read-only task, and the checks an issue must pass.
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/store/task_records.hpp"
#include "planner/linear/linear_reply.hpp"

namespace velmora {

// The web host every issue address must name exactly.
inline constexpr std::string_view kLinearWebHost = "linear.app";

// True for an "https" address without user information or port whose host is exactly
// kLinearWebHost.
bool linearIssueAddress(std::string_view url);

// The task row of an issue, stamped `stamp`: id "linear-" + issue id, title identifier + " · " +
// title, status "done" for completed and canceled states, else "todo". An issue that fails its
// checks gives the import's invalid-issue sentence; a due date that is not a day is an invalid
// request.
Result<Task> linearTask(const linearIssue& issue, const std::string& stamp);

}  // namespace velmora
