// What an import leaves in the store, byte for byte: messages imported as a first synchronisation
// imports them (batches from two folders, search rows left for the end of the pass) must leave
// exactly the rows this store has always written for them. The digest below was taken from the
// store before its import was made cheaper; a change to it is a change to every existing store.
#include <openssl/evp.h>

#include "core/store/tests/mail_store_fixture.hpp"

namespace velmora::mailtest {
namespace {

class ImportRowsTest : public MailStoreTest {
 protected:
  // Every column of every row the import writes, in a fixed order, one row a line.
  std::string dump() {
    std::string out;
    for (const char* q : {
             "SELECT * FROM messages ORDER BY id",
             "SELECT * FROM threads ORDER BY id",
             "SELECT rowid, subject, people, body FROM search ORDER BY rowid",
             "SELECT * FROM search_stale ORDER BY doc",
             "SELECT * FROM message_refs ORDER BY ref, message_id",
             "SELECT * FROM message_locations ORDER BY mailbox_id, uid",
             "SELECT * FROM thread_mailboxes ORDER BY thread_id, mailbox_id",
         }) {
      out += q;
      out += '\n';
      auto c = store->writer();
      auto st = c->query(q);
      EXPECT_TRUE(st) << q;
      while (st) {
        auto row = st->step();
        if (!row || !*row) break;
        for (int i = 0; i < st->columns(); ++i) {
          out += i ? "|" : "";
          out += st->isNull(i) ? "NULL" : st->text(i);
        }
        out += '\n';
      }
    }
    return out;
  }
};

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

TEST_F(ImportRowsTest, AFirstSynchronisationWritesTheRowsItAlwaysHas) {
  const std::vector<std::string> plan = {"p0@x"}, trip = {"t0@x"};
  const std::string quoted = "Agreed, see below.\n\nOn Mon, Bob wrote:\n> the numbers\n> are in";
  const std::string onlyQuoted = "> all of it quoted\n> still quoted";
  // Batches as a pass meets them: the INBOX newest first, then a folder holding older and newer
  // messages of the same conversations.
  struct Batch {
    std::string folder;
    std::vector<MessageShape> messages;
  };
  std::vector<Batch> batches{
      {"INBOX",
       {{.id = "p3@x", .refs = plan, .subject = "Re: Plan", .minute = 40, .from = "carol@example.com",
         .cc = {"dave@example.com"}, .body = quoted, .files = {{"q3.ods", "cells"}, {"map.png", "pixels"}}},
        {.id = "p1@x", .refs = plan, .subject = "Re: Plan", .minute = 20, .from = "bob@example.com",
         .body = "  Sch\xC3\xB6ne Gr\xC3\xBC\xC3\x9F" "e \n\n  "},
        {.id = "t0@x", .subject = "Trip", .minute = 15, .from = "erin@example.com", .to = {kMe, "fay@example.com"},
         .body = onlyQuoted}}},
      {"Archive",
       {{.id = "p0@x", .subject = "", .minute = 10, .from = kMe, .to = {"bob@example.com"}, .body = "quarterly plan"},
        {.id = "t1@x", .refs = trip, .subject = "Re: Trip", .minute = 50, .from = "fay@example.com",
         .cc = {"gil@example.com", "erin@example.com"}, .body = "", .files = {{"ticket.pdf", "seat"}}}}},
      {"Archive",
       {{.id = "p2@x", .refs = plan, .subject = "Re: Plan", .minute = 20, .from = "hal@example.com",
         .body = "same minute as another"},
        {.id = "p1@x", .refs = plan, .subject = "Re: Plan", .minute = 20, .from = "bob@example.com",
         .body = "  Sch\xC3\xB6ne Gr\xC3\xBC\xC3\x9F" "e \n\n  "}}},
      {"Lists", {{.id = "l0@x", .subject = "Digest", .minute = 5, .from = "list@example.com", .body = "-- \nsig"}}},
  };
  std::uint32_t uid = 1;
  for (const auto& b : batches) {
    std::vector<incomingMessage> in;
    for (const auto& m : b.messages) {
      const std::uint32_t u = uid++;
      in.push_back(incoming(m, kAcc, box(kAcc, b.folder), u, u % 2 == 0));
    }
    auto done = store->addMessages(in, Store::SearchRows::later);
    ASSERT_TRUE(done) << done.error().text();
  }
  ASSERT_TRUE(store->WriteStaleSearchRows());
  std::string rows = dump();
  EXPECT_EQ(sha256Hex(rows), "d52483db5a1d8dc2280557806cb05244e7a6e91fd72a7800854b86a0332c8fc9") << rows;
}

}  // namespace
}  // namespace velmora::mailtest
