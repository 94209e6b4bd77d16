#include <fmt/format.h>

#include "core/store/message_identity.hpp"
#include "core/store/schema.hpp"
#include "core/store/store.hpp"

namespace velmora {

namespace {

// Set on the failure of a migration's own work, as against a file this engine cannot read at all.
const Sentinel kMigrationFailed{"migration failed"};

}  // namespace

Status Store::migrateTo(int version) {
  auto r = migrateWith(schema::migrations(), version);
  if (r || !r.error().is(kMigrationFailed)) return r;
  // The transaction of the failed step was rolled back: the file is as the earlier version left it.
  return fail(problem(fmt::format(
      "Brisel could not bring the mail on this computer up to date for this version, and left it as it was ({}). "
      "Open Brisel's previous version to read your mail, and report this problem so that it can be mended.",
      r.error().text())));
}

Status Store::migrateWith(std::span<const std::string_view> migrations, int version) {
  const int newest = static_cast<int>(migrations.size());
  int n = 0;
  {
    Conn c = writer();
    auto v = c->one<std::int64_t>("PRAGMA user_version");
    if (!v) return fail(v.error());
    n = static_cast<int>(*v);
  }
  if (n > newest)
    return fail(Error{fmt::format("database schema {} is newer than this engine understands ({}); update Velmora", n,
                                  newest)});
  // A store an engine of schema 28 wrote may hold different messages stored as one; one this
  // engine brings past 28 itself does not.
  const bool rejoinedBefore = n >= 28;
  bool ran = false;
  auto failed = [](const Error& e, int k) { return fail(e.context(fmt::format("migration {}", k)).also(kMigrationFailed)); };
  while (n < version && n < newest) {
    const int k = n + 1;
    std::string_view text = migrations[static_cast<size_t>(k - 1)];
    if (text == schema::kRebuildAttachmentNames) {
      if (auto r = migrateAttachmentNames(); !r) return failed(r.error(), k);
    }
    auto tx = begin();
    if (!tx) return fail(tx.error());
    // Migrations 28 and 29 write conversation rows whole, with the column migration 30 fills, so
    // whichever of them runs first adds it.
    if (text == schema::kRejoinSplitCopies || text == schema::kReleaseFoldedMessages ||
        text == schema::kFillReplyPeople) {
      auto has = tx->one<std::int64_t>("SELECT count(*) FROM pragma_table_info('threads') WHERE name = 'reply_people'");
      if (!has) return failed(has.error(), k);
      if (*has == 0)
        if (auto r = tx->exec(schema::kAddReplyPeopleColumn); !r) return failed(r.error(), k);
    }
    if (auto r = tx->exec(text); !r) return failed(r.error(), k);
    if (text == schema::kReleaseFoldedMessages && rejoinedBefore) {
      mailsql::Queries q(tx->db());
      auto released = mailidentity::releaseFoldedPlaces(q);
      if (!released) return failed(released.error(), k);
      released_ = std::move(*released);
    }
    if (text == schema::kRejoinSplitCopies || text == schema::kReleaseFoldedMessages ||
        text == schema::kRetakeSubjectTags) {
      mailsql::Queries q(tx->db());
      if (auto r = mailidentity::rejoinSplitCopies(q); !r) return failed(r.error(), k);
    }
    // The version lands in the same transaction as the migration's statements. It is a number
    // from this list, never input.
    if (auto r = tx->exec(fmt::format("PRAGMA user_version = {}", k)); !r) return failed(r.error(), k);
    if (auto r = tx->commit(); !r) return failed(r.error(), k);
    n = k;
    ran = true;
  }
  // What the upgrade wrote is moved into the file and the log is given back its space, so that an
  // upgrade does not leave a log the size of what it wrote.
  if (ran)
    if (auto r = writer()->exec("PRAGMA wal_checkpoint(TRUNCATE)"); !r) return fail(r.error());
  return {};
}

Status Store::migrateAttachmentNames() {
  Conn c = writer();
  std::int64_t last = 0;
  for (;;) {
    auto end = c->one<std::optional<std::int64_t>>(
        "SELECT max(doc) FROM (SELECT doc FROM threads WHERE has_attachments <> 0 AND doc > ?1 ORDER BY doc LIMIT 16)",
        last);
    if (!end) return fail(end.error());
    if (!*end) return {};
    // One statement per batch, committed by itself: bodies joined by line feeds, a line feed, then
    // every attachment name of the thread joined by blanks.
    auto r = c->run(R"sql(
UPDATE search SET body =
  coalesce((SELECT group_concat(m.body, char(10)) FROM threads t JOIN messages m ON m.thread_id = t.id
             WHERE t.doc = search.rowid), '')
  || char(10) ||
  coalesce((SELECT group_concat(json_extract(a.value, '$.name'), ' ')
              FROM threads t JOIN messages m ON m.thread_id = t.id, json_each(m.attachments) a
             WHERE t.doc = search.rowid), '')
WHERE rowid IN (SELECT doc FROM threads WHERE has_attachments <> 0 AND doc > ?1 AND doc <= ?2)
)sql",
                    last, **end);
    if (!r) return fail(r.error());
    last = **end;
  }
}

}  // namespace velmora
