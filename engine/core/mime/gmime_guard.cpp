#include "core/mime/gmime_guard.hpp"

#include <array>
#include <cstring>
#include <vector>

namespace velmora::gmimeguard {
namespace {

// The fields GMime parses as address lists while it builds a message.
constexpr std::array<std::string_view, 6> kAddressFields{"from", "sender", "reply-to", "to", "cc", "bcc"};

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Where the value of an address field starts on this line (after the colon), or npos.
std::size_t addressValueStart(std::string_view line) {
  for (auto name : kAddressFields) {
    if (line.size() <= name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = lowerAscii(line[i]) == name[i];
    if (!same) continue;
    std::size_t pos = name.size();
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos < line.size() && line[pos] == ':') return pos + 1;
  }
  return std::string_view::npos;
}

// The line from `at` without its line break, and where the next line starts.
std::string_view lineAt(std::string_view raw, std::size_t at, std::size_t& next) {
  const void* found = std::memchr(raw.data() + at, '\n', raw.size() - at);
  std::size_t end = found ? static_cast<std::size_t>(static_cast<const char*>(found) - raw.data()) : raw.size();
  next = found ? end + 1 : raw.size();
  if (end > at && raw[end - 1] == '\r') --end;
  return raw.substr(at, end - at);
}

}  // namespace

std::size_t missingCommentEnds(std::string_view value) {
  std::size_t depth = 0;
  bool quoted = false, literal = false, sawLiteral = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\\' && (quoted || literal || depth > 0)) {
      ++i;
      continue;
    }
    if (depth > 0) {
      if (c == '(') ++depth;
      else if (c == ')') --depth;
    } else if (quoted) {
      if (c == '"') quoted = false;
    } else if (literal) {
      if (c == ']') literal = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      depth = 1;
    } else if (c == '[') {
      literal = sawLiteral = true;
    }
  }
  return sawLiteral ? depth : 0;
}

std::string closedAddressValue(std::string_view value) {
  std::string out(value);
  out.append(missingCommentEnds(value), ')');
  return out;
}

std::optional<std::string> closedAddressFields(std::string_view raw) {
  // (position after the field's last character, ")" needed there)
  std::vector<std::pair<std::size_t, std::size_t>> repairs;
  std::size_t at = 0;
  while (at < raw.size()) {
    std::size_t next = 0;
    std::string_view line = lineAt(raw, at, next);
    std::size_t start = addressValueStart(line);
    if (start == std::string_view::npos) {
      at = next;
      continue;
    }
    std::string value(line.substr(start));
    std::size_t end = at + line.size();
    // Continuation lines belong to the field.
    while (next < raw.size() && (raw[next] == ' ' || raw[next] == '\t')) {
      std::size_t after = 0;
      std::string_view more = lineAt(raw, next, after);
      value += ' ';
      value += more;
      end = next + more.size();
      next = after;
    }
    if (std::size_t missing = missingCommentEnds(value)) repairs.emplace_back(end, missing);
    at = next;
  }
  if (repairs.empty()) return std::nullopt;
  std::string out;
  out.reserve(raw.size() + repairs.size() * 2);
  std::size_t copied = 0;
  for (const auto& [pos, count] : repairs) {
    out.append(raw.substr(copied, pos - copied));
    out.append(count, ')');
    copied = pos;
  }
  out.append(raw.substr(copied));
  return out;
}

}  // namespace velmora::gmimeguard
