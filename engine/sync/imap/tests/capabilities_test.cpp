/*
 * Checks how a stored capability list answers for an extension that is implied by another name
 * rather than listed itself, and when such a list lets LIST ask for special-use attributes.
 */
#include "sync/imap/capabilities.hpp"

#include <gtest/gtest.h>

using namespace velmora::imap;

TEST(Capabilities, ExtensionsIncludedInOthersCountAsOffered) {
  Capabilities rev2;
  rev2.replace({"IMAP4rev2"});
  // Only IMAP4rev2 was stored, so each hit here is implied; "idle" also shows that the lookup
  // ignores case.
  for (const char* ext : {"IDLE", "MOVE", "UIDPLUS", "idle"}) EXPECT_TRUE(rev2.has(ext)) << ext;
  EXPECT_FALSE(rev2.has("CONDSTORE"));

  Capabilities qresync;
  qresync.replace({"IMAP4rev1", "QRESYNC"});
  EXPECT_TRUE(qresync.has("CONDSTORE"));
  EXPECT_FALSE(qresync.has("MOVE"));
}

TEST(Capabilities, ListAsksForSpecialUseOnlyFromServersThatUnderstandExtendedList) {
  struct Case {
    std::vector<std::string> names;
    bool extended;
  };
  for (const auto& c : {Case{{"IMAP4rev1"}, false}, Case{{"IMAP4rev1", "CHILDREN", "MOVE"}, false},
                        Case{{"IMAP4rev1", "SPECIAL-USE"}, true}, Case{{"IMAP4rev1", "list-extended"}, true},
                        Case{{"IMAP4rev2"}, true}}) {
    Capabilities caps;
    caps.replace(c.names);
    EXPECT_EQ(caps.listReturnsSpecialUse(), c.extended) << c.names.back();
  }
}
