#pragma once
// The engine's readiness: a single-value watch cell that holds nothing until the handshake is
// read and then the engine's address and token. One sender (the output reader) publishes and,
// when it goes away, closes the cell; any number of waiters read it. A closed cell keeps its
// last value, so calls after the engine exited still get the address it had.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error_text.hpp"
#include "engine_child/engine_info.hpp"

namespace velmora::desktop {

class Readiness {
 public:
  void publish(EngineInfo info);
  // Why the engine ended before it was ready, in its own words: what waiters are answered once
  // the cell closes empty. Empty keeps the general answer.
  void noteExitReason(std::string reason);
  void close();

  std::optional<EngineInfo> current() const;
  bool closed() const;

  // The value once there is one; the refusal text when the cell closes empty (the engine's own
  // reason when there is one) or `deadline` passes first.
  Outcome<EngineInfo> await(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::optional<EngineInfo> value_;
  std::string exitReason_;
  bool closed_ = false;
};

// Held by the output reader; releasing it closes the cell.
class ReadinessSender {
 public:
  explicit ReadinessSender(std::shared_ptr<Readiness> cell) : cell_(std::move(cell)) {}
  ~ReadinessSender() {
    if (cell_) cell_->close();
  }
  ReadinessSender(ReadinessSender&& other) noexcept : cell_(std::move(other.cell_)) {}
  ReadinessSender(const ReadinessSender&) = delete;
  ReadinessSender& operator=(const ReadinessSender&) = delete;

  Readiness& cell() { return *cell_; }

 private:
  std::shared_ptr<Readiness> cell_;
};

inline constexpr const char* kEngineExitedText = "engine exited before it was ready";
inline constexpr const char* kEngineTimeoutText = "mail engine startup timed out";

}  // namespace velmora::desktop
