#pragma once
// What one fetch of the message import may bring into memory. The defaults are the engine's;
// tests make them small to reach the limits with small messages.
#include <cstdint>

#include "sync/imap/bounded_fetch.hpp"

namespace velmora::mailsync {

struct ImportLimits {
  imap::FetchLimits header = imap::kHeaderFetchLimits;
  imap::FetchLimits body = imap::kBodyFetchLimits;
};

}  // namespace velmora::mailsync
