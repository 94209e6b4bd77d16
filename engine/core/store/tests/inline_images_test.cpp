// Replacing "cid:" references of a message's HTML by its cached images.
#include <gtest/gtest.h>

#include <map>

#include "core/store/mail_queries.hpp"

namespace velmora {
namespace {

Attachment image(const std::string& cid, const std::string& hash) {
  Attachment a;
  a.Name = cid + ".png";
  a.Size = 3;
  a.Type = "image/png";
  a.CID = cid;
  a.Hash = hash;
  a.Inline = true;
  return a;
}

TEST(InlineImages, ReplaceAReferenceOnlyWhereItEnds) {
  // "one" is b25l in base64; the file of "img10" is missing, so its reference must stay whole.
  const std::vector<Attachment> attachments = {image("img1", "h1"), image("img10", "h10")};
  const std::map<std::string, std::string> files = {{"h1", "one"}};
  FileReader reader = [&](const std::string& name) -> Result<std::string> {
    auto it = files.find(name);
    if (it == files.end()) return fail("no such file");
    return it->second;
  };
  const std::string data = "data:image/png;base64,b25l";
  struct Case {
    const char* html;
    std::string expected;
  } cases[] = {
      {"<img src=\"cid:img10\"><img src=\"cid:img1\">", "<img src=\"cid:img10\"><img src=\"" + data + "\">"},
      {"<img src='cid:img1'>", "<img src='" + data + "'>"},
      {"<img src=cid:img1>", "<img src=" + data + ">"},
      {"<div style=\"background:url(cid:img1)\">", "<div style=\"background:url(" + data + ")\">"},
      {"<img srcset=\"cid:img1 2x\">", "<img srcset=\"" + data + " 2x\">"},
      {"cid:img1", data},
      {"<img src=\"cid:img10\">", "<img src=\"cid:img10\">"},
      {"<img src=\"cid:img1x\">", "<img src=\"cid:img1x\">"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    std::int64_t budget = kImageBudget;
    EXPECT_EQ(inlineImages(c.html, attachments, budget, reader), c.expected);
    // The budget pays only for an image that was put in.
    EXPECT_EQ(budget, c.expected == c.html ? kImageBudget : kImageBudget - 3);
  }
}

}  // namespace
}  // namespace velmora
