// Folder attributes are names without case: a server that writes "\NoSelect" or "\NOSELECT"
// instead of "\Noselect" lists a folder that holds only other folders all the same, and the job
// never asks for its status or opens it.
#include <fmt/format.h>

#include <regex>

#include "fault_proxy.hpp"
#include "sync_fixture.hpp"

using namespace velmora;
using namespace velmora::testing;

namespace {

class AttributeCase : public SyncTest, public ::testing::WithParamInterface<const char*> {
 protected:
  std::unique_ptr<FaultProxy> proxy;  // outlives the job, which TearDown ends
};

TEST_P(AttributeCase, AFolderThatHoldsOnlyFoldersIsNeverOpened) {
  startServer("", true);
  admin->create("Lists");
  admin->create("Lists/dev");
  admin->append("Lists/dev", message("dev@x", "Dev list"));
  admin->remove("Lists");  // Lists/dev stays: Lists is left holding only it
  proxy = std::make_unique<FaultProxy>(dovecot->plainPort());
  proxy->rewrite("\\Noselect", GetParam());
  accountPort = proxy->port();
  startSync(shortTimers());
  syncNow();

  ASSERT_NE(proxy->clientLog().find("LIST"), std::string::npos);
  static const std::regex opened(R"((STATUS|EXAMINE|SELECT) "?Lists"?[ \r])");
  EXPECT_FALSE(std::regex_search(proxy->clientLog(), opened)) << proxy->clientLog();
  EXPECT_EQ(column("SELECT path || ' ' || selectable FROM mailboxes WHERE path LIKE 'Lists%' ORDER BY path"),
            (std::vector<std::string>{"Lists 0", "Lists/dev 1"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations"), 1);
  EXPECT_TRUE(seenErrors().empty()) << seenErrors().front();
}

INSTANTIATE_TEST_SUITE_P(Spellings, AttributeCase, ::testing::Values("\\Noselect", "\\NoSelect", "\\NOSELECT", "\\noselect"),
                         [](const auto& info) { return fmt::format("Spelling{}", info.index); });

}  // namespace
