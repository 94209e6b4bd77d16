#include "core/json/spare_text.hpp"

#include <mutex>

namespace velmora::json {
namespace {

// Small buffers are cheap to make. The kept one is bounded: one list of tens of thousands of
// threads must not pin tens of megabytes for the life of the process, so a larger buffer is
// freed after its answer has gone out.
constexpr std::size_t kSmallest = 256 * 1024;
constexpr std::size_t kLargest = 8 * 1024 * 1024;

std::mutex spareLock;
std::string spare;

}  // namespace

std::string takeSpareText() {
  std::string out;
  {
    std::lock_guard lock(spareLock);
    out.swap(spare);
  }
  out.clear();
  return out;
}

void keepSpareText(std::string&& text) {
  if (text.capacity() < kSmallest || text.capacity() > kLargest) return;
  std::string old;
  {
    std::lock_guard lock(spareLock);
    if (text.capacity() <= spare.capacity()) return;
    old.swap(spare);
    spare.swap(text);
  }
  // The buffer given up is freed outside the lock.
}

}  // namespace velmora::json
