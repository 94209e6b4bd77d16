// The list preview of a message body and the store's time text. Without message
// parsing in the build, a local preview with the same rules stands in.
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "core/store/mail_queries.hpp"

#if __has_include("core/mime/quotes.hpp")
#include "core/mime/quotes.hpp"
#endif

namespace velmora::mailread {

#if __has_include("core/mime/quotes.hpp")

// Message parsing makes the list preview; threads written here use the same one.
std::string previewText(const std::string& body) { return snippet(body); }

#else

namespace {

bool isQuoteOpener(const std::string& line) {
  // "On <someone> wrote:" with only white space after it.
  static const std::regex attribution("^On .+ wrote:[ \t\r\f\v]*$");
  static const std::regex original("^-{2,}[ \t]*Original Message[ \t]*-{2,}$", std::regex::icase);
  if (std::regex_search(line, attribution)) return true;
  auto b = line.find_first_not_of(" \t\r\n\f\v");
  auto e = line.find_last_not_of(" \t\r\n\f\v");
  std::string trimmed = b == std::string::npos ? "" : line.substr(b, e - b + 1);
  return std::regex_search(trimmed, original);
}

bool blankOrQuoted(const std::string& line) {
  auto b = line.find_first_not_of(" \t\r\n\f\v");
  return b == std::string::npos || line[0] == '>';
}

// The new text above a quoted tail (the whole body when nothing is quoted).
std::string newText(const std::string& body) {
  std::vector<std::string> lines;
  std::stringstream in(body);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (!body.empty() && body.back() == '\n') lines.emplace_back();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    bool opens = isQuoteOpener(lines[i]);
    if (!opens && !lines[i].empty() && lines[i][0] == '>') {
      opens = true;
      for (std::size_t j = i; j < lines.size() && opens; ++j) opens = blankOrQuoted(lines[j]);
    }
    if (opens) {
      std::string text;
      for (std::size_t j = 0; j < i; ++j) text += (j ? "\n" : "") + lines[j];
      auto e = text.find_last_not_of(" \t\r\n\f\v");
      return e == std::string::npos ? "" : text.substr(0, e + 1);
    }
  }
  return body;
}

}  // namespace

std::string previewText(const std::string& body) {
  std::string text = newText(body);
  if (text.empty()) text = body;
  std::string collapsed;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = !collapsed.empty();
      continue;
    }
    if (space) collapsed += ' ';
    space = false;
    collapsed += c;
  }
  // Cut at 160 characters; an invalid byte counts as one character.
  std::size_t chars = 0, i = 0;
  while (i < collapsed.size() && chars < 160) {
    unsigned char c = static_cast<unsigned char>(collapsed[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    bool valid = i + len <= collapsed.size();
    for (std::size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(collapsed[i + k]) >> 6) == 2;
    i += valid ? len : 1;
    ++chars;
  }
  return collapsed.substr(0, i);
}

#endif

std::string timeText(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm utc{};
  gmtime_r(&secs, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, frac);
}

}  // namespace velmora::mailread
