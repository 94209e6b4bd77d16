// Mail as the user sees it after a sync against a real Dovecot: which messages are one message
// in several folders and which are different messages, and the text of mail whose character set
// says less than its bytes.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sync/mailsync/import.hpp"
#include "sync_fixture.hpp"

using namespace velmora;
using namespace velmora::testing;

namespace {

// The subjects of the conversations listed under a role, in order.
std::vector<std::string> listed(Store& store, const std::string& role) {
  auto threads = store.Threads("all", role, "");
  EXPECT_TRUE(threads) << threads.error().text();
  std::vector<std::string> subjects;
  if (threads)
    for (const auto& t : *threads) subjects.push_back(t.subject);
  std::sort(subjects.begin(), subjects.end());
  return subjects;
}

TEST_F(SyncTest, DifferentMessagesUnderOneMessageIdAreEachKeptWhileCopiesStayOne) {
  startServer();
  admin->create("Archive");
  admin->append("INBOX", message("reused@x", "Monday report", "Bot <bot@example.com>", "", "Monday.\r\n"));
  admin->append("INBOX", message("reused@x", "Tuesday report", "Bot <bot@example.com>", "", "Tuesday.\r\n"));
  admin->append("INBOX", message("both@x", "Sent to myself"));
  admin->append("Sent", message("both@x", "Sent to myself"), {"\\Seen"});
  // Further copies of both: each found by its header alone and told from the other by it.
  admin->append("Archive", message("reused@x", "Monday report", "Bot <bot@example.com>", "", "Monday.\r\n"));
  admin->append("Archive", message("reused@x", "Tuesday report", "Bot <bot@example.com>", "", "Tuesday.\r\n"));
  startSync(shortTimers());

  Store& store = *dir.store;
  EXPECT_EQ(listed(store, "inbox"), (std::vector<std::string>{"Monday report", "Sent to myself", "Tuesday report"}));
  EXPECT_EQ(listed(store, "sent"), std::vector<std::string>{"Sent to myself"});
  EXPECT_EQ(listed(store, "archive"), (std::vector<std::string>{"Monday report", "Tuesday report"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations"), 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations WHERE message_id = '" + box("both@x") + "'"), 2);
  // Each of the two in its two folders.
  EXPECT_EQ(count("SELECT COUNT(*) FROM (SELECT m.id FROM message_locations l JOIN messages m ON m.id = l.message_id "
                  "WHERE m.header_id = 'reused@x' GROUP BY m.id HAVING COUNT(*) = 2)"),
            2);
  // The first message keeps the id every message had before; each keeps its own text.
  EXPECT_EQ(column("SELECT subject || ': ' || body FROM messages WHERE header_id = 'reused@x' ORDER BY subject"),
            (std::vector<std::string>{"Monday report: Monday.", "Tuesday report: Tuesday."}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id = '" + box("reused@x") + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT thread_id) FROM messages WHERE header_id = 'reused@x'"), 2);

  // Later passes and the next start find every copy where it is and store nothing twice.
  auto rows = column("SELECT id FROM messages ORDER BY id");
  restartSync(shortTimers());
  EXPECT_EQ(column("SELECT id FROM messages ORDER BY id"), rows);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations"), 6);
}

TEST_F(SyncTest, EightBitTextLabelledAsciiIsReadAsWesternText) {
  startServer();
  // "Grüße, naïve café" in Windows-1252 under a label that allows no eight-bit byte at all.
  std::string body = "Gr\xFC\xDF" "e, na\xEF" "ve caf\xE9\r\n";
  std::string raw = "From: Bob <bob@example.com>\r\nTo: Alice <alice@example.com>\r\nSubject: Labelled\r\n"
                    "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <ascii@x>\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: text/plain; charset=US-ASCII\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
                    body;
  admin->append("INBOX", raw);
  startSync(shortTimers());

  auto thread = dir.store->threadWithImages(threadOf("ascii@x"), false);
  ASSERT_TRUE(thread) << thread.error().text();
  ASSERT_EQ(thread->messages.size(), 1u);
  EXPECT_EQ(thread->messages[0].body, "Gr\xC3\xBC\xC3\x9F" "e, na\xC3\xAF" "ve caf\xC3\xA9");
  EXPECT_EQ(thread->snippet, "Gr\xC3\xBC\xC3\x9F" "e, na\xC3\xAF" "ve caf\xC3\xA9");
}

// A message as written, with its own Date (none when empty), Subject, From and further headers.
std::string written(const std::string& id, const std::string& date, const std::string& subject, const std::string& from,
                    const std::string& extra, const std::string& body) {
  return fmt::format("From: {}\r\nTo: Alice <{}>\r\nSubject: {}\r\n{}Message-ID: <{}>\r\n{}"
                     "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n{}",
                     from, kMe, subject, date.empty() ? "" : "Date: " + date + "\r\n", id, extra, body);
}

// The body as the store keeps it: without the line break that ends it.
std::string storedBody(const std::string& body) { return body.ends_with("\r\n") ? body.substr(0, body.size() - 2) : body; }

TEST_F(SyncTest, CopiesChangedOnTheirWayAreOneMessageWhileMessagesWrittenApartStayTwo) {
  const std::string when = "Mon, 14 Dec 2026 10:00:00 +0000";
  const std::string alice = "Alice Example <alice@example.org>";
  const std::string plan = "Release plan";
  const std::string body = "The plan.\r\n";
  const std::string cron = "Cron <cron@example.org>";
  const std::string viaList = "Alice Example via dev <dev@lists.test>";
  const std::string list = "List-Id: <dev.lists.test>\r\n";
  constexpr std::int64_t kNine = 1797498000;  // Thu, 17 Dec 2026 09:00:00 UTC
  const std::string nine = "Thu, 17 Dec 2026 09:00:00 +0000";
  constexpr std::int64_t kTen = 1797415200;   // Wed, 16 Dec 2026 10:00:00 UTC
  struct Copy {
    std::string date, subject, from, extra, body;
  };
  struct Case {
    const char* what;
    Copy inbox, lists;
    std::size_t messages;  // 1: one message listed in both folders; 2: two, each in its own
    // For two messages with a Date read: the moments each is dated at, as written.
    std::int64_t inboxAt = 0, listsAt = 0;
  } cases[] = {
      {"a list's copy",
       {when, plan, alice, "", body},
       {when, "[dev] " + plan, viaList, list + "List-Post: <mailto:dev@lists.test>\r\n",
        body + "-- \r\ndev mailing list\r\nhttps://lists.test/dev\r\n"},
       1},
      {"the Date in another zone", {when, plan, alice, "", body}, {"Mon, 14 Dec 2026 11:00:00 +0100", plan, alice, "", body}, 1},
      {"GMT for +0000", {when, plan, alice, "", body}, {"Mon, 14 Dec 2026 10:00:00 GMT", plan, alice, "", body}, 1},
      {"UTC for +0000", {when, plan, alice, "", body}, {"Mon, 14 Dec 2026 10:00:00 UTC", plan, alice, "", body}, 1},
      {"a Date without its weekday", {when, plan, alice, "", body}, {"14 Dec 2026 10:00:00 +0000", plan, alice, "", body}, 1},
      {"an encoded From", {when, plan, alice, "", body}, {when, plan, "=?UTF-8?B?QWxpY2UgRXhhbXBsZQ==?= <alice@example.org>", "", body}, 1},
      {"an encoded Subject", {when, plan, alice, "", body}, {when, "=?UTF-8?Q?Release_plan?=", alice, "", body}, 1},
      {"a quoted display name", {when, plan, alice, "", body}, {when, plan, "\"Alice Example\" <alice@example.org>", "", body}, 1},
      {"a re-folded Subject", {when, plan, alice, "", body}, {when, "Release\r\n plan", alice, "", body}, 1},
      {"written an hour apart", {when, plan, alice, "", "First run.\r\n"},
       {"Mon, 14 Dec 2026 11:00:00 +0000", plan, alice, "", "Second run.\r\n"}, 2, 1797242400, 1797242400 + 3600},
      // Senders that reuse a Message-ID write such Dates: each run is a message of its own.
      {"UTC an hour apart", {"Thu, 17 Dec 2026 09:00:00 UTC", "Cron output", cron, "", "First run.\r\n"},
       {"Thu, 17 Dec 2026 10:00:00 UTC", "Cron output", cron, "", "Second run.\r\n"}, 2, kNine, kNine + 3600},
      {"CET an hour apart", {"Thu, 17 Dec 2026 09:00:00 CET", "Cron output", cron, "", "First run.\r\n"},
       {"Thu, 17 Dec 2026 10:00:00 CET", "Cron output", cron, "", "Second run.\r\n"}, 2, kNine, kNine + 3600},
      {"no Date in either", {"", "Cron output", cron, "", "First run.\r\n"}, {"", "Cron output", cron, "", "Second run.\r\n"}, 2},
      {"different tags", {"Thu, 17 Dec 2026 09:00:00 +0000", "[OK] disk check", cron, "", "Disk fine.\r\n"},
       {"Thu, 17 Dec 2026 09:00:00 +0000", "[FAIL] disk check", cron, "", "Disk failing.\r\n"}, 2, kNine, kNine},
      // Lists put their tag first, and only a copy a list delivered has one added.
      {"a bracket ending the subject", {nine, "Nightly build", cron, "", "Build passed.\r\n"},
       {nine, "Nightly build [FAILED]", cron, "", "Build failed.\r\n"}, 2, kNine, kNine},
      {"two brackets ending the subjects", {nine, "Nightly build [PASSED]", cron, "", "Build passed.\r\n"},
       {nine, "Nightly build [FAILED]", cron, "", "Build failed.\r\n"}, 2, kNine, kNine},
      {"a tag no list added", {nine, "disk /var 95%", cron, "", "Disk filling.\r\n"},
       {nine, "[RESOLVED] disk /var 95%", cron, "", "Disk freed.\r\n"}, 2, kNine, kNine},
      // A zone name the standard does not define: shown as UTC, its moment not known.
      {"CET beside +0000", {"Wed, 16 Dec 2026 10:00:00 CET", "Cron output", cron, "", "First run.\r\n"},
       {"Wed, 16 Dec 2026 10:00:00 +0000", "Cron output", cron, "", "Second run.\r\n"}, 2, kTen, kTen},
      {"CET in both", {"Wed, 16 Dec 2026 10:00:00 CET", plan, alice, "", body},
       {"Wed, 16 Dec 2026 10:00:00 CET", plan, alice, "", body}, 1},
      {"the same bytes without a Date", {"", "Cron output", cron, "", "Only run.\r\n"},
       {"", "Cron output", cron, "", "Only run.\r\n"}, 1},
      // Subjects a list or a reply rewrote.
      {"a reply Cc'd in a list thread", {when, "Re: [dev] Re: Topic", alice, "", body},
       {when, "[dev] Re: Topic", viaList, list, body}, 1},
      {"the list's tag twice", {when, "Re: [dev] Re: [dev] X", alice, "", body}, {when, "[dev] Re: X", viaList, list, body}, 1},
      {"two reply prefixes", {when, "Re: Re: Plan", alice, "", body}, {when, "[dev] Re: Plan", viaList, list, body}, 1},
      {"a German reply prefix", {when, "AW: Angebot", alice, "", body}, {when, "[dev] Re: Angebot", viaList, list, body}, 1},
      {"a Swedish reply prefix", {when, "SV: Middag", alice, "", body}, {when, "[dev] Re: Middag", viaList, list, body}, 1},
      {"an empty subject", {when, "", alice, "", body}, {when, "[dev] (no subject)", viaList, list, body}, 1},
      {"a non-breaking space", {when, "=?UTF-8?Q?Weekly=C2=A0report?=", alice, "", body},
       {when, "[dev] Weekly report", viaList, list, body}, 1},
  };
  startServer();
  admin->create("Lists");
  int n = 0;
  for (const auto& c : cases) {
    std::string id = fmt::format("case{}@x", n++);
    admin->append("INBOX", written(id, c.inbox.date, c.inbox.subject, c.inbox.from, c.inbox.extra, c.inbox.body));
    // Received a day apart: the time that stands in for a missing Date differs between the copies.
    auto r = admin->client().append("Lists", {}, "15-Dec-2026 09:00:00 +0000",
                                    written(id, c.lists.date, c.lists.subject, c.lists.from, c.lists.extra, c.lists.body));
    ASSERT_TRUE(r) << r.error().text();
  }
  // Without a Message-ID a message is known by its bytes alone, Date or not.
  const std::string anonymous = "From: Cron <cron@example.org>\r\nSubject: {}\r\n\r\n{}\r\n";
  admin->append("INBOX", fmt::format(fmt::runtime(anonymous), "No id", "Same bytes."));
  admin->append("Lists", fmt::format(fmt::runtime(anonymous), "No id", "Same bytes."));
  admin->append("INBOX", fmt::format(fmt::runtime(anonymous), "No id either", "First bytes."));
  admin->append("Lists", fmt::format(fmt::runtime(anonymous), "No id either", "Other bytes."));
  startSync(shortTimers());

  const std::set<std::string> both{box("INBOX"), box("Lists")};
  n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string id = fmt::format("case{}@x", n++);
    std::string where = "header_id = '" + id + "'";
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE " + where), static_cast<std::int64_t>(c.messages));
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations l JOIN messages m ON m.id = l.message_id WHERE m." + where), 2);
    auto threads = column("SELECT DISTINCT thread_id FROM messages WHERE " + where);
    EXPECT_EQ(threads.size(), c.messages);
    if (threads.size() != c.messages) continue;
    if (c.messages == 1) {
      auto listed = column("SELECT mailbox_id FROM thread_mailboxes WHERE thread_id = '" + threads[0] + "'");
      EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), both);
      continue;
    }
    // Each folder's message with its own text, listed there alone, dated as written.
    for (const auto& [folder, copy, at] :
         {std::tuple{"INBOX", c.inbox, c.inboxAt}, std::tuple{"Lists", c.lists, c.listsAt}}) {
      SCOPED_TRACE(folder);
      std::string located = "FROM message_locations l JOIN messages m ON m.id = l.message_id WHERE m." + where +
                            " AND l.mailbox_id = '" + box(folder) + "'";
      EXPECT_EQ(column("SELECT m.subject || ': ' || m.body " + located),
                std::vector<std::string>{copy.subject + ": " + storedBody(copy.body)});
      auto thread = column("SELECT m.thread_id " + located);
      ASSERT_EQ(thread.size(), 1u);
      EXPECT_EQ(column("SELECT mailbox_id FROM thread_mailboxes WHERE thread_id = '" + thread[0] + "'"),
                std::vector<std::string>{box(folder)});
      if (at != 0) {
        EXPECT_EQ(count("SELECT CAST(strftime('%s', m.date) AS INTEGER) " + located), at);
      }
    }
  }
  // The message keeps the id it would have had alone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id = '" + box("case0@x") + "'"), 1);
  const std::string same = "FROM messages m JOIN message_locations l ON l.message_id = m.id WHERE m.subject = 'No id'";
  EXPECT_EQ(count("SELECT COUNT(DISTINCT m.id) " + same), 1);
  EXPECT_EQ(count("SELECT COUNT(*) " + same), 2);
  EXPECT_EQ(column("SELECT body FROM messages WHERE subject = 'No id either' ORDER BY body"),
            (std::vector<std::string>{"First bytes.", "Other bytes."}));
}

// Date and Subject fields that fill their whole bounded fetch may have been cut short: what
// arrived can look like a namesake's fields while the rest of them would tell it apart.
TEST_F(SyncTest, FieldsThatFillTheirFetchAreTakenAsCutShort) {
  // A long folded subject, cut by the fetch in the middle of a word.
  std::string folded;
  for (int i = 0; folded.size() < mailsync::kFingerprintFieldBytes + 200; ++i)
    folded += fmt::format("{}word{}", i == 0 ? "" : (i % 8 == 0 ? "\r\n " : " "), i);
  const std::size_t cut = mailsync::kFingerprintFieldBytes - std::string("Subject: ").size();
  auto letter = [&](std::size_t at) { return std::isalnum(static_cast<unsigned char>(folded[at])) != 0; };
  while (!letter(cut - 1) || !letter(cut)) folded.insert(0, "x");
  // The first message's whole Subject is what the fetch gives of the second one's.
  const std::string prefix = folded.substr(0, cut);

  startServer();
  admin->create("Lists");
  admin->append("INBOX", written("long@x", "Mon, 14 Dec 2026 10:00:00 +0000", prefix, "Bot <bot@example.com>", "",
                                 "First.\r\n"));
  // Another message under the same id, its Subject first: the fetch of its fields ends inside
  // the Subject and never reaches its Date.
  admin->append("Lists", written("long@x", "Mon, 14 Dec 2026 11:00:00 +0000", folded, "Bot <bot@example.com>", "",
                                 "Second.\r\n"));
  startSync(shortTimers());

  EXPECT_EQ(column("SELECT body FROM messages WHERE header_id = 'long@x' ORDER BY date"),
            (std::vector<std::string>{"First.", "Second."}));
  EXPECT_EQ(count("SELECT COUNT(DISTINCT thread_id) FROM messages WHERE header_id = 'long@x'"), 2);
}

// On a busy account (another client reading and starring mail all the while, mail arriving pass
// after pass, a list's copy of each message) every copy joins its message, also under a subject
// the list rewrote, a message reusing a Message-ID an hour later or under another tag stays its
// own, and each new message is announced once.
TEST_F(SyncTest, OnABusyAccountListCopiesJoinTheirMessagesAndEachIsAnnouncedOnce) {
  const std::string alice = "Alice Example <alice@example.org>";
  const std::string viaList = "Alice Example via dev <dev@lists.test>";
  const std::string list = "List-Id: <dev.lists.test>\r\n";
  const std::string cron = "Cron <cron@example.org>";
  struct Written {
    std::string date, subject, body;
  };
  // Different messages under one Message-ID, the first in the INBOX, the second in Lists.
  auto apart = [](int r) {
    std::string at = fmt::format("Mon, 14 Dec 2026 1{}:00:00 +0000", r);
    return std::vector<std::tuple<std::string, Written, Written>>{
        {fmt::format("build{}@x", r), {at, fmt::format("Nightly build {}", r), "Build passed.\r\n"},
         {at, fmt::format("Nightly build {} [FAILED]", r), "Build failed.\r\n"}},
        {fmt::format("disk{}@x", r), {at, fmt::format("disk /var 9{}%", r), "Disk filling.\r\n"},
         {at, fmt::format("[RESOLVED] disk /var 9{}%", r), "Disk freed.\r\n"}},
        {fmt::format("zone{}@x", r), {fmt::format("Mon, 14 Dec 2026 1{}:00:00 CET", r), fmt::format("Backup {}", r), "First run.\r\n"},
         {at, fmt::format("Backup {}", r), "Second run.\r\n"}},
    };
  };
  auto undated = [&](int r) {
    return written(fmt::format("undated{}@x", r), "", fmt::format("Dateless {}", r), cron, "", "Once.\r\n");
  };
  startServer();
  admin->create("Lists");
  admin->append("INBOX", written("seed@x", "Mon, 14 Dec 2026 09:00:00 +0000", "Seed", alice, "", "Seed.\r\n"));
  startSync(shortTimers());

  std::atomic<bool> stop{false};
  std::thread other([&, port = dovecot->plainPort()] {
    Admin busy(port);
    for (bool on = true; !stop; on = !on) {
      const std::string action = on ? "+FLAGS" : "-FLAGS";
      auto uids = busy.uids("INBOX");
      if (!uids.empty()) busy.store("INBOX", uids.front(), action, "\\Seen");  // the seed message
      for (std::size_t i = 1; i < uids.size(); ++i) busy.store("INBOX", uids[i], action, "\\Flagged");
    }
  });
  constexpr int kRounds = 6;
  for (int r = 0; r < kRounds; ++r) {
    std::string plan = fmt::format("plan{}@x", r), report = fmt::format("report{}@x", r);
    std::string at = fmt::format("Mon, 14 Dec 2026 1{}:00:00 +0000", r);
    std::string hourLater = fmt::format("Mon, 14 Dec 2026 1{}:00:00 +0000", r + 1);
    admin->append("INBOX", written(plan, at, fmt::format("Plan {}", r), alice, "", "The plan.\r\n"));
    admin->append("Lists", written(plan, fmt::format("Mon, 14 Dec 2026 {}:00:00 +0100", 11 + r),
                                   fmt::format("[dev] Plan {}", r), viaList, list, "The plan.\r\n-- \r\ndev\r\n"));
    admin->append("INBOX", written(report, at, fmt::format("Report {}", r), alice, "", "First run.\r\n"));
    admin->append("Lists", written(report, hourLater, fmt::format("[dev] Report {}", r), viaList, list,
                                   "Second run.\r\n"));
    // A reply Cc'd in a list thread, and a monitor's two checks in one second.
    std::string reply = fmt::format("reply{}@x", r), check = fmt::format("check{}@x", r);
    admin->append("INBOX", written(reply, at, fmt::format("Re: [dev] Re: Topic {}", r), alice, "", "Agreed.\r\n"));
    admin->append("Lists", written(reply, at, fmt::format("[dev] Re: Topic {}", r), viaList, list, "Agreed.\r\n"));
    std::string utc = fmt::format("Mon, 14 Dec 2026 1{}:00:00 UTC", r);
    admin->append("INBOX", written(check, utc, fmt::format("[OK] disk check {}", r), alice, "", "Disk fine.\r\n"));
    admin->append("Lists", written(check, utc, fmt::format("[FAIL] disk check {}", r), alice, "", "Disk failing.\r\n"));
    // A build's two results, a monitor's alarm and its end, a job's runs in CET and in UTC; and a
    // message without a Date in both folders.
    for (const auto& [name, inbox, lists] : apart(r)) {
      admin->append("INBOX", written(name, inbox.date, inbox.subject, cron, "", inbox.body));
      admin->append("Lists", written(name, lists.date, lists.subject, cron, "", lists.body));
    }
    admin->append("INBOX", undated(r));
    admin->append("Lists", undated(r));
    syncNow();
  }
  stop = true;
  other.join();
  syncNow();
  // A message without a Date in Lists first, and in the INBOX on the next pass: known as a copy
  // only once its bytes are read, it is new mail there all the same.
  admin->append("Lists", undated(kRounds));
  syncNow();
  admin->append("INBOX", undated(kRounds));
  syncNow();

  const std::set<std::string> both{box("INBOX"), box("Lists")};
  std::multiset<std::string> announced;
  for (const auto& s : notices.subjects()) announced.insert(s);
  for (int r = 0; r < kRounds; ++r) {
    SCOPED_TRACE(r);
    std::string plan = fmt::format("header_id = 'plan{}@x'", r), report = fmt::format("header_id = 'report{}@x'", r);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE " + plan), 1);
    auto listed = column("SELECT t.mailbox_id FROM thread_mailboxes t JOIN messages m ON m.thread_id = t.thread_id "
                         "WHERE m." + plan);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), both);
    EXPECT_EQ(column("SELECT body FROM messages WHERE " + report + " ORDER BY date"),
              (std::vector<std::string>{"First run.", "Second run."}));
    // Announced with the text of whichever copy was stored first: the list's copy when a pass
    // met the Lists folder's new mail before the INBOX's.
    auto once = [&](const std::string& subject) {
      return announced.count(subject) + announced.count("[dev] " + subject);
    };
    EXPECT_EQ(once(fmt::format("Plan {}", r)), 1u);
    // The message written an hour later lies only in Lists: it is not the INBOX's new mail.
    EXPECT_EQ(announced.count(fmt::format("Report {}", r)), 1u);
    EXPECT_EQ(announced.count(fmt::format("[dev] Report {}", r)), 0u);
    std::string reply = fmt::format("header_id = 'reply{}@x'", r), check = fmt::format("header_id = 'check{}@x'", r);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE " + reply), 1);
    EXPECT_EQ(announced.count(fmt::format("Re: [dev] Re: Topic {}", r)) +
                  announced.count(fmt::format("[dev] Re: Topic {}", r)),
              1u);
    EXPECT_EQ(column("SELECT subject || ': ' || body FROM messages WHERE " + check + " ORDER BY subject"),
              (std::vector<std::string>{fmt::format("[FAIL] disk check {}: Disk failing.", r),
                                        fmt::format("[OK] disk check {}: Disk fine.", r)}));
    EXPECT_EQ(announced.count(fmt::format("[OK] disk check {}", r)), 1u);
    // Each of the others with its own text, listed only in its own folder; only the INBOX's is new
    // mail there.
    for (const auto& [name, inbox, lists] : apart(r)) {
      SCOPED_TRACE(name);
      for (const auto& [folder, copy] : {std::pair{"INBOX", inbox}, std::pair{"Lists", lists}}) {
        std::string located = "FROM message_locations l JOIN messages m ON m.id = l.message_id WHERE m.header_id = '" +
                              name + "' AND l.mailbox_id = '" + box(folder) + "'";
        EXPECT_EQ(column("SELECT m.subject || ': ' || m.body " + located),
                  std::vector<std::string>{copy.subject + ": " + storedBody(copy.body)});
        auto thread = column("SELECT m.thread_id " + located);
        ASSERT_EQ(thread.size(), 1u);
        EXPECT_EQ(column("SELECT mailbox_id FROM thread_mailboxes WHERE thread_id = '" + thread[0] + "'"),
                  std::vector<std::string>{box(folder)});
      }
      EXPECT_EQ(announced.count(inbox.subject), 1u);
      EXPECT_EQ(announced.count(lists.subject), inbox.subject == lists.subject ? 1u : 0u);
    }
    std::string dateless = fmt::format("header_id = 'undated{}@x'", r);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE " + dateless), 1);
    listed = column("SELECT t.mailbox_id FROM thread_mailboxes t JOIN messages m ON m.thread_id = t.thread_id "
                    "WHERE m." + dateless);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), both);
    EXPECT_EQ(announced.count(fmt::format("Dateless {}", r)), 1u);
  }
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM messages WHERE header_id = 'undated{}@x'", kRounds)), 1);
  EXPECT_EQ(announced.count(fmt::format("Dateless {}", kRounds)), 1u);
  EXPECT_EQ(announced.size(), 8u * kRounds + 1) << fmt::format("{}", fmt::join(announced, " | "));
}

}  // namespace


