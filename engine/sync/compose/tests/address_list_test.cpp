// The strict address-list reader and the sentences that name what the user must fix.
#include <gtest/gtest.h>

#include "sync/compose/address_list.hpp"
#include "sync/compose/recipients.hpp"

namespace velmora::compose {
namespace {

// A field as typed and the addresses it must give, in order. The name is empty for a bare address,
// even when a comment such as "(Ann)" stands beside it.
struct Accepted {
  const char* field;
  std::vector<Address> want;
};

// Goes through recipients, not parseAddressList, so that trimming and the blank field are covered
// too. The rows with encoded words expect decoded UTF-8 names, and the "Team:" row expects its
// members in the place of the group.
TEST(Recipients, AcceptsAddressLists) {
  const Accepted cases[] = {
      {"ann@example.com", {{"", "ann@example.com"}}},
      {"  Ann Example <ann@example.com> ,  bob@example.org  ",
       {{"Ann Example", "ann@example.com"}, {"", "bob@example.org"}}},
      {"\"Smith, John\" <john@example.com>", {{"Smith, John", "john@example.com"}}},
      {"\"Quote \\\"Q\\\" Back\\\\slash\" <q@example.com>", {{"Quote \"Q\" Back\\slash", "q@example.com"}}},
      {"=?utf-8?q?Zo=C3=AB?= <zoe@example.com>", {{"Zo\u00eb", "zoe@example.com"}}},
      {"=?iso-8859-1?q?J=F6rg?= <j@example.com>", {{"J\u00f6rg", "j@example.com"}}},
      {"Zo\u00eb \u00c5gren <zoe@example.com>", {{"Zo\u00eb \u00c5gren", "zoe@example.com"}}},
      {"J. R. Smith <jr@example.com>", {{"J. R. Smith", "jr@example.com"}}},
      {"(work) ann@example.com (Ann)", {{"", "ann@example.com"}}},
      {"Team: a@example.com, B <b@example.com>;, c@example.com",
       {{"", "a@example.com"}, {"B", "b@example.com"}, {"", "c@example.com"}}},
      {"undisclosed-recipients:;", {}},
      {"\"odd local\"@example.com", {{"", "\"odd local\"@example.com"}}},
      {"ann@[192.0.2.1]", {{"", "ann@[192.0.2.1]"}}},
      {"ann+tag@mail.example.co.uk", {{"", "ann+tag@mail.example.co.uk"}}},
      {"", {}},
      {"   \t ", {}},
  };
  for (const auto& c : cases) {
    auto got = recipients(c.field);
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(got) << c.field << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.field;
  }
}

// A field that must be refused and the exact sentence shown for it.
struct Refused {
  const char* field;
  const char* sentence;
};

TEST(Recipients, RefusesWithTheSentenceThatNamesTheCulprit) {
  const Refused cases[] = {
      {"bob", "Check the address \u201cbob\u201d."},
      {"bob, ann@example.com", "Check the address \u201cbob\u201d."},
      {"ann@example.com,  bob  ", "Check the address \u201cbob\u201d."},
      {"Ann <ann@example.com", "Check the address \u201cAnn <ann@example.com\u201d."},
      {"ann@", "Check the address \u201cann@\u201d."},
      {"@example.com", "Check the address \u201c@example.com\u201d."},
      {"ann@exa mple.com", "Check the address \u201cann@exa mple.com\u201d."},
      {"ann@example..com", "Check the address \u201cann@example..com\u201d."},
      {"ann@example.com; bob@example.org", "Check the address \u201cann@example.com; bob@example.org\u201d."},
      {"j\u00f6rg@example.com", "Check the address \u201cj\u00f6rg@example.com\u201d."},
      {"Ann Example", "Check the address \u201cAnn Example\u201d."},
      {"<>", "Check the address \u201c<>\u201d."},
      {"\"Evil\r\nBcc: x@example.net\" <a@example.com>",
       "Check the address \u201c\"Evil  Bcc: x@example.net\" <a@example.com>\u201d."},
      {"a@example.com (open comment", "Check the address \u201ca@example.com (open comment\u201d."},
      // Every piece is an address, but the whole is not a list.
      {"ann@example.com,, bob@example.org", "Check the addresses \u201cann@example.com,, bob@example.org\u201d."},
      {"ann@example.com,", "Check the addresses \u201cann@example.com,\u201d."},
      {", ann@example.com", "Check the addresses \u201c, ann@example.com\u201d."},
  };
  for (const auto& c : cases) {
    auto got = recipients(c.field);
    // An accepted field has no error to read, so the test stops here before the checks below.
    ASSERT_FALSE(got) << c.field;
    // The kind of the error is checked apart from its text, as another kind could carry the same
    // words.
    EXPECT_TRUE(got.error().is(kProblem)) << c.field;
    EXPECT_EQ(got.error().text(), c.sentence) << c.field;
  }
}

}  // namespace
}  // namespace velmora::compose
