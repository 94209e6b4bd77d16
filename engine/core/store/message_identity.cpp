#include "core/store/message_identity.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/mime/message_fingerprint.hpp"
#include "core/mime/short_digest.hpp"
#include "core/store/mail_threads.hpp"
#include "core/store/raw_fields_proof.hpp"

namespace velmora::mailidentity {
namespace {

using mailsql::eachRow;

struct Stored {
  std::string id, threadId, fingerprint;
  std::int64_t rowid = 0;
};

// A row or an arrival without a fingerprint matches any; otherwise the fingerprints must be the
// same and still agree: two messages without a Date have the same fingerprint and are not one.
bool matches(const std::string& stored, const std::string& arriving) {
  return stored.empty() || arriving.empty() || (stored == arriving && fingerprintsAgree(stored, arriving));
}

Result<std::optional<Stored>> plainRow(mailsql::Queries& db, const std::string& id) {
  std::optional<Stored> out;
  auto s = eachRow(db.query("SELECT thread_id, fingerprint, rowid FROM messages WHERE id = ?", id), [&](sql::Stmt& row) {
    out = Stored{id, row.text(0), row.text(1), row.int64(2)};
  });
  if (!s) return fail(s.error());
  return out;
}

// The rows stored beside the plain one under the same Message-ID, oldest first. Their ids begin
// with the plain id and "~"; the Message-ID is checked too, as another message's own id may
// begin the same way.
Result<std::vector<Stored>> namesakes(mailsql::Queries& db, const std::string& plainId, const std::string& headerId) {
  std::vector<Stored> out;
  auto s = eachRow(db.query("SELECT id, thread_id, fingerprint, rowid FROM messages WHERE id > ? AND id < ? AND "
                            "header_id = ? ORDER BY rowid",
                            plainId + "~", plainId + "\x7f", headerId),
                   [&](sql::Stmt& row) { out.push_back(Stored{row.text(0), row.text(1), row.text(2), row.int64(3)}); });
  if (!s) return fail(s.error());
  return out;
}

}  // namespace

Result<Identity> resolve(mailsql::Queries& db, const std::string& accountId, const std::string& headerId,
                         const std::string& fingerprint) {
  Identity plain{accountId + "/" + headerId, std::nullopt};
  auto first = plainRow(db, plain.id);
  if (!first) return fail(first.error());
  if (!*first) return plain;
  if (matches((*first)->fingerprint, fingerprint)) {
    plain.threadId = (*first)->threadId;
    return plain;
  }
  auto others = namesakes(db, plain.id, headerId);
  if (!others) return fail(others.error());
  for (const auto& o : *others)
    if (matches(o.fingerprint, fingerprint)) return Identity{o.id, o.threadId};
  // A copy whose Date is missing, or went missing on its way, is still the message of its subject.
  if (fingerprintsAgree((*first)->fingerprint, fingerprint)) {
    plain.threadId = (*first)->threadId;
    return plain;
  }
  for (const auto& o : *others)
    if (fingerprintsAgree(o.fingerprint, fingerprint)) return Identity{o.id, o.threadId};
  // Messages that agree with nothing may still share a fingerprint (no Date, one subject): each
  // takes an id of its own.
  std::string id = plain.id + "~" + sha256HexPrefix(fingerprint, 8);
  auto taken = [&](const std::string& candidate) {
    return std::any_of(others->begin(), others->end(), [&](const Stored& o) { return o.id == candidate; });
  };
  for (int n = 2; taken(id); ++n) id = plain.id + "~" + sha256HexPrefix(fingerprint, 8) + "-" + std::to_string(n);
  return Identity{id, std::nullopt};
}

namespace {

// The fingerprint a stored row has in today's form. A fingerprint of the form kept before the
// moment and subject were compared (no blank in it) hashed the raw Date, Subject and From: under
// a Message-ID that several rows share, where the row's own fields show which raw text it
// carried, the fingerprint is taken from that text as an arriving copy's would be; where they do
// not, the `date` column may be the arrival time, so the row keeps the old fingerprint, which
// agrees with nothing else, and stays apart. A row alone under its Message-ID takes its moment
// from the column. A fingerprint already in today's form keeps its moment and its list mark: the
// subject is taken again. The Date's text is not kept, so a moment an older engine read from a
// zone name the standard does not define stays as it was read; no row knows whether a list
// delivered it either, so none is taken for a list's copy.
std::string todaysFingerprint(const std::string& kept, bool shared, const rawfields::StoredFields& row) {
  auto blank = kept.find(' ');
  if (blank == std::string::npos) {
    if (!shared) {
      std::optional<std::chrono::system_clock::time_point> written;
      if (row.moment) written = std::chrono::system_clock::time_point(std::chrono::seconds(*row.moment));
      return fingerprintOf(written, row.subject);
    }
    auto block = rawfields::provenHeaderBlock(kept, row);
    return block ? messageFingerprint(*block) : kept;
  }
  return withSubjectTakenAgain(kept, row.subject);
}

// Brings every stored fingerprint to today's form, writing only the rows whose fingerprint
// changes: a row is rewritten whole, text included, so an upgrade that wrote every row would need
// free disk for a second copy of the mail. Rows stored before fingerprints existed keep none and
// go on matching any copy.
Status refingerprint(mailsql::Queries& db) {
  // Message ids begin with their account's id and a slash; one message in two accounts is no
  // Message-ID shared.
  constexpr std::string_view kGroup = "substr(id, 1, instr(id, '/')) || header_id";
  std::set<std::string> shared;
  auto s = eachRow(db.query(fmt::format("SELECT {0} FROM messages WHERE header_id <> '' GROUP BY {0} HAVING count(*) > 1",
                                        kGroup)),
                   [&](sql::Stmt& row) { shared.insert(row.text(0)); });
  if (!s) return s;
  std::vector<std::pair<std::int64_t, std::string>> changed;
  s = eachRow(
      db.query(fmt::format("SELECT rowid, fingerprint, CAST(strftime('%s', date) AS INTEGER), subject, "
                           "coalesce(json_extract(sender, '$.name'), ''), coalesce(json_extract(sender, '$.email'), ''), "
                           "{} FROM messages WHERE fingerprint <> ''",
                           kGroup)),
      [&](sql::Stmt& row) {
        rawfields::StoredFields fields;
        if (!row.isNull(2)) fields.moment = row.int64(2);
        fields.subject = row.text(3);
        fields.senderName = row.text(4);
        fields.senderEmail = row.text(5);
        std::string kept = row.text(1);
        std::string now = todaysFingerprint(kept, shared.count(row.text(6)) > 0, fields);
        if (now != kept) changed.emplace_back(row.int64(0), std::move(now));
      });
  if (!s) return s;
  for (const auto& [rowid, fingerprint] : changed)
    if (auto r = db.run("UPDATE messages SET fingerprint = ? WHERE rowid = ?", fingerprint, rowid); !r)
      return fail(r.error());
  return {};
}

// Makes `copy` one with `kept`: its places, its references and its conversation become kept's.
Status absorb(mailsql::Queries& db, const Stored& kept, const Stored& copy) {
  if (auto r = db.run("UPDATE message_locations SET message_id = ? WHERE message_id = ?", kept.id, copy.id); !r)
    return fail(r.error());
  if (auto r = db.run("INSERT OR IGNORE INTO message_refs (ref, message_id) SELECT ref, ? FROM message_refs "
                      "WHERE message_id = ?",
                      kept.id, copy.id);
      !r)
    return fail(r.error());
  // A queued change reaches the messages stored up to its bound; one that reached the copy must
  // go on reaching the message the copy became.
  if (auto r = db.run("UPDATE pending_changes SET upto = ? WHERE thread_id IN (?, ?) AND upto <> 0 AND upto >= ? "
                      "AND upto < ?",
                      kept.rowid, kept.threadId, copy.threadId, copy.rowid, kept.rowid);
      !r)
    return fail(r.error());
  if (auto r = db.run("DELETE FROM messages WHERE id = ?", copy.id); !r) return fail(r.error());
  if (copy.threadId == kept.threadId) return {};
  if (auto r = db.run("UPDATE unconfirmed_moves SET thread_id = ? WHERE thread_id = ?", kept.threadId, copy.threadId);
      !r)
    return fail(r.error());
  return mailthreads::merge(db, kept.threadId, {copy.threadId});
}

}  // namespace

Status rejoinSplitCopies(mailsql::Queries& db) {
  if (auto ok = refingerprint(db); !ok) return ok;
  std::vector<std::pair<std::string, std::string>> groups;  // plain id, Message-ID
  std::set<std::string> met;
  auto s = eachRow(db.query("SELECT id, header_id FROM messages WHERE instr(id, '~') > 0 ORDER BY rowid"),
                   [&](sql::Stmt& row) {
                     std::string id = row.text(0), headerId = row.text(1);
                     std::string plain = id.substr(0, id.rfind('~'));
                     std::string tail = "/" + headerId;
                     bool named = plain.size() > tail.size() && plain.ends_with(tail);
                     if (named && met.insert(plain).second) groups.emplace_back(plain, headerId);
                   });
  if (!s) return s;

  // A conversation merged into another is gone; every row read before the merge that named it
  // is followed to the conversation that holds its mail now.
  std::map<std::string, std::string> mergedInto;
  auto current = [&](std::string thread) {
    for (auto it = mergedInto.find(thread); it != mergedInto.end(); it = mergedInto.find(thread)) thread = it->second;
    return thread;
  };
  std::set<std::string> touched;
  for (const auto& [plainId, headerId] : groups) {
    auto first = plainRow(db, plainId);
    if (!first) return fail(first.error());
    auto rows = namesakes(db, plainId, headerId);
    if (!rows) return fail(rows.error());
    if (*first) rows->insert(rows->begin(), **first);
    std::vector<Stored> kept;
    for (auto row : *rows) {
      row.threadId = current(row.threadId);
      auto same = std::find_if(kept.begin(), kept.end(), [&](const Stored& k) { return matches(k.fingerprint, row.fingerprint); });
      if (same == kept.end())
        same = std::find_if(kept.begin(), kept.end(),
                            [&](const Stored& k) { return fingerprintsAgree(k.fingerprint, row.fingerprint); });
      if (same == kept.end()) {
        kept.push_back(row);
        continue;
      }
      same->threadId = current(same->threadId);
      if (auto ok = absorb(db, *same, row); !ok) return ok;
      if (row.threadId != same->threadId) mergedInto[row.threadId] = same->threadId;
      touched.insert(same->threadId);
    }
  }
  std::set<std::string> live;
  for (const auto& thread : touched) live.insert(current(thread));
  for (const auto& thread : live)
    if (auto ok = mailthreads::syncAndRefresh(db, thread); !ok) return ok;
  return {};
}

}  // namespace velmora::mailidentity
