// The settings routes in process: defaults and normalisation, changes, tokens, disconnect, a
// broken settings item, a refusing keychain, and changes that overlap.
#include <gtest/gtest.h>

#include <thread>

#include "assistant/tests/assistant_fixture.hpp"

namespace velmora::assistant::testing {
namespace {

using Settings = AssistantFixture;

TEST_F(Settings, WithoutAnItemTheDefaultsAreAnswered) {
  auto a = call("GET", "/ai/settings");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            R"({"writingTone":"natural","enabled":false,"taskRecommendationsEnabled":false,"mailboxSearchEnabled":false,)"
            R"("calendarSearchEnabled":false,"writingStyleEnabled":false,"configured":false,"provider":"managed",)"
            R"("model":"brisel-default"})"
            "\n");
  ASSERT_TRUE(keychain->MemoryKeychain::write(kKeychainService, kTokenItem, "token-0123456789abcdef"));
  EXPECT_TRUE(parsed(call("GET", "/ai/settings"))["configured"].get<bool>());
}

TEST_F(Settings, StoredItemsAreReadWithTheSubFlagsFollowingTheSwitch) {
  struct Case {
    std::string stored;
    nlohmann::json expect;  // members checked
  };
  for (const auto& c : std::vector<Case>{
           {R"({"enabled":true,"mailboxSearchEnabled":false})", {{"mailboxSearchEnabled", true}, {"writingStyleEnabled", true}}},
           {R"({"enabled":false,"writingStyleEnabled":true})", {{"writingStyleEnabled", false}}},
           {R"({"writingTone":"Warm"})", {{"writingTone", "natural"}}},
           {R"({"writingTone":"concise","provider":""})", {{"writingTone", "concise"}, {"provider", "managed"}}},
           {R"({"enabled":true,"futureMember":[1,2]})", {{"enabled", true}}},
       }) {
    ASSERT_TRUE(keychain->MemoryKeychain::write(kKeychainService, kSettingsItem, c.stored));
    auto got = parsed(call("GET", "/ai/settings"));
    for (auto& [k, v] : c.expect.items()) EXPECT_EQ(got[k], v) << c.stored << " " << k;
  }
}

TEST_F(Settings, ChangesFollowTheRulesAndRefuseBadValuesBeforeWriting) {
  struct Case {
    std::string body;
    int status;
    nlohmann::json expect;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"enabled":true})", 200, {{"enabled", true}, {"mailboxSearchEnabled", true}, {"calendarSearchEnabled", true}}},
           {R"({"mailboxSearchEnabled":false})", 200, {{"mailboxSearchEnabled", true}}},
           {R"({"taskRecommendationsEnabled":true,"writingTone":"formal"})", 200,
            {{"taskRecommendationsEnabled", true}, {"writingTone", "formal"}}},
           {R"({"writingTone":""})", 200, {{"writingTone", "natural"}}},
           {R"({"writingTone":"Warm"})", 400, {}},
           {R"({"provider":"openai","enabled":false})", 400, {}},
           {R"({"accessToken":"fifteen-bytes-x"})", 400, {}},
           {R"({"accessToken":"sixteen-bytes-xx"})", 200, {{"configured", true}}},
           {R"({"accessToken":"with a blank-0123"})", 400, {}},
           {R"({"accessToken":")" + std::string(4097, 'k') + R"("})", 400, {}},
           {R"({"accessToken":")" + std::string(4096, 'k') + R"("})", 200, {{"configured", true}}},
           {R"({"unknown":1})", 400, {}},
       }) {
    std::string before = stored(kSettingsItem).value_or("");
    auto a = call("PUT", "/ai/settings", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 60) << " " << a.body;
    if (c.status != 200) {
      EXPECT_TRUE(errorOf(a).starts_with("invalid request")) << errorOf(a);
      EXPECT_EQ(stored(kSettingsItem).value_or(""), before) << "nothing written";
      continue;
    }
    auto got = parsed(a);
    for (auto& [k, v] : c.expect.items()) EXPECT_EQ(got[k], v) << c.body << " " << k;
    EXPECT_EQ(parsed(call("GET", "/ai/settings")), got);
  }
  EXPECT_EQ(stored(kTokenItem), std::string(4096, 'k'));
}

TEST_F(Settings, AnUnreadableItemIsReportedButRepairedByTheNextWrite) {
  ASSERT_TRUE(keychain->MemoryKeychain::write(kKeychainService, kSettingsItem, "{not json"));
  auto a = call("GET", "/ai/settings");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(errorOf(a), "Brisel AI settings in this computer's keyring could not be read.");
  auto put = call("PUT", "/ai/settings", R"({"enabled":true})");
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_TRUE(parsed(call("GET", "/ai/settings"))["enabled"].get<bool>());

  ASSERT_TRUE(keychain->MemoryKeychain::write(kKeychainService, kSettingsItem, R"({"enabled":"yes"})"));
  ASSERT_TRUE(keychain->MemoryKeychain::write(kKeychainService, kTokenItem, "token-0123456789abcdef"));
  fake.setScript([](const SeenCall&) { return Reply{200, "", {}, {}, {}, false}; });
  auto del = call("DELETE", "/ai/settings");
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_FALSE(stored(kTokenItem).has_value());
  EXPECT_EQ(call("GET", "/ai/settings").status, 200);
}

TEST_F(Settings, ARefusingKeychainGivesItsSentences) {
  keychain->failReads = true;
  EXPECT_EQ(errorOf(call("GET", "/ai/settings")), "Unlock this computer's keyring to check Brisel AI settings.");
  EXPECT_EQ(errorOf(call("PUT", "/ai/settings", R"({"enabled":true})")),
            "Unlock this computer's keyring to check Brisel AI settings.");
  EXPECT_EQ(errorOf(call("DELETE", "/ai/settings")), "Unlock this computer's keyring to connect Brisel AI.");
  keychain->failReads = false;
  keychain->failWrites = true;
  EXPECT_EQ(errorOf(call("PUT", "/ai/settings", R"({"accessToken":"sixteen-bytes-xx"})")),
            "Could not save Brisel AI access in this computer's keyring.");
  EXPECT_EQ(errorOf(call("PUT", "/ai/settings", R"({"enabled":true})")),
            "Could not save Brisel AI settings in this computer's keyring.");
  ASSERT_TRUE(keychain->MemoryKeychain::write(kKeychainService, kTokenItem, "token-0123456789abcdef"));
  auto del = call("DELETE", "/ai/settings");
  EXPECT_EQ(del.status, 400);
  EXPECT_EQ(errorOf(del), "Could not remove Brisel AI access from this computer's keyring.");
  EXPECT_FALSE(stored(kTokenItem).has_value()) << "the token goes even when the settings cannot be written";
}

TEST_F(Settings, DisconnectRevokesTheTokenAndSwitchesEverythingOff) {
  fake.setScript([](const SeenCall&) { return Reply{200, R"({"ignored":true})", {}, {}, {}, false}; });
  // Without a token no call is made.
  auto none = call("DELETE", "/ai/settings");
  EXPECT_EQ(none.body, "{\"connected\":false,\"revocationWarning\":false}\n");
  EXPECT_TRUE(fake.calls().empty());

  ASSERT_EQ(call("PUT", "/ai/settings", R"({"enabled":true,"taskRecommendationsEnabled":true,"writingTone":"warm","accessToken":"token-0123456789abcdef"})")
                .status,
            200);
  auto del = call("DELETE", "/ai/settings");
  EXPECT_EQ(del.body, "{\"connected\":false,\"revocationWarning\":false}\n");
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/api/device/revoke");
  EXPECT_EQ(calls[0].body, "{}");
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer token-0123456789abcdef");
  EXPECT_EQ(disconnects.load(), 2);
  auto got = parsed(call("GET", "/ai/settings"));
  EXPECT_FALSE(got["enabled"].get<bool>());
  EXPECT_FALSE(got["taskRecommendationsEnabled"].get<bool>());
  EXPECT_FALSE(got["configured"].get<bool>());
  EXPECT_EQ(got["writingTone"], "warm");

  // Revocation refused by the service or unreachable: the local removal still happens.
  for (Reply reply : {Reply{500, "", {}, {}, {}, false}, Reply{200, "", {}, {}, {}, true}}) {
    ASSERT_TRUE(keychain->MemoryKeychain::write(kKeychainService, kTokenItem, "token-0123456789abcdef"));
    fake.setScript([&](const SeenCall&) { return reply; });
    auto warned = call("DELETE", "/ai/settings");
    EXPECT_EQ(warned.body, "{\"connected\":false,\"revocationWarning\":true}\n");
    EXPECT_FALSE(stored(kTokenItem).has_value());
  }
}

TEST_F(Settings, OverlappingChangesAreNeverLost) {
  // Each writer flips its own switch on; every change must survive the others.
  keychain->readDelayMs = 2;
  for (int round = 0; round < 8; ++round) {
    ASSERT_TRUE(keychain->MemoryKeychain::write(kKeychainService, kSettingsItem, "{}"));
    std::thread a([&] { EXPECT_EQ(call("PUT", "/ai/settings", R"({"enabled":true})").status, 200); });
    std::thread b([&] { EXPECT_EQ(call("PUT", "/ai/settings", R"({"taskRecommendationsEnabled":true})").status, 200); });
    std::thread c([&] { EXPECT_EQ(call("PUT", "/ai/settings", R"({"writingTone":"formal"})").status, 200); });
    a.join();
    b.join();
    c.join();
    auto got = parsed(call("GET", "/ai/settings"));
    ASSERT_TRUE(got["enabled"].get<bool>()) << round;
    ASSERT_TRUE(got["taskRecommendationsEnabled"].get<bool>()) << round;
    ASSERT_EQ(got["writingTone"], "formal") << round;
  }
}

}  // namespace
}  // namespace velmora::assistant::testing
