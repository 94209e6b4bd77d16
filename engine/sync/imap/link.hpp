#pragma once
// An IMAP connection under a stall watchdog. While commands are out the watchdog is armed;
// when the server says nothing for the stall time it closes the connection, and the command
// in flight fails. An answer that keeps moving but too slowly for any real link (a byte now and
// then) is cut as well: beyond the stall time, a command's answer must average kSlowestAnswer
// bytes a second. The owner's stop token closes the connection too, at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/base/error.hpp"
#include "sync/imap/client.hpp"
#include "sync/imap/config.hpp"
#include "sync/net/sasl.hpp"

namespace velmora::imap {

// Bytes a second that an answer must average once the stall time has run out. A slow mobile
// link still moves several times as much; a server dribbling out an answer does not.
inline constexpr std::size_t kSlowestAnswer = 1024;

class Link {
 public:
  Link(std::unique_ptr<Client> client, std::string host, std::chrono::milliseconds stall, std::stop_token owner);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  Client& client() { return *client_; }
  // Re-arms the watchdog for the next command or group of commands: the stall time, and the
  // command's whole deadline of the stall time plus the time its answer may take at the
  // slowest pace.
  void alive();
  // Stops the watchdog while waiting for new mail.
  void pause();
  // `bytes` arrived: an armed watchdog starts its stall time again, never past the command's
  // deadline, which the bytes move on by what they take at the slowest pace; so a slow but
  // moving answer is never cut, a trickle is. A paused watchdog stays paused.
  void touch(std::size_t bytes);
  // Logs out (bounded by the watchdog), closes and disarms. A stalled link gives the
  // "stopped answering" problem instead of `result`.
  Status end(Status result);
  bool stalled() const { return stalled_; }

 private:
  void watchdogLoop();

  std::unique_ptr<Client> client_;
  std::string host_;
  std::chrono::milliseconds stall_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::chrono::steady_clock::time_point commandDeadline_{};
  bool shutdown_ = false;
  std::atomic<bool> stalled_{false};
  std::thread watchdog_;
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

// A link with its watchdog armed and the owner's stop hooked to closing the connection.
std::unique_ptr<Link> watch(std::stop_token owner, std::unique_ptr<Client> client, std::string host,
                            std::chrono::milliseconds stall);

// Logs in (loginIMAP: one deadline from connecting through the login) and watches the
// connection with the stall time of `config`; `owner` closes it whenever it fires.
Result<std::unique_ptr<Link>> openLink(const ImapServer& server, const std::string& user, const std::string& password,
                                       UnsolicitedHandler unsolicited, net::SaslClient* sasl, const ImapConfig& config,
                                       std::stop_token owner);

}  // namespace velmora::imap
