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

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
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
    if (out.find(reference) == std::string::npos) continue;
    if (!files) continue;
    auto bytes = files(a->Hash);
    if (!bytes) continue;
    budget -= a->Size;
    replaceAll(out, reference, "data:" + a->Type + ";base64," + base64(*bytes));
  }
  return out;
}

}  // namespace velmora
