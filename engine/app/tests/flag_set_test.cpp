/*
 * Runs argument lists through a parser that knows one string flag, and checks its three outputs:
 * the stored value, the error text and what it prints. The tests are tables whose rows each go
 * through parse, which builds a fresh FlagSet, so no value carries over from one row to the next.
 */
#include "app/flag_set.hpp"

#include <gtest/gtest.h>

using namespace velmora;

namespace {

struct Parsed {
  bool ok;
  std::string error;
  std::string value;
  std::string printed;
};

Parsed parse(std::vector<std::string> args) {
  Parsed p;
  // The callback appends, so printed holds the whole output in order even when it arrives in
  // several pieces.
  FlagSet flags("velmora-engine --mcp", [&](std::string_view text) { p.printed += text; });
  const std::string* dir = flags.stringFlag("data-dir", "/home/u/.config/dev.velmora.local", "Velmora private data directory");
  auto result = flags.parse(args);
  p.ok = result.has_value();
  if (!result) p.error = result.error().text();
  // dir points at the flag's value, so it is read only after flags.parse has run and copied while
  // flags is still alive.
  p.value = *dir;
  return p;
}

// The default quoted here must stay equal to the one parse registers, and the description line
// starts with four spaces and a tab.
const char* kUsage =
    "Usage of velmora-engine --mcp:\n"
    "  -data-dir string\n"
    "    \tVelmora private data directory (default \"/home/u/.config/dev.velmora.local\")\n";

}  // namespace

TEST(FlagSet, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  for (const Case& c : {
           Case{{}, "/home/u/.config/dev.velmora.local"},
           Case{{"-data-dir", "/x"}, "/x"},
           Case{{"--data-dir", "/x"}, "/x"},
           Case{{"-data-dir=/x"}, "/x"},
           Case{{"--data-dir=/x=y"}, "/x=y"},
           Case{{"-data-dir="}, ""},
           Case{{"-data-dir", "/a", "-data-dir", "/b"}, "/b"},
           Case{{"-data-dir", "-h"}, "-h"},  // a string flag takes the next argument whatever it is
           Case{{"rest", "-data-dir", "/x"}, "/home/u/.config/dev.velmora.local"},  // flags stop at a non-flag
           Case{{"--", "-data-dir", "/x"}, "/home/u/.config/dev.velmora.local"},
           Case{{"-", "-data-dir", "/x"}, "/home/u/.config/dev.velmora.local"},
       }) {
    Parsed p = parse(c.args);
    EXPECT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.value, c.want);
    // An accepted command line prints nothing, not even usage.
    EXPECT_EQ(p.printed, "");
  }
}

TEST(FlagSet, ErrorsCarryTheParserTextAndPrintUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    // False for the help requests: they fail like the other rows but print usage without an error
    // line above it.
    bool errorLinePrinted;
  };
  for (const Case& c : {
           Case{{"-verbose"}, "flag provided but not defined: -verbose", true},
           Case{{"--port=1"}, "flag provided but not defined: -port", true},
           Case{{"-data-dir"}, "flag needs an argument: -data-dir", true},
           Case{{"---data-dir"}, "bad flag syntax: ---data-dir", true},
           Case{{"-=x"}, "bad flag syntax: -=x", true},
           Case{{"-h"}, "flag: help requested", false},
           Case{{"-help"}, "flag: help requested", false},
           Case{{"--help"}, "flag: help requested", false},
       }) {
    Parsed p = parse(c.args);
    EXPECT_FALSE(p.ok) << c.args[0];
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(p.printed, c.errorLinePrinted ? c.error + "\n" + kUsage : std::string(kUsage));
  }
}
