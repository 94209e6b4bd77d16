/*
 * Runs one UID FETCH and gathers its answer while counting bytes and messages. Before each
 * response the parser's literal limits are cut to what the budgets still permit, and after it the
 * take hook books the section bytes and merges the data into the message for that UID. An error
 * from the hook makes the client close the connection, while messages gathered so far stay in the
 * outcome.
 */
#include "sync/imap/bounded_fetch.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "sync/imap/errors.hpp"

namespace velmora::imap {
namespace {

bool inSet(const UidSet& set, uint32_t uid) {
  for (const auto& r : set.ranges)
    if (uid >= r.first && uid <= r.last) return true;
  return false;
}

// Lines of a FETCH answer without literals are short; body text arrives as literals.
constexpr size_t kFetchLineLimit = 1u << 20;

}  // namespace

FetchOutcome boundedFetch(Client& client, std::string_view uids, std::string_view items, const FetchLimits& limits) {
  FetchOutcome out;
  if (!safeCommandText(uids) || !safeCommandText(items)) {
    out.status = fail(invalidRequest("unsafe fetch arguments"));
    return out;
  }
  auto requested = parseUidSet(uids);
  if (!requested) {
    out.status = fail(invalidRequest(requested.error().text()));
    return out;
  }
  size_t totalLeft = limits.total;
  // Positions are kept instead of pointers because push_back may move the messages.
  std::unordered_map<uint32_t, size_t> index;   // UID -> position in out.messages
  std::unordered_map<uint32_t, size_t> budget;  // UID -> per-message bytes left

  CommandHooks hooks;
  hooks.beforeRead = [&](ResponseParser& p) {
    // With kBodyFetchLimits, a first message of 33554433 bytes leaves 33554431 in all, so that
    // becomes the cap for the next response.
    size_t cap = std::min(limits.perMessage, totalLeft);
    p.setLimits({.maxLineBytes = std::min(kFetchLineLimit, p.limits().maxLineBytes), .maxLiteralBytes = cap,
                 .maxLiteralTotal = cap});
  };
  hooks.take = [&](Response& r) -> Result<bool> {
    auto* f = std::get_if<FetchData>(&r.data);
    if (!f || !f->uid || !inSet(*requested, *f->uid)) return false;
    uint32_t uid = *f->uid;
    auto it = index.find(uid);
    if (it == index.end()) {
      if (out.messages.size() >= limits.messages) return fail(limitExceeded());
      it = index.emplace(uid, out.messages.size()).first;
      budget[uid] = limits.perMessage;
      out.messages.push_back({});
      out.messages.back().uid = uid;
    }
    CollectedMessage& m = out.messages[it->second];
    size_t& left = budget[uid];
    for (auto& s : f->sections) {
      // The parser's cap covers one response; a second response for the same UID can pass it and
      // still exceed what that message has left.
      if (s.bytes.size() > left || s.bytes.size() > totalLeft) return fail(limitExceeded());
      left -= s.bytes.size();
      totalLeft -= s.bytes.size();
      m.sections.push_back(std::move(s));
    }
    m.seq = f->seq;
    // Later responses for a UID overwrite only the fields they carry, while sections accumulate.
    if (f->flags) m.flags = std::move(*f->flags);
    if (f->internalDate) m.internalDate = std::move(*f->internalDate);
    if (f->rfc822Size) m.rfc822Size = *f->rfc822Size;
    if (f->modseq) m.modseq = *f->modseq;
    return true;
  };
  CommandLine line;
  appendText(line, fmt::format("UID FETCH {} {}", uids, items));
  auto r = client.execute("FETCH", line, hooks);
  if (!r) out.status = fail(r.error());
  return out;
}

}  // namespace velmora::imap
