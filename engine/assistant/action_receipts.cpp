// One receipt per request id, so that a repeated request never runs twice and is answered from
// what it answered the first time, brought up to date with what happened to its actions since.
#include <nlohmann/json.hpp>

#include "assistant/action_support.hpp"
#include "assistant/actions.hpp"
#include "core/store/store.hpp"

namespace velmora::assistant {

// Covers the whole encoded request, so a change in any encoded field counts as a different
// instruction even under the same id.
std::string aiRequestHash(const GenerateRequest& request) { return sha256Hex(json::encode(request).text); }

// An empty optional means that no receipt exists for the id. Otherwise the caller gets the answer
// to repeat, or an error when the id was reused or the outcome is unknown.
Result<std::optional<std::string>> Actions::replayActionRequest(const GenerateRequest& request) {
  std::string hash, response;
  {
    // The inner block copies both columns out and lets go of the statement and connection before
    // the loop below takes the writer again.
    Conn c = p_.store->writer();
    auto st = c->query("SELECT argument_hash, response FROM ai_action_requests WHERE request_id = ?",
                       request.requestId);
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::string>();
    hash = st->text(0);
    response = st->text(1);
  }
  if (hash != aiRequestHash(request))
    return fail(problem("This request ID belongs to another instruction. Check the previous result before trying "
                        "again."));
  // The response is filled in by saveResponse, so an empty one means the request began without its
  // answer being recorded. Running it again could repeat its effects.
  if (response.empty())
    return fail(problem("This request already started and its outcome is uncertain. Check Zorvi’s activity and your "
                        "mail/calendar before making another request."));
  // With exceptions turned off, malformed text gives a discarded value, which the object test
  // rejects. The ordered type keeps the members in their stored order.
  auto answer = nlohmann::ordered_json::parse(response, nullptr, false);
  if (!answer.is_object()) return fail(Error{"stored assistant answer is not valid JSON"});
  auto listed = answer.find("actions");
  if (listed == answer.end() || !listed->is_array()) return std::optional<std::string>(response);
  std::vector<ActionResult> results;
  bool replaced = false;
  for (auto& item : *listed) {
    ActionResult listedResult;
    if (auto s = json::decode(item.dump(), listedResult); !s) return fail(requestInvalid());
    std::optional<std::string> stored;
    {
      Conn c = p_.store->writer();
      auto got = c->maybe<std::string>("SELECT result FROM ai_action_confirmations WHERE id = ?", listedResult.id);
      if (!got) return fail(got.error());
      stored = *got;
    }
    if (stored && !stored->empty()) {
      ActionResult current;
      if (auto s = json::decode(*stored, current); !s) return fail(requestInvalid());
      // Only a changed status replaces an item: one listed as confirmation_required and since
      // stored as completed is swapped for the stored result.
      if (current.status != listedResult.status) {
        item = nlohmann::ordered_json::parse(*stored);
        listedResult = std::move(current);
        replaced = true;
      }
    }
    results.push_back(std::move(listedResult));
  }
  if (!replaced) return std::optional<std::string>(response);
  // The sentence is rebuilt from the full list, unchanged results included, so that it agrees with
  // the updated items.
  answer["text"] = summarizeZORVIActions(results);
  return std::optional<std::string>(json::encode(json::Raw{answer.dump()}).text);
}

Status Actions::saveResponse(const std::string& requestId, const std::string& answer, const char* sentence) {
  Conn c = p_.store->writer();
  auto done = c->run("UPDATE ai_action_requests SET response = ? WHERE request_id = ?", answer, requestId);
  // A database error is replaced by the caller's sentence, which is what gets reported.
  if (!done) return fail(problem(sentence));
  return {};
}

}  // namespace velmora::assistant
