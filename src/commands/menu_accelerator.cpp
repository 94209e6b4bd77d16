/*
 * Splits an accelerator text at its plus signs and reads each part as a modifier or as the single
 * key, in whatever order they come. Modifier names match in either letter case, and a text that
 * breaks a rule gives nothing rather than a partial result.
 */
#include "commands/menu_accelerator.hpp"

#include <cctype>

namespace velmora::desktop {

namespace {

bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

std::optional<MenuAccelerator> parseMenuAccelerator(std::string_view text) {
  MenuAccelerator out;
  bool haveKey = false;
  size_t start = 0;
  // With `<=`, a trailing plus leads to one more, empty part: "Ctrl+" is refused, while "Ctrl++"
  // is Control with the key "+".
  while (start <= text.size()) {
    size_t end = text.find('+', start);
    // A "+" right after a "+" (or alone) is the plus key itself.
    if (end == start && start < text.size()) end = text.find('+', start + 1);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (part.empty()) return std::nullopt;
    if (sameLetters(part, "Ctrl") || sameLetters(part, "Control") || sameLetters(part, "CmdOrCtrl") ||
        sameLetters(part, "CommandOrControl"))
      out.control = true;
    else if (sameLetters(part, "Shift"))
      out.shift = true;
    else if (sameLetters(part, "Alt"))
      out.alt = true;
    else {
      // Unknown modifiers are caught here: in "Super+R", "Super" is taken as the key and "R" is
      // then one too many.
      if (haveKey) return std::nullopt;
      haveKey = true;
      out.key = part.size() == 1 ? std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(part[0]))))
                                 : std::string(part);
    }
    // After the last part this is one past the size, which ends the loop.
    start = end + 1;
  }
  if (!haveKey) return std::nullopt;
  return out;
}

}  // namespace velmora::desktop
