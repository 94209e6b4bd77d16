// Strict reading of Message-ID, References and In-Reply-To values.
#include <gtest/gtest.h>

#include "core/mime/message_ids.hpp"

using namespace velmora;

namespace {

// Runs a table of header values through parseMessageIdList and compares the whole optional result.
// A list that is present means the value was well formed from end to end; nullopt means it was
// refused as a whole, so "<a@x> from Bob" loses its good id too. An empty or blank value is well
// formed and gives a present but empty list.
struct IdCase {
  const char* label;
  std::string value;
  std::optional<std::vector<std::string>> ids;
};

TEST(MessageIds, Table) {
  using V = std::vector<std::string>;
  // Ids are expected without their angle brackets; line folds, tabs and comments between them
  // merely separate.
  const IdCase cases[] = {
      {"one", "<abc@example.com>", V{"abc@example.com"}},
      {"folded list", "<a@x>\r\n <b@y>\t<c.d@z>", V{"a@x", "b@y", "c.d@z"}},
      {"comments", "(first) <a@x> (note (nested) \\) ) <b@x>", V{"a@x", "b@x"}},
      {"domain literal", "<id@[127.0.0.1]>", V{"id@[127.0.0.1]"}},
      {"atext specials", "<a+b$c/d=e?f^g_h{i}~'@host.example>", V{"a+b$c/d=e?f^g_h{i}~'@host.example"}},
      {"international", "<caf\xC3\xA9@x>", V{"caf\xC3\xA9@x"}},
      {"empty", "", V{}},
      {"only blanks", "   ", V{}},
      {"no brackets", "abc@example.com", std::nullopt},
      {"no at", "<abc>", std::nullopt},
      {"empty left", "<@x>", std::nullopt},
      {"empty right", "<a@>", std::nullopt},
      {"blank inside", "<a b@x>", std::nullopt},
      {"commas between", "<a@x>, <b@y>", std::nullopt},
      {"trailing words", "<a@x> from Bob", std::nullopt},
      {"unterminated comment", "<a@x> (oops", std::nullopt},
      {"unclosed", "<a@x", std::nullopt},
      {"invalid UTF-8", "<a\xFF@x>", std::nullopt},
      {"bracket in literal", "<a@[1[2]>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMessageIdList(c.value), c.ids) << c.label;
}

}  // namespace
