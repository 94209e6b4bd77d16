/*
 * Decides whether an action the model proposed is backed by the user's own words, using a fixed
 * table that gives an action kind one intent pattern and one negation pattern. The validity check
 * looks the kind up, tests the user's whole text for a question or a negation, and then tests the
 * action's own instruction for the kind's words. Separate helpers cache further patterns under a
 * lock and pull e-mail addresses out of text, so that recipients can be compared with what was
 * written. Compiled patterns live until the process ends, so pointers to them stay valid.
 */
#include "assistant/action_intent.hpp"

#include <re2/re2.h>

#include <map>
#include <memory>
#include <mutex>

#include "core/mime/case_fold.hpp"

namespace velmora::assistant {

namespace {

struct KindPattern {
  const char* kind;
  const char* words;  // the pattern without its leading "(?i)"
};

constexpr KindPattern kPatterns[] = {
    {"label_email", "\\b(label|tag|file|copy|organize|organise)\\b"},
    {"move_email", "\\b(move|file|put)\\b"},
    {"archive_email", "\\b(archive|file.*away)\\b"},
    {"trash_email", "\\b(delete|trash|remove|discard)\\b"},
    {"restore_email", "\\b(restore|unarchive|inbox|put back)\\b"},
    {"mark_read", "\\b(mark|read|seen)\\b"},
    {"mark_unread", "\\b(mark|unread|unseen)\\b"},
    {"star_email", "\\b(star|flag|important)\\b"},
    {"unstar_email", "\\b(unstar|unflag|remove)\\b"},
    {"create_draft", "\\b(draft|write|compose|reply|respond|prepare|email)\\b"},
    {"send_email", "\\b(send|reply|respond|email)\\b"},
    {"create_event", "\\b(create|add|book|schedule|block|put)\\b"},
    {"update_event", "\\b(move|reschedule|change|update|rename|edit|shift|extend|shorten)\\b"},
    {"delete_event", "\\b(delete|remove|cancel)\\b"},
    {"set_followup", "\\b(remind|reminder|follow.?up)\\b"},
};

struct CompiledKind {
  std::unique_ptr<RE2> intent, negation;
};

// `actionIntentPatterns`: filled once, read by every request without a lock.
const std::map<std::string, CompiledKind, std::less<>>& table() {
  // The initialiser of a function-local static runs once even when threads race for it, which is
  // what lets later readers go without a lock.
  static const auto* compiled = [] {
    auto* m = new std::map<std::string, CompiledKind, std::less<>>();
    for (const auto& p : kPatterns) {
      CompiledKind k;
      k.intent = std::make_unique<RE2>(std::string("(?i)") + p.words);
      // The negating phrase must stand directly before one of the kind's words with only
      // whitespace between, so "do not delete" blocks trash_email. Both the straight and the curly
      // apostrophe are accepted.
      k.negation = std::make_unique<RE2>(std::string("(?i)\\b(?:do not|don't|don’t|never|not to)\\s+") + p.words);
      m->emplace(p.kind, std::move(k));
    }
    return m;
  }();
  return *compiled;
}

const RE2& questionPattern() {
  static const RE2 re(
      "(?i)^\\s*(?:what\\b|which\\b|why\\b|how\\b|explain\\b|summari[sz]e\\b|imagine\\b|suppose\\b|can i\\b|if i\\b|"
      "when i ask\\b)");
  return re;
}

const RE2& unreadWords() {
  static const RE2 re("(?i)\\b(unread|unseen)\\b");
  return re;
}

const RE2& readWords() {
  // The word boundary keeps "read" from matching inside "unread"; without it the two direction
  // tests could not be told apart.
  static const RE2 re("(?i)\\b(read|seen)\\b");
  return re;
}

}  // namespace

const RE2* actionIntentPattern(std::string_view kind) {
  auto it = table().find(kind);
  return it == table().end() ? nullptr : it->second.intent.get();
}

bool validZORVIActionIntent(std::string_view userText, const AssistantAction& action) {
  auto it = table().find(action.kind);
  if (it == table().end()) return false;
  if (RE2::PartialMatch(userText, questionPattern())) return false;
  // This sees the whole user text, not the action's excerpt, so one "don't delete" anywhere in it
  // blocks a trash_email action.
  if (RE2::PartialMatch(userText, *it->second.negation)) return false;
  if (!RE2::PartialMatch(action.instruction, *it->second.intent)) return false;
  // Both mark patterns accept the bare word "mark", so the direction is read from the words: an
  // instruction that speaks only of unread is no mark-read ("mark this as unread"), and one that
  // speaks only of read is no mark-unread. "Mark the unread emails as read" names both and reads.
  const bool saysUnread = RE2::PartialMatch(action.instruction, unreadWords());
  const bool saysRead = RE2::PartialMatch(action.instruction, readWords());
  if (action.kind == "mark_read" && saysUnread && !saysRead) return false;
  if (action.kind == "mark_unread" && saysRead && !saysUnread) return false;
  return true;
}

bool matchesPattern(std::string_view text, const char* pattern) {
  static std::mutex mu;
  // The key is the pointer, not the characters behind it, so a pattern must be a string literal or
  // other storage that stays unchanged for the life of the process.
  static std::map<const char*, std::unique_ptr<RE2>> compiled;
  const RE2* re = nullptr;
  {
    // The lock covers only lookup and compilation. Matching runs outside it, because a const RE2
    // may be used by several threads and its address does not change as the map grows.
    std::lock_guard hold(mu);
    auto& slot = compiled[pattern];
    if (!slot) slot = std::make_unique<RE2>(pattern);
    re = slot.get();
  }
  return RE2::PartialMatch(text, *re);
}

std::vector<std::string> addressTokens(std::string_view text) {
  static const RE2 token("([^\\s<>(),;:\"'\\[\\]]+@[^\\s<>(),;:\"'\\[\\]]+)");
  std::vector<std::string> out;
  re2::StringPiece rest(text.data(), text.size());
  std::string found;
  while (RE2::FindAndConsume(&rest, token, &found)) {
    while (!found.empty() && (found.back() == '.' || found.back() == '!' || found.back() == '?')) found.pop_back();
    // The '@' test comes first, so back() and front() are not reached on an empty string. A token
    // such as "ann@..." is trimmed to "ann@" and dropped here.
    if (found.find('@') != std::string::npos && found.back() != '@' && found.front() != '@')
      out.push_back(found);
  }
  return out;
}

bool addressAllowed(std::string_view address, const std::vector<std::string>& allowed) {
  for (const auto& a : allowed)
    if (equalFolded(a, address)) return true;
  return false;
}

}  // namespace velmora::assistant
