// A server that echoes the field names of a HEADER.FIELDS section as quoted strings: the copy of
// a message in a second folder is still recognised from its header fields, not fetched whole.
#include <string>

#include "fault_proxy.hpp"
#include "sync_fixture.hpp"

using namespace velmora;
using namespace velmora::testing;

namespace {

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(SyncTest, ACopyIsRecognisedWhenTheServerQuotesTheFieldNames) {
  startServer();
  FaultProxy proxy(dovecot->plainPort());
  proxy.rewrite("HEADER.FIELDS (DATE SUBJECT LIST-ID LIST-POST)",
                "HEADER.FIELDS (\"DATE\" \"SUBJECT\" \"LIST-ID\" \"LIST-POST\")");
  accountPort = proxy.port();
  admin->create("Lists");
  admin->append("INBOX", message("quoted@x", "Release plan"));
  admin->append("Lists", message("quoted@x", "Release plan"));
  startSync(shortTimers());

  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations"), 2);
  std::string log = proxy.clientLog();
  EXPECT_EQ(occurrences(log, "BODY.PEEK[]"), 1u) << "the second copy was fetched whole:\n" << log;
}

}  // namespace
