// Moves sent to the server whose answer has not arrived. A move is recorded before it is sent and
// its record goes when the server answers; a record left behind (the connection was lost, the
// engine was killed) says the server may hold the thread's mail where the move put it. Records
// are never reused by id, so a folder pass forgets exactly those written before it began.
#include "core/store/mail_sql.hpp"
#include "core/store/store.hpp"

namespace velmora {

Result<std::vector<std::int64_t>> Store::RecordUnconfirmedMoves(const std::string& accountId,
                                                                const std::vector<std::string>& threadIds) {
  std::vector<std::int64_t> out;
  if (threadIds.empty()) return out;
  auto tx = begin();
  if (!tx) return fail(tx.error());
  for (const auto& thread : threadIds) {
    auto id = tx->one<std::int64_t>("INSERT INTO unconfirmed_moves (account_id, thread_id) VALUES (?, ?) RETURNING id",
                                    accountId, thread);
    if (!id) return fail(id.error());
    out.push_back(*id);
  }
  if (auto ok = tx->commit(); !ok) return fail(ok.error());
  return out;
}

Status Store::ConfirmMoves(const std::vector<std::int64_t>& recordIds) {
  if (recordIds.empty()) return {};
  auto tx = begin();
  if (!tx) return fail(tx.error());
  for (auto id : recordIds)
    if (auto r = tx->run("DELETE FROM unconfirmed_moves WHERE id = ?", id); !r) return fail(r.error());
  return tx->commit();
}

Result<std::set<std::string>> Store::UnconfirmedMoveThreads(const std::string& accountId) {
  std::set<std::string> out;
  auto conn = writer();
  auto ok = mailsql::eachRow(conn->query("SELECT DISTINCT thread_id FROM unconfirmed_moves WHERE account_id = ?", accountId),
                             [&](sql::Stmt& row) { out.insert(row.text(0)); });
  if (!ok) return fail(ok.error());
  return out;
}

Result<std::int64_t> Store::NewestUnconfirmedMove(const std::string& accountId) {
  auto conn = writer();
  return conn->one<std::int64_t>("SELECT COALESCE(MAX(id), 0) FROM unconfirmed_moves WHERE account_id = ?", accountId);
}

Status Store::ForgetUnconfirmedMoves(const std::string& accountId, std::int64_t upTo) {
  if (upTo == 0) return {};
  auto conn = writer();
  if (auto r = conn->run("DELETE FROM unconfirmed_moves WHERE account_id = ? AND id <= ?", accountId, upTo); !r)
    return fail(r.error());
  return {};
}

}  // namespace velmora
