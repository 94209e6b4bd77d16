/*
 * Looks up header fields, path parameters and query parameters by linear scan, and decodes percent
 * escapes. Header fields stay in a plain ordered list, so repeated names survive and case is
 * folded at comparison time. Query text is parsed anew on each lookup: one walker splits and
 * decodes the pairs, and the lookups differ only in when their callback tells it to stop.
 */
#include "core/http/request.hpp"

namespace velmora::http {
namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hands each pair of the query to `use`, in order, until it returns false; pairs with a
// malformed escape are skipped, as are pairs holding a ";" (never a separator here).
template <class Use>
void eachQueryPair(std::string_view raw, Use use) {
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // Without a further "&" the rest becomes empty, which ends the loop after this pair.
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string key, val;
    std::string k(pair.substr(0, eq));
    // A pair without "=" counts as a key with an empty value, so "a" and "a=" read alike; "a=b=c"
    // splits at the first "=" and gives "b=c".
    std::string v(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    // Plus signs must become blanks before the escapes are decoded: "a+b%2Bc" then gives "a b+c",
    // whereas the other order would lose the escaped plus.
    for (auto& c : k)
      if (c == '+') c = ' ';
    for (auto& c : v)
      if (c == '+') c = ' ';
    if (!percentDecode(k, key) || !percentDecode(v, val)) continue;
    if (!use(key, val)) return;
  }
}

// The first pair of the query with this name.
bool findQuery(std::string_view raw, std::string_view name, std::string& value) {
  bool found = false;
  eachQueryPair(raw, [&](const std::string& key, std::string& val) {
    if (key != name) return true;
    value = std::move(val);
    found = true;
    // Stopping here makes the first pair win and spares decoding the rest.
    return false;
  });
  return found;
}

}  // namespace

std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (equalFold(k, name)) return v;
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const auto& f : fields_)
    if (equalFold(f.first, name)) return true;
  return false;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (equalFold(k, name)) out.push_back(v);
  return out;
}

void Headers::set(std::string_view name, std::string_view value) {
  // Removing first means a replaced field moves to the end of the list, and several values under
  // the name collapse into one.
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
}

bool percentDecode(std::string_view in, std::string& out) {
  // The output is cleared before the input is read, so `in` must not view `out`. After a false
  // return `out` holds the part decoded so far.
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both digits must exist: "%4" has size 2, and 0 + 2 >= 2 rejects it, while "%41" has size 3
    // and passes.
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // For "%2F" this is 2 * 16 + 15 = 47, the slash.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

std::string Request::query(std::string_view name) const {
  std::string v;
  findQuery(rawQuery, name, v);
  return v;
}

std::vector<std::string> Request::queryValues(std::string_view name) const {
  std::vector<std::string> values;
  eachQueryPair(rawQuery, [&](const std::string& key, std::string& val) {
    if (key == name) values.push_back(std::move(val));
    return true;
  });
  return values;
}

bool Request::hasQuery(std::string_view name) const {
  std::string v;
  // Tells a parameter that is present but empty from an absent one, which query() answers alike
  // with "".
  return findQuery(rawQuery, name, v);
}

}  // namespace velmora::http
