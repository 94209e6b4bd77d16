#include "core/json/spare_text.hpp"

#include <atomic>
#include <mutex>

namespace velmora::json {
namespace {

// Small buffers are cheap to make. The kept one is bounded, so that one rare huge answer does
// not pin its memory for the life of the process; the thread list raises the bound to its own
// size, since that list is asked for again and again and writing it into fresh pages each time
// costs more than keeping them.
constexpr std::size_t kSmallest = 256 * 1024;
constexpr std::size_t kLargest = 8 * 1024 * 1024;
std::atomic<std::size_t> largestKept{kLargest};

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
  if (text.capacity() < kSmallest || text.capacity() > largestKept.load(std::memory_order_relaxed)) return;
  std::string old;
  {
    std::lock_guard lock(spareLock);
    if (text.capacity() <= spare.capacity()) return;
    old.swap(spare);
    spare.swap(text);
  }
  // The buffer given up is freed outside the lock.
}

void keepSpareTextUpTo(std::size_t capacity) {
  std::size_t now = largestKept.load(std::memory_order_relaxed);
  while (capacity > now && !largestKept.compare_exchange_weak(now, capacity, std::memory_order_relaxed)) {
  }
}

}  // namespace velmora::json
