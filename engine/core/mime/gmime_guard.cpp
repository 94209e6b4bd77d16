#include "core/mime/gmime_guard.hpp"

#include <algorithm>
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
  // Every line of the message is looked at, bodies and attachments too: most begin with none of
  // the fields' first letters and are passed over at one look.
  if (line.empty()) return std::string_view::npos;
  switch (lowerAscii(line.front())) {
    case 'b': case 'c': case 'f': case 'r': case 's': case 't':
      break;
    default:
      return std::string_view::npos;
  }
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

std::string_view readableValue(std::string_view value) { return value.substr(0, value.find('\0')); }

std::size_t missingCommentEnds(std::string_view value) {
  value = readableValue(value);
  // GMime's reader does not keep to the quoting: after an element it cannot read it goes on at
  // the next comma, wherever that is, so any "(" after a "]" may open the comment that follows a
  // domain literal. Each such comment is read the way GMime reads comments (nesting and "\"),
  // blind to quotes; the earliest one that never closes needs the most ")" and closing it closes
  // every later one too. Balanced input, which is all ordinary mail, needs nothing.
  std::vector<std::pair<std::size_t, long>> candidates;  // (index into depths, depth before it)
  std::vector<long> depths;  // the running depth after each "(" or ")"
  long depth = 0;
  bool sawOpen = false, sawClose = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      sawOpen = true;
    } else if (c == ']') {
      sawClose = sawClose || sawOpen;
    } else if (c == '(') {
      if (sawClose) candidates.emplace_back(depths.size(), depth);
      depths.push_back(++depth);
    } else if (c == ')') {
      depths.push_back(--depth);
    }
  }
  if (candidates.empty()) return 0;
  // The lowest depth from each point to the end, to see whether a comment ever closes.
  std::vector<long> lowest(depths.size());
  for (std::size_t k = depths.size(); k-- > 0;) lowest[k] = k + 1 < depths.size() ? std::min(depths[k], lowest[k + 1]) : depths[k];
  for (const auto& [at, before] : candidates)
    if (lowest[at] > before) return static_cast<std::size_t>(depth - before);
  return 0;
}

std::string closingOf(std::string_view value) {
  value = readableValue(value);
  std::size_t missing = missingCommentEnds(value);
  if (missing == 0) return {};
  // A "\" at the very end would take the first ")" as an ordinary character: give it a blank.
  std::size_t slashes = 0;
  while (slashes < value.size() && value[value.size() - 1 - slashes] == '\\') ++slashes;
  std::string out(slashes % 2 ? " " : "");
  out.append(missing, ')');
  return out;
}

std::string closedAddressValue(std::string_view value) {
  std::string out(readableValue(value));
  out += closingOf(value);
  return out;
}

std::optional<std::string> closedAddressFields(std::string_view raw) {
  // (position after the field's last character, what goes there)
  std::vector<std::pair<std::size_t, std::string>> repairs;
  std::size_t at = 0;
  while (at < raw.size()) {
    std::size_t next = 0;
    std::string_view line = lineAt(raw, at, next);
    std::size_t start = addressValueStart(line);
    if (start == std::string_view::npos) {
      at = next;
      continue;
    }
    std::string value;
    std::size_t end = 0;
    // Adds a piece of the field that starts at `from` in the raw message; false once a NUL
    // byte ended what GMime reads of the field, so the closing goes right before it.
    auto add = [&](std::size_t from, std::string_view piece) {
      std::string_view readable = readableValue(piece);
      value += readable;
      end = from + readable.size();
      return readable.size() == piece.size();
    };
    bool readOn = add(at + start, line.substr(start));
    // Continuation lines belong to the field.
    while (next < raw.size() && (raw[next] == ' ' || raw[next] == '\t')) {
      std::size_t after = 0;
      std::string_view more = lineAt(raw, next, after);
      if (readOn) {
        value += ' ';
        readOn = add(next, more);
      }
      next = after;
    }
    if (std::string closing = closingOf(value); !closing.empty()) repairs.emplace_back(end, std::move(closing));
    at = next;
  }
  if (repairs.empty()) return std::nullopt;
  std::string out;
  out.reserve(raw.size() + repairs.size() * 2);
  std::size_t copied = 0;
  for (const auto& [pos, closing] : repairs) {
    out.append(raw.substr(copied, pos - copied));
    out += closing;
    copied = pos;
  }
  out.append(raw.substr(copied));
  return out;
}

}  // namespace velmora::gmimeguard
