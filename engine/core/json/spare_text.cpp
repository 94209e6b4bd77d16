#include "core/json/spare_text.hpp"

#include <mutex>

namespace velmora::json {
namespace {

// Small buffers are cheap to make; very large ones are not worth holding on to.
constexpr std::size_t kSmallest = 256 * 1024;
constexpr std::size_t kLargest = 96 * 1024 * 1024;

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
