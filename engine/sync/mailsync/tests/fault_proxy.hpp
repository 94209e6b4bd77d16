#pragma once
// A TCP proxy on loopback between the sync job and the real server, which misbehaves on cue the
// way networks do: it cuts the connection or stops passing the server's bytes at a chosen point,
// or passes them slowly. It also keeps what the clients sent, to count commands.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::testing {

class FaultProxy {
 public:
  explicit FaultProxy(std::uint16_t upstream);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::uint16_t port() const { return port_; }

  enum class Action { cut, stall, trickle };
  // Once: after `pattern` has passed from the server and `keep` more bytes with it, the
  // connection is cut, or the server's bytes stop (the client's still go through), or they go on
  // one byte every 50 ms for the rest of that connection.
  void onServer(std::string pattern, std::size_t keep, Action action);
  // Once: when a client sends `pattern`, what it sent is passed on (or dropped) and the
  // connection is cut `delay` later, so the server acts but its answer never arrives.
  void onClient(std::string pattern, bool forward, std::chrono::milliseconds delay);
  // The next `times` client commands whose line contains `pattern` never reach the server: the
  // proxy answers each with a tagged NO in the server's place, carrying `answer` after the tag.
  // Given `uid`, only UID FETCH commands whose UID set holds it count; given `folder`, only
  // commands sent while that folder is the one the connection last selected or examined.
  void refuse(std::string pattern, int times, std::string answer = "NO [CANNOT] refused by the test",
              std::optional<std::uint32_t> uid = std::nullopt, std::string folder = "");
  // The refusals armed so far end: such commands reach the server again.
  void endRefusals();
  // Every UID FETCH whose UID set is longer than `longest` characters is answered BAD, as a
  // server that cannot parse a long message set does.
  void refuseSetsLongerThan(std::size_t longest) { longestSet_ = longest; }
  // How many commands were refused so far.
  int refused() const { return refusedCount_; }
  // When each command refused by refuse() reached the proxy, in order: the gaps between the
  // client's tries.
  std::vector<std::chrono::steady_clock::time_point> refusedAt();
  // Once: the first client command whose line contains `pattern` (after `passing` such commands
  // went through) is held back until release(): the client has sent it and waits, the server has
  // not seen it yet.
  void hold(std::string pattern, int passing = 0);
  // Whether a command is being held back now.
  bool holding();
  // Blocks until a command is held back (true) or `stop` is requested (false).
  bool waitUntilHolding(std::stop_token stop);
  void release();
  // While down, the server is unreachable: new connections are closed at once (links already
  // open are left as they are).
  void setDown(bool down) { down_ = down; }
  // Cuts every link open now, as a server that stops ends its connections.
  void cutAll();
  // How many connections were closed because the server was down.
  int turnedAway() const { return turnedAway_; }
  // While on, every UIDVALIDITY the server states reaches the client as a number never given
  // before, as from a server that renumbers its folders at every look.
  void renumber(bool on) { renumber_ = on; }
  // The same for one folder only: its STATUS answers and the answers that select or examine it.
  void renumberFolder(std::string folder);
  // From now on every folder is numbered anew at every look (each UIDVALIDITY the server states
  // for it, in STATUS and in the answers to EXAMINE, reaches the client as a number never given
  // before) until some client opens it read-write with SELECT; from then on its real number
  // passes. So do servers that keep a folder's numbering only once it was opened read-write.
  // Given `alike`, a folder's made-up number is the same at every look until then: the server
  // numbered it anew once and answers STATUS and EXAMINE alike.
  void renumberUntilSelected(bool alike = false);
  // While on, a client in IDLE hears nothing of the server's untagged responses (new mail,
  // expunges, flag changes), as from a server that accepts IDLE and never reports: what the
  // server said is told once the client has sent DONE, before the IDLE's end, as such a server
  // tells it at the next command.
  void deafIdle(bool on) { deafIdle_ = on; }
  // While on, neither an IDLE nor the NOOPs after it tell anything: the server's untagged
  // responses from the IDLE command up to the client's next other command never reach the
  // client, as from a server whose session stops following the mailbox file while a STATUS
  // still counts the mail in it. The client learns of new mail by asking STATUS or by opening
  // the folder again.
  void quietNoop(bool on) { quietNoop_ = on; }
  // Server bytes: every `from` reaches the client as `to` from now on (within a line).
  void rewrite(std::string from, std::string to);
  // Server bytes reach the client at about this rate from now on (0: full speed).
  void throttle(std::size_t bytesPerSecond) { rate_ = bytesPerSecond; }
  // Whether the armed fault has happened.
  bool fired() const { return fired_; }
  // Everything the clients sent so far.
  std::string clientLog();

 private:
  struct Link;
  void acceptLoop();
  void pumpFromServer(Link& l);
  void pumpFromClient(Link& l);

  std::uint16_t upstream_;
  std::uint16_t port_ = 0;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  std::mutex mu_;
  std::string serverPattern_;
  std::size_t serverKeep_ = 0;
  Action serverAction_ = Action::cut;
  std::string clientPattern_;
  bool clientForward_ = true;
  std::chrono::milliseconds clientDelay_{0};
  std::atomic<bool> fired_{false};
  std::atomic<std::size_t> rate_{0};
  std::atomic<bool> renumber_{false};
  std::atomic<bool> deafIdle_{false};
  std::atomic<bool> quietNoop_{false};
  std::string renumberFolder_;  // guarded by mu_
  std::atomic<std::uint32_t> nextValidity_{4000000000u};
  bool untilSelected_ = false;          // renumberUntilSelected(), under mu_
  bool alike_ = false;                  // its `alike`, under mu_
  std::map<std::string, std::uint32_t> alikeNumbers_;  // folder -> its one made-up number, under mu_
  std::set<std::string> selected_;      // folders some client SELECTed since, under mu_
  std::vector<std::pair<std::string, std::string>> rewrites_;  // under mu_
  struct Refusal {
    std::string pattern;
    int times = 0;
    std::string answer;
    std::optional<std::uint32_t> uid;
    std::string folder;
  };
  std::atomic<std::size_t> longestSet_{0};
  std::vector<Refusal> refusals_;
  std::string holdPattern_;
  int holdPassing_ = 0;
  bool holding_ = false;
  std::condition_variable released_;
  std::condition_variable_any held_;
  std::atomic<bool> down_{false};
  std::atomic<int> turnedAway_{0};
  std::atomic<int> refusedCount_{0};
  std::vector<std::chrono::steady_clock::time_point> refusedAt_;  // under mu_
  std::string log_;
  std::list<Link> links_;
};

}  // namespace velmora::testing
