// An upgrade ends with the entries a fresh sync of the same mail gives: copies of one message
// become one, different messages under one Message-ID stay or become apart, each with its own
// text, and nothing is fetched again that the store still holds. What a fresh sync gives is read
// from a store the same messages were imported into.
#include "core/mime/message_fingerprint.hpp"
#include "core/mime/parse_message.hpp"
#include "core/mime/short_digest.hpp"
#include "core/store/raw_fields_proof.hpp"
#include "core/store/tests/test_support.hpp"

using namespace velmora;
using namespace velmora::testing;

namespace {

using Rows = std::vector<std::string>;
using Clock = std::chrono::system_clock;

struct Mail {
  std::string folder;  // "INBOX" or "Lists/dev"
  std::uint32_t uid;
  std::string headerId;
  std::optional<std::string> date;  // the Date field as written
  std::string subject, fromName, fromEmail;
  std::string arrived;     // the server's arrival time, ISO
  std::string storedDate;  // the `date` column the engine of schema 27 wrote: the Date it read, else arrived
  std::optional<std::string> inReplyTo;
  std::string text;
  bool viaList = false;  // delivered by a list: it carries List-Id

  std::string from() const { return fromName.empty() ? fromEmail : fromName + " <" + fromEmail + ">"; }
  std::string raw() const {
    std::string out = "Message-ID: <" + headerId + ">\r\nFrom: " + from() + "\r\nTo: me@example.org\r\n";
    if (date) out += "Date: " + *date + "\r\n";
    if (viaList) out += "List-Id: <dev.x.test>\r\n";
    out += "Subject: " + subject + "\r\n";
    if (inReplyTo) out += "In-Reply-To: <" + *inReplyTo + ">\r\nReferences: <" + *inReplyTo + ">\r\n";
    return out + "\r\n" + text + "\r\n";
  }
  // The fields a server hands out for the header fetch that finds copies.
  std::string fields() const {
    std::string out;
    if (date) out += "Date: " + *date + "\r\n";
    if (viaList) out += "List-Id: <dev.x.test>\r\n";
    return out + "Subject: " + subject + "\r\n\r\n";
  }
  parsedMessage parsed() const {
    std::tm tm{};
    strptime(arrived.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    auto parsed = parseMessage(raw(), Clock::from_time_t(timegm(&tm)));
    EXPECT_TRUE(parsed) << headerId;
    return parsed ? *parsed : parsedMessage{};
  }
  std::string mailbox() const { return "acc-imap/" + folder; }
};

constexpr std::string_view kAccount = R"sql(
  INSERT INTO accounts (id, name, email, provider, color, position) VALUES ('acc-imap', 'I', 'me@example.org', 'imap', '#000', 0);
  INSERT INTO mailboxes (id, account_id, name, role, position, path, status) VALUES
    ('acc-imap/INBOX', 'acc-imap', 'Inbox', 'inbox', 0, 'INBOX', '1/9/20/0'),
    ('acc-imap/Lists/dev', 'acc-imap', 'dev', NULL, 1, 'Lists/dev', '1/2/9/0');
)sql";

void run(sql::Db& db, std::string_view text) {
  auto r = db.exec(text);
  ASSERT_TRUE(r) << r.error().text();
}

std::string threadOf(sql::Db& db, const std::string& messageId) {
  auto st = db.query("SELECT thread_id FROM messages WHERE id = ?1", messageId);
  EXPECT_TRUE(st);
  auto row = st->step();
  return row && *row ? st->text(0) : "";
}

// Writes `mails` in this order as the engine of schema 27 stored them: the first message under
// a Message-ID at the plain id, a later one with different raw Date, Subject or From text beside
// it; a reply in the conversation of the message it answers, any other message in its own.
void storeAsSchema27(sql::Db& db, const std::vector<Mail>& mails) {
  run(db, kAccount);
  for (const auto& m : mails) {
    auto kept = rawfields::keptHash(m.date, m.subject, m.from());
    auto parsed = m.parsed();
    std::string plain = "acc-imap/" + m.headerId;
    std::string id = threadOf(db, plain).empty() ? plain : plain + "~" + kept;
    std::string thread = m.inReplyTo ? threadOf(db, "acc-imap/" + *m.inReplyTo) : "";
    if (thread.empty()) {
      thread = id;
      auto r = db.run("INSERT INTO threads (id, account_id, subject, unread, starred, snippet, participants, last_date, "
                      "has_attachments) VALUES (?1, 'acc-imap', ?2, 0, 0, '', '[]', ?3, 0)",
                      thread, m.subject, m.storedDate);
      ASSERT_TRUE(r) << r.error().text();
      run(db, "INSERT INTO search (rowid, subject, people, body) SELECT doc, subject, '', '' FROM threads "
              "WHERE doc = last_insert_rowid()");
    }
    auto r = db.run("INSERT INTO messages (id, thread_id, sender, recipients, cc, date, body, attachments, header_id, "
                    "subject, fingerprint) VALUES (?1, ?2, json_object('name', ?3, 'email', ?4), "
                    "json_array(json_object('name', ?10, 'email', ?10)), '[]', ?5, ?6, '[]', ?7, ?8, ?9)",
                    id, thread, m.fromName, m.fromEmail, m.storedDate, parsed.body, m.headerId, m.subject, kept,
                    std::string("me@example.org"));
    ASSERT_TRUE(r) << r.error().text();
    if (m.inReplyTo) {
      ASSERT_TRUE(db.run("INSERT INTO message_refs (ref, message_id) VALUES (?1, ?2)", "acc-imap/" + *m.inReplyTo, id));
    }
    ASSERT_TRUE(db.run("INSERT INTO message_locations (mailbox_id, uid, message_id, seen, flagged) VALUES (?1, ?2, ?3, 1, 0)",
                       m.mailbox(), std::int64_t{m.uid}, id));
    ASSERT_TRUE(db.run("INSERT OR IGNORE INTO thread_mailboxes (thread_id, mailbox_id) VALUES (?1, ?2)", thread, m.mailbox()));
  }
}

Rows rows(Store& store, const std::string& sqlText) {
  Rows out;
  auto w = store.writer();
  auto st = w->query(sqlText);
  EXPECT_TRUE(st) << sqlText;
  for (auto row = st->step(); st && row && *row; row = st->step()) out.push_back(st->text(0));
  return out;
}

// Every stored message by its Message-ID and text, and every place by the text it shows.
const char* kEntries = "SELECT header_id || ': ' || body FROM messages ORDER BY 1";
const char* kPlaces =
    "SELECT l.mailbox_id || ' ' || l.uid || ': ' || m.body FROM message_locations l JOIN messages m ON m.id = l.message_id "
    "ORDER BY l.mailbox_id, l.uid";

void importAll(Store& store, const std::vector<Mail>& mails) {
  std::vector<incomingMessage> batch;
  for (const auto& m : mails) batch.push_back(incomingMessage{"acc-imap", m.mailbox(), m.uid, true, false, m.parsed()});
  auto done = store.addMessages(std::move(batch));
  ASSERT_TRUE(done) << done.error().text();
}

// The entries and places a first sync of `mails`, in this order, gives.
std::pair<Rows, Rows> freshSync(const std::vector<Mail>& mails) {
  TempDir dir;
  auto s = OpenEncryptedStore(dir.db(), randomKey());
  EXPECT_TRUE(s) << s.error().text();
  if (!s) return {};
  EXPECT_TRUE((*s)->writer()->exec(kAccount));
  importAll(**s, mails);
  return {rows(**s, kEntries), rows(**s, kPlaces)};
}

// The consistency every store keeps: no message in a conversation that is gone, no conversation
// without its list row's flags, every listing of a live conversation.
void expectWhole(Store& store) {
  EXPECT_EQ(rows(store, "SELECT count(*) FROM pragma_foreign_key_check"), Rows{"0"});
  EXPECT_EQ(rows(store, "SELECT count(*) FROM messages WHERE thread_id NOT IN (SELECT id FROM threads)"), Rows{"0"});
  EXPECT_EQ(rows(store, "SELECT count(*) FROM threads WHERE id NOT IN (SELECT thread_id FROM messages)"), Rows{"0"});
  EXPECT_EQ(rows(store, "SELECT count(*) FROM search s JOIN threads t ON t.doc = s.rowid"),
            rows(store, "SELECT count(*) FROM threads"));
}

const std::string kDay = "Thu, 17 Dec 2026 ";

Mail mail(std::string folder, std::uint32_t uid, std::string headerId, std::optional<std::string> date,
          std::string subject, std::string text) {
  Mail m;
  m.folder = std::move(folder);
  m.uid = uid;
  m.headerId = std::move(headerId);
  m.date = std::move(date);
  m.subject = std::move(subject);
  m.fromName = "Cron Daemon";
  m.fromEmail = "root@example.org";
  m.arrived = "2026-12-17T13:00:05";
  m.storedDate = "2026-12-17T13:00:05.000Z";
  m.text = std::move(text);
  return m;
}

Mail written(Mail m, std::string storedDate) {
  m.storedDate = std::move(storedDate);
  return m;
}

Mail from(Mail m, std::string name, std::string email) {
  m.fromName = std::move(name);
  m.fromEmail = std::move(email);
  return m;
}

Mail replying(Mail m, std::string to) {
  m.inReplyTo = std::move(to);
  return m;
}

Mail viaList(Mail m) {
  m.viaList = true;
  return m;
}

// Pairs under one Message-ID each, both in the INBOX, delivered in one second: different
// messages whose Dates that engine could not read (so the arrival time stands in for both),
// different messages written in one second, and a message with its list's copy.
std::vector<Mail> pairs() {
  return {
      mail("INBOX", 1, "cron-utc@x.test", kDay + "09:00:00 UTC", "Cron output", "UTC run at nine."),
      mail("INBOX", 2, "cron-utc@x.test", kDay + "10:00:00 UTC", "Cron output", "UTC run at ten."),
      mail("INBOX", 3, "cron-cet@x.test", kDay + "09:00:00 CET", "Cron output", "CET run at nine."),
      mail("INBOX", 4, "cron-cet@x.test", kDay + "10:00:00 CET", "Cron output", "CET run at ten."),
      mail("INBOX", 5, "cron-none@x.test", std::nullopt, "Cron output", "A run without a date."),
      mail("INBOX", 6, "cron-none@x.test", std::nullopt, "Cron output", "Another run without a date."),
      written(mail("INBOX", 7, "disk@x.test", kDay + "09:00:00 +0000", "[OK] disk check", "All disks fine."),
              "2026-12-17T09:00:00.000Z"),
      written(mail("INBOX", 8, "disk@x.test", kDay + "09:00:00 +0000", "[FAIL] disk check", "Disk 2 failed."),
              "2026-12-17T09:00:00.000Z"),
      written(from(mail("INBOX", 9, "plan@x.test", kDay + "08:00:00 +0000", "Release plan", "The plan."), "Alice Example",
                   "alice@example.org"),
              "2026-12-17T08:00:00.000Z"),
      written(viaList(from(mail("Lists/dev", 1, "plan@x.test", kDay + "08:00:00 +0000", "[dev] Release plan",
                                "The plan.\r\n-- dev list"),
                           "Alice Example via dev", "dev@lists.example.org")),
              "2026-12-17T08:00:00.000Z"),
  };
}

// Two conversations, and under one Message-ID a reply Cc'd to a list thread with the list's copy,
// which answers the first conversation, and a message written in two zones, one copy answering
// each conversation.
std::vector<Mail> sixMessages(bool copiesFirst) {
  auto alice = [](Mail m) { return from(std::move(m), "Alice", "alice@x.test"); };
  auto bob = [](Mail m) { return from(std::move(m), "Bob", "bob@x.test"); };
  std::vector<Mail> out = {
      written(alice(mail("INBOX", 11, "r2@x.test", kDay + "08:00:00 +0000", "Conversation two", "Two.")),
              "2026-12-17T08:00:00.000Z"),
      written(alice(mail("INBOX", 12, "r3@x.test", kDay + "08:30:00 +0000", "Conversation three", "Three.")),
              "2026-12-17T08:30:00.000Z"),
      written(alice(mail("INBOX", 13, "dup@x.test", kDay + "10:00:00 +0000", "Re: [dev] Hello", "Hello there.")),
              "2026-12-17T10:00:00.000Z"),
  };
  std::vector<Mail> copies = {
      written(replying(viaList(from(mail("INBOX", 14, "dup@x.test", kDay + "10:00:00 +0000", "[dev] Re: Hello",
                                         "Hello there.\r\n-- dev"),
                                    "Alice via dev", "dev@lists.x.test")),
                       "r2@x.test"),
              "2026-12-17T10:00:00.000Z"),
      written(replying(bob(mail("INBOX", 15, "dup@x.test", kDay + "11:00:00 +0000", "Other", "Bob's other.")), "r2@x.test"),
              "2026-12-17T11:00:00.000Z"),
      written(replying(bob(mail("INBOX", 16, "dup@x.test", kDay + "12:00:00 +0100", "Other", "Bob's other.")), "r3@x.test"),
              "2026-12-17T11:00:00.000Z"),
  };
  // The other order: the copies answering the conversations stored first, the Hello's copy last.
  if (copiesFirst) std::reverse(copies.begin(), copies.end());
  out.insert(out.end(), copies.begin(), copies.end());
  return out;
}

}  // namespace

// What that engine kept is read the way it wrote it: its hash of a store it wrote.
TEST(IdentityUpgrade, TheOldFingerprintIsTheOneThatEngineKept) {
  EXPECT_EQ(rawfields::keptHash("Mon, 14 Dec 2026 10:00:00 +0000", "Release plan", "Alice Example <alice@example.org>"),
            "9f3704b3dd7f5590");
}

// The raw fields are found again from the row's own fields in the forms mailers write them, and
// only then: a row whose fields do not give its hash back is not taken to carry any Date.
TEST(IdentityUpgrade, TheRawFieldsAreKnownOnlyWhereTheRowGivesTheirHashBack) {
  const std::int64_t nine = 1797498000;  // 2026-12-17 09:00:00 UTC
  rawfields::StoredFields alice{nine, "Release plan", "Alice Example", "alice@example.org"};
  struct Case {
    const char* date;
    const char* subject;
    const char* from;
    rawfields::StoredFields row;
    bool known;
  };
  for (const auto& c : std::vector<Case>{
           {"Thu, 17 Dec 2026 09:00:00 +0000", "Release plan", "Alice Example <alice@example.org>", alice, true},
           {"17 Dec 2026 10:00:00 +0100", "Release plan", "\"Alice Example\" <alice@example.org>", alice, true},
           {"Thu, 17 Dec 2026 04:00:00 -0500 (EST)", "Release plan", "alice@example.org (Alice Example)", alice, true},
           {"Thu, 17 Dec 2026 09:00:00 UTC", "Release plan", "<alice@example.org>", alice, true},
           {"Thu, 17 Dec 2026 14:30:00 +0530", "Release plan", "alice@example.org", alice, true},
           // The column holds the arrival time, not what the Date says.
           {"Thu, 17 Dec 2026 08:59:58 +0000", "Release plan", "Alice Example <alice@example.org>", alice, false},
           // The subject was encoded on the way: its raw text is not the decoded one.
           {"Thu, 17 Dec 2026 09:00:00 +0000", "=?UTF-8?Q?Release_plan?=", "Alice Example <alice@example.org>", alice,
            false},
           // Another sender's message.
           {"Thu, 17 Dec 2026 09:00:00 +0000", "Release plan", "Bob <bob@example.org>", alice, false},
       }) {
    SCOPED_TRACE(c.date + std::string(" / ") + c.from);
    auto block = rawfields::provenHeaderBlock(rawfields::keptHash(c.date, c.subject, c.from), c.row);
    ASSERT_EQ(block.has_value(), c.known);
    if (block) EXPECT_EQ(messageFingerprint(*block), messageFingerprint(std::string("Date: ") + c.date + "\r\nSubject: " + c.subject + "\r\n\r\n"));
  }
  // No Date: known by the field's absence, which the moment does not enter.
  rawfields::StoredFields dateless{nine + 5, "Cron output", "", "root@example.org"};
  EXPECT_EQ(rawfields::provenHeaderBlock(rawfields::keptHash(std::nullopt, "Cron output", "root@example.org"), dateless),
            "Subject: Cron output\r\n\r\n");
}

TEST(IdentityUpgrade, AStoreOfSchema27EndsWithTheEntriesAFreshSyncGives) {
  struct Case {
    const char* name;
    std::vector<Mail> mails;
  };
  // Without the list's copy, which that engine kept no sign of: see below.
  auto unlisted = [] {
    auto all = pairs();
    all.erase(std::remove_if(all.begin(), all.end(), [](const Mail& m) { return m.viaList; }), all.end());
    return all;
  };
  for (const auto& c : {Case{"pairs", unlisted()}, Case{"six messages", sixMessages(false)},
                        Case{"six messages, copies first", sixMessages(true)}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto key = randomKey();
    {
      auto db = databaseAtVersion(dir.db(), key, 27);
      storeAsSchema27(db, c.mails);
    }
    auto [entries, places] = freshSync(c.mails);
    auto s = OpenEncryptedStore(dir.db(), key);
    ASSERT_TRUE(s) << s.error().text();
    Store& store = **s;
    EXPECT_EQ(rows(store, kEntries), entries);
    EXPECT_EQ(rows(store, kPlaces), places);
    expectWhole(store);
    // Every place is still known: nothing is fetched again.
    EXPECT_EQ(rows(store, "SELECT count(*) FROM message_locations"), Rows{std::to_string(c.mails.size())});
    EXPECT_EQ(rows(store, "SELECT count(*) FROM mailboxes WHERE status = ''"), Rows{"0"});
  }
}

// A list's copy that engine stored beside the direct copy, its subject different only by the
// list's tag: no stored row says whether a list delivered it, and "[RESOLVED] disk full" beside
// "disk full" looks the same, so the two stay as that engine showed them, each at its place, and
// a header read again finds a message the store holds: nothing is fetched again.
TEST(IdentityUpgrade, AListsCopyThatEngineStoredApartStaysApart) {
  auto all = pairs();
  const Mail& direct = all[8];
  const Mail& listed = all[9];
  ASSERT_TRUE(listed.viaList);
  TempDir dir;
  auto key = randomKey();
  {
    auto db = databaseAtVersion(dir.db(), key, 27);
    storeAsSchema27(db, {direct, listed});
  }
  auto s = OpenEncryptedStore(dir.db(), key);
  ASSERT_TRUE(s) << s.error().text();
  Store& store = **s;
  EXPECT_EQ(rows(store, kPlaces), (Rows{"acc-imap/INBOX 9: The plan.", "acc-imap/Lists/dev 1: The plan.\n-- dev list"}));
  EXPECT_EQ(rows(store, "SELECT count(DISTINCT thread_id) FROM messages"), Rows{"2"});
  for (const Mail* m : {&direct, &listed}) {
    auto known = store.AddLocations("acc-imap", m->mailbox(),
                                    {LocationToAdd{m->uid, m->headerId, true, false, messageFingerprint(m->fields())}});
    ASSERT_TRUE(known) << known.error().text();
    EXPECT_EQ(*known, std::vector<bool>{true}) << m->folder;
  }
  expectWhole(store);
}

// A message without a Message-ID is known by its bytes alone. The engine before that stored one
// with the fingerprint of its fields, which without a Date agrees with nothing: a copy with the
// same bytes arriving now is still that message.
TEST(IdentityUpgrade, AMessageWithoutAMessageIdIsKnownByItsBytesAlone) {
  const std::string raw =
      "From: Cron <root@example.org>\r\nTo: me@example.org\r\nSubject: Cron output\r\n\r\nNo id, no date.\r\n";
  auto parsed = parseMessage(raw, Clock::time_point(std::chrono::seconds(1797498000)));
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(parsed->messageId.starts_with("sha256:"));
  TempDir dir;
  auto s = OpenEncryptedStore(dir.db(), randomKey());
  ASSERT_TRUE(s) << s.error().text();
  Store& store = **s;
  ASSERT_TRUE(store.writer()->exec(kAccount));
  parsedMessage older = *parsed;
  older.fingerprint = messageFingerprint(raw);
  auto stored = store.addMessages({incomingMessage{"acc-imap", "acc-imap/INBOX", 1, true, false, older}});
  ASSERT_TRUE(stored) << stored.error().text();
  auto again = store.addMessages({incomingMessage{"acc-imap", "acc-imap/Lists/dev", 1, true, false, *parsed}});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(again->front().isNew);
  EXPECT_EQ(rows(store, kPlaces), (Rows{"acc-imap/INBOX 1: No id, no date.", "acc-imap/Lists/dev 1: No id, no date."}));
}

// One message in two accounts shares no Message-ID with another: each row takes today's
// fingerprint from its own fields, so that its later copies are found by their header, even where
// its raw fields cannot be told again.
TEST(IdentityUpgrade, OneMessageInTwoAccountsIsNoSharedMessageId) {
  TempDir dir;
  auto key = randomKey();
  {
    auto db = databaseAtVersion(dir.db(), key, 27);
    run(db, kAccount);
    run(db, "INSERT INTO accounts (id, name, email, provider, color, position) VALUES ('acc-two', 'T', 'two@example.org', "
            "'imap', '#000', 1)");
    for (const char* account : {"acc-imap", "acc-two"}) {
      std::string id = std::string(account) + "/cafe@x.test";
      ASSERT_TRUE(db.run("INSERT INTO threads (id, account_id, subject, snippet, participants, last_date, has_attachments) "
                         "VALUES (?1, ?2, 'Caf\u00e9', '', '[]', '2026-12-17T09:00:00.000Z', 0)",
                         id, std::string(account)));
      ASSERT_TRUE(db.run("INSERT INTO messages (id, thread_id, sender, recipients, cc, date, body, attachments, header_id, "
                         "subject, fingerprint) VALUES (?1, ?1, '{}', '[]', '[]', '2026-12-17T09:00:00.000Z', 'Coffee.', "
                         "'[]', 'cafe@x.test', 'Caf\u00e9', ?2)",
                         id, rawfields::keptHash(kDay + "09:00:00 +0000", "=?UTF-8?Q?Caf=C3=A9?=", "a@x.test")));
    }
  }
  auto s = OpenEncryptedStore(dir.db(), key);
  ASSERT_TRUE(s) << s.error().text();
  auto today = fingerprintOf(Clock::time_point(std::chrono::seconds(1797498000)), "Caf\u00e9");
  EXPECT_EQ(rows(**s, "SELECT fingerprint FROM messages ORDER BY id"), (Rows{today, today}));
}

// A conversation's row as the list shows it and its search text, without its id.
const char* kConversations =
    "SELECT t.subject || ' | ' || t.unread || t.starred || t.has_attachments || ' | ' || t.last_date || ' | ' || "
    "t.snippet || ' | ' || t.participants || ' | ' || t.reply_people || ' | ' || s.subject || ' | ' || s.people || "
    "' | ' || s.body FROM threads t JOIN search s ON s.rowid = t.doc ORDER BY t.last_date, t.subject";

// The subjects of the conversations the list finds for `text`.
Rows found(Store& store, const std::string& text) {
  Rows out;
  auto threads = store.Threads("all", "inbox", text);
  EXPECT_TRUE(threads) << threads.error().text();
  if (threads)
    for (const auto& t : *threads) out.push_back(t.subject);
  return out;
}

// Copies that answer different conversations leave one conversation holding all of them,
// whichever copy was stored first; its row, its search text included, is the one a fresh sync
// writes.
TEST(IdentityUpgrade, CopiesAnsweringDifferentConversationsJoinThemInEitherOrder) {
  for (bool copiesFirst : {false, true}) {
    SCOPED_TRACE(copiesFirst);
    TempDir dir;
    auto key = randomKey();
    {
      auto db = databaseAtVersion(dir.db(), key, 27);
      storeAsSchema27(db, sixMessages(copiesFirst));
    }
    auto s = OpenEncryptedStore(dir.db(), key);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(rows(**s, "SELECT count(DISTINCT thread_id) FROM messages"), Rows{"1"});
    EXPECT_EQ(rows(**s, "SELECT count(*) FROM threads WHERE unread IS NULL OR starred IS NULL"), Rows{"0"});
    expectWhole(**s);

    // What a fresh sync writes for one conversation holding the same messages: each answers the
    // first there, so that the import joins them all.
    auto joined = sixMessages(copiesFirst);
    for (auto& m : joined)
      if (m.headerId != "r2@x.test") m.inReplyTo = "r2@x.test";
    TempDir freshDir;
    auto fresh = OpenEncryptedStore(freshDir.db(), randomKey());
    ASSERT_TRUE(fresh) << fresh.error().text();
    ASSERT_TRUE((*fresh)->writer()->exec(kAccount));
    importAll(**fresh, joined);
    ASSERT_EQ(rows(**fresh, "SELECT count(*) FROM threads"), Rows{"1"});
    EXPECT_EQ(rows(**s, kConversations), rows(**fresh, kConversations));
    // Words of the last message and of a conversation merged into it, and a person, find it.
    for (const char* text : {"other", "three", "bob"}) {
      SCOPED_TRACE(text);
      EXPECT_EQ(found(**s, text), found(**fresh, text));
      EXPECT_EQ(found(**s, text).size(), 1u);
    }
  }
}

// A store the engine of schema 28 upgraded holds pairs folded into one row, each row at two
// places in the INBOX. The places are let go and found again by their header on the next pass;
// only a message whose text is not in the store is fetched.
TEST(IdentityUpgrade, MessagesFoldedByTheSchema28EngineGetTheirOwnEntriesBack) {
  auto all = pairs();
  const Mail& ok = all[6];
  const Mail& failed = all[7];
  const Mail& utcNine = all[0];
  const Mail& utcTen = all[1];
  const Mail& direct = all[8];
  const Mail& listed = all[9];
  const Mail quiet = written(mail("INBOX", 20, "quiet@x.test", kDay + "07:00:00 +0000", "Quiet", "Nothing to do."),
                             "2026-12-17T07:00:00.000Z");
  // That engine's fingerprint: the moment from the `date` column, and a hash of the subject with
  // its bracketed words taken out, in lower case.
  auto folded = [](const std::string& moment, const std::string& subjectKey) {
    return moment + " " + sha256HexPrefix(subjectKey, 8);
  };
  TempDir dir;
  auto key = randomKey();
  {
    auto db = databaseAtVersion(dir.db(), key, 28);
    run(db, kAccount);
    auto put = [&](const Mail& m, const std::string& fingerprint, std::vector<const Mail*> places) {
      std::string id = "acc-imap/" + m.headerId;
      ASSERT_TRUE(db.run("INSERT INTO threads (id, account_id, subject, snippet, participants, last_date, has_attachments) "
                         "VALUES (?1, 'acc-imap', ?2, '', '[]', ?3, 0)",
                         id, m.subject, m.storedDate));
      run(db, "INSERT INTO search (rowid, subject, people, body) SELECT doc, subject, '', '' FROM threads "
              "WHERE doc = last_insert_rowid()");
      ASSERT_TRUE(db.run("INSERT INTO messages (id, thread_id, sender, recipients, cc, date, body, attachments, header_id, "
                         "subject, fingerprint) VALUES (?1, ?1, json_object('name', ?2, 'email', ?3), '[]', '[]', ?4, ?5, "
                         "'[]', ?6, ?7, ?8)",
                         id, m.fromName, m.fromEmail, m.storedDate, m.parsed().body, m.headerId, m.subject, fingerprint));
      for (const Mail* p : places) {
        ASSERT_TRUE(db.run("INSERT INTO message_locations (mailbox_id, uid, message_id, seen, flagged) VALUES (?1, ?2, ?3, 1, 0)",
                           p->mailbox(), std::int64_t{p->uid}, id));
        ASSERT_TRUE(db.run("INSERT OR IGNORE INTO thread_mailboxes (thread_id, mailbox_id) VALUES (?1, ?2)", id, p->mailbox()));
      }
    };
    put(ok, folded("1797498000", "disk check"), {&ok, &failed});
    put(utcNine, folded("1797512405", "cron output"), {&utcNine, &utcTen});
    put(direct, folded("1797494400", "release plan"), {&direct, &listed});
    // A message whose fingerprint is already today's is not written again.
    put(quiet, messageFingerprint(quiet.fields()), {&quiet});
    run(db, "CREATE TABLE written (id TEXT); CREATE TRIGGER note_written AFTER UPDATE ON messages BEGIN "
            "INSERT INTO written VALUES (new.id); END;");
  }
  auto s = OpenEncryptedStore(dir.db(), key);
  ASSERT_TRUE(s) << s.error().text();
  Store& store = **s;
  // The folded rows keep their text and conversation, their INBOX places are let go and the INBOX
  // is read again; the message with its list's copy is left as it is.
  EXPECT_EQ(rows(store, kPlaces),
            (Rows{"acc-imap/INBOX 9: The plan.", "acc-imap/INBOX 20: Nothing to do.", "acc-imap/Lists/dev 1: The plan."}));
  EXPECT_EQ(rows(store, "SELECT DISTINCT id FROM written ORDER BY id"),
            (Rows{"acc-imap/cron-utc@x.test", "acc-imap/disk@x.test", "acc-imap/plan@x.test"}));
  EXPECT_EQ(rows(store, "SELECT id FROM mailboxes WHERE status = ''"), Rows{"acc-imap/INBOX"});
  EXPECT_EQ(rows(store, "SELECT thread_id FROM thread_mailboxes WHERE mailbox_id = 'acc-imap/INBOX' ORDER BY 1"),
            (Rows{"acc-imap/cron-utc@x.test", "acc-imap/disk@x.test", "acc-imap/plan@x.test", "acc-imap/quiet@x.test"}));
  expectWhole(store);

  // The next pass: the places let go are new again, their headers are read, and the bodies of
  // those no stored row is are fetched. The [OK] message is found again by its header alone. The
  // row of the UTC pair took its moment from its arrival, so neither message of that pair is
  // found by its header: both are fetched, and the row no place holds any more is pruned.
  std::vector<LocationToAdd> found;
  for (const Mail* m : {&utcNine, &utcTen, &ok, &failed})
    found.push_back(LocationToAdd{m->uid, m->headerId, true, false, messageFingerprint(m->fields())});
  auto known = store.AddLocations("acc-imap", "acc-imap/INBOX", found);
  ASSERT_TRUE(known) << known.error().text();
  EXPECT_EQ(*known, (std::vector<bool>{false, false, true, false}));
  importAll(store, {utcNine, utcTen, failed});
  ASSERT_TRUE(store.Prune("acc-imap"));

  auto [entries, places] = freshSync({ok, failed, utcNine, utcTen, direct, listed, quiet});
  EXPECT_EQ(rows(store, kEntries), entries);
  EXPECT_EQ(rows(store, kPlaces), places);
  expectWhole(store);
}

// A migration that fails leaves the store as the earlier version left it, and says what to do in
// a sentence.
TEST(IdentityUpgrade, AFailedUpgradeLeavesTheStoreAndSaysWhatToDo) {
  TempDir dir;
  auto key = randomKey();
  {
    auto db = databaseAtVersion(dir.db(), key, 27);
    storeAsSchema27(db, sixMessages(false));
    run(db, "CREATE TRIGGER refuse BEFORE DELETE ON messages BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  }
  auto s = OpenEncryptedStore(dir.db(), key);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "Brisel could not bring the mail on this computer up to date for this version, and left it as it was "
            "(migration 28: refused by the test). Open Brisel's previous version to read your mail, and report this "
            "problem so that it can be mended.");
  auto db = databaseAtVersion(dir.db(), key, 0);
  auto version = db.one<std::int64_t>("PRAGMA user_version");
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, 27);
  auto messages = db.one<std::int64_t>("SELECT count(*) FROM messages");
  ASSERT_TRUE(messages);
  EXPECT_EQ(*messages, 6);
}
