/*
 * Builds the texts by which queued proposals are compared. A title is normalized first and becomes
 * part of the work hash for a task, while a follow-up contributes its decoded baseline message and
 * due time, and a task change its raw payload.
 */
#include "core/store/proposal_records.hpp"

#include <cctype>

#include "core/attachments/file_cache.hpp"
#include "core/mime/case_fold.hpp"
#include "core/store/followup_records.hpp"

namespace velmora {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string normalizeTaskTitle(std::string_view title) {
  std::string out;
  bool pendingBlank = false;
  for (char c : title) {
    if (isSpace(c)) {
      // Set only once something has been written, so leading blanks vanish, and trailing ones wait
      // for a character that never comes: "  Pay \t bill " gives "pay bill".
      pendingBlank = !out.empty();
      continue;
    }
    if (pendingBlank) out += ' ';
    pendingBlank = false;
    out += c;
  }
  // Folded the engine's one way, so titles that differ only in the case of any letter are one.
  return foldCase(out);
}

std::string proposalDedupKey(const proposalInput& input) {
  if (input.source != kProposalSourceAI || input.threadId.empty()) return "";
  std::string part;
  if (input.kind == "task") {
    part = input.checkFingerprint + std::string(1, '\0') + normalizeTaskTitle(input.title);
  } else if (input.kind == "followup") {
    FollowUpInput f;
    (void)json::decode(input.payload.text, f);
    part = f.baselineMessageId + std::string(1, '\0') + f.dueAt;
  } else if (input.kind == "task_update" || input.kind == "task_complete") {
    part = input.payload.text;
  } else {
    return "";
  }
  // The zero bytes keep neighbouring parts apart, so that moving a letter from one to the next
  // changes the hash.
  std::string key = input.kind;
  key += '\0';
  key += input.threadId;
  key += '\0';
  key += part;
  return sha256Hex(key);
}

std::string proposalVersion(std::string_view payload) { return sha256Hex(payload); }

taskMutation decodeTaskMutation(std::string_view payload) {
  taskMutation m;
  (void)json::decode(payload, m);
  return m;
}

}  // namespace velmora
