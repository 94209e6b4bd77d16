#pragma once
// The event hub: tells every open event stream that something changed.
//
// "change", "progress" and "tools" carry no data and coalesce to one pending
// notice per stream, so a stalled client costs nothing. Mail notices carry a
// payload; each stream keeps its newest 16, and while no stream is open the
// newest 16 wait for the next stream that opens.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/events/new_mail.hpp"

namespace velmora {

inline constexpr std::size_t kMailQueueSize = 16;

// One open stream's queues. Filled by the hub without ever waiting; drained by
// the stream's own task.
class Subscriber {
 public:
  enum class Kind { Ping, Mail, Tools, Progress, Change, Ended };
  struct Frame {
    Kind kind;
    std::shared_ptr<const std::string> payload;  // mail only
  };

  // Waits until a notice is pending, the stream is ended, or the deadline
  // passes (a Ping). Pending notices are taken before a deadline or an end.
  Frame next(std::chrono::steady_clock::time_point deadline);

  // Ends the stream: the client went away or the server is closing.
  void end();

  // Current contents, for the hub's own bookkeeping and tests.
  std::size_t pendingMail() const;

 private:
  friend class Events;
  void signal(Kind kind);
  void pushMail(std::shared_ptr<const std::string> payload);

  mutable std::mutex mu_;
  std::condition_variable ready_;
  bool change_ = false, progress_ = false, tools_ = false, ended_ = false;
  std::deque<std::shared_ptr<const std::string>> mail_;
};

class Events {
 public:
  // The ping interval is injectable so that tests need not wait 25 s.
  explicit Events(std::chrono::milliseconds pingEvery = std::chrono::seconds(25));

  void Publish();   // "change"
  void Progress();  // "progress"
  void Tools();     // "tools"
  void Mail(const std::vector<NewMail>& list);

  // Opens a stream: the subscriber receives every mail payload that waited.
  std::shared_ptr<Subscriber> subscribe();
  // Closes a stream; later notices are not queued for it.
  void unsubscribe(const std::shared_ptr<Subscriber>& sub);
  // Ends every open stream, as when the server is closed.
  void endAll();

  std::chrono::milliseconds pingEvery() const { return pingEvery_; }
  std::size_t streamCount() const;
  std::size_t waitingCount() const;

  // One frame of the stream as written on the wire.
  static std::string frameText(const Subscriber::Frame& frame);

 private:
  void signalAll(Subscriber::Kind kind);

  std::chrono::milliseconds pingEvery_;
  mutable std::mutex mu_;
  std::set<std::shared_ptr<Subscriber>> subs_;
  std::deque<std::shared_ptr<const std::string>> waiting_;
};

}  // namespace velmora
