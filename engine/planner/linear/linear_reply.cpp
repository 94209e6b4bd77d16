/*
 * Parses a reply body and copies the wanted members into plain structs, going from data to the
 * viewer and then to each issue. A reader returns false on a wrong type, and decodeLinearReply
 * turns that into one invalid-response error. An absent or null member leaves its field at the
 * default, so a reply without a viewer still decodes, with an empty viewer id.
 */
#include "planner/linear/linear_reply.hpp"

#include <nlohmann/json.hpp>

#include "planner/linear/provider_request.hpp"

namespace velmora {

namespace {

using nlohmann::json;

// Each reader accepts a missing member or null as empty and refuses any other type.
const json* member(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

bool readText(const json& object, const char* name, std::string& out) {
  const json* v = member(object, name);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool readBool(const json& object, const char* name, bool& out) {
  const json* v = member(object, name);
  if (!v) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

// The member as an object (nullptr when absent or null); false when it is another type.
bool readObject(const json& object, const char* name, const json*& out) {
  out = member(object, name);
  return !out || out->is_object();
}

bool readArray(const json& object, const char* name, const json*& out) {
  out = member(object, name);
  return !out || out->is_array();
}

bool readIssue(const json& node, linearIssue& issue) {
  // A null entry in "nodes" stays in the list as an issue with empty fields; linearTask later
  // refuses it for its empty address.
  if (node.is_null()) return true;
  if (!node.is_object()) return false;
  const json* state = nullptr;
  // The chain stops at the first wrong type. readObject has to come before the last line, since it
  // sets the pointer tested there.
  return readText(node, "id", issue.id) && readText(node, "identifier", issue.identifier) &&
         readText(node, "title", issue.title) && readText(node, "url", issue.url) &&
         readText(node, "dueDate", issue.dueDate) && readText(node, "updatedAt", issue.updatedAt) &&
         readObject(node, "state", state) &&
         (!state || (readText(*state, "name", issue.stateName) && readText(*state, "type", issue.stateType)));
}

bool readViewer(const json& data, linearViewer& viewer) {
  const json* v = nullptr;
  if (!readObject(data, "viewer", v)) return false;
  if (!v) return true;
  if (!readText(*v, "id", viewer.id) || !readText(*v, "name", viewer.name)) return false;
  const json* assigned = nullptr;
  if (!readObject(*v, "assignedIssues", assigned)) return false;
  if (!assigned) return true;
  const json* nodes = nullptr;
  const json* pageInfo = nullptr;
  if (!readArray(*assigned, "nodes", nodes) || !readObject(*assigned, "pageInfo", pageInfo)) return false;
  if (nodes)
    for (const auto& node : *nodes) {
      linearIssue issue;
      if (!readIssue(node, issue)) return false;
      viewer.issues.push_back(std::move(issue));
    }
  return !pageInfo ||
         (readBool(*pageInfo, "hasNextPage", viewer.hasNextPage) && readText(*pageInfo, "endCursor", viewer.endCursor));
}

}  // namespace

Result<linearReply> decodeLinearReply(std::string_view body) {
  // The false argument makes bad syntax give a discarded value instead of an exception; an empty
  // body ends the same way.
  auto parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return fail(providerInvalidResponse());
  linearReply reply;
  const json* data = nullptr;
  const json* errors = nullptr;
  if (!readObject(parsed, "data", data) || !readArray(parsed, "errors", errors)) return fail(providerInvalidResponse());
  if (data && !readViewer(*data, reply.viewer)) return fail(providerInvalidResponse());
  if (errors)
    for (const auto& e : *errors) {
      // A null entry or one without a message still adds an empty string, so reply.errors is
      // non-empty whenever the service listed an error.
      std::string message;
      if (!e.is_null() && (!e.is_object() || !readText(e, "message", message))) return fail(providerInvalidResponse());
      reply.errors.push_back(std::move(message));
    }
  return reply;
}

}  // namespace velmora
