/*
 * Sorts a message into a task, a reply or nothing by matching English phrases in its newest text.
 * Quoted history is cut off first, so that a request in an older mail is not taken for a new one.
 * What remains is limited to a window and tested for a request, then for a question.
 */
#include "sync/newmail/mail_context_action.hpp"

#include <re2/re2.h>

#include <string>
#include <string_view>

#include "core/mime/utf8.hpp"

namespace velmora {

namespace {

constexpr std::size_t kMaxBodyBytes = 65536;
constexpr std::size_t kWindowBytes = 4000;
constexpr std::size_t kTitleBytes = 160;

struct Patterns {
  RE2 quoteMarker{
      R"re((?im)^\s*(?:>+|on .{0,180}wrote:|-{2,}\s*original message\s*-{2,}|from:\s+[^\n]+\n(?:sent|date):))re"};
  RE2 request{
      R"re((?i)\b(?:could|can|would)\s+you\s+(?:please\s+)?(review|prepare|send|submit|update|complete|finish|schedule|call|follow\s+up|create|deliver|check|confirm|draft|book)\b|\bplease\s+(review|prepare|send|submit|update|complete|finish|schedule|call|create|deliver|check|confirm|draft|book)\b)re"};
  RE2 question{
      R"re((?is)\b(?:could|can|would)\s+you\b|\b(?:let\s+me\s+know|what\s+do\s+you\s+think|are\s+you\s+available|does\s+that\s+work\s+for\s+you)\b)re"};
  RE2 spaceRun{R"re(\s+)re"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// At most `n` bytes, never ending inside a character.
std::string_view cutAtCharacter(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  // s[end] is the first byte left out. While it is a UTF-8 continuation byte the cut moves back: a
  // two-byte character at 159 and 160 moves it from 160 to 159.
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

std::optional<MailContextAction> classifyMailContextAction(const parsedMessage& message) {
  if (message.automated) return std::nullopt;
  if (message.body.size() > kMaxBodyBytes) return std::nullopt;
  const auto& p = patterns();

  std::string_view text = utf8::trimSpace(message.body);
  re2::StringPiece marker;
  // Asking for one submatch yields the whole match, whose start is where the quoted part begins. A
  // mail that starts with a quote leaves no text and gets no action.
  if (p.quoteMarker.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &marker, 1)) {
    text = utf8::trimSpace(text.substr(0, static_cast<std::size_t>(marker.data() - text.data())));
  }
  if (text.size() > kWindowBytes) text = text.substr(0, kWindowBytes);
  if (text.empty()) return std::nullopt;
  re2::StringPiece window(text.data(), text.size());

  // Requests come first because "Could you send the file?" fits both patterns and should become a
  // task.
  if (RE2::PartialMatch(window, p.request)) {
    std::string title = message.subject;
    RE2::GlobalReplace(&title, p.spaceRun, " ");
    std::string cut(cutAtCharacter(utf8::trimSpace(title), kTitleBytes));
    // A subject that is empty or only blanks gets the fixed title.
    return MailContextAction{"task", cut.empty() ? "Follow up" : cut};
  }
  if (text.find('?') != std::string_view::npos && RE2::PartialMatch(window, p.question))
    return MailContextAction{"reply", ""};
  return std::nullopt;
}

}  // namespace velmora
