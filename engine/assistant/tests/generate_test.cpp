// POST /ai/generate in process over a real store, against the TLS fake of the hosted service:
// request checks with their exact sentences, what the service receives, and what comes back.
#include <gtest/gtest.h>

#include "assistant/style_examples.hpp"
#include "assistant/assistant_service.hpp"
#include "testing/fake_hosted_service.hpp"
#include "core/keys/scripted_keychain.hpp"
#include "core/mime/utf8.hpp"
#include "core/store/tests/mail_store_fixture.hpp"

namespace velmora::assistant::testing {
namespace {

using mailtest::incoming;
using mailtest::MessageShape;

const std::string kToken = "stored-token-0123456789abcdef";

// The exact bytes of a top-level member's value in a JSON text, as the client sent them.
std::string rawMember(const std::string& body, const std::string& name) {
  std::size_t at = body.find("\"" + name + "\":");
  if (at == std::string::npos) return "";
  std::size_t start = at + name.size() + 3, i = start;
  int depth = 0;
  bool inString = false;
  for (; i < body.size(); ++i) {
    char ch = body[i];
    if (inString) {
      if (ch == '\\') ++i;
      else if (ch == '"') inString = false;
    } else if (ch == '"') {
      inString = true;
    } else if (ch == '{' || ch == '[') {
      ++depth;
    } else if (ch == '}' || ch == ']') {
      if (--depth == 0) return body.substr(start, i + 1 - start);
    }
  }
  return "";
}

class Generate : public mailtest::MailStoreTest {
 protected:
  void SetUp() override {
    mailtest::MailStoreTest::SetUp();
    service = std::make_unique<HostedService>(kServiceBase, fake.clientOptions(), std::chrono::seconds(5));
    rebuild(false);
    ASSERT_TRUE(keychain->write(kKeychainService, kTokenItem, kToken));
    ASSERT_TRUE(keychain->write(kKeychainService, kSettingsItem, R"({"enabled":true})"));
    fake.setScript([this](const SeenCall& c) { return serve(c); });
  }

  void rebuild(bool demo) {
    AssistantConfig config;
    config.store = store.get();
    config.keychain = keychain;
    config.service = service.get();
    config.demo = demo;
    config.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'740'000'000)); };
    assistant = std::make_unique<AssistantService>(std::move(config));
    router = http::Router();
    assistant->routes(router);
  }

  // The service side: every generate call is checked for what it must carry.
  Reply serve(const SeenCall& c) {
    EXPECT_EQ(c.method, "POST");
    EXPECT_EQ(c.path, "/api/ai/generate");
    EXPECT_EQ(c.header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(c.header("Content-Type"), "application/json");
    EXPECT_EQ(c.body.find(kToken), std::string::npos) << "the token never travels in a body";
    EXPECT_TRUE(utf8::isValid(c.body));
    auto j = c.json();
    EXPECT_TRUE(j.is_object());
    if (j.is_object()) {
      std::vector<std::string> keys;
      for (auto& [k, _] : j.items()) keys.push_back(k);
      for (const auto& k : keys)
        EXPECT_TRUE(k == "capabilities" || k == "currentTime" || k == "history" || k == "mode" || k == "context" ||
                    k == "instructions" || k == "schemaVersion" || k == "appContext")
            << k;
      EXPECT_EQ(j.value("schemaVersion", ""), "v1");
      EXPECT_EQ(j["capabilities"], nlohmann::json::array({"task_lifecycle_v1"}));
      EXPECT_EQ(j.value("currentTime", ""), "2025-02-19T21:20:00Z");
      std::string context = rawMember(c.body, "context");
      EXPECT_LE(context.size(), kContextBudget) << "the context as sent stays within its budget";
      contextSizes.push_back(context.size());
      requests.push_back(j);
    }
    return reply;
  }

  http::InProcessAnswer generate(nlohmann::json body) { return router.serveInProcess("POST", "/ai/generate", body.dump()); }
  static nlohmann::json parsed(const http::InProcessAnswer& a) { return nlohmann::json::parse(a.body, nullptr, false); }
  static std::string errorOf(const http::InProcessAnswer& a) {
    auto j = parsed(a);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "<" + a.body + ">";
  }
  std::string add(MessageShape s, const std::string& mailbox = "") {
    return mailtest::MailStoreTest::add(incoming(s, mailtest::kAcc, mailbox, 0, false)).threadId;
  }

  FakeHostedService fake;
  std::shared_ptr<ScriptedKeychain> keychain = std::make_shared<ScriptedKeychain>();
  std::unique_ptr<HostedService> service;
  std::unique_ptr<AssistantService> assistant;
  http::Router router;
  Reply reply = json200({{"text", "Here you go."}, {"sourceIDs", nlohmann::json::array()}, {"suggestions", nlohmann::json::array()}});
  std::vector<std::size_t> contextSizes;
  std::vector<nlohmann::json> requests;
};

TEST_F(Generate, RequestsAreCheckedWithTheirOwnSentencesBeforeAnyCall) {
  struct Case {
    nlohmann::json body;
    int status;
    std::string error;
  };
  std::string t = add({.id = "<a@x>", .subject = "Hello"});
  std::vector<Case> cases = {
      {{{"mode", "Chat"}, {"instructions", "hi"}}, 400, "invalid request"},
      {{{"mode", "chat"}, {"instructions", "  \t "}}, 400, "Type a message before chatting with Zorvi."},
      {{{"mode", "chat"}, {"instructions", "hi"}, {"requestId", "short12"}}, 400, "invalid request"},
      {{{"mode", "chat"}, {"instructions", "hi"}, {"requestId", "with blank 123"}}, 400, "invalid request"},
      {{{"mode", "brief"}, {"requestId", "abcdefgh123"}}, 400, "invalid request"},
      {{{"mode", "tasks"}, {"threadId", t}, {"searchMail", true}}, 400, "invalid request"},
      {{{"mode", "brief"}, {"accountIds", {mailtest::kAcc}}}, 400, "invalid request"},
      {{{"mode", "brief"}, {"searchMail", true}, {"accountIds", std::vector<std::string>(21, "a")}}, 400,
       "invalid request"},
      {{{"mode", "reply"}, {"threadId", t}, {"automatic", true}}, 400, "invalid request"},
      {{{"mode", "tasks"}, {"threadId", t}, {"automatic", true}, {"instructions", "x"}}, 400, "invalid request"},
      {{{"mode", "chat"}, {"instructions", std::string(1001, 'x')}}, 400, "invalid request"},
      {{{"mode", "chat"}, {"instructions", "hi"}, {"appContext", {{"view", "tasks"}, {"selectedDate", "2025-02-01"}}}},
       400, "Check the current screen context and try again."},
      {{{"mode", "chat"}, {"instructions", "hi"}, {"appContext", {{"view", "calendar"}, {"selectedDate", "2025-2-1"}}}},
       400, "Check the current screen context and try again."},
      {{{"mode", "chat"}, {"instructions", "hi"}, {"appContext", {{"view", "mail"}, {"timeZone", "Local"}}}}, 400,
       "Check the current screen context and try again."},
      {{{"mode", "chat"}, {"instructions", "hi"}, {"includeCalendar", true}, {"timeZone", "Mars/Base"}}, 400,
       "Choose a valid time zone before including your calendar."},
      {{{"mode", "chat"}, {"instructions", "hi"}, {"timeZone", "UTC"}}, 400, "invalid request"},
      {{{"mode", "chat"}, {"instructions", "hi"}, {"history", std::vector<nlohmann::json>(9, {{"role", "user"}, {"text", "a"}})}},
       400, "invalid request"},
      {{{"mode", "chat"}, {"instructions", "hi"}, {"history", {{{"role", "system"}, {"text", "a"}}}}}, 400,
       "invalid request"},
      {{{"mode", "reply"}, {"history", {{{"role", "user"}, {"text", "a"}}}}, {"threadId", t}}, 400, "invalid request"},
      {{{"mode", "reply"}}, 400, "Choose an email first."},
      {{{"mode", "chat"}, {"instructions", "hi"}, {"includeCalendar", true}, {"appContext", {{"view", "calendar"}}}},
       400, "Refresh the visible calendar in Brisel before asking Zorvi about calendar events."},
      {{{"mode", "chat"}, {"instructions", "hi"}, {"unknownMember", 1}}, 400, ""},
  };
  for (const auto& c : cases) {
    auto a = generate(c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump().substr(0, 120);
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(a), c.error) << c.body.dump().substr(0, 120);
    }
  }
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(Generate, SwitchesSignInAndDemoModeComeBeforeTheContext) {
  nlohmann::json chat = {{"mode", "chat"}, {"instructions", "hello"}};
  ASSERT_TRUE(keychain->write(kKeychainService, kSettingsItem, R"({"enabled":false})"));
  EXPECT_EQ(errorOf(generate(chat)), "Turn on Brisel AI in Settings before generating.");
  ASSERT_TRUE(keychain->write(kKeychainService, kSettingsItem, R"({"enabled":true})"));
  ASSERT_TRUE(keychain->remove(kKeychainService, kTokenItem));
  EXPECT_EQ(errorOf(generate(chat)), "Connect your Brisel AI account in Settings first.");
  ASSERT_TRUE(keychain->write(kKeychainService, kTokenItem, kToken));
  rebuild(true);
  EXPECT_EQ(errorOf(generate(chat)), "Brisel AI is unavailable in demo mode.");
  rebuild(false);
  std::string t = add({.id = "<a@x>", .subject = "Hello"});
  auto automatic = generate({{"mode", "tasks"}, {"threadId", t}, {"automatic", true}});
  EXPECT_EQ(automatic.status, 500);
  EXPECT_EQ(errorOf(automatic), "Automatic task recommendations are off.");
  EXPECT_EQ(parsed(automatic)["taskCheck"]["reason"], "disabled");
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(Generate, AReplySendsOneBoundedContextWithToneAndStyleAndCitesItsSources) {
  ASSERT_TRUE(keychain->write(kKeychainService, kSettingsItem, R"({"enabled":true,"writingTone":"concise"})"));
  // The email being answered, and earlier sent mail in a long CJK style to the same person.
  std::string t = add({.id = "<q@x>", .subject = "会議について", .from = "kenji@example.jp",
                       .body = std::string("明日の会議の件でご相談があります。") + std::string(3000, 'x')});
  for (int i = 0; i < 6; ++i)
    add({.id = "<s" + std::to_string(i) + "@x>", .subject = "送信 " + std::to_string(i), .minute = i,
         .from = mailtest::kMe, .to = {"kenji@example.jp"},
         .body = std::to_string(i) + "番目の例文です。" + [] {
           std::string s;
           for (int k = 0; k < 400; ++k) s += "長い日本語の文章";
           return s;
         }()},
        mailtest::box(mailtest::kAcc, "Sent"));
  reply = json200({{"text", "Draft reply"},
                   {"sourceIDs", {t}},
                   {"suggestions", nlohmann::json::array()}});
  auto a = generate({{"mode", "reply"}, {"threadId", t}, {"instructions", "Say yes"}});
  ASSERT_EQ(a.status, 200) << a.body;
  auto answer = parsed(a);
  EXPECT_EQ(answer["text"], "Draft reply");
  ASSERT_EQ(answer["sources"].size(), 1u);
  EXPECT_EQ(answer["sources"][0]["id"], t);
  EXPECT_EQ(answer["proposals"], nlohmann::json::array());
  EXPECT_TRUE(answer["mailSearch"].is_null());
  EXPECT_TRUE(answer["taskCheck"].is_null());
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent["mode"], "reply");
  EXPECT_EQ(sent["instructions"],
            "Say yes\n\nReply tone preference: Keep the reply concise and direct while retaining the necessary "
            "details. The user's explicit instructions take precedence over this preference.");
  const auto& context = sent["context"];
  ASSERT_EQ(context["threads"].size(), 1u) << "the email being answered is never trimmed away for style";
  EXPECT_EQ(context["threads"][0]["id"], t);
  EXPECT_NE(context["threads"][0]["messages"][0]["body"].get<std::string>().find("明日の会議"), std::string::npos);
  ASSERT_TRUE(context.contains("styleExamples"));
  EXPECT_GE(context["styleExamples"].size(), 1u);
  EXPECT_LE(context["styleExamples"].size(), 5u);
  EXPECT_EQ(context["styleExamples"][0]["text"].get<std::string>().substr(0, 1), "5") << "newest first";
  EXPECT_EQ(context["threads"][0]["ownerEmail"], mailtest::kMe);
  for (const char* member : {"threads", "tasks", "events"}) EXPECT_TRUE(context[member].is_array()) << member;
}

TEST_F(Generate, ServiceFailuresBecomeTheFixedSentence) {
  std::string t = add({.id = "<a@x>", .subject = "Hello"});
  for (Reply failed : {Reply{500, R"({"error":"internal secret detail"})", {}, {}, {}, false},
                       Reply{302, "", {{"Location", "https://api.brisel.app/elsewhere"}}, {}, {}, false},
                       Reply{200, R"({"text":"a","unexpected":true})", {}, {}, {}, false},
                       Reply{200, std::string(40000, ' '), {}, {}, {}, false}, Reply{200, "", {}, {}, {}, true}}) {
    reply = failed;
    auto a = generate({{"mode", "reply"}, {"threadId", t}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(errorOf(a), "Brisel AI could not complete this request. Check your connection and try again.");
    auto tasks = generate({{"mode", "tasks"}, {"threadId", t}});
    EXPECT_EQ(tasks.status, 500);
    EXPECT_EQ(errorOf(tasks), "Brisel AI could not complete this request. Check your connection and try again.");
    EXPECT_EQ(parsed(tasks)["taskCheck"]["status"], "failed");
    EXPECT_EQ(parsed(tasks)["taskCheck"]["reason"], "provider");
  }
}

TEST_F(Generate, AChatWhoseSearchFoundNothingAsksNoModel) {
  add({.id = "<a@x>", .subject = "Lunch", .body = "tacos"});
  auto a = generate({{"mode", "chat"}, {"instructions", "quarterly invoices"}, {"searchMail", true}});
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = parsed(a);
  EXPECT_EQ(j["text"], "No matching locally synced conversations were found. No model request was made.");
  EXPECT_EQ(j["sources"], nlohmann::json::array());
  EXPECT_EQ(j["mailSearch"]["matchedThreads"], 0);
  EXPECT_TRUE(fake.calls().empty());

  auto found = generate({{"mode", "chat"}, {"instructions", "tacos"}, {"searchMail", true}});
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(parsed(found)["mailSearch"]["matchedThreads"], 1);
  EXPECT_EQ(parsed(found)["mailSearch"]["includedThreads"], 1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["context"]["threads"].size(), 1u);
}

TEST_F(Generate, HostileStoredBodiesStayBoundedAndReadable) {
  std::string hostile = "Please confirm the order.\n";
  while (hostile.size() < (32u << 20)) hostile += "<script><<<&lt;div";
  std::string t = add({.id = "<h@x>", .subject = "Markup", .body = hostile});
  auto a = generate({{"mode", "reply"}, {"threadId", t}});
  ASSERT_EQ(a.status, 200) << a.body.substr(0, 200);
  ASSERT_EQ(contextSizes.size(), 1u);
  EXPECT_LE(contextSizes[0], kContextBudget);
  EXPECT_EQ(requests[0]["context"]["threads"][0]["messages"][0]["body"], "Please confirm the order.");
}

TEST(StyleExample, NamesNumbersLinksAndQuotesAreCleanedAway) {
  struct Case {
    std::string body, out;
  };
  for (const auto& c : std::vector<Case>{
           {"Hi Kenji,\nThanks for the notes.\nSee you soon.\nBest,\nMaria", "Hi,\nThanks for the notes.\nSee you soon.\nBest"},
           {"-- \nMaria Lopez\nCEO", ""},
           {"Call +1 (555) 010-9999 or mail me@example.com, see https://x.example/a?b=1 and www.y.example; 12 items, 2024 total",
            "Call [number] or mail [address], see [link] and [link] 12 items, [number] total"},
           {"Sounds good.\n\nOn Mon, 1 Jan 2024, Ann wrote:\n> old", "Sounds good."},
           {"Thanks so much!\nMaria", "Thanks so much"},
           {"Fine.\nFrom: Bob\nSubject: old", "Fine."},
       })
    EXPECT_EQ(sanitizeWritingStyleExample(c.body), c.out) << c.body;
}

TEST_F(Generate, StyleExamplesPreferTheCorrespondentAndMatchANonAsciiOwnerAddress) {
  exec("UPDATE accounts SET email = 'Jürgen.Müller@Example.de' WHERE id = 'acc-imap'");
  std::string t = add({.id = "<q@x>", .subject = "Frage", .minute = 50, .from = "anna@example.de"});
  auto sent = [&](const std::string& id, int minute, const std::string& to, const std::string& body,
                  const std::string& mailbox = "Sent") {
    add({.id = id, .subject = "s " + id, .minute = minute, .from = "JÜRGEN.MÜLLER@example.de", .to = {to}, .body = body},
        mailtest::box(mailtest::kAcc, mailbox));
  };
  sent("<o1@x>", 40, "other@example.de", "To someone else, newest.");
  for (int i = 0; i < 6; ++i) sent("<a" + std::to_string(i) + "@x>", i, "ANNA@example.de", "Für Anna " + std::to_string(i));
  sent("<d1@x>", 45, "anna@example.de", "A draft only.", "Drafts");
  add({.id = "<r1@x>", .refs = {"<q@x>"}, .subject = "Re: Frage", .minute = 55, .from = "Jürgen.Müller@example.de",
       .to = {"anna@example.de"}, .body = "In this thread."},
      mailtest::box(mailtest::kAcc, "Sent"));
  auto examples = replyWritingStyleExamples(*store, mailtest::kAcc, t);
  ASSERT_TRUE(examples) << examples.error().text();
  std::vector<std::string> texts;
  for (const auto& e : *examples) texts.push_back(e.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Für Anna 5", "Für Anna 4", "Für Anna 3", "Für Anna 2", "Für Anna 1"}));
  EXPECT_TRUE(replyWritingStyleExamples(*store, mailtest::kDemo, t).error().is(kRequestInvalid));
}

}  // namespace
}  // namespace velmora::assistant::testing
