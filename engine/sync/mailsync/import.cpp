#include "sync/mailsync/import.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <future>
#include <mutex>
#include <memory>
#include <system_error>
#include <map>
#include <optional>
#include <utility>
#include <set>

#include "core/base/log.hpp"
#include "core/mime/message_fingerprint.hpp"
#include "core/mime/quotes.hpp"
#include "core/mime/utf8.hpp"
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

// A message the server would not hand over may come with a later attempt (a temporary failure,
// a busy mailbox): it stays unknown and is left aside, to be asked for again by itself, later
// each time; the rest of the folder goes on.
void leaveForLater(SyncContext& ctx, const FolderWork& work, std::uint32_t uid, const Error& cause) {
  logf("sync {}: UID {} in {} left aside for later: {}", ctx.accountId, uid, work.path, cause.text());
  RefusedMessage where;
  where.path = work.path;
  where.uidValidity = work.uidValidity;
  where.rank = work.rank;
  where.notify = work.notify;
  ctx.memory.judgement.refused(work.mailboxId, uid, where, ctx.memory.pass, JudgementClock::now());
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

// Some servers refuse a long UID set outright ("failed to parse message set"): a refused set is
// asked for again in two halves, and so on down to single messages, so a refusal that is about
// the set costs a few commands instead of one per message, and one about a message still finds it.
std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> halves(const std::vector<std::uint32_t>& uids) {
  auto middle = uids.begin() + static_cast<std::ptrdiff_t>(uids.size() / 2);
  return {{uids.begin(), middle}, {middle, uids.end()}};
}

Status fetchInHalves(SyncContext& ctx, const std::vector<std::uint32_t>& batch, const Tick& tick,
                     const FolderWork& work, StoreBehind& behind) {
  auto [first, second] = halves(batch);
  if (auto s = fetchBodies(ctx, first, tick, work, behind); !s) return s;
  return fetchBodies(ctx, second, tick, work, behind);
}

// The sender a notice names: the display name when it shows anything, else the address. A name of
// only blanks or direction controls would otherwise leave the notice without a sender at all.
std::string noticeSender(const Address& sender) {
  if (utf8::collapsedPrefix(sender.Name, sender.Name.size()).empty()) return sender.Email;
  return sender.Name;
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
  d.mail.from = noticeSender(m.sender);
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
    ctx.memory.recent[noticeKey(ctx, d.messageId)] = RecentMail{std::move(d.mail), ctx.memory.mailPasses};
  }
}

// The bytes a parsed message holds in memory until it is stored.
std::uint64_t heldBytes(const incomingMessage& in) {
  const auto& m = in.message;
  std::uint64_t n = m.body.size() + m.html.size();
  for (const auto& c : m.attachmentContents) n += c.size();
  return n;
}

// Stores fetched batches on a helper thread while the next ones are fetched and parsed. Batches
// that arrive while a store is running wait and are then stored together, in one transaction:
// when storing is the slower side, a chunk is committed in two or three transactions instead of
// one per batch. What waits is held to about one batch's bytes, so memory stays bounded. The
// chunk waits for every store before it returns, so every message of a chunk is stored (and its
// notice delivered, on the job's task) before the chunk counts as done.
class StoreBehind {
 public:
  StoreBehind(SyncContext& ctx, const FolderWork& work) : ctx_(ctx), work_(work) {}
  StoreBehind(const StoreBehind&) = delete;
  StoreBehind& operator=(const StoreBehind&) = delete;
  ~StoreBehind() {
    if (running_.valid()) running_.wait();
  }

  // Waits for every batch handed over to be stored and delivers their notices.
  Status finish() {
    if (running_.valid()) running_.wait();
    deliverStored();
    std::lock_guard lock(mu_);
    if (failed_) return fail(*std::exchange(failed_, std::nullopt));
    return {};
  }

  // Hands `parsed` over to be stored after what was handed over before.
  Status start(std::vector<incomingMessage> parsed, std::vector<std::optional<Draft>> drafts) {
    std::uint64_t bytes = 0;
    for (const auto& in : parsed) bytes += heldBytes(in);
    bool launch = false;
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] { return failed_ || waiting_.empty() || waitingBytes_ + bytes <= kBatchBytes; });
      if (failed_) return fail(*std::exchange(failed_, std::nullopt));
      for (auto& in : parsed) waiting_.push_back(std::move(in));
      for (auto& d : drafts) waitingDrafts_.push_back(std::move(d));
      waitingBytes_ += bytes;
      launch = !busy_;
      busy_ = true;
    }
    if (launch) {
      if (running_.valid()) running_.wait();  // the last helper has already found nothing left
      try {
        running_ = std::async(std::launch::async, [this] { storeWaiting(); });
      } catch (const std::system_error&) {
        storeWaiting();  // no thread to spare: stored here, before the next fetch
      }
    }
    deliverStored();
    return {};
  }

 private:
  // Stores what waits, in one transaction each time, until nothing is left or a store fails.
  void storeWaiting() {
    for (;;) {
      std::vector<incomingMessage> batch;
      std::vector<std::optional<Draft>> drafts;
      {
        std::lock_guard lock(mu_);
        if (waiting_.empty() || failed_) {
          busy_ = false;
          room_.notify_all();
          return;
        }
        batch = std::move(waiting_);
        drafts = std::move(waitingDrafts_);
        waiting_.clear();
        waitingDrafts_.clear();
        waitingBytes_ = 0;
        room_.notify_all();
      }
      // A conversation spread over several folders arrives in several batches: its search row is
      // written once, when the pass ends (or before a search), not once per batch.
      auto stored = ctx_.store.addMessages(std::move(batch), Store::SearchRows::later);
      std::lock_guard lock(mu_);
      if (!stored) {
        failed_ = stored.error();
        continue;
      }
      for (std::size_t i = 0; i < stored->size(); ++i) {
        const auto& result = (*stored)[i];
        if (!drafts[i]) continue;
        if (!result.isNew) {
          storedCopies_.push_back(std::move(drafts[i]->messageId));
          continue;
        }
        drafts[i]->mail.threadId = result.threadId;
        storedDrafts_.push_back(std::move(*drafts[i]));
      }
    }
  }

  void deliverStored() {
    std::vector<Draft> ready;
    std::vector<std::string> copies;
    {
      std::lock_guard lock(mu_);
      ready = std::move(storedDrafts_);
      storedDrafts_.clear();
      copies = std::move(storedCopies_);
      storedCopies_.clear();
    }
    for (auto& d : ready) deliver(ctx_, work_, std::move(d));
    // A copy known only once its bytes were read (a message without a Date) reaches the INBOX
    // after its message was stored from another folder: its notice is due now, as for a copy its
    // header shows.
    if (!work_.notify) return;
    for (const auto& id : copies) {
      if (auto it = ctx_.memory.recent.find(noticeKey(ctx_, id)); it != ctx_.memory.recent.end()) {
        ctx_.memory.fresh.push_back(std::move(it->second.mail));
        ctx_.memory.recent.erase(it);
      }
    }
  }

  SyncContext& ctx_;
  const FolderWork& work_;
  std::future<void> running_;
  std::mutex mu_;
  std::condition_variable room_;  // signalled when the waiting batches are taken
  std::vector<incomingMessage> waiting_;
  std::vector<std::optional<Draft>> waitingDrafts_;
  std::uint64_t waitingBytes_ = 0;
  bool busy_ = false;  // a helper is storing or about to look for more
  std::vector<Draft> storedDrafts_;
  std::vector<std::string> storedCopies_;  // Message-IDs of unseen copies of messages stored before
  std::optional<Error> failed_;
};

Status fetchBodies(SyncContext& ctx, const std::vector<std::uint32_t>& batch, const Tick& tick, const FolderWork& work,
                   StoreBehind& behind) {
  ctx.link.alive();
  auto out = imap::boundedFetch(ctx.client, imap::formatUidSet(batch), imap::kBodyFetchItems, ctx.limits.body);
  if (!out.status) {
    const Error& e = out.status.error();
    if (imap::isRefusal(e)) {
      if (batch.size() > 1) return fetchInHalves(ctx, batch, tick, work, behind);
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
    refused = true;  // what arrived before the refusal is kept; the rest is asked for in halves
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
    const imap::BodySection* fields = nullptr;
    for (const auto& s : got.sections) {
      if (sameSection(s.section, kFingerprintFields))
        fields = &s;
      else
        header += s.bytes;
    }
    std::string id = headerMessageId(header);
    sizes[got.uid] = got.rfc822Size;
    // Without its fields whole, a copy could not be told from a different message that reuses
    // its Message-ID.
    if (id.empty() || !fields || fields->bytes.size() >= kFingerprintFieldBytes) {
      needBodies.emplace_back(got.uid, got.rfc822Size);
      continue;
    }
    copies.push_back(LocationToAdd{got.uid, std::move(id), hasFlag(got.flags, "\\Seen"), hasFlag(got.flags, "\\Flagged"),
                                   messageFingerprint(fields->bytes)});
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
    std::vector<std::uint32_t> rest;
    for (auto uid : uids)
      if (!answered.count(uid)) rest.push_back(uid);
    if (rest.size() == 1) return fetchHeaders(ctx, rest, tick, work, needBodies);
    if (rest.empty()) return {};
    auto [first, second] = halves(rest);
    if (auto s = fetchHeaders(ctx, first, tick, work, needBodies); !s) return s;
    return fetchHeaders(ctx, second, tick, work, needBodies);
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
