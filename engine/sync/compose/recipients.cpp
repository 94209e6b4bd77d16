/*
 * Tries the whole field as a strict address list and, only if that fails, splits it at commas to
 * find a piece to name in the error.
 */
#include "sync/compose/recipients.hpp"

#include <fmt/format.h>

#include "core/mime/utf8.hpp"
#include "sync/compose/address_list.hpp"
#include "sync/compose/header_text.hpp"

namespace velmora::compose {

Result<std::vector<Address>> recipients(std::string_view field) {
  std::string_view whole = utf8::trimSpace(field);
  if (whole.empty()) return std::vector<Address>{};
  if (auto list = parseAddressList(whole)) return std::move(*list);
  // The sentence quotes what the user typed; controls in it would only garble the message.
  std::size_t start = 0;
  // After a trailing comma, start equals the size; substr allows that and gives an empty piece,
  // which is skipped, and the next start ends the loop.
  while (start <= whole.size()) {
    std::size_t comma = whole.find(',', start);
    if (comma == std::string_view::npos) comma = whole.size();
    std::string_view piece = utf8::trimSpace(whole.substr(start, comma - start));
    if (!piece.empty() && !parseMailbox(piece))
      return fail(problem(fmt::format("Check the address \u201c{}\u201d.", blankControls(piece))));
    start = comma + 1;
  }
  return fail(problem(fmt::format("Check the addresses \u201c{}\u201d.", blankControls(whole))));
}

}  // namespace velmora::compose
