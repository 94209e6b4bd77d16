#include "sync/mailsync/import.hpp"

#include <algorithm>
#include <cctype>
#include <future>
#include <memory>
#include <system_error>
#include <map>
#include <optional>
#include <set>

#include "core/base/log.hpp"
#include "core/mime/quotes.hpp"
#include "core/store/store.hpp"
#include "sync/imap/errors.hpp"
#include "sync/imap/uid_set.hpp"
#include "sync/mailsync/fetched_fields.hpp"
#include "sync/mailsync/suggestions.hpp"

namespace velmora::mailsync {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string noticeKey(const SyncContext& ctx, const std::string& messageId) { return ctx.accountId + "/" + messageId; }

// Leaves the message on the server for good (until the folder is renumbered), so that it neither
// stops the account nor is fetched again on every pass. Only for what cannot change: a message
// over the size limits or one that cannot be read.
Status skip(SyncContext& ctx, const FolderWork& work, std::uint32_t uid, const std::string& why, const Error& cause) {
  logf("sync {}: skipping UID {} in {}: {}", ctx.accountId, uid, work.path, cause.text());
  return ctx.store.SkipMessage(work.mailboxId, work.uidValidity, uid, why);
}

// A message the server would not hand over may come with the next attempt (a temporary failure,
// a busy mailbox): it stays unknown, and the folder's status is not recorded, so the next pass
// looks at the folder again and fetches it.
void leaveForLater(SyncContext& ctx, const FolderWork& work, std::uint32_t uid, const Error& cause) {
  logf("sync {}: UID {} in {} left for the next pass: {}", ctx.accountId, uid, work.path, cause.text());
  ctx.memory.unfinished.insert(work.mailboxId);
}

bool fetchesAlone(const SyncContext& ctx, const FolderWork& work, std::uint32_t uid) {
  return ctx.memory.fetchAlone.count({work.mailboxId, uid}) > 0;
}

// A fetch went over a safety limit, which closed the connection. With several messages in it,
// they are marked to be fetched one at a time next session; alone, the message is skipped.
Error overrun(SyncContext& ctx, const FolderWork& work, const std::vector<std::uint32_t>& uids, const Error& e) {
  if (uids.size() == 1) {
    if (auto s = skip(ctx, work, uids.front(), "too large", e); !s) return s.error();
  } else {
    for (auto uid : uids) ctx.memory.fetchAlone.insert({work.mailboxId, uid});
  }
  return e;
}

class StoreBehind;
Status fetchBodies(SyncContext& ctx, const std::vector<std::uint32_t>& batch, const Tick& tick, const FolderWork& work,
                   StoreBehind& behind);

Status fetchEachAlone(SyncContext& ctx, const std::vector<std::uint32_t>& batch, const Tick& tick,
                      const FolderWork& work, StoreBehind& behind) {
  for (auto uid : batch)
    if (auto s = fetchBodies(ctx, {uid}, tick, work, behind); !s) return s;
  return {};
}

// A notice for a message about to be stored, and the Message-ID it is remembered under.
struct Draft {
  NewMail mail;
  std::string messageId;
};

Draft draftNotice(const SyncContext& ctx, const parsedMessage& m) {
  Draft d;
  d.messageId = m.messageId;
  d.mail.accountId = ctx.accountId;
  d.mail.from = m.sender.Name.empty() ? m.sender.Email : m.sender.Name;
  d.mail.subject = m.subject;
  d.mail.snippet = snippet(m.body);
  addSuggestions(d.mail, m);
  return d;
}

// New mail in the INBOX is announced after the pass; new mail elsewhere is remembered in case it
// reaches the INBOX soon. A folder's first synchronisation announces nothing.
void deliver(SyncContext& ctx, const FolderWork& work, Draft d) {
  if (work.notify) {
    ctx.memory.fresh.push_back(std::move(d.mail));
  } else if (work.synced) {
    ctx.memory.recent[noticeKey(ctx, d.messageId)] = RecentMail{std::move(d.mail), ctx.memory.pass};
  }
}

// The store of one fetched batch, running while the next batch is fetched and parsed. Only one
// runs at a time, and the chunk waits for it before it returns, so every message of a chunk is
// stored (and its notice delivered, on the job's task) before the chunk counts as done.
class StoreBehind {
 public:
  StoreBehind(SyncContext& ctx, const FolderWork& work) : ctx_(ctx), work_(work) {}
  StoreBehind(const StoreBehind&) = delete;
  StoreBehind& operator=(const StoreBehind&) = delete;
  ~StoreBehind() {
    if (running_.valid()) running_.wait();
  }

  // Waits for the batch being stored and delivers its notices.
  Status finish() {
    if (!running_.valid()) return {};
    auto stored = running_.get();
    auto drafts = std::move(drafts_);
    if (!stored) return fail(stored.error());
    for (std::size_t i = 0; i < stored->size(); ++i) {
      const auto& result = (*stored)[i];
      if (!result.isNew || !drafts[i]) continue;
      drafts[i]->mail.threadId = result.threadId;
      deliver(ctx_, work_, std::move(*drafts[i]));
    }
    return {};
  }

  // Starts storing `parsed` once the batch before it is stored.
  Status start(std::vector<incomingMessage> parsed, std::vector<std::optional<Draft>> drafts) {
    if (auto s = finish(); !s) return s;
    drafts_ = std::move(drafts);
    // A conversation spread over several folders arrives in several batches: its search row is
    // written once, when the pass ends (or before a search), not once per batch.
    auto store = [&st = ctx_.store, batch = std::make_shared<std::vector<incomingMessage>>(std::move(parsed))] {
      return st.addMessages(std::move(*batch), Store::SearchRows::later);
    };
    try {
      running_ = std::async(std::launch::async, store);
    } catch (const std::system_error&) {
      // No thread to spare: stored here, before the next fetch.
      std::promise<Result<std::vector<importedMessage>>> now;
      now.set_value(store());
      running_ = now.get_future();
    }
    return {};
  }

 private:
  SyncContext& ctx_;
  const FolderWork& work_;
  std::future<Result<std::vector<importedMessage>>> running_;
  std::vector<std::optional<Draft>> drafts_;
};

Status fetchBodies(SyncContext& ctx, const std::vector<std::uint32_t>& batch, const Tick& tick, const FolderWork& work,
                   StoreBehind& behind) {
  ctx.link.alive();
  auto out = imap::boundedFetch(ctx.client, imap::formatUidSet(batch), imap::kBodyFetchItems, ctx.limits.body);
  if (!out.status) {
    const Error& e = out.status.error();
    if (imap::isRefusal(e)) {
      if (batch.size() > 1) return fetchEachAlone(ctx, batch, tick, work, behind);
      tick();
      leaveForLater(ctx, work, batch.front(), e);
      return {};
    }
    if (e.is(kLimitExceeded)) return fail(overrun(ctx, work, batch, e));
    return fail(e);
  }
  std::sort(out.messages.begin(), out.messages.end(),
            [](const auto& a, const auto& b) { return a.uid > b.uid; });

  std::vector<incomingMessage> parsed;
  std::vector<bool> unseen;
  for (auto& got : out.messages) {
    tick();
    const imap::BodySection* body = nullptr;
    for (const auto& s : got.sections)
      if (s.section.empty()) body = &s;
    if (!body) {
      if (auto s = skip(ctx, work, got.uid, "unreadable", Error{"the server sent no message text"}); !s) return s;
      continue;
    }
    auto received = parseInternalDate(got.internalDate).value_or(std::chrono::system_clock::now());
    auto message = parseMessage(body->bytes, received);
    if (!message) {
      if (auto s = skip(ctx, work, got.uid, message.error().is(kLimitExceeded) ? "too large" : "unreadable",
                        message.error());
          !s)
        return s;
      continue;
    }
    incomingMessage in;
    in.accountId = ctx.accountId;
    in.mailboxId = work.mailboxId;
    in.uid = got.uid;
    in.seen = hasFlag(got.flags, "\\Seen");
    in.flagged = hasFlag(got.flags, "\\Flagged");
    in.message = std::move(*message);
    unseen.push_back(!in.seen);
    parsed.push_back(std::move(in));
  }
  if (parsed.empty()) return {};

  // Notices are drafted before the store takes the messages; a draft is used only when the
  // message turns out to be new to the store.
  std::vector<std::optional<Draft>> drafts(parsed.size());
  if (work.notify || work.synced)
    for (std::size_t i = 0; i < parsed.size(); ++i)
      if (unseen[i] && lower(parsed[i].message.sender.Email) != ctx.me) drafts[i] = draftNotice(ctx, parsed[i].message);

  return behind.start(std::move(parsed), std::move(drafts));
}

// Fetches the headers of `uids` and records copies; gives the UIDs that need their bodies.
Status fetchHeaders(SyncContext& ctx, const std::vector<std::uint32_t>& uids, const Tick& tick, const FolderWork& work,
                    std::vector<std::pair<std::uint32_t, std::uint64_t>>& needBodies) {
  ctx.link.alive();
  auto out = imap::boundedFetch(ctx.client, imap::formatUidSet(uids), kHeaderItems, ctx.limits.header);
  bool refused = false;
  if (!out.status) {
    const Error& e = out.status.error();
    if (!imap::isRefusal(e)) {
      if (e.is(kLimitExceeded)) return fail(overrun(ctx, work, uids, e));
      return fail(e);
    }
    if (uids.size() == 1) {
      tick();
      leaveForLater(ctx, work, uids.front(), e);
      return {};
    }
    refused = true;  // what arrived before the refusal is kept; the rest is asked for one by one
  }
  // Copies are recorded together, one transaction for the whole answer.
  std::set<std::uint32_t> answered;
  std::vector<LocationToAdd> copies;
  std::map<std::uint32_t, std::uint64_t> sizes;
  for (auto& got : out.messages) {
    answered.insert(got.uid);
    if (got.rfc822Size > kLargestMessage) {
      tick();
      if (auto s = skip(ctx, work, got.uid, "too large",
                        Error{fmt::format("{} bytes is over the size limit", got.rfc822Size)});
          !s)
        return s;
      continue;
    }
    std::string header;
    for (const auto& s : got.sections) header += s.bytes;
    std::string id = headerMessageId(header);
    sizes[got.uid] = got.rfc822Size;
    if (id.empty()) {
      needBodies.emplace_back(got.uid, got.rfc822Size);
      continue;
    }
    copies.push_back(LocationToAdd{got.uid, std::move(id), hasFlag(got.flags, "\\Seen"), hasFlag(got.flags, "\\Flagged")});
  }
  auto known = ctx.store.AddLocations(ctx.accountId, work.mailboxId, copies);
  if (!known) return fail(known.error());
  for (std::size_t i = 0; i < copies.size(); ++i) {
    const auto& copy = copies[i];
    if (!(*known)[i]) {
      needBodies.emplace_back(copy.uid, sizes[copy.uid]);
      continue;
    }
    // A message first stored from another folder reaches the INBOX: its notice is due now.
    if (work.notify && !copy.seen) {
      if (auto it = ctx.memory.recent.find(noticeKey(ctx, copy.headerMessageId)); it != ctx.memory.recent.end()) {
        ctx.memory.fresh.push_back(std::move(it->second.mail));
        ctx.memory.recent.erase(it);
      }
    }
    tick();
  }
  if (refused) {
    for (auto uid : uids)
      if (!answered.count(uid))
        if (auto s = fetchHeaders(ctx, {uid}, tick, work, needBodies); !s) return s;
  }
  return {};
}

}  // namespace

Status importChunk(SyncContext& ctx, const std::vector<std::uint32_t>& chunk, const Tick& tick, const FolderWork& work) {
  std::vector<std::uint32_t> together, alone;
  for (auto uid : chunk) (fetchesAlone(ctx, work, uid) ? alone : together).push_back(uid);

  std::vector<std::pair<std::uint32_t, std::uint64_t>> needBodies;
  if (!together.empty())
    if (auto s = fetchHeaders(ctx, together, tick, work, needBodies); !s) return s;
  for (auto uid : alone)
    if (auto s = fetchHeaders(ctx, {uid}, tick, work, needBodies); !s) return s;

  std::sort(needBodies.begin(), needBodies.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::vector<std::uint32_t>> batches;
  std::uint64_t batchBytes = 0;
  for (const auto& [uid, size] : needBodies) {
    bool single = fetchesAlone(ctx, work, uid);
    bool close = batches.empty() || single || batches.back().size() >= kBatchMessages ||
                 (!batches.back().empty() && batchBytes + size > kBatchBytes) ||
                 (batches.back().size() == 1 && fetchesAlone(ctx, work, batches.back().front()));
    if (close) {
      batches.emplace_back();
      batchBytes = 0;
    }
    batches.back().push_back(uid);
    batchBytes += size;
  }
  // Each batch is fetched and parsed while the one before it is stored.
  StoreBehind behind(ctx, work);
  for (const auto& batch : batches) {
    if (auto s = fetchBodies(ctx, batch, tick, work, behind); !s) {
      (void)behind.finish();  // what was stored keeps its notices; the fetch's error ends the chunk
      return s;
    }
  }
  return behind.finish();
}

}  // namespace velmora::mailsync
