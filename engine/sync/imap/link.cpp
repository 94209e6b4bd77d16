#include "sync/imap/link.hpp"

#include <algorithm>

#include "sync/imap/login.hpp"

namespace velmora::imap {

Link::Link(std::unique_ptr<Client> client, std::string host, std::chrono::milliseconds stall, std::stop_token owner)
    : client_(std::move(client)), host_(std::move(host)), stall_(stall) {
  commandDeadline_ = std::chrono::steady_clock::now() + stall_;
  deadline_ = commandDeadline_;
  watchdog_ = std::thread([this] { watchdogLoop(); });
  // Connection::close is safe from any thread; the callback runs at once if stop was requested.
  net::Connection* conn = &client_->connection();
  onStop_.emplace(owner, std::function<void()>([conn] { conn->close(); }));
  conn->onBytes([this](std::size_t bytes) { touch(bytes); });
}

Link::~Link() {
  onStop_.reset();
  client_->connection().onBytes({});
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
  }
  cv_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
}

void Link::watchdogLoop() {
  std::unique_lock lock(mu_);
  while (!shutdown_) {
    if (!deadline_) {
      cv_.wait(lock);
      continue;
    }
    auto until = *deadline_;
    if (cv_.wait_until(lock, until) == std::cv_status::timeout && deadline_ && *deadline_ <= std::chrono::steady_clock::now()) {
      stalled_ = true;
      deadline_.reset();
      client_->connection().close();
    }
  }
}

void Link::alive() {
  {
    std::lock_guard lock(mu_);
    commandDeadline_ = std::chrono::steady_clock::now() + stall_;
    deadline_ = commandDeadline_;
  }
  cv_.notify_all();
}

void Link::touch(std::size_t bytes) {
  std::lock_guard lock(mu_);
  if (!deadline_) return;
  commandDeadline_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / kSlowestAnswer));
  // Both bounds only ever move forward: no wake-up of the watchdog thread is needed, it sees the
  // later deadline when its wait ends.
  deadline_ = std::min(std::chrono::steady_clock::now() + stall_, commandDeadline_);
}

void Link::pause() {
  {
    std::lock_guard lock(mu_);
    deadline_.reset();
  }
  cv_.notify_all();
}

Status Link::end(Status result) {
  alive();
  (void)client_->logout();
  client_->close();
  pause();
  onStop_.reset();
  // The connection's own cap on one read can run out at the same moment as the watchdog; either
  // way the server stopped answering.
  if (stalled_ || (!result && result.error().is(net::kTimedOut))) return fail(stoppedAnswering(host_));
  return result;
}

std::unique_ptr<Link> watch(std::stop_token owner, std::unique_ptr<Client> client, std::string host,
                            std::chrono::milliseconds stall) {
  return std::make_unique<Link>(std::move(client), std::move(host), stall, std::move(owner));
}

Result<std::unique_ptr<Link>> openLink(const ImapServer& server, const std::string& user, const std::string& password,
                                       UnsolicitedHandler unsolicited, net::SaslClient* sasl, const ImapConfig& config,
                                       std::stop_token owner) {
  auto client = loginIMAP(server, user, password, std::move(unsolicited), sasl, config, owner);
  if (!client) return fail(client.error());
  return watch(owner, std::move(*client), server.host, config.timeouts.stall);
}

}  // namespace velmora::imap
