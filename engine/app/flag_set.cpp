/*
 * Parses string flags and renders their usage text. stringFlag fills a map sorted by name and
 * parse overwrites the values in it, so flags are declared first and callers read results through
 * the pointers they kept. Syntax errors, unknown flags and missing values go through failf, which
 * prints before it returns the error.
 */
#include "app/flag_set.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace velmora {

namespace {

// Double-quoted with backslash escapes, the way defaults are shown in usage texts.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up are not taken for control characters and UTF-8 text passes
  // unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

FlagSet::FlagSet(std::string name, Output output) : name_(std::move(name)), output_(std::move(output)) {}

const std::string* FlagSet::stringFlag(const std::string& name, std::string defaultValue, std::string usage) {
  Flag& f = flags_[name];
  f.usage = std::move(usage);
  f.defaultValue = defaultValue;
  // Held on the heap and owned by the flag, so the pointer lasts as long as the FlagSet. Declare a
  // name once: a second call frees the first string.
  f.value = std::make_unique<std::string>(std::move(defaultValue));
  return f.value.get();
}

void FlagSet::write(std::string_view text) const {
  if (output_) {
    output_(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string FlagSet::usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, flag] : flags_) {
    std::string line = fmt::format("  -{} string", name);
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = flag.usage;
    // The replacement is 6 characters long; stepping over it keeps its own newline from being
    // found again.
    for (size_t at = 0; (at = usage.find('\n', at)) != std::string::npos; at += 6) usage.replace(at, 1, "\n    \t");
    line += usage;
    if (!flag.defaultValue.empty()) line += " (default " + quoted(flag.defaultValue) + ")";
    out += line + "\n";
  }
  return out;
}

Error FlagSet::failf(std::string text) {
  write(text + "\n");
  write(usage());
  return Error{std::move(text)};
}

Status FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" counts as a non-flag. Stopping here is success, and the remaining arguments go
    // unread.
    if (arg.size() < 2 || arg[0] != '-') return {};
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) return {};  // "--" ends the flags
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(failf("bad flag syntax: " + arg));
    ++i;
    bool hasValue = false;
    std::string value;
    // The first "=" splits, so "-data-dir=a=b" gives the value "a=b"; "-data-dir=" gives an empty
    // value and takes no further argument.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when no flag of that name was declared, so a declared "h" or "help" wins.
      if (name == "help" || name == "h") {
        write(usage());
        return fail("flag: help requested");
      }
      return fail(failf("flag provided but not defined: -" + name));
    }
    // The next argument is taken as it stands, even with a leading dash: "-data-dir -x" stores
    // "-x".
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail(failf("flag needs an argument: -" + name));
    *it->second.value = value;
  }
  return {};
}

}  // namespace velmora
