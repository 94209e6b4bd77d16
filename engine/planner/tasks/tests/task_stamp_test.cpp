// The update stamp of a task write and the store's save at a given moment.
#include <gtest/gtest.h>

#include "core/base/times.hpp"
#include "core/store/task_records.hpp"

using namespace velmora;

namespace {

std::chrono::system_clock::time_point at(const char* rfc3339) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*parseRFC3339(rfc3339));
}

}  // namespace

TEST(TaskStamps, AlwaysLaterThanTheStoredStamp) {
  struct Case {
    const char* now;
    const char* stored;
    const char* stamp;
  };
  const Case cases[] = {
      {"2026-01-10T09:00:00.123456Z", "", "2026-01-10T09:00:00.123Z"},
      {"2026-01-10T09:00:00.123456Z", "2026-01-10T09:00:00.100Z", "2026-01-10T09:00:00.123Z"},
      // The same millisecond as the stored stamp.
      {"2026-01-10T09:00:00.123900Z", "2026-01-10T09:00:00.123Z", "2026-01-10T09:00:00.124Z"},
      // The clock moved back behind the stored stamp.
      {"2026-01-10T09:00:00Z", "2026-01-11T00:00:00.999Z", "2026-01-11T00:00:01.000Z"},
      // A finer stored stamp within the same millisecond as now.
      {"2026-01-10T09:00:00.123100Z", "2026-01-10T09:00:00.123500Z", "2026-01-10T09:00:00.124Z"},
      // A stored text that is no time is ignored.
      {"2026-01-10T09:00:00.5Z", "yesterday", "2026-01-10T09:00:00.500Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now + std::string(" after ") + c.stored);
    EXPECT_EQ(nextTaskStamp(at(c.now), c.stored), c.stamp);
  }
}
