// Any reply body must decode or be refused, and every decoded issue must map or be refused,
// without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "planner/linear/linear_issue.hpp"
#include "planner/linear/linear_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = velmora::decodeLinearReply(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!reply) return 0;
  for (const auto& issue : reply->viewer.issues) (void)velmora::linearTask(issue, "2026-01-01T00:00:00.000Z");
  return 0;
}
