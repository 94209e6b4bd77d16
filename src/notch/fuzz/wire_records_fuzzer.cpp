// Command arguments from the pages: strict parsing and every record decoder take any text
// without crashing, and whatever decodes encodes and decodes again to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "notch/wire_records.hpp"

namespace {

using namespace velmora::desktop::notch;

template <class Decode>
void roundTrip(const Json& value, Decode decode) {
  auto first = decode(value);
  if (!first) return;
  auto again = decode(encode(*first));
  if (!again || !(*again == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = parseStrict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  roundTrip(*value, decodeSnapshot);
  roundTrip(*value, decodeNotchItem);
  roundTrip(*value, decodeAIContext);
  roundTrip(*value, decodeContextChoices);
  roundTrip(*value, decodeChatRequest);
  roundTrip(*value, decodeChatReply);
  roundTrip(*value, decodeMailSearchInfo);
  roundTrip(*value, decodeCalendarSearchInfo);
  return 0;
}
