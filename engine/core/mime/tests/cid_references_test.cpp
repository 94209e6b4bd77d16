// Inline parts: which Content-IDs the HTML refers to.
#include <gtest/gtest.h>

#include "core/mime/cid_references.hpp"

using namespace velmora;

namespace {

// The result is parallel to `cids`: the flag at index i answers for the id at index i, so an empty
// id keeps its place with false instead of being dropped.
TEST(CidReferences, Table) {
  struct Case {
    const char* label;
    std::string html;
    std::vector<std::string> cids;
    std::vector<bool> found;
  } cases[] = {
      {"no cid links", "<img src=x>", {"a@x", "b@x"}, {false, false}},
      {"one of two", "<img src=\"cid:a@x\">", {"a@x", "b@x"}, {true, false}},
      {"a prefix counts as a reference", "<img src=\"cid:a@x.y\">", {"a@x", "a@x.y"}, {true, true}},
      {"case matters", "<img src=\"CID:a@x\"><img src=\"cid:A@x\">", {"a@x"}, {false}},
      {"empty ids never match", "cid:", {"", "z"}, {false, false}},
      {"regex characters are literal", "cid:a.b+(c)*", {"a.b+(c)*", "a?b"}, {true, false}},
      {"empty html", "", {"a"}, {false}},
  };
  for (const auto& c : cases) EXPECT_EQ(referencedCids(c.html, c.cids), c.found) << c.label;
}

// The filler refers only to "x", which is not among the ids, and its runs of "c" keep starting a
// "cid:" that does not follow.
TEST(CidReferences, ManyIdsOverALargeBody) {
  std::string html;
  while (html.size() < (8u << 20)) html += "<img src=\"cid:x\">ccccccccccccccccccc";
  html += "cid:id255@example.com";
  std::vector<std::string> cids;
  for (int i = 0; i < 256; ++i) cids.push_back("id" + std::to_string(i) + "@example.com");
  std::vector<bool> found = referencedCids(html, cids);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(found[std::size_t(i)], i == 255) << i;
}

}  // namespace
