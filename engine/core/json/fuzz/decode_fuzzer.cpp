// Any byte string must decode or be refused without crashing, and whatever decodes must encode
// and decode again to the same record.
#include <cstdint>
#include <cstdlib>

#include "core/json/record.hpp"

namespace {

using namespace velmora::json;

struct Item {
  std::string name;
  std::optional<bool> flag;
  std::int64_t n = 0;
  std::uint16_t small = 0;
  double d = 0;
  void describe(Fields& f) { f("name", name)("flag", flag)("n", n)("small", small)("d", d); }
};

struct Body {
  std::string to;
  std::vector<Item> items;
  std::optional<Item> one;
  std::map<std::string, std::string> labels;
  Raw extra;
  void describe(Fields& f) { f("to", to)("items", items)("one", one)("labels", labels)("extra", extra); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Body b;
  if (!decode(text, b)) return 0;
  auto once = encode(b);
  Body again;
  if (!decode(once.text, again)) std::abort();
  if (encode(again).text != once.text) std::abort();
  return 0;
}
