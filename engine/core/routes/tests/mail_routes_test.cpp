/*
 * Drives the mail routes over HTTP against a store of demo mail and checks status codes, exact
 * bodies and side effects. A test sends requests through the fixture's `call`, and where the demo
 * mail is not enough it first writes rows through `store->writer()`, then compares the answer with
 * literal text or with what the store itself returns. Writes go to a fake set of mail changes, so
 * those tests look at the flags it recorded, the sync loops woken and the notices a subscribed
 * stream receives. Thread ids such as t1 and t2 recur with the same subjects, folders and dates,
 * so a change to the demo mail shifts many expectations at once.
 */
#include <functional>

#include <nlohmann/json.hpp>

#include "core/store/sql_rows.hpp"
#include "testing/route_fixture.hpp"

using namespace velmora;
using velmora::testing::EngineFront;
using J = nlohmann::json;

namespace {

// Keeps the order of the answer, so comparing the result checks sorting as well as membership. A
// row without an id makes `at` throw, which fails the test instead of passing over the row.
std::vector<std::string> idsOf(const std::string& body) {
  std::vector<std::string> out;
  for (const auto& t : J::parse(body)) out.push_back(t.at("id").get<std::string>());
  return out;
}

}  // namespace

TEST_F(EngineFront, DemoAccountsAndMailboxesWithUnreadCounts) {
  auto accounts = call("GET", "/accounts");
  ASSERT_EQ(accounts.status, 200);
  auto list = J::parse(accounts.body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "a1");
  // An account without progress has no sync key at all, rather than a null one; the second account
  // shows the full shape, error text included.
  EXPECT_FALSE(list[0].contains("sync"));
  EXPECT_EQ(list[1]["sync"], (J{{"state", "error"}, {"done", 3}, {"total", 10},
                                {"error", "imap.example.com stopped answering. Try again later."}}));

  auto mailboxes = call("GET", "/mailboxes");
  ASSERT_EQ(mailboxes.status, 200);
  auto boxes = J::parse(mailboxes.body);
  ASSERT_EQ(boxes.size(), 18u);
  // Indexing by id frees the checks below from the order in which mailboxes are listed; the size
  // check before it has already fixed their number.
  std::map<std::string, J> byId;
  for (auto& b : boxes) byId[b["id"].get<std::string>()] = b;
  EXPECT_EQ(byId["a1-inbox"]["unread"], 1);
  EXPECT_EQ(byId["a2-inbox"]["unread"], 2);
  EXPECT_EQ(byId["a1-starred"]["unread"], 0);
  EXPECT_TRUE(byId["a1-travel"]["role"].is_null());
  EXPECT_EQ(byId["a1-family-recipes"]["parentId"], "a1-family");
}

// Each case pairs a raw query string with the ids expected, in order. An empty key gives an empty
// list rather than an error, and when key is given twice the first one counts: inbox followed by
// sent lists the inbox.
TEST_F(EngineFront, ThreadListsPerView) {
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  for (const auto& c : std::vector<Case>{
           {"account=all&key=inbox", {"t1", "t2", "t4", "t7", "t3", "t5"}},
           {"account=all&key=unread", {"t1", "t4", "t3"}},
           {"account=a2&key=unread", {"t1", "t4"}},
           {"account=all&key=starred", {"t2", "t4"}},
           {"account=a1&key=a1-starred", {"t2"}},
           {"account=a2&key=a2-projects-atlas", {"t1"}},
           {"account=all&key=sent", {"t6"}},
           {"account=all&key=", {}},
           {"account=all&key=inbox&key=sent", {"t1", "t2", "t4", "t7", "t3", "t5"}},
       }) {
    auto a = call("GET", "/threads?" + c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(idsOf(a.body), c.ids) << c.query;
    // The literal text matters here because `idsOf` would also return nothing for a body of null,
    // and a client expects an array.
    if (c.ids.empty()) {
      EXPECT_EQ(a.body, "[]\n");
    }
  }
  // List rows carry no messages; those come only with a single thread. A folder of account a2
  // asked for under a1 is not found, even though the folder exists.
  auto list = J::parse(call("GET", "/threads?account=all&key=inbox").body);
  EXPECT_FALSE(list[0].contains("messages"));
  EXPECT_EQ(call("GET", "/threads?account=a1&key=a2-inbox").status, 404);
}

// A list asked for with a limit is the head of the whole list, row for row and byte for byte in
// each row; a limit at or past the list's end is the whole list. A limit that is not a whole
// number from 1 is refused with a clear error before anything is read.
TEST_F(EngineFront, ListsAskedForTheirFirstRows) {
  struct Case {
    std::string query;
    size_t rows;
  };
  for (const auto& c : std::vector<Case>{
           {"account=all&key=inbox&limit=1", 1},
           {"account=all&key=inbox&limit=5", 5},
           {"account=all&key=inbox&limit=6", 6},  // the whole inbox, exactly
           {"account=all&key=inbox&limit=7", 6},
           {"account=all&key=inbox&limit=007", 6},
           {"account=all&key=inbox&limit=9223372036854775807", 6},
           {"account=all&key=unread&limit=2", 2},
           {"account=a2&key=a2-inbox&limit=1", 1},
           {"account=all&key=inbox&q=%20%09&limit=4", 4},  // only blanks: the whole view
           {"account=all&key=inbox&q=porto&limit=1", 1},
           {"account=all&key=inbox&q=zzz&limit=3", 0},
           {"account=all&key=&limit=3", 0},
       }) {
    auto limited = call("GET", "/threads?" + c.query);
    ASSERT_EQ(limited.status, 200) << c.query << " " << limited.body;
    // Derives the unlimited query by cutting from the last "&limit=", so limit has to stay the
    // final parameter in every case of the table.
    std::string whole = c.query.substr(0, c.query.rfind("&limit="));
    auto all = J::parse(call("GET", "/threads?" + whole).body);
    J head = J::array();
    for (size_t i = 0; i < c.rows && i < all.size(); ++i) head.push_back(all[i]);
    // Guards the comparison below: the loop stops early when the whole list is shorter than the
    // expected row count, and this line then fails the case instead of letting two short lists
    // agree.
    ASSERT_EQ(head.size(), c.rows) << c.query;
    EXPECT_EQ(J::parse(limited.body), head) << c.query;
  }

  // The values are already percent-encoded: "%2B3" arrives as "+3" and "%203" as a blank before
  // the 3, so signs and blanks are refused too. 9223372036854775808 is one more than the largest
  // signed 64-bit number, which the table above accepts as a limit.
  for (const std::string bad : {"0", "-1", "", "abc", "1.5", "%2B3", "%203", "3%20", "0x3", "3e2",
                                "9223372036854775808", "99999999999999999999999"}) {
    auto a = call("GET", "/threads?account=all&key=inbox&limit=" + bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.body, R"({"error":"invalid request: a list's limit is a whole number of rows from 1"})" "\n") << bad;
  }
  // An unknown folder is still not found, whatever the limit.
  EXPECT_EQ(call("GET", "/threads?account=a1&key=a2-inbox&limit=3").status, 404);
}

// The views test the folders that list a thread exactly: a trash folder (whatever its id holds)
// takes a thread out of the starred and unread views, and a folder whose id merely starts like an
// inbox's does not put a thread into the inbox.
TEST_F(EngineFront, ViewsTestTheListingFoldersExactly) {
  {
    auto c = store->writer();
    // The new trash folder's id holds quotes, a comma and a backslash, characters that would upset
    // a match on joined or quoted text. t2 goes into it, t4 into the ordinary trash of a2, and t6
    // into a folder whose id begins with "a1-inbox".
    ASSERT_TRUE(c.db().exec(R"sql(
      INSERT INTO mailboxes (id, account_id, name, role, position) VALUES
        ('a1-"odd",trash\', 'a1', 'Old trash', 'trash', 90), ('a1-inbox-old', 'a1', 'Old', NULL, 91);
      INSERT INTO thread_mailboxes (thread_id, mailbox_id) VALUES
        ('t2', 'a1-"odd",trash\'), ('t4', 'a2-trash'), ('t6', 'a1-inbox-old');
    )sql"));
  }
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // Compared with the plain views, t2 and t4 vanish from starred and t4 from unread. Both stay in
  // the inbox list, because they are still filed there, and t6 appears only under its own folder.
  for (const auto& c : std::vector<Case>{
           {"account=all&key=starred", {}},
           {"account=a1&key=a1-starred", {}},
           {"account=all&key=unread", {"t1", "t3"}},
           {"account=a2&key=unread", {"t1"}},
           {"account=all&key=inbox", {"t1", "t2", "t4", "t7", "t3", "t5"}},
           {"account=a1&key=a1-inbox-old", {"t6"}},
       }) {
    auto a = call("GET", "/threads?" + c.query);
    ASSERT_EQ(a.status, 200) << c.query << " " << a.body;
    EXPECT_EQ(idsOf(a.body), c.ids) << c.query;
  }
}

// A list longer than one piece leaves in pieces with exactly the text of the whole list. A row
// that cannot be read is answered as an error while nothing has left yet, and otherwise cuts the
// answer off rather than ending it as if it were whole.
TEST_F(EngineFront, LongListsLeaveInPiecesAndABrokenRowNeverLooksWhole) {
  {
    auto c = store->writer();
    // The snippets alone come to 1500 × 200 = 300,000 bytes, enough to need several pieces. Dates
    // rise with i, so bulk61 gets 01:01. In LIKE the underscore stands for exactly one character,
    // so bulk10 to bulk19 are filed in a second folder as well, and must still be listed once
    // each.
    ASSERT_TRUE(c.db().exec(R"sql(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500)
      INSERT INTO threads (id, account_id, subject, snippet, participants, last_date, has_attachments)
        SELECT 'bulk' || i, 'a1', 'Subject ' || i, printf('%.200c', 'x'), '[{"name":"N <n>","email":"n@example.com"}]',
               printf('2020-01-01T%02d:%02d:00.000Z', i / 60, i % 60), i % 2 FROM n;
      INSERT INTO thread_mailboxes (thread_id, mailbox_id) SELECT id, 'a1-inbox' FROM threads WHERE id LIKE 'bulk%';
      INSERT INTO thread_mailboxes (thread_id, mailbox_id) SELECT id, 'a1-travel' FROM threads WHERE id LIKE 'bulk1_';
    )sql"));
  }
  // Reading the list straight from the store gives the reference text; the route must match its
  // encoding byte for byte, plus one final newline.
  auto whole = store->Threads("all", "inbox", "");
  ASSERT_TRUE(whole);
  auto long_ = call("GET", "/threads?account=all&key=inbox");
  ASSERT_EQ(long_.status, 200);
  EXPECT_EQ(long_.headers["content-type"], "application/json");
  EXPECT_EQ(long_.headers["transfer-encoding"], "chunked");
  EXPECT_EQ(long_.body, json::encode(*whole).text + "\n");
  // A head longer than one piece is the same text as the whole list's head.
  auto head = call("GET", "/threads?account=all&key=inbox&limit=1000");
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(head.body, json::encode(std::vector<Thread>(whole->begin(), whole->begin() + 1000)).text + "\n");

  // Spoils one row's participants and uses its date to choose where it falls in the list, which
  // runs newest first. The other bulk rows are dated 2020, so 2099 puts bulk7 at the head and 2000
  // puts it at the end.
  auto broken = [&](const char* lastDate) {
    auto c = store->writer();
    ASSERT_TRUE(sqlrows::exec(c.db().raw(), "UPDATE threads SET participants = '{', last_date = ? WHERE id = 'bulk7'",
                              {std::string(lastDate)}));
  };
  broken("2099-01-01T00:00:00.000Z");  // read first: nothing has left
  auto refused = call("GET", "/threads?account=all&key=inbox");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"error":"thread bulk7: stored participants are not valid JSON"})" "\n");
  broken("2000-01-01T00:00:00.000Z");  // read last: the answer is under way
  auto cut = call("GET", "/threads?account=all&key=inbox");
  // The status line left with the first piece, so a failure this late can no longer turn into a
  // 500. The client can tell only because the text stops short and does not parse.
  EXPECT_EQ(cut.status, 200);
  EXPECT_FALSE(J::accept(cut.body));
  // Shows that a good part of the list had really been sent before the cut, so this is not the
  // early refusal in another form.
  EXPECT_GT(cut.body.size(), 64u * 1024);
}

TEST_F(EngineFront, SearchTerms) {
  struct Case {
    std::string q;
    std::vector<std::string> ids;
  };
  // The terms are pasted into the URL as they stand, so they must already be encoded: "caf%C3%A9"
  // is café in UTF-8 and "%20%09" is a space and a tab.
  for (const auto& c : std::vector<Case>{
           {"porto", {"t2"}},                       // one word
           {"Port", {"t2"}},                        // a prefix, any case
           {"onboard+numb", {"t1"}},                // "+" is a blank: two prefixes, both must match
           {"onboard%20porto", {}},                 // two words that never meet in one thread
           {"GW-7Q4PZ", {"t2"}},                    // punctuation inside a word
           {"%22roadmap", {"t4"}},                  // a quote stays part of one term
           {"boarding-pass-outbound.pdf", {"t2"}},  // attachment names are searchable
           {"caf%C3%A9", {"t3"}},                   // non-ASCII
           {"Ada%20Okafor", {"t4"}},                // people
           {"%20%09", {"t1", "t2", "t4", "t7", "t3", "t5"}},  // only blanks: the whole view
           {"zzz+OR+porto", {}},                    // OR is a word to match, not an operator
       }) {
    auto a = call("GET", "/threads?account=all&key=inbox&q=" + c.q);
    ASSERT_EQ(a.status, 200) << c.q << " " << a.body;
    EXPECT_EQ(idsOf(a.body), c.ids) << c.q;
  }
}

TEST_F(EngineFront, ThreadDetailWithMessagesInDateOrder) {
  auto a = call("GET", "/threads/t1");
  ASSERT_EQ(a.status, 200);
  auto t = J::parse(a.body);
  ASSERT_EQ(t["messages"].size(), 4u);
  EXPECT_EQ(t["messages"][0]["id"], "m1");
  EXPECT_EQ(t["messages"][3]["id"], "m4");
  // An empty cc list is sent as an empty array, while html is left out altogether when a message
  // has none.
  EXPECT_EQ(t["messages"][0]["cc"], J::array());
  EXPECT_EQ(t["messages"][0]["draft"], false);
  EXPECT_FALSE(t["messages"][0].contains("html"));
  EXPECT_EQ(t["snippet"], "The number field is live on staging now. Ines, if you can give it a look today we can close "
                          "this before the review.");
  for (const auto& p : t["participants"]) EXPECT_NE(p["email"], "ines@harbourline.example.org");
  auto t2 = J::parse(call("GET", "/threads/t2").body);
  EXPECT_EQ(t2["messages"][0]["attachments"].size(), 3u);
  EXPECT_EQ(t2["hasAttachments"], true);
  EXPECT_EQ(call("GET", "/threads/nope").status, 404);
}

// A client holding a thread's messages names them by their tag: an answer leaves them out while
// they are unchanged, whatever else of the thread changed, and carries them again once they differ.
TEST_F(EngineFront, ThreadMessagesLeftOutWhileTheirTagStillNamesThem) {
  auto first = J::parse(call("GET", "/threads/t1").body);
  const std::string tag = first.at("messagesTag");
  ASSERT_EQ(tag.size(), 64u);
  {
    // Starring happens after the tag was taken and before any case runs. Each answer must
    // therefore show the new flag, even one that leaves the messages out, which proves that flags
    // do not enter into the tag.
    auto c = store->writer();
    ASSERT_TRUE(c.db().exec("UPDATE threads SET starred = 1 WHERE id = 't1'"));
  }
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string asked;
    bool messagesSent;
  };
  // The order counts: the last case alters m2 for good, after which the original tag matches
  // nothing, so a case that expects the messages to be left out has to come before it.
  const std::vector<Case> cases = {
      {"same messages, flags changed", [] {}, tag, false},
      {"no tag given", [] {}, "", true},
      {"another tag", [] {}, std::string(64, '0'), true},
      {"a message's text changed",
       [&] {
         auto c = store->writer();
         ASSERT_TRUE(c.db().exec("UPDATE messages SET body = body || ' revised' WHERE id = 'm2'"));
       },
       tag, true},
  };
  for (const auto& c : cases) {
    c.change();
    auto a = call("GET", "/threads/t1" + (c.asked.empty() ? std::string() : "?messagesTag=" + c.asked));
    ASSERT_EQ(a.status, 200) << c.name;
    auto t = J::parse(a.body);
    EXPECT_EQ(t.contains("messages"), c.messagesSent) << c.name;
    EXPECT_EQ(t["starred"], true) << c.name;
    EXPECT_EQ(t["subject"], first["subject"]) << c.name;
    if (c.messagesSent) EXPECT_EQ(t["messages"].size(), 4u) << c.name;
  }
  // The revised text has a tag of its own, which works like the first one when sent back. List
  // rows carry no tag, as they carry no messages.
  auto revised = J::parse(call("GET", "/threads/t1").body);
  EXPECT_NE(revised.at("messagesTag"), tag);
  EXPECT_FALSE(J::parse(call("GET", "/threads/t1?messagesTag=" + revised["messagesTag"].get<std::string>()).body).contains("messages"));
  EXPECT_FALSE(J::parse(call("GET", "/threads?account=all&key=inbox").body)[0].contains("messagesTag"));
}

namespace {

// Builds an inline image whose declared size and hash are free to choose. The hash is the key
// under which the test supplies the file's content, so an image can claim 5 MiB while its content
// is a single byte.
Attachment image(const std::string& cid, std::int64_t size, const std::string& hash) {
  Attachment a;
  a.Name = cid + ".png";
  a.Size = size;
  a.Type = "image/png";
  a.CID = cid;
  a.Hash = hash;
  a.Inline = true;
  return a;
}

}  // namespace

TEST_F(EngineFront, InlineImagesWithinTheirBudgets) {
  const std::int64_t MiB = 1024 * 1024;
  Thread t;
  t.id = "a1/x";
  t.accountId = "a1";
  t.subject = "Pictures";
  t.mailboxIds = {"a1-inbox"};
  Message m;
  m.id = "a1/pictures";
  m.from = {"Marta", "marta.varga@example.net"};
  m.date = "2026-01-01T10:00:00.000Z";
  m.body = "see pictures";
  // img1 is a prefix of img10, so replacing the first must not damage the second. "big" is one
  // byte past 5 MiB, and "gone" has a hash for which no file is supplied.
  m.attachments = {image("img1", 10, "h1"), image("img10", 10, "h10"), image("big", 5 * MiB + 1, "hbig"),
                   image("gone", 10, "hgone")};
  for (int i = 0; i < 5; ++i) m.attachments.push_back(image("full" + std::to_string(i), 5 * MiB, "hf" + std::to_string(i)));
  m.html = "<img src=\"cid:img1\"><img src=\"cid:img10\"><img src=\"cid:big\"><img src=\"cid:gone\">";
  for (int i = 0; i < 5; ++i) m.html += "<img src=\"cid:full" + std::to_string(i) + "\">";
  t.messages = {m};
  // The store keeps html empty for written threads, so set it directly after writing.
  ASSERT_TRUE(store->PutThread(t));
  {
    auto c = store->writer();
    ASSERT_TRUE(c->run("UPDATE messages SET html = ? WHERE id = ?", m.html, m.id));
  }
  // "hbig" does have content, so its image can stay out only because of its size. The five full
  // images hold one byte each, which shows that the budget counts declared sizes and not bytes
  // read.
  files = {{"h1", "one"}, {"h10", "ten"}, {"hbig", "big"}};
  for (int i = 0; i < 5; ++i) files["hf" + std::to_string(i)] = "f";

  // The id "a1/x" holds a slash, sent as %2F to keep it within one path segment. With inlining off
  // the html comes back untouched and no file is read at all.
  auto off = call("GET", "/threads/a1%2Fx?inlineImages=false");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(J::parse(off.body)["messages"][0]["html"], m.html);
  EXPECT_EQ(reads.load(), 0);

  // Only the exact word "false" switches inlining off, so "False" still inlines. The two routes
  // must agree, though one answers with a whole thread and the other with html at the top level.
  for (const std::string target : {"/threads/a1%2Fx?inlineImages=False", "/messages/a1%2Fpictures/inline-images"}) {
    auto on = call("GET", target);
    ASSERT_EQ(on.status, 200) << target;
    auto body = J::parse(on.body);
    std::string html = body.contains("html") ? body["html"].get<std::string>()
                                              : body["messages"][0]["html"].get<std::string>();
    EXPECT_NE(html.find("data:image/png;base64,b25l\""), std::string::npos) << html;  // "one"
    EXPECT_NE(html.find("data:image/png;base64,dGVu\""), std::string::npos);           // "ten"
    EXPECT_NE(html.find("cid:big"), std::string::npos);   // over 5 MiB
    EXPECT_NE(html.find("cid:gone"), std::string::npos);  // no cached file
    int inlinedFull = 0;
    // Counts the images whose cid reference has disappeared. Three of them plus the small ones
    // make 15,728,660 bytes; a fourth would bring the sum to 20,971,540, which is 20 bytes over 20
    // MiB.
    for (int i = 0; i < 5; ++i) inlinedFull += html.find("cid:full" + std::to_string(i)) == std::string::npos;
    EXPECT_EQ(inlinedFull, 3);  // 20 bytes of small images leave room for three 5 MiB images only
  }
  EXPECT_EQ(call("GET", "/messages/a1%2Fnope/inline-images").status, 404);
  {
    auto c = store->writer();
    // A stored attachment list that cannot be parsed is an error of the server, distinct from the
    // 404 for a message that does not exist.
    ASSERT_TRUE(c->run("UPDATE messages SET attachments = 'not json' WHERE id = ?", m.id));
  }
  EXPECT_EQ(call("GET", "/messages/a1%2Fpictures/inline-images").status, 500);
}

TEST_F(EngineFront, FlagMoveAndReadAllWakeOnlyAfterSuccess) {
  // An empty object is a valid change that sets neither flag: it succeeds, still wakes the loop,
  // and leaves the recorded unread flag without a value.
  auto patched = call("PATCH", "/threads/t1", "{}");
  EXPECT_EQ(patched.status, 204);
  EXPECT_FALSE(changes.lastUnread.has_value());
  // Field names match whatever their case, so "Unread" is taken as unread. A value of the wrong
  // type or an unknown field, as in the two 400 cases below, is refused.
  EXPECT_EQ(call("PATCH", "/threads/a1%2Fx", R"({"Unread":true,"starred":false})").status, 204);
  EXPECT_EQ(changes.lastUnread, std::optional<bool>(true));
  EXPECT_EQ(changes.lastStarred, std::optional<bool>(false));
  EXPECT_EQ(call("PATCH", "/threads/unknown", "{}").status, 404);
  EXPECT_EQ(call("PATCH", "/threads/t1", R"({"unread":"yes"})").status, 400);
  EXPECT_EQ(call("PATCH", "/threads/t1", R"({"flagged":true})").status, 400);
  EXPECT_EQ(call("POST", "/threads/t1/move", R"({"to":"trash"})").status, 204);
  EXPECT_EQ(call("POST", "/threads/t1/move", R"({"to":"elsewhere"})").status, 400);
  EXPECT_EQ(call("POST", "/read-all", R"({"account":"all","key":"inbox"})").status, 204);
  // One wake for each write that succeeded, in order. "a1/x" gives a1, the text before the slash;
  // t1 has no slash and is used whole; "all" is recorded as "*". The four refused requests add
  // nothing.
  EXPECT_EQ(syncer.wakes(), (std::vector<std::string>{"t1", "a1", "t1", "*"}));
}

TEST_F(EngineFront, MailWritesTellOpenStreamsOnlyWhenWritten) {
  auto stream = hub->subscribe();
  // Waits at most 200 ms for a notice. Ping is what comes back when nothing was published in that
  // time, so in the table it means that the write stayed silent.
  auto next = [&] { return stream->next(std::chrono::steady_clock::now() + std::chrono::milliseconds(200)).kind; };
  struct Case {
    const char *method, *path, *body;
    int status;
    Subscriber::Kind notice;
  };
  const Case cases[] = {
      {"PATCH", "/threads/t1", R"({"unread":false})", 204, Subscriber::Kind::Change},
      {"PATCH", "/threads/unknown", "{}", 404, Subscriber::Kind::Ping},
      {"PATCH", "/threads/t1", R"({"unread":"no"})", 400, Subscriber::Kind::Ping},
      {"POST", "/threads/t1/move", R"({"to":"archive"})", 204, Subscriber::Kind::Change},
      {"POST", "/threads/t1/move", R"({"to":"elsewhere"})", 400, Subscriber::Kind::Ping},
      {"POST", "/read-all", R"({"account":"all","key":"inbox"})", 204, Subscriber::Kind::Change},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    EXPECT_EQ(call(c.method, c.path, c.body).status, c.status);
    // Takes exactly one notice per request, so a second, unexpected one would surface in the next
    // case and fail it there.
    EXPECT_EQ(next(), c.notice);
  }
  hub->unsubscribe(stream);
}

TEST_F(EngineFront, AccountSyncAndAttachmentOpenErrors) {
  // A known account without a mail server is a bad request with a message fit for the user, while
  // an unknown account is not found.
  auto sync = call("POST", "/accounts/a1/sync");
  EXPECT_EQ(sync.status, 400);
  EXPECT_EQ(J::parse(sync.body)["error"], "This account has no mail server to sync with.");
  EXPECT_EQ(call("POST", "/accounts/acc-none/sync").status, 404);
  EXPECT_EQ(call("POST", "/messages/m5/attachments/x/open").status, 404);
  // An index that is not a whole number is treated as a path that does not exist, so the opener is
  // not reached.
  EXPECT_EQ(call("POST", "/messages/m5/attachments/1.5/open").status, 404);
  EXPECT_EQ(call("POST", "/messages/m5/attachments/+0/open").status, 500);  // a number: reaches the opener
  EXPECT_EQ(call("GET", "/health").body, "{\"status\":\"ok\"}\n");
}

// Runs the same front without the fake mail changes, to show how the routes answer when nothing
// can carry out a change.
class EngineWithoutChanges : public EngineFront {
  bool useFakeChanges() const override { return false; }
};

TEST_F(EngineWithoutChanges, FlagRoutesRefuseWhileChangesAreNotAvailable) {
  auto a = call("PATCH", "/threads/t1", "{}");
  EXPECT_EQ(a.status, 500);
  // The refusal must leave the sync loops asleep, since nothing was written for them to send.
  EXPECT_TRUE(syncer.wakes().empty());
}
