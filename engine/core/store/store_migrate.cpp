#include <fmt/format.h>

#include "core/store/message_identity.hpp"
#include "core/store/schema.hpp"
#include "core/store/store.hpp"

namespace velmora {

Status Store::migrateTo(int version) { return migrateWith(schema::migrations(), version); }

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
  while (n < version && n < newest) {
    const int k = n + 1;
    std::string_view text = migrations[static_cast<size_t>(k - 1)];
    if (text == schema::kRebuildAttachmentNames) {
      if (auto r = migrateAttachmentNames(); !r) return fail(r.error().context(fmt::format("migration {}", k)));
    }
    auto tx = begin();
    if (!tx) return fail(tx.error());
    if (text == schema::kRejoinSplitCopies || text == schema::kFillReplyPeople) {
      auto has = tx->one<std::int64_t>("SELECT count(*) FROM pragma_table_info('threads') WHERE name = 'reply_people'");
      if (!has) return fail(has.error().context(fmt::format("migration {}", k)));
      if (*has == 0)
        if (auto r = tx->exec(schema::kAddReplyPeopleColumn); !r)
          return fail(r.error().context(fmt::format("migration {}", k)));
    }
    if (auto r = tx->exec(text); !r) return fail(r.error().context(fmt::format("migration {}", k)));
    if (text == schema::kRejoinSplitCopies) {
      mailsql::Queries q(tx->db());
      if (auto r = mailidentity::rejoinSplitCopies(q); !r)
        return fail(r.error().context(fmt::format("migration {}", k)));
    }
    // The version lands in the same transaction as the migration's statements. It is a number
    // from this list, never input.
    if (auto r = tx->exec(fmt::format("PRAGMA user_version = {}", k)); !r) return fail(r.error());
    if (auto r = tx->commit(); !r) return r;
    n = k;
  }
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
