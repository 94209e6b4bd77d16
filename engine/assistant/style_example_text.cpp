// The cleaning of one sent body into a style example: plain text work, apart from the store's
// reading of sent mail, so that the text cleaning's fuzz target can reach it without the store.
#include "assistant/style_examples.hpp"

#include <re2/re2.h>

#include <string_view>
#include <vector>

#include "assistant/text_cleaning.hpp"
#include "core/mime/utf8.hpp"

namespace velmora::assistant {

// Works line by line until a quoted header, a signature mark or a sign-off ends the text, then
// masks what is left. Text after the end line is dropped, which removes the name under a sign-off.
std::string sanitizeWritingStyleExample(const std::string& body) {
  static const RE2 stop("(?i)^\\s*(--\\s*|from:\\s|sent:\\s|to:\\s|subject:\\s)");
  static const RE2 signOff(
      "(?i)^\\s*(thanks(\\s+so\\s+much)?|thank\\s+you|best|regards|kind\\s+regards|cheers|sincerely|warmly|take\\s+"
      "care)[,.!\\s]*$");
  static const RE2 greeting("(?i)^\\s*(hi|hello|dear)(\\s+[^,!:]{1,100})?([,!:])\\s*$");
  static const RE2 link("(?i)\\b(https?://|www\\.)[^\\s<>()]+");
  static const RE2 address("(?i)\\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\\.[A-Z]{2,}\\b");
  static const RE2 phone("(\\+?\\d[\\d .()/-]{7,}\\d)");
  static const RE2 digits("\\b\\d{3,}\\b");

  std::string clean = sanitizeEmailBody(body, 4000);
  std::vector<std::string> kept;
  std::string_view rest = clean;
  while (true) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    std::string trimmed(utf8::trimSpace(line));
    std::string word, greet, rest2, punct;
    if (RE2::PartialMatch(trimmed, stop)) break;
    // Only the captured phrase is kept: "Thanks," becomes "Thanks".
    if (RE2::FullMatch(trimmed, signOff, &word)) {
      kept.push_back(std::string(utf8::trimSpace(word)));
      break;
    }
    // The middle group, usually a name, is left out: "Hi Anna," becomes "Hi,".
    if (RE2::FullMatch(trimmed, greeting, &greet, &rest2, &punct)) {
      kept.push_back(std::string(utf8::trimSpace(greet)) + punct);
    } else {
      kept.push_back(std::string(line));
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) joined += (i ? "\n" : "") + kept[i];
  RE2::GlobalReplace(&joined, link, "[link]");
  RE2::GlobalReplace(&joined, address, "[address]");
  RE2::GlobalReplace(&joined, phone, "[number]");
  RE2::GlobalReplace(&joined, digits, "[number]");
  return sanitizeAIText(utf8::trimSpace(joined), 1200);
}

}  // namespace velmora::assistant
