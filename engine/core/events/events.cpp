/*
 * Passes notices from publishers to open streams through one small mailbox per stream. Publishers
 * go through the hub, which holds its own mutex while it fills each mailbox under that mailbox's
 * mutex; the stream's task drains its mailbox with next(). Locks are taken in the order hub, then
 * subscriber, and subscriber code never calls the hub, so the two cannot deadlock.
 */
#include "core/events/events.hpp"

namespace velmora {

// Each call returns one notice, in the fixed order mail, tools, progress, change, so the order
// between kinds is not the order of arrival. The end is reported only once everything else is
// drained, and it stays set for later calls.
Subscriber::Frame Subscriber::next(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!mail_.empty()) {
      auto payload = std::move(mail_.front());
      mail_.pop_front();
      return {Kind::Mail, std::move(payload)};
    }
    if (tools_) {
      tools_ = false;
      return {Kind::Tools, nullptr};
    }
    if (progress_) {
      progress_ = false;
      return {Kind::Progress, nullptr};
    }
    if (change_) {
      change_ = false;
      return {Kind::Change, nullptr};
    }
    if (ended_) return {Kind::Ended, nullptr};
    if (ready_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A notice can arrive just as the wait times out. Checking again under the lock sends the
      // loop round to deliver it before any ping.
      bool pending = !mail_.empty() || tools_ || progress_ || change_ || ended_;
      if (!pending) return {Kind::Ping, nullptr};
    }
  }
}

void Subscriber::end() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  ready_.notify_all();
}

std::size_t Subscriber::pendingMail() const {
  std::lock_guard lock(mu_);
  return mail_.size();
}

void Subscriber::signal(Kind kind) {
  {
    std::lock_guard lock(mu_);
    switch (kind) {
      case Kind::Change: change_ = true; break;
      case Kind::Progress: progress_ = true; break;
      case Kind::Tools: tools_ = true; break;
      // The other kinds have no flag to set, so no reader is woken.
      default: return;
    }
  }
  ready_.notify_all();
}

void Subscriber::pushMail(std::shared_ptr<const std::string> payload) {
  {
    std::lock_guard lock(mu_);
    // A full queue gives up its oldest unsent payload, so the newest 16 stay.
    while (mail_.size() >= kMailQueueSize) mail_.pop_front();
    mail_.push_back(std::move(payload));
  }
  ready_.notify_all();
}

Events::Events(std::chrono::milliseconds pingEvery) : pingEvery_(pingEvery) {}

void Events::signalAll(Subscriber::Kind kind) {
  std::lock_guard lock(mu_);
  for (const auto& sub : subs_) sub->signal(kind);
}

void Events::Publish() { signalAll(Subscriber::Kind::Change); }
void Events::Progress() { signalAll(Subscriber::Kind::Progress); }
void Events::Tools() { signalAll(Subscriber::Kind::Tools); }

// Choosing between open streams and the waiting list happens under the lock that subscribe()
// takes, so a payload cannot fall between the two.
void Events::Mail(const std::vector<NewMail>& list) {
  // Serialised once and shared by every stream.
  auto payload = std::make_shared<const std::string>(newMailJSON(list));
  std::lock_guard lock(mu_);
  if (!subs_.empty()) {
    for (const auto& sub : subs_) sub->pushMail(payload);
    return;
  }
  waiting_.push_back(std::move(payload));
  while (waiting_.size() > kMailQueueSize) waiting_.pop_front();
}

std::shared_ptr<Subscriber> Events::subscribe() {
  auto sub = std::make_shared<Subscriber>();
  std::lock_guard lock(mu_);
  // Joining and taking over the waiting mail are one step under the lock, so newer mail cannot get
  // ahead of older.
  subs_.insert(sub);
  // Waiting payloads go to this stream only, oldest first.
  for (auto& payload : waiting_) sub->pushMail(std::move(payload));
  waiting_.clear();
  return sub;
}

void Events::unsubscribe(const std::shared_ptr<Subscriber>& sub) {
  std::lock_guard lock(mu_);
  subs_.erase(sub);
}

void Events::endAll() {
  std::lock_guard lock(mu_);
  for (const auto& sub : subs_) sub->end();
}

std::size_t Events::streamCount() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

std::size_t Events::waitingCount() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

std::string Events::frameText(const Subscriber::Frame& frame) {
  switch (frame.kind) {
    // A line starting with a colon is a comment in an event stream: it keeps the connection busy
    // without raising an event.
    case Subscriber::Kind::Ping: return ": ping\n\n";
    // The payload must stay on one line, since a line break would end the data field. The JSON is
    // written without indentation, and breaks inside strings are escaped.
    case Subscriber::Kind::Mail: return "event: mail\ndata: " + *frame.payload + "\n\n";
    case Subscriber::Kind::Tools: return "event: tools\ndata: {}\n\n";
    case Subscriber::Kind::Progress: return "event: progress\ndata: {}\n\n";
    case Subscriber::Kind::Change: return "event: change\ndata: {}\n\n";
    case Subscriber::Kind::Ended: return "";
  }
  return "";
}

}  // namespace velmora
