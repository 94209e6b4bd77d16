/*
 * Checks how lists of addresses and of texts, kept as JSON in a column, are read and recognised.
 * The readers take any valid JSON spelling of such a list and replace what the target vector held.
 * The isWritten checks are stricter: they accept only the exact bytes the writer would produce, so
 * "null" reads as an empty list but isn't in written form. Most tests run a table of texts through
 * one function and compare the outcome with the expected one.
 */
#include <gtest/gtest.h>

#include "core/store/column_json.hpp"

using namespace velmora;

// The accepted cases cover escapes, a surrogate pair that becomes one character, and members in
// either order or left out. Refused are a member of the wrong type, an object in place of the
// list, and a list that is cut off.
TEST(ColumnJson, ReadsWhatTheStoreWritesAndAnyOtherValidShape) {
  struct Case {
    std::string text;
    bool ok;
    // Expected names in list order, looked at only when the text is accepted.
    std::vector<std::string> names;
  };
  for (const auto& c : std::vector<Case>{
           {R"([])", true, {}},
           {R"(null)", true, {}},
           {R"([{"name":"Ann \"A\"","email":"a@x"},{"name":"Zo\u00eb \ud83d\ude00","email":"z@x"}])", true,
            {"Ann \"A\"", "Zoë 😀"}},
           {R"([ {"email": "b@x", "name": "Bea"} ])", true, {"Bea"}},  // other order and spacing
           {R"([{"email":"e@x","name":"Eve"},{"name":"Fay","email":"f@x"}])", true, {"Eve", "Fay"}},  // both orders
           {R"([{"name":"Cy"}])", true, {"Cy"}},                       // a member left out
           {R"([{"name":1,"email":"x"}])", false, {}},
           {R"({"name":"x"})", false, {}},
           {R"([{"name":"x","email":"y"})", false, {}},
       }) {
    std::vector<Address> out;
    EXPECT_EQ(columnjson::readAddressList(c.text, out), c.ok) << c.text;
    // After a refusal the content of the vector isn't checked, so callers can't count on it.
    if (!c.ok) continue;
    ASSERT_EQ(out.size(), c.names.size()) << c.text;
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].Name, c.names[i]);
  }
  std::vector<std::string> ids;
  EXPECT_TRUE(columnjson::readTextList(R"(["a1/INBOX","a1/Stra\u00dfe \\ \/"])", ids));
  EXPECT_EQ(ids, (std::vector<std::string>{"a1/INBOX", "a1/Straße \\ /"}));
  ids.clear();
  // One element that isn't a text refuses the whole list, and so does anything after the closing
  // bracket.
  EXPECT_FALSE(columnjson::readTextList(R"(["a",2])", ids));
  EXPECT_FALSE(columnjson::readTextList(R"(["a"] x)", ids));
}

// Lists are read row after row into one vector: each read leaves exactly its own elements.
TEST(ColumnJson, ReadingIntoAUsedListReplacesItsElements) {
  std::vector<Address> people;
  ASSERT_TRUE(columnjson::readAddressList(R"([{"name":"Ann","email":"a@x"},{"name":"Bo","email":"b@x"}])", people));
  // One element after two: a reader that only overwrote or appended would leave Bo or Ann behind.
  ASSERT_TRUE(columnjson::readAddressList(R"([{"name":"Cy","email":"c@x"}])", people));
  EXPECT_EQ(people, (std::vector<Address>{{"Cy", "c@x"}}));
  ASSERT_TRUE(columnjson::readAddressList(R"([ {"email": "d@x", "name": "Di"} ])", people));  // the general reader
  EXPECT_EQ(people, (std::vector<Address>{{"Di", "d@x"}}));
  ASSERT_TRUE(columnjson::readAddressList("null", people));
  EXPECT_TRUE(people.empty());

  // Starts with three elements and reads two, so a leftover "old-3" would show.
  std::vector<std::string> ids = {"old-1", "old-2", "old-3"};
  ASSERT_TRUE(columnjson::readTextList(R"(["a","b"])", ids));
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(columnjson::readTextList("[]", ids));
  EXPECT_TRUE(ids.empty());
}

// Only a list the writer would write byte for byte may go into an answer unchanged.
TEST(ColumnJson, TellsTheWritersOwnFormFromAnyOther) {
  // `written` isn't the same as valid: several texts marked false are valid JSON that the readers
  // accept, only spelled differently from the writer.
  struct Case {
    std::string text;
    bool written;
  };
  for (const auto& c : std::vector<Case>{
           {R"([])", true},
           {R"([{"name":"Ann","email":"a@x"},{"name":"","email":""}])", true},
           {"[{\"name\":\"Zo\xC3\xAB \xF0\x9F\x98\x80\",\"email\":\"z@x\"}]", true},
           {R"(null)", false},                                   // written as []
           {R"([{"email":"a@x","name":"Ann"}])", false},         // older order
           {R"([ {"name":"Ann","email":"a@x"}])", false},        // spacing
           {R"([{"name":"A\"n","email":"a@x"}])", false},        // any escape
           {R"([{"name":"<Ann>","email":"a@x"}])", false},       // escaped for pages
           {R"([{"name":"Ann & Bo","email":"a@x"}])", false},
           {"[{\"name\":\"a\xE2\x80\xA8\",\"email\":\"a@x\"}]", false},  // U+2028
           {"[{\"name\":\"a\xFF\",\"email\":\"a@x\"}]", false},          // not UTF-8
           {"[{\"name\":\"a\tb\",\"email\":\"a@x\"}]", false},           // control character
           {R"([{"name":"Ann"}])", false},
           {R"([{"name":"Ann","email":"a@x","x":1}])", false},
           {R"([{"name":"Ann","email":"a@x"},])", false},
           {R"([{"name":"Ann","email":"a@x"}] )", false},
           {R"([{"name":"Ann","email":"a@x")", false},
       })
    EXPECT_EQ(columnjson::isWrittenAddressList(c.text), c.written) << c.text;
  for (const auto& c : std::vector<Case>{
           {R"([])", true},
           {R"(["a1/INBOX","a1/Stra\u00dfe"])", false},
           {"[\"a1/INBOX\",\"a1/Stra\xC3\x9F" "e\"]", true},
           {R"(["a",""])", true},
           {R"(["a",2])", false},
           {R"(["a"]x)", false},
           {R"(["a")", false},
           {R"([,])", false},
           {R"(null)", false},
       })
    EXPECT_EQ(columnjson::isWrittenTextList(c.text), c.written) << c.text;
}
