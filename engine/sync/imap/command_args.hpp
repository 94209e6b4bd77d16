#pragma once
// Arguments of commands. Whatever the user or the server supplied (user names, passwords,
// folder names) is sent as a quoted string with escapes or as a literal, never pasted raw,
// so a quote or line break in it cannot end the argument or start a new command.
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace velmora::imap {

// A piece of a command line: text sent as is, or a literal whose bytes follow "{n}" once the
// server has asked for them.
struct CommandPart {
  std::string text;
  bool literal = false;
};

using CommandLine = std::vector<CommandPart>;

// Appends text that the client itself composed (keywords, numbers, UID sets).
void appendText(CommandLine& line, std::string_view text);
// Appends any string: quoted when every byte is printable ASCII, else a literal. A NUL byte
// cannot travel in either form and is an error.
Status appendString(CommandLine& line, std::string_view value);
// Appends a folder name given in UTF-8, in its modified UTF-7 wire form, quoted.
Status appendMailbox(CommandLine& line, std::string_view utf8Name);
// Text for appendText must not carry line breaks or literal markers; checks composed parts.
bool safeCommandText(std::string_view text);

}  // namespace velmora::imap
