/*
 * Shrinks a context record until its JSON fits a byte budget, then keeps only the sources whose
 * item is still in it. The record is changed in place and encoded afresh after each removal, so
 * the loop tests the real encoded length, not an estimate.
 */
#include <set>

#include "assistant/context_records.hpp"
#include "assistant/text_cleaning.hpp"

namespace velmora::assistant {

std::size_t encodedSize(const ManagedContext& context) { return json::encode(context).text.size(); }

namespace {

// Removes one piece; false when nothing is left to remove.
bool trimOnce(ManagedContext& c) {
  // A proposal with notes takes two calls to remove: the first clears its notes, the second drops
  // it.
  if (!c.proposals.empty()) {
    if (!c.proposals.back().notes.empty())
      c.proposals.back().notes.clear();
    else
      c.proposals.pop_back();
    return true;
  }
  if (c.calendarContext && !c.calendarContext->events.empty()) {
    c.calendarContext->events.pop_back();
    c.calendarContext->truncated = true;
    return true;
  }
  if (!c.events.empty()) {
    c.events.pop_back();
    return true;
  }
  // The entry itself stays and is marked partial, so a shortened busy list does not pass for the
  // complete one.
  for (auto it = c.availability.rbegin(); it != c.availability.rend(); ++it) {
    if (it->busy.empty()) continue;
    it->busy.pop_back();
    it->partial = true;
    return true;
  }
  if (!c.calendarLookups.empty()) {
    c.calendarLookups.pop_back();
    return true;
  }
  if (!c.tasks.empty()) {
    c.tasks.pop_back();
    return true;
  }
  // Style examples only shape the tone; they go before any of the mail being answered.
  if (!c.styleExamples.empty()) {
    c.styleExamples.pop_back();
    return true;
  }
  if (c.calendarContext && !c.calendarContext->calendarIds.empty()) {
    c.calendarContext->calendarIds.pop_back();
    c.calendarContext->truncated = true;
    return true;
  }
  if (!c.threads.empty()) {
    auto& last = c.threads.back();
    // An ASCII body of 1,000 bytes shrinks to 500, then 250; being under 257, it then goes with
    // its thread.
    if (last.messages.size() >= 2) {
      last.messages.erase(last.messages.begin());
    } else if (last.messages.size() == 1 && last.messages[0].body.size() >= 257) {
      std::string& body = last.messages[0].body;
      body = std::string(cutAtCharBoundary(body, body.size() / 2));
    } else {
      c.threads.pop_back();
    }
    return true;
  }
  if (!c.accounts.empty()) {
    c.accounts.pop_back();
    return true;
  }
  if (!c.availability.empty()) {
    c.availability.pop_back();
    return true;
  }
  return false;
}

}  // namespace

FitResult fitAIContext(std::vector<Source> sources, ManagedContext& context, std::size_t budget) {
  FitResult result;
  while (encodedSize(context) > budget) {
    // Fields such as the mail search are not trimmed, so a very small budget can leave the record
    // over it.
    if (!trimOnce(context)) break;
    result.trimmed = true;
  }
  std::set<std::string> kept;
  for (const auto& t : context.threads) kept.insert(t.id);
  for (const auto& t : context.tasks) kept.insert(t.id);
  for (const auto& e : context.events) kept.insert(e.id);
  if (context.calendarContext)
    for (const auto& e : context.calendarContext->events) kept.insert(e.id);
  for (auto& s : sources)
    if (kept.contains(s.id)) result.sources.push_back(std::move(s));
  return result;
}

}  // namespace velmora::assistant
