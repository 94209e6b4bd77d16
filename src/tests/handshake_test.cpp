// The engine's first output line, the standard-error relay and the exit line.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine_child/engine_child.hpp"
#include "engine_child/handshake.hpp"

namespace velmora::desktop {
namespace {

struct HandshakeCase {
  const char* name;
  std::string line;
  // Empty when the line must be refused.
  std::optional<EngineInfo> expected;
};

TEST(Handshake, LinesAreReadByTheirValuesNotTheirForm) {
  const EngineInfo ready{"http://127.0.0.1:5123", "TOKEN"};
  // The port must be a JSON integer from 0 to 65535, so 5123.0 is refused although its value is
  // whole. An object may carry extra members but not the same one twice, and an array must have
  // exactly two elements, port first. White space may stand around the value, other text may not.
  const HandshakeCase cases[] = {
      {"engine's own form", R"({"port":5123,"token":"TOKEN"})", ready},
      {"members in other order", R"({"token":"TOKEN","port":5123})", ready},
      {"array form", R"([5123,"TOKEN"])", ready},
      {"extra member", R"({"port":5123,"token":"TOKEN","pid":7})", ready},
      {"spaces and carriage return after", "{\"port\":5123,\"token\":\"TOKEN\"}  \r", ready},
      {"white space before", " \t{\"port\":5123,\"token\":\"TOKEN\"}", ready},
      {"port zero", R"({"port":0,"token":"T"})", EngineInfo{"http://127.0.0.1:0", "T"}},
      {"highest port", R"({"port":65535,"token":"T"})", EngineInfo{"http://127.0.0.1:65535", "T"}},
      {"empty token", R"({"port":1,"token":""})", EngineInfo{"http://127.0.0.1:1", ""}},
      {"escapes decoded", R"({"port":1,"token":"a\"b\u00e9"})", EngineInfo{"http://127.0.0.1:1", "a\"b\xc3\xa9"}},
      {"port too large", R"({"port":70000,"token":"T"})", std::nullopt},
      {"negative port", R"({"port":-1,"token":"T"})", std::nullopt},
      {"fractional port", R"({"port":5123.5,"token":"T"})", std::nullopt},
      {"port written as a float", R"({"port":5123.0,"token":"T"})", std::nullopt},
      {"port as a string", R"({"port":"5123","token":"T"})", std::nullopt},
      {"token as a number", R"({"port":5123,"token":7})", std::nullopt},
      {"port twice", R"({"port":5123,"port":5124,"token":"T"})", std::nullopt},
      {"token twice", R"({"port":5123,"token":"T","token":"U"})", std::nullopt},
      {"token missing", R"({"port":5123})", std::nullopt},
      {"text after the value", R"({"port":5123,"token":"T"} ready)", std::nullopt},
      {"second value", R"({"port":5123,"token":"T"}{})", std::nullopt},
      {"array of three", R"([5123,"T",1])", std::nullopt},
      {"array of one", R"([5123])", std::nullopt},
      {"malformed extra member", R"({"port":5123,"token":"T","x":})", std::nullopt},
      {"plain log line", "2026/12/14 10:00:00 starting", std::nullopt},
      {"empty line", "", std::nullopt},
      {"number alone", "5123", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parseHandshake(c.line);
    // Stops the test on a mismatch, so that the expected value below is not read when it is empty.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.name;
    if (parsed) {
      EXPECT_EQ(engineInfoFor(*parsed), *c.expected) << c.name;
    }
  }
}

TEST(Handshake, EngineInfoIsWrittenUrlFirst) {
  // The whole text is compared, so the order of the members counts. The quote in the token is
  // escaped, and the less-than sign is passed on as it is.
  EXPECT_EQ(engineInfoJson({"http://127.0.0.1:80", "T\"<"}), R"({"url":"http://127.0.0.1:80","token":"T\"<"})");
}

// Trimming works on the line and not on the prefix: three spaces leave "[engine] " with its own
// space. It also removes Unicode spaces such as U+00A0 and U+2003 at the end, while leading space
// stays. A byte that is not valid UTF-8, here 0xff, becomes the replacement character U+FFFD.
TEST(EngineRelay, StandardErrorLinesArePrefixedAndTrimmedAtTheEnd) {
  struct Case {
    std::string bytes, written;
  } cases[] = {
      {"2026/12/14 10:00:00 listening", "[engine] 2026/12/14 10:00:00 listening"},
      {"   ", "[engine] "},
      {"", "[engine] "},
      {"  indented stays\t \r", "[engine]   indented stays"},
      {"bad \xff byte", "[engine] bad \xef\xbf\xbd byte"},
      {"no-break space after\xc2\xa0\xe2\x80\x83", "[engine] no-break space after"},
  };
  for (const auto& c : cases) EXPECT_EQ(relayedStderrLine(c.bytes), c.written) << c.bytes;
}

// The first member is the exit status and the second the signal number. Whichever is set picks the
// sentence, and status 0 is reported like any other.
TEST(EngineRelay, ExitLineSaysInWordsHowTheEngineEnded) {
  EXPECT_EQ(exitLine(Terminated{1, std::nullopt}), "[engine] The mail engine ended with exit status 1.");
  EXPECT_EQ(exitLine(Terminated{0, std::nullopt}), "[engine] The mail engine ended with exit status 0.");
  EXPECT_EQ(exitLine(Terminated{std::nullopt, 9}), "[engine] The mail engine was ended by signal 9 (Killed).");
  EXPECT_EQ(exitLine(Terminated{std::nullopt, 11}),
            "[engine] The mail engine was ended by signal 11 (Segmentation fault).");
}

}  // namespace
}  // namespace velmora::desktop
