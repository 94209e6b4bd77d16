#pragma once
// Linear's GraphQL replies as the import reads them: the viewer with its assigned issues and
// page information, and the list of errors. Members the import does not use are ignored.
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace velmora {

struct linearIssue {
  std::string id, identifier, title, url, dueDate, updatedAt;
  std::string stateName, stateType;  // the workflow state's display name and category
};

struct linearViewer {
  std::string id, name;
  std::vector<linearIssue> issues;
  bool hasNextPage = false;
  std::string endCursor;
};

struct linearReply {
  linearViewer viewer;
  std::vector<std::string> errors;  // the messages of "errors"
};

// Decodes one reply. JSON null reads as an empty value; a member of the wrong type, or a body
// that is not one JSON object, gives "Provider returned an invalid response.".
Result<linearReply> decodeLinearReply(std::string_view body);

}  // namespace velmora
