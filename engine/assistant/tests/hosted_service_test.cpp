// The hosted-service client against the TLS fake: what every request carries, which answers
// count, and every way an answer can fail.
#include <gtest/gtest.h>

#include <thread>

#include "assistant/hosted_service.hpp"
#include "assistant/assistant_service.hpp"
#include "testing/fake_hosted_service.hpp"

namespace velmora::assistant::testing {
namespace {

using namespace std::chrono_literals;

struct Echo {
  std::string text;
  void describe(json::Fields& f) { f("text", text); }
};
struct Empty {
  void describe(json::Fields&) {}
};

TEST(HostedService, SendsOnePostWithJsonHeadersAndTheBearerOnlyWhenGiven) {
  FakeHostedService fake([](const SeenCall&) { return json200({{"text", "ok"}}); });
  HostedService service(kServiceBase, fake.clientOptions());
  json::Encoded body{R"({"a":1})"};
  Echo out;
  ASSERT_TRUE(service.post("/api/ai/generate", "secret-token-0123456789", &body, &out, {}).has_value());
  EXPECT_EQ(out.text, "ok");
  ASSERT_TRUE(service.post<Echo>("/api/device/start", "", &body, nullptr, {}).has_value());
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.method, "POST");
    EXPECT_EQ(c.header("Content-Type"), "application/json");
    EXPECT_EQ(c.header("Accept"), "application/json");
    EXPECT_EQ(c.header("Host"), "api.brisel.app");
    EXPECT_EQ(c.body, R"({"a":1})");
  }
  EXPECT_EQ(calls[0].path, "/api/ai/generate");
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer secret-token-0123456789");
  EXPECT_EQ(calls[1].path, "/api/device/start");
  EXPECT_EQ(calls[1].header("Authorization"), "");
}

TEST(HostedService, AnswersAreDecodedStrictlyWithinTheSizeCap) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  // {"text":"…"} is 11 bytes around the text.
  std::vector<Case> cases = {
      {"exactly 32768 bytes", R"({"text":")" + std::string(32768 - 11, 'x') + R"("})", true},
      {"32769 bytes", R"({"text":")" + std::string(32769 - 11, 'x') + R"("})", false},
      {"member the record lacks", R"({"text":"a","extra":1})", false},
      {"second value", R"({"text":"a"} {"text":"b"})", false},
      {"trailing garbage", R"({"text":"a"}x)", false},
      {"empty body", "", false},
      {"not JSON", "<html>", false},
      {"wrong type", R"({"text":5})", false},
      {"member in other case", R"({"TEXT":"a"})", true},
  };
  for (const auto& c : cases) {
    FakeHostedService fake([&](const SeenCall&) { return Reply{200, c.body, {}, {}, {}, false}; });
    HostedService service(kServiceBase, fake.clientOptions());
    json::Encoded body{"{}"};
    Echo out;
    auto got = service.post("/api/ai/generate", "", &body, &out, {});
    EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error().text());
    if (std::string(c.name) == "32769 bytes") {
      EXPECT_TRUE(got.error().is(kLimitExceeded));
    }
  }
}

TEST(HostedService, StatusesOutsideTwoHundredFailWithTheirNumberAndUnreadBodies) {
  for (int status : {302, 401, 500, 503}) {
    FakeHostedService fake([&](const SeenCall&) {
      return Reply{status, R"({"text":"service error text"})", {{"Location", "https://api.brisel.app/x"}}, {}, {},
                   false};
    });
    HostedService service(kServiceBase, fake.clientOptions());
    json::Encoded body{"{}"};
    Echo out;
    auto got = service.post("/api/device/poll", "", &body, &out, {});
    ASSERT_FALSE(got.has_value()) << status;
    EXPECT_EQ(got.error().text(), "provider status " + std::to_string(status));
    EXPECT_TRUE(got.error().is(kServiceStatus));
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(fake.count("/api/device/poll"), 1u) << "a redirect is never followed";
  }
}

TEST(HostedService, CallsWithoutResultSucceedOnAnyTwoHundredBody) {
  FakeHostedService fake([](const SeenCall&) { return Reply{204, "", {}, {}, {}, false}; });
  HostedService service(kServiceBase, fake.clientOptions());
  json::Encoded body{"{}"};
  EXPECT_TRUE(service.post<Empty>("/api/device/revoke", "t", &body, nullptr, {}).has_value());
  fake.setScript([](const SeenCall&) { return Reply{200, std::string(100000, 'x'), {}, {}, {}, false}; });
  EXPECT_TRUE(service.post<Empty>("/api/device/revoke", "t", &body, nullptr, {}).has_value());
}

TEST(HostedService, SlowTricklingResetAndCancelledExchangesFail) {
  struct Case {
    const char* name;
    Reply reply;
  };
  std::vector<Case> cases = {
      {"slow answer", Reply{200, R"({"text":"a"})", {}, 1500ms, {}, false}},
      {"trickling body", Reply{200, R"({"text":"abcdefghijklmnopqrstuvwxyz"})", {}, {}, 100ms, false}},
      {"connection reset", Reply{200, "", {}, {}, {}, true}},
  };
  for (const auto& c : cases) {
    FakeHostedService fake([&](const SeenCall&) { return c.reply; });
    HostedService service(kServiceBase, fake.clientOptions(), 800ms);
    json::Encoded body{"{}"};
    Echo out;
    auto started = std::chrono::steady_clock::now();
    auto got = service.post("/api/ai/generate", "", &body, &out, {});
    EXPECT_FALSE(got.has_value()) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms) << c.name << ": the deadline covers the body";
  }
  FakeHostedService fake([](const SeenCall&) { return Reply{200, R"({"text":"a"})", {}, 3000ms, {}, false}; });
  HostedService service(kServiceBase, fake.clientOptions());
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  json::Encoded body{"{}"};
  Echo out;
  auto got = service.post("/api/ai/generate", "", &body, &out, stop.get_token());
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(web::kCancelled));
}

TEST(HostedService, AnUntrustedCertificateIsRefusedBeforeAnythingIsSent) {
  net::testing::TempDir dir;
  auto self = net::testing::makeSelfSigned(dir.path(), {"api.brisel.app"});
  ASSERT_TRUE(self.has_value());
  FakeHostedService fake([](const SeenCall&) { return json200({{"text", "a"}}); }, *self);
  HostedService service(kServiceBase, fake.clientOptions());
  json::Encoded body{R"({"secret":"never sent"})"};
  Echo out;
  EXPECT_FALSE(service.post("/api/ai/generate", "token-that-must-stay-home", &body, &out, {}).has_value());
  EXPECT_TRUE(fake.calls().empty());
}

TEST(HostedService, ACertificateForAnotherHostIsRefused) {
  FakeHostedService probe;
  net::testing::TempDir dir;
  auto other = net::testing::issueFor(probe.pki(), dir.path(), {"api.other.example"}, "other");
  ASSERT_TRUE(other.has_value());
  // The fake's own CA issued it, so only the host-name check can refuse it.
  FakeHostedService fake([](const SeenCall&) { return json200({{"text", "a"}}); }, *other);
  auto options = fake.clientOptions();
  options.caFile = probe.pki().caFile;
  HostedService service(kServiceBase, options);
  json::Encoded body{"{}"};
  Echo out;
  EXPECT_FALSE(service.post("/api/ai/generate", "", &body, &out, {}).has_value());
  EXPECT_TRUE(fake.calls().empty());
}

TEST(HostedService, AddressesOnTheServiceAreHttpsOnItsHostWithoutUserInformation) {
  HostedService service(kServiceBase);
  struct Case {
    std::string url;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"https://api.brisel.app/device", true},
           {"https://api.brisel.app", true},
           {"https://api.brisel.app:8443/device?code=AB-CD", true},
           {"https://api.brisel.app/" + std::string(2048 - 23, 'a'), true},
           {"https://api.brisel.app/" + std::string(2049 - 23, 'a'), false},
           {"http://api.brisel.app/device", false},
           {"HTTPS://api.brisel.app/device", false},
           {"ftp://api.brisel.app/device", false},
           {"https://evil.example/device", false},
           {"https://api.brisel.app.evil.example/device", false},
           {"https://evil.example/api.brisel.app", false},
           {"https://user@api.brisel.app/device", false},
           {"https://user:pw@api.brisel.app/device", false},
           {"https://api.brisel.app:/device", false},
           {"https://api.brisel.app:99999/device", false},
           {"https://api.brisel.app:80x/device", false},
           {"https://API.BRISEL.APP/device", false},
           {"https://api.brisel.app/dev\nice", false},
           {std::string("https://api.brisel.app/dev\0ice", 30), false},
           {"https://api.brisel.app/a b", false},
           {"//api.brisel.app/device", false},
       })
    EXPECT_EQ(service.onService(c.url), c.ok) << c.url;
}

}  // namespace
}  // namespace velmora::assistant::testing
