#pragma once
// Another mail client of the user, as a phone beside the engine would be: it reads, unreads, stars
// and unstars one message every tenth of a second until its thread is stopped.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "sync_fixture.hpp"

namespace velmora::testing {

inline std::jthread busyPhone(std::uint16_t port, std::string folder, std::uint32_t uid) {
  return std::jthread([port, folder = std::move(folder), uid](std::stop_token stop) {
    Admin other(port);
    std::mutex mu;
    std::condition_variable_any pace;
    for (int i = 0; !stop.stop_requested(); ++i) {
      other.store(folder, uid, i % 2 ? "-FLAGS" : "+FLAGS", i % 4 < 2 ? "\\Seen" : "\\Flagged");
      std::unique_lock lock(mu);
      pace.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
    }
  });
}

}  // namespace velmora::testing
