/*
 * Relays each loopback connection to the upstream port with two threads per link, one per
 * direction, and spoils the traffic on cue. The arming methods just store what shall happen, under
 * mu_ or in atomics, and the two pumps look it up as bytes come by. The client pump logs what it
 * reads, answers refused commands itself and may hold or drop the rest. It also notes in the link
 * what the client is doing, which the server pump uses to alter, withhold, slow or cut the
 * answers. Closing a link from either side ends both pumps, and the destructor joins them before
 * it gives up the descriptors.
 */
#include "fault_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "sync/imap/uid_set.hpp"

namespace velmora::testing {

// One client connection and its partner to the server. Both pumps keep a reference to it, which
// stays valid because links_ is a std::list and does not move its elements when it grows.
struct FaultProxy::Link {
  int client = -1;
  int server = -1;
  std::string opening;  // the folder of the last SELECT or EXAMINE sent, under mu_
  std::atomic<bool> closed{false};
  std::atomic<bool> mute{false};  // the server's bytes are dropped from now on
  std::atomic<bool> idling{false};  // the client sent IDLE and not yet DONE
  std::atomic<bool> quiet{false};   // the client's last command was IDLE or NOOP
  // A plain bool is enough: the server pump alone reads and writes it.
  bool trickle = false;            // the server's bytes pass one at a time from now on
  std::thread up, down;
  void close() {
    // Both pumps, cutAll() and the destructor may get here, and the exchange lets just the first
    // one act. The sockets are shut down, not closed: that wakes a thread waiting on them while
    // their numbers stay taken until the threads are joined.
    if (closed.exchange(true)) return;
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
  }
};

namespace {

bool sendAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    // send() may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error result; otherwise SIGPIPE could end the whole test process.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Waits for data; false once the proxy stops or the link closes.
// The UID set of a UID FETCH command line, if the line is one.
std::string fetchedSet(const std::string& line) {
  auto at = line.find(" UID FETCH ");
  if (at == std::string::npos) return "";
  // The searched text is 11 characters long, so "a1 UID FETCH 3:7 (FLAGS)" gives "3:7".
  at += 11;
  return line.substr(at, line.find(' ', at) - at);
}

bool fetches(const std::string& line, std::uint32_t uid) {
  auto set = imap::parseUidSet(fetchedSet(line));
  // A set that does not parse counts as not holding the UID. Ranges include both ends: 3:7 holds 3
  // and 7.
  if (!set) return false;
  for (const auto& r : set->ranges)
    if (uid >= r.first && uid <= r.last) return true;
  return false;
}

// The mailbox name at `at` of a command or answer line: a quoted string or an atom.
std::string mailboxAt(const std::string& line, std::size_t at) {
  if (at >= line.size()) return "";
  if (line[at] != '"') return line.substr(at, line.find_first_of(" \r\n", at) - at);
  std::string name;
  for (++at; at < line.size() && line[at] != '"'; ++at) {
    // A backslash is dropped and the character after it taken as it is, so an escaped quote does
    // not end the name.
    if (line[at] == '\\' && at + 1 < line.size()) ++at;
    name += line[at];
  }
  return name;
}

// The folder a SELECT or EXAMINE command line opens, and whether it opens it read-write.
std::optional<std::pair<std::string, bool>> opens(const std::string& line) {
  for (auto [verb, readWrite] : {std::pair{" SELECT ", true}, std::pair{" EXAMINE ", false}}) {
    auto at = line.find(verb);
    // The verb must begin at the line's first space, right behind the tag, so a later argument
    // containing the same word is not taken for a command.
    if (at != std::string::npos && at == line.find(' ')) return std::pair{mailboxAt(line, at + std::strlen(verb)), readWrite};
  }
  return std::nullopt;
}

// Polls in steps of 50 ms so that a silent connection still notices either flag soon. A hangup
// also counts as readable; the caller's recv() then reports the end.
bool readable(int fd, const std::atomic<bool>& stop, const std::atomic<bool>& closed) {
  while (!stop && !closed) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (r > 0) return true;
    if (r < 0) return false;
  }
  return false;
}

}  // namespace

FaultProxy::FaultProxy(std::uint16_t upstream) : upstream_(upstream) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listenFd_, 16);
  // The port was left at 0, so the system picked a free one at bind; it is read back here, before
  // the accepting thread starts.
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FaultProxy::~FaultProxy() {
  // Set before release(), so a pump let go from a hold finds the proxy stopping.
  stopping_ = true;
  release();
  ::shutdown(listenFd_, SHUT_RDWR);
  // Once this thread has ended nothing adds to links_, so the loop below walks it without mu_.
  // Holding mu_ there would block the joins, since the pumps take it too.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listenFd_);
  for (auto& l : links_) {
    l.close();
    if (l.up.joinable()) l.up.join();
    if (l.down.joinable()) l.down.join();
    ::close(l.client);
    ::close(l.server);
  }
}

void FaultProxy::onServer(std::string pattern, std::size_t keep, Action action) {
  std::lock_guard lock(mu_);
  serverPattern_ = std::move(pattern);
  serverKeep_ = keep;
  serverAction_ = action;
  // The flag is shared with onClient(): once either fault has fired, the other stays quiet until
  // one of the two is armed again.
  fired_ = false;
}

void FaultProxy::onClient(std::string pattern, bool forward, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  clientPattern_ = std::move(pattern);
  clientForward_ = forward;
  clientDelay_ = delay;
  fired_ = false;
}

void FaultProxy::refuse(std::string pattern, int times, std::string answer, std::optional<std::uint32_t> uid,
                        std::string folder) {
  std::lock_guard lock(mu_);
  refusals_.push_back(Refusal{std::move(pattern), times, std::move(answer), uid, std::move(folder)});
}

void FaultProxy::endRefusals() {
  std::lock_guard lock(mu_);
  refusals_.clear();
}

void FaultProxy::renumberFolder(std::string folder) {
  std::lock_guard lock(mu_);
  renumberFolder_ = std::move(folder);
}

void FaultProxy::renumberUntilSelected(bool alike) {
  std::lock_guard lock(mu_);
  untilSelected_ = true;
  alike_ = alike;
  alikeNumbers_.clear();
  // Folders opened before this call count as not yet selected.
  selected_.clear();
}

void FaultProxy::rewrite(std::string from, std::string to) {
  std::lock_guard lock(mu_);
  rewrites_.emplace_back(std::move(from), std::move(to));
}

void FaultProxy::hold(std::string pattern, int passing) {
  std::lock_guard lock(mu_);
  holdPattern_ = std::move(pattern);
  holdPassing_ = passing;
}

bool FaultProxy::holding() {
  std::lock_guard lock(mu_);
  return holding_;
}

bool FaultProxy::waitUntilHolding(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The wait ends early on a stop request and then returns the predicate's value, so false means
  // nothing was held.
  return held_.wait(lock, stop, [&] { return holding_; });
}

void FaultProxy::release() {
  {
    // Changed under mu_, so a pump between its check and its sleep cannot miss the wake-up. A hold
    // that has not caught a command yet stays armed.
    std::lock_guard lock(mu_);
    holding_ = false;
  }
  released_.notify_all();
}

void FaultProxy::cutAll() {
  std::lock_guard lock(mu_);
  for (auto& l : links_) l.close();
}

std::string FaultProxy::clientLog() {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<std::chrono::steady_clock::time_point> FaultProxy::refusedAt() {
  std::lock_guard lock(mu_);
  return refusedAt_;
}

void FaultProxy::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept(listenFd_, nullptr, nullptr);
    if (c < 0) continue;
    // The connection is accepted first and then closed, so the client sees it open and end at
    // once, and it can be counted.
    if (down_) {
      ::close(c);
      ++turnedAway_;
      continue;
    }
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(upstream_);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(c);
      ::close(s);
      continue;
    }
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Held until both threads are stored, since cutAll() walks the same list. The descriptors are
    // set before the pumps start using them.
    std::lock_guard lock(mu_);
    auto& l = links_.emplace_back();
    l.client = c;
    l.server = s;
    l.up = std::thread([this, &l] { pumpFromClient(l); });
    l.down = std::thread([this, &l] { pumpFromServer(l); });
  }
}

// Lines are altered first and searched for the cue afterwards, so the pattern and the byte count
// refer to what the client receives.
void FaultProxy::pumpFromServer(Link& l) {
  std::string window;  // the end of what passed, to find a pattern split over reads
  long long countdown = -1;  // bytes still to pass before the armed action
  Action action = Action::cut;
  // Passes `n` bytes on at the throttled rate, or one every 50 ms when `slow`.
  auto forward = [&](const char* p, std::size_t n, bool slow) {
    while (n > 0) {
      if (stopping_ || l.closed) return false;
      std::size_t rate = rate_;
      // Twenty slices make a second: a rate of 100000 sends 5000 bytes every 50 ms. The minimum of
      // 1 keeps rates below 20 moving.
      std::size_t slice = slow ? 1 : rate ? std::max<std::size_t>(1, rate / 20) : n;
      slice = std::min(slice, n);
      if (!sendAll(l.client, p, slice)) return false;
      p += slice;
      n -= slice;
      if (slow || rate) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  };
  // The number the UIDVALIDITY in `line` reaches the client as, if not its own.
  auto numberedAnew = [&](const std::string& line) -> std::optional<std::uint32_t> {
    if (renumber_) return nextValidity_++;
    // Takes mu_ itself, so it must be called without the lock held.
    std::lock_guard lock(mu_);
    const std::string status = "* STATUS ";
    // A STATUS answer names its folder; other lines are put down to the folder the client last
    // asked to open.
    std::string folder = line.starts_with(status) ? mailboxAt(line, status.size()) : l.opening;
    if (!renumberFolder_.empty() && folder == renumberFolder_) return nextValidity_++;
    if (!untilSelected_ || selected_.count(folder)) return std::nullopt;
    if (!alike_) return nextValidity_++;
    // emplace() adds nothing if the folder is known, so the first look draws a number and later
    // ones get the same.
    auto [kept, made] = alikeNumbers_.emplace(folder, 0);
    if (made) kept->second = nextValidity_++;
    return kept->second;
  };
  // While renumbering or rewriting, a line is passed on only once it is whole, so no number or
  // word is split.
  std::string partial;
  std::string untold;  // what the server said during a deaf IDLE
  auto renumbered = [&](std::string chunk) {
    // What was held back goes out first, even if the altering has been switched off meanwhile.
    chunk = std::exchange(partial, "") + chunk;
    bool rewriting = false;
    {
      std::lock_guard lock(mu_);
      rewriting = untilSelected_ || !rewrites_.empty() || !renumberFolder_.empty() || deafIdle_ || quietNoop_;
    }
    if (!renumber_ && !rewriting) return chunk;
    auto end = chunk.rfind("\r\n");
    // From "A\r\nB" the part "A\r\n" goes on and "B" waits for the next read; without a line end
    // the whole chunk waits.
    end = end == std::string::npos ? 0 : end + 2;
    partial = chunk.substr(end);
    chunk.resize(end);
    std::string out;
    const std::string key = "UIDVALIDITY ";
    for (std::size_t from = 0; from < chunk.size();) {
      // Always finds a line end, because the chunk was trimmed to whole lines above.
      auto next = chunk.find("\r\n", from) + 2;
      std::string line = chunk.substr(from, next - from);
      from = next;
      // Tested before the deaf case: these lines are lost for good, not kept for later.
      if (quietNoop_ && l.quiet && line.starts_with("* ")) continue;
      if (deafIdle_ && l.idling && line.starts_with("* ")) {
        untold += line;
        continue;
      }
      // The saved lines go ahead of the first line handled after DONE, so they come before the
      // IDLE's tagged end.
      if (!l.idling) out += std::exchange(untold, "");
      {
        std::lock_guard lock(mu_);
        // Rules run in the order they were added, each on the result of the one before. The search
        // resumes behind the inserted text, so replacing "a" by "aa" ends.
        for (const auto& [was, now] : rewrites_)
          for (auto at = line.find(was); at != std::string::npos; at = line.find(was, at + now.size()))
            line.replace(at, was.size(), now);
      }
      auto at = line.find(key);
      if (auto made = at == std::string::npos ? std::nullopt : numberedAnew(line)) {
        // Just the digits are exchanged: "[UIDVALIDITY 17]" becomes "[UIDVALIDITY 4000000000]"
        // with the first made-up number.
        auto digits = at + key.size();
        auto last = line.find_first_not_of("0123456789", digits);
        line.replace(digits, last - digits, std::to_string(*made));
      }
      out += line;
    }
    return out;
  };
  char buf[16384];
  while (readable(l.server, stopping_, l.closed)) {
    ssize_t n = ::recv(l.server, buf, sizeof buf, 0);
    if (n <= 0) break;
    // Still read, though dropped, so the server can go on sending and its hangup is noticed.
    if (l.mute) continue;
    std::string chunk = renumbered(std::string(buf, static_cast<std::size_t>(n)));
    if (chunk.empty()) continue;
    std::size_t pass = chunk.size();
    if (countdown < 0) {
      std::lock_guard lock(mu_);
      if (!serverPattern_.empty() && !fired_) {
        std::string seen = window + chunk;
        auto at = seen.find(serverPattern_);
        if (at != std::string::npos) {
          // Where the pattern ends, counted from the start of this chunk. With 10 bytes in the
          // window and 11 pattern bytes found at 6, that is 7; a `keep` of 100 makes the countdown
          // 107. A pattern wholly in the window counts as 0.
          long long end = static_cast<long long>(at + serverPattern_.size()) - static_cast<long long>(window.size());
          countdown = std::max(0LL, end) + static_cast<long long>(serverKeep_);
          action = serverAction_;
          serverPattern_.clear();
          fired_ = true;
        }
        // A split pattern is found as long as its earlier part fits in these 256 bytes.
        window = seen.substr(seen.size() > 256 ? seen.size() - 256 : 0);
      }
    }
    bool act = false;
    if (countdown >= 0) {
      // With 107 to go, a chunk of 50 passes whole and leaves 57; a following chunk of 300 passes
      // 57 and the action starts.
      if (static_cast<long long>(pass) >= countdown) {
        pass = static_cast<std::size_t>(countdown);
        act = true;
      }
      countdown -= static_cast<long long>(pass);
    }
    std::size_t quick = pass, slow = 0;
    if (l.trickle) {
      quick = 0;
      slow = chunk.size();
    } else if (act && action == Action::trickle) {
      l.trickle = true;  // from the byte after the cue to the end of the connection
      slow = chunk.size() - pass;
      // The connection lives on, so the cut and stall branch below must not run.
      act = false;
      countdown = -1;
    }
    if (!forward(chunk.data(), quick, false) || !forward(chunk.data() + quick, slow, true)) {
      l.close();
      return;
    }
    if (act) {
      if (action == Action::cut) break;
      // Stalled: the server's bytes stop; the link stays open until the client gives up.
      while (!stopping_ && !l.closed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
  }
  l.close();
}

void FaultProxy::pumpFromClient(Link& l) {
  char buf[16384];
  while (readable(l.client, stopping_, l.closed)) {
    ssize_t n = ::recv(l.client, buf, sizeof buf, 0);
    if (n <= 0) break;
    std::string chunk(buf, static_cast<std::size_t>(n));
    bool forward = true;
    std::chrono::milliseconds delay{-1};
    {
      std::unique_lock lock(mu_);
      // Logged before any refusal, so refused commands are in clientLog() too.
      log_ += chunk;
      // Commands answered with NO here, line by line.
      std::string kept, answers;
      for (std::size_t at = 0; at < chunk.size();) {
        auto end = chunk.find("\r\n", at);
        end = end == std::string::npos ? chunk.size() : end + 2;
        std::string line = chunk.substr(at, end - at);
        at = end;
        if (line.ends_with(" IDLE\r\n")) l.idling = true;
        if (line == "DONE\r\n") l.idling = false;
        else if (auto verb = line.find(' '); verb != std::string::npos)
          l.quiet = line.compare(verb, 6, " IDLE\r") == 0 || line.compare(verb, 6, " NOOP\r") == 0;
        if (auto opened = opens(line)) {
          l.opening = opened->first;
          // Noted before the command is sent on, so the answer to this very SELECT already carries
          // the real number.
          if (opened->second) selected_.insert(opened->first);
        }
        bool refused = false;
        // A limit of 0 means none. Such a refusal uses up no refuse() rule and leaves no time in
        // refusedAt_.
        if (longestSet_ > 0 && fetchedSet(line).size() > longestSet_) {
          refused = true;
          ++refusedCount_;
          answers += line.substr(0, line.find(' ')) + " BAD Failed to parse message set\r\n";
        }
        for (auto& r : refusals_) {
          if (refused) break;
          // Rules are tried in the order armed, and the first that fits in every condition spends
          // one of its times; a rule at 0 is passed over.
          if (r.times > 0 && line.find(r.pattern) != std::string::npos && (!r.uid || fetches(line, *r.uid)) &&
              (r.folder.empty() || r.folder == l.opening)) {
            --r.times;
            refused = true;
            ++refusedCount_;
            refusedAt_.push_back(std::chrono::steady_clock::now());
            answers += line.substr(0, line.find(' ')) + " " + r.answer + "\r\n";
            break;
          }
        }
        if (!refused) kept += line;
      }
      if (!answers.empty() && !sendAll(l.client, answers.data(), answers.size())) break;
      // The cue and the hold below see just the commands that go on to the server.
      chunk = std::move(kept);
      if (!clientPattern_.empty() && !fired_ && chunk.find(clientPattern_) != std::string::npos) {
        forward = clientForward_;
        delay = clientDelay_;
        // Set before the command is forwarded, so the server's answer to it cannot slip through.
        l.mute = true;
        clientPattern_.clear();
        fired_ = true;
      }
      // The counter moves only on a match: with `passing` 2, two matches find 2 and 1 and go
      // through, and the third finds 0 and is held.
      if (!holdPattern_.empty() && chunk.find(holdPattern_) != std::string::npos && holdPassing_-- == 0) {
        holdPattern_.clear();
        holding_ = true;
        held_.notify_all();
        // Waiting gives up mu_, so release() and the other links can go on.
        released_.wait(lock, [&] { return !holding_; });
      }
    }
    if (forward && !chunk.empty() && !sendAll(l.server, chunk.data(), chunk.size())) break;
    // A delay of 0 is a real cue to cut at once, which is why -1 stands for no cue.
    if (delay.count() >= 0) {
      std::this_thread::sleep_for(delay);
      break;
    }
  }
  l.close();
}

}  // namespace velmora::testing
