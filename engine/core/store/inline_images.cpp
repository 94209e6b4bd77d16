// Embeds a message's cached inline images into its HTML as data: addresses.
#include <algorithm>

#include "core/store/mail_queries.hpp"

namespace velmora {

namespace {

std::string base64(const std::string& bytes) {
  static const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (i < bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16;
    if (i + 1 < bytes.size()) v |= (unsigned char)bytes[i + 1] << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Where a reference can end: a quote, a parenthesis, white space, the end of an unquoted
// attribute or of the text. Anything else means a longer id ("cid:img10" for "cid:img1").
bool endsReference(const std::string& text, std::size_t at) {
  if (at >= text.size()) return true;
  char c = text[at];
  return c == '"' || c == '\'' || c == ')' || c == '>' || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
         c == '\f';
}

std::size_t findReference(const std::string& text, const std::string& reference, std::size_t from) {
  for (std::size_t at = text.find(reference, from); at != std::string::npos; at = text.find(reference, at + 1))
    if (endsReference(text, at + reference.size())) return at;
  return std::string::npos;
}

void replaceReferences(std::string& text, const std::string& reference, const std::string& to) {
  for (std::size_t at = findReference(text, reference, 0); at != std::string::npos;
       at = findReference(text, reference, at + to.size()))
    text.replace(at, reference.size(), to);
}

}  // namespace

std::string inlineImages(const std::string& html, const std::vector<Attachment>& attachments,
                         std::int64_t& budget, const FileReader& files) {
  // Longest CID first, so that a CID that is a prefix of another never eats the longer reference.
  std::vector<const Attachment*> order;
  for (const auto& a : attachments) order.push_back(&a);
  std::stable_sort(order.begin(), order.end(),
                   [](const Attachment* x, const Attachment* y) { return x->CID.size() > y->CID.size(); });
  std::string out = html;
  for (const Attachment* a : order) {
    if (a->CID.empty() || a->Size > kImageLimit || a->Size > budget) continue;
    std::string reference = "cid:" + a->CID;
    if (findReference(out, reference, 0) == std::string::npos) continue;
    if (!files) continue;
    auto bytes = files(a->Hash);
    if (!bytes) continue;
    budget -= a->Size;
    replaceReferences(out, reference, "data:" + a->Type + ";base64," + base64(*bytes));
  }
  return out;
}

}  // namespace velmora
