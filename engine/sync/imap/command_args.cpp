/*
 * Builds an outgoing command as a list of parts, in which plain text and quoted strings share a
 * part until a literal closes it.
 */
#include "sync/imap/command_args.hpp"

#include "sync/imap/mutf7.hpp"

namespace velmora::imap {

void appendText(CommandLine& line, std::string_view text) {
  // A literal's part holds exactly its own bytes, so text after one starts a new part.
  if (line.empty() || line.back().literal) line.push_back({});
  line.back().text += text;
}

Status appendString(CommandLine& line, std::string_view value) {
  bool printable = true;
  for (char ch : value) {
    auto u = static_cast<unsigned char>(ch);
    if (u == 0) return fail("a command argument cannot contain a NUL character");
    // The scan goes on after this, since a later NUL must still fail the call.
    if (u < 0x20 || u > 0x7e) printable = false;
  }
  if (printable) {
    std::string q = "\"";
    for (char ch : value) {
      // For example, a"b goes out as "a\"b".
      if (ch == '"' || ch == '\\') q += '\\';
      q += ch;
    }
    q += '"';
    appendText(line, q);
    return {};
  }
  line.push_back({std::string(value), true});
  return {};
}

Status appendMailbox(CommandLine& line, std::string_view utf8Name) {
  auto wire = encodeMailboxName(utf8Name);
  if (!wire) return fail(wire.error());
  return appendString(line, *wire);
}

bool safeCommandText(std::string_view text) {
  for (char ch : text) {
    auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u > 0x7e || ch == '{') return false;
  }
  return true;
}

}  // namespace velmora::imap
