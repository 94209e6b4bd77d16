#pragma once
// A suggestion of a model reply, as the hosted service sends it. Nothing of it is trusted: the
// suggestion check turns each into a proposal only after checking every member.
#include <string>
#include <vector>

#include "core/json/record.hpp"

namespace velmora::assistant {

struct Suggestion {
  std::string kind, title, notes, dueDate, action, targetTaskID, targetProposalID, reason, evidence, sourceID, dueAt,
      subject, body, summary, description, start, end, timeZone, location;
  std::vector<std::string> guests;
  void describe(json::Fields& f) {
    f("kind", kind)("title", title)("notes", notes)("dueDate", dueDate)("action", action)("targetTaskID",
                                                                                           targetTaskID)(
        "targetProposalID", targetProposalID)("reason", reason)("evidence", evidence)("sourceID", sourceID)(
        "dueAt", dueAt)("subject", subject)("body", body)("summary", summary)("description", description)(
        "start", start)("end", end)("timeZone", timeZone)("location", location)("guests", guests);
  }
};

}  // namespace velmora::assistant
