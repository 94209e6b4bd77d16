/*
 * Checks validZORVIFolder against a table in which every refused name except "Invoices" does occur
 * in its instruction, so the refusal must come from another rule.
 */
#include <gtest/gtest.h>

#include <string>

#include "sync/filing/folder_name.hpp"

using velmora::validZORVIFolder;

TEST(FolderName, AcceptsOnlyPlainNamesTheUserWrote) {
  struct Case {
    std::string folder, instruction;
    bool valid;
  };
  // One byte over the 255-byte limit; the row with exactly 255 passes.
  const std::string longName(256, 'a');
  // "STRASSE" matches because folding turns ß into ss. Literals are split after \x7f and \x85
  // because the following "e" would otherwise be read as another hex digit.
  const Case cases[] = {
      {"Receipts", "label this Receipts please", true},
      {"receipts", "move it to RECEIPTS", true},
      {"Projects/2026", "file under projects/2026", true},
      {"Счета", "положи в счета", true},  // folding beyond ASCII
      {"STRASSE", "move to straße", true},
      {std::string(255, 'a'), "put in " + std::string(255, 'A'), true},
      {"", "anything", false},
      {longName, "put in " + longName, false},
      {" Receipts", "label this  Receipts", false},
      {"Receipts ", "label this Receipts ", false},
      {"Rec\teipts", "label Rec\teipts", false},
      {"Rec\x7f" "eipts", "label Rec\x7f" "eipts", false},
      {"Rec\xc2\x85" "eipts", "label Rec\xc2\x85" "eipts", false},  // U+0085
      {"Invoices", "label this Receipts", false},
      {"Rec\xff", "label Rec\xff", false},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(validZORVIFolder(c.folder, c.instruction), c.valid) << c.folder;
}
