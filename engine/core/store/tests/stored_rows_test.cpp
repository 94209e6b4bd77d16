// Rows read back column by column: a reminder and a proposal stored with a different text in every
// column come back with each text in the member of the same name, in a single read and in a list.
#include <string>
#include <utility>
#include <vector>

#include "core/store/tests/mail_store_fixture.hpp"

using namespace velmora;
using namespace velmora::mailtest;

namespace {

class StoredRows : public MailStoreTest {};

// Each column holds its own name, so a column read into another member shows as that name.
void expectColumns(const std::vector<std::pair<std::string, std::string>>& memberByColumn) {
  for (const auto& [column, member] : memberByColumn) EXPECT_EQ(member, column) << column;
}

}  // namespace

TEST_F(StoredRows, AReminderReadsEveryColumnIntoItsOwnMember) {
  std::string thread = add(incoming({.id = "t@x"})).threadId;
  // Any state but "waiting" keeps the read from looking for answers in the conversation.
  exec("INSERT INTO followups (id, thread_id, title, due_at, baseline_message_id, baseline_date, state, notified_at, "
       "created_at, updated_at, replied_message_id) VALUES ('id', '" + thread +
       "', 'title', 'due_at', 'baseline_message_id', 'baseline_date', 'state', 'notified_at', 'created_at', "
       "'updated_at', 'replied_message_id')");
  auto list = store->FollowUps();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  const FollowUp& r = list->front();
  EXPECT_EQ(r.threadId, thread);
  expectColumns({{"id", r.id},
                 {"title", r.title},
                 {"due_at", r.dueAt},
                 {"baseline_message_id", r.baselineMessageId},
                 {"baseline_date", r.baselineDate},
                 {"state", r.state},
                 {"notified_at", r.notifiedAt},
                 {"created_at", r.createdAt},
                 {"updated_at", r.updatedAt},
                 {"replied_message_id", r.repliedMessageId}});
}

TEST_F(StoredRows, AProposalReadsEveryColumnIntoItsOwnMember) {
  exec("INSERT INTO assistant_proposals (id, kind, title, account_id, thread_id, source, payload, state, result, "
       "created_at, resolved_at, reason, evidence, deferred_until, dedup_key, check_fingerprint) VALUES ('id', 'kind', "
       "'title', 'account_id', 'thread_id', 'source', 'payload', 'state', 'result', 'created_at', 'resolved_at', "
       "'reason', 'evidence', 'deferred_until', 'dedup_key', 'check_fingerprint')");
  auto one = store->proposal("id");
  ASSERT_TRUE(one) << one.error().text();
  auto list = store->proposals();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  for (const Proposal& p : {*one, list->front()}) {
    expectColumns({{"id", p.id},
                   {"kind", p.kind},
                   {"title", p.title},
                   {"account_id", p.accountId},
                   {"thread_id", p.threadId},
                   {"source", p.source},
                   {"payload", p.payload.text},
                   {"state", p.state},
                   {"result", p.result.text},
                   {"created_at", p.createdAt},
                   {"reason", p.reason},
                   {"evidence", p.evidence},
                   {"deferred_until", p.deferredUntil},
                   {"check_fingerprint", p.checkFingerprint}});
    // The version is the payload's own, never a column.
    EXPECT_EQ(p.version, proposalVersion("payload"));
  }
}
