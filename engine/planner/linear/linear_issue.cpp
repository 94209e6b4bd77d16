/*
 * Turns one decoded issue into a task row or refuses it. The address and size checks run first,
 * then the due date, and the task is filled only after both, so a refusal gives an error and no
 * half-made row.
 */
#include "planner/linear/linear_issue.hpp"

#include "core/base/times.hpp"

namespace velmora {

bool linearIssueAddress(std::string_view url) {
  // Blanks, control bytes and DEL are refused before the address is split; the unsigned type keeps
  // bytes above 0x7F from counting as negative and failing here.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return false;
  std::string scheme(url.substr(0, schemeEnd));
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (scheme != "https") return false;
  std::string_view rest = url.substr(schemeEnd + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information and ports are refused outright; the host must be exact, letter case included.
  if (authority.find('@') != std::string_view::npos || authority.find(':') != std::string_view::npos) return false;
  return authority == kLinearWebHost;
}

Result<Task> linearTask(const linearIssue& issue, const std::string& stamp) {
  if (!linearIssueAddress(issue.url) || issue.id.empty() || issue.title.size() > 500 || issue.identifier.size() > 100)
    return fail(problem("Linear returned an invalid issue. Your previous import was kept."));
  if (!issue.dueDate.empty() && !validCalendarDate(issue.dueDate)) return fail(requestInvalid());
  Task t;
  t.id = "linear-" + issue.id;
  t.title = issue.identifier + " \xC2\xB7 " + issue.title;
  t.status = issue.stateType == "completed" || issue.stateType == "canceled" ? "done" : "todo";
  t.dueDate = issue.dueDate;
  t.source = kTaskSourceLinear;
  t.remoteUrl = issue.url;
  t.remoteState = issue.stateName;
  t.updatedAt = stamp;
  return t;
}

}  // namespace velmora
