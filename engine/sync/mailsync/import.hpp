#pragma once
// Importing a folder's new messages: a cheap header fetch recognises copies of stored messages
// by their Message-ID and fingerprint; only the rest are fetched whole, in batches bounded by count and size,
// parsed, stored and turned into new-mail notices.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/imap/bounded_fetch.hpp"
#include "sync/mailsync/sync_context.hpp"

namespace velmora::mailsync {

// The header fetch reads at most the first 4096 bytes of the Message-ID field: an id longer than
// that is no id this engine can match, and the field can never push the answer past its limits.
// The fields of the fingerprint (messageFingerprint) come in a section of their own, bounded too:
// when they fill it, the message is fetched whole and told apart from its stored namesakes then.
// List-Id and List-Post show a copy a list delivered, whose tag the list added to the subject.
inline constexpr std::string_view kFingerprintFields = "HEADER.FIELDS (DATE SUBJECT LIST-ID LIST-POST)";
inline constexpr std::size_t kFingerprintFieldBytes = 16384;
inline constexpr std::string_view kHeaderItems =
    "(FLAGS RFC822.SIZE UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)]<0.4096> "
    "BODY.PEEK[HEADER.FIELDS (DATE SUBJECT LIST-ID LIST-POST)]<0.16384>)";
// A message larger than this by RFC822.SIZE is never fetched.
inline constexpr std::uint64_t kLargestMessage = 33554432;
// Body batches: at most this many messages and, by RFC822.SIZE, this many bytes (unless one
// message alone is larger).
inline constexpr std::size_t kBatchMessages = 50;
inline constexpr std::uint64_t kBatchBytes = 20971520;
inline constexpr std::size_t kChunkSize = 200;

// One folder to import in this pass.
struct FolderWork {
  std::string mailboxId;
  std::string path;
  std::string status;  // status text just read; empty for a retry of refused messages alone
  std::uint64_t modseq = 0;
  std::uint32_t uidValidity = 0;
  bool notify = false;  // the INBOX, synchronised before: its new mail is announced
  bool synced = false;  // the folder was synchronised before
  int rank = 1;         // 0 INBOX, 1 other folders, 2 all-mail folders
  std::vector<std::uint32_t> uids;  // new UIDs, newest first
};

// Called once for every message handled: found to be a copy, skipped, or fetched.
using Tick = std::function<void()>;

// Imports one chunk of new UIDs. A message the server refuses to hand over stays unknown and is
// left aside in the job memory's judgement for a later attempt; messages over the limits or unreadable are
// skipped and remembered; transport errors, safety-limit errors and store errors are returned.
Status importChunk(SyncContext& ctx, const std::vector<std::uint32_t>& chunk, const Tick& tick, const FolderWork& work);

}  // namespace velmora::mailsync
