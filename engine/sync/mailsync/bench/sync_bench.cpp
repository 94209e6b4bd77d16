// First sync, a pass with nothing new and a pass after 200 flag changes, timed for the engine's
// syncer and for mbsync against the same loopback Dovecot filled with a generated corpus.
// Usage: sync_bench GENERATOR COUNT [FOLDERS [first]]   (run_bench.sh passes the generator)
// With "first" only the engine's first sync runs, for a profiler to look at it alone; with "flags"
// only the engine's pass after 200 flag changes, thirty times; with "push" mbsync is left out and
// only the pushes of queued flag changes are timed, beside the plain client.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/keys/attachment_crypto.hpp"
#include "core/keys/keychain.hpp"
#include "core/keys/memory_keychain.hpp"
#include "core/store/store.hpp"
#include "dovecot_server.hpp"
#include "sync/imap/login.hpp"
#include "sync/imap/uid_set.hpp"
#include "sync/syncer/syncer.hpp"

using namespace velmora;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

struct Run {
  double seconds = 0;
  long peakKb = 0;
  double cpuSeconds = 0;  // user and system time
};

double cpuOf(const rusage& u) {
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// User and system time of every thread of this process so far: the engine's syncer runs here.
double selfCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return cpuOf(u);
}

// System time alone: the kernel's share (page cache, the store's reads and writes, fsyncs,
// page faults), which an instruction count of the engine's own code does not see.
double selfSystemCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) / 1e6;
}

// Runs a command and gives its wall time and the child's peak memory.
Run runCommand(const std::vector<std::string>& argv) {
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Run r{std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss, cpuOf(usage)};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "%s exited with %d\n", argv[0].c_str(), status);
  return r;
}

// Read and write system calls and bytes written by this process so far (/proc/self/io): a count
// that a busy machine does not blur, for telling apart changes to the store's disk traffic.
struct IoCounts {
  long long reads = 0, writes = 0, written = 0;
};

IoCounts selfIo() {
  IoCounts c;
  std::ifstream in("/proc/self/io");
  std::string key;
  long long value = 0;
  while (in >> key >> value) {
    if (key == "syscr:") c.reads = value;
    if (key == "syscw:") c.writes = value;
    if (key == "write_bytes:") c.written = value;
  }
  return c;
}

// What the store holds on disk once the pass is over: the database file, its log and the
// attachment files. Set against the bytes written, it shows how many times over the stored data
// was written (the log and its checkpoint put every page on disk twice at the least).
struct StoredBytes {
  long long database = 0, log = 0, files = 0;
  long long total() const { return database + log + files; }
};

StoredBytes storedBytes(const fs::path& dir) {
  StoredBytes b;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    auto size = static_cast<long long>(it->file_size(ec));
    if (ec) continue;
    std::string name = it->path().filename().string();
    if (name == "velmora.db") b.database += size;
    else if (name == "velmora.db-wal") b.log += size;
    else if (name.rfind("velmora.db", 0) != 0) b.files += size;
  }
  return b;
}

void printStored(const StoredBytes& stored, long long written, double messages) {
  std::printf("store on disk: %lld MB (database %lld MB, log %lld MB, attachment files %lld MB); %.1f KB written a "
              "message, %.2f times what is stored\n",
              stored.total() >> 20, stored.database >> 20, stored.log >> 20, stored.files >> 20,
              static_cast<double>(written) / 1024 / messages,
              stored.total() ? static_cast<double>(written) / static_cast<double>(stored.total()) : 0.0);
}

// Page faults taken so far: memory the allocator gave back to the kernel and asked for again,
// a count of system time that the machine's load does not blur.
long selfMinorFaults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// The database's largest tables and indexes by the pages they hold, for telling which stored copy
// of the mail the bytes written go to.
void printLargestTables(Store& store) {
  Conn c = store.writer();
  auto st = c->prepare("SELECT name, SUM(pgsize) FROM dbstat GROUP BY name ORDER BY 2 DESC LIMIT 6");
  if (!st) {
    std::printf("tables: %s\n", st.error().text().c_str());
    return;
  }
  std::string line;
  for (auto row = st->step(); row && *row; row = st->step())
    line += fmt::format("{}{} {} MB", line.empty() ? "" : ", ", st->text(0), st->int64(1) >> 20);
  std::printf("largest tables: %s\n", line.c_str());
}

long selfPeakKb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void waitForPasses(Syncer& s, const std::string& id, std::uint64_t n) {
  while (s.cycles() < n) {
    if (auto p = s.Progress(id); p && p->state == "error") std::fprintf(stderr, "sync error: %s\n", p->error.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}


// Sets (or clears) \\Flagged on ten messages in each of 20 folders and times the engine's pass
// that takes them in. The INBOX, the folder the engine idles on, changes last, through a second
// session that holds it selected all along (selecting it would be news to the engine too): the
// server tells the engine of the change at once, so a pass it starts on that news already sees
// every other change. The clock starts before that last change, which the time includes.
double timedFlagPass(imap::Client& admin, imap::Client& inbox, Syncer& syncer, const std::string& id, bool set) {
  const char* op = set ? "+FLAGS.SILENT" : "-FLAGS.SILENT";
  for (int f = 19; f >= 1; --f) {
    if (!admin.select(fmt::format("Folder{:02d}", f), false)) continue;
    (void)admin.uidStore("1:10", op, {"\\Flagged"});
  }
  auto start = Clock::now();
  auto passes = syncer.cycles();
  (void)inbox.uidStore("1:10", op, {"\\Flagged"});
  syncer.Wake(id);
  waitForPasses(syncer, id, passes + 1);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // A wake that came during the pass brings one more, quiet pass: let it end before what follows.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: sync_bench GENERATOR COUNT [FOLDERS [first|flags|push]]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string generator = argv[1], count = argv[2], folders = argc > 3 ? argv[3] : "20";
  bool firstOnly = argc > 4 && std::string_view(argv[4]) == "first";
  bool flagsOnly = argc > 4 && std::string_view(argv[4]) == "flags";
  bool pushOnly = argc > 4 && std::string_view(argv[4]) == "push";
  auto dovecot = imap::testing::DovecotServer::start();
  if (!dovecot) {
    std::fprintf(stderr, "%s\n", dovecot.error().text().c_str());
    return 1;
  }
  fs::path root = fs::path((*dovecot)->configFile()).parent_path();
  fs::path maildir = root / "mail" / "alice" / "Maildir";
  fs::create_directories(maildir);
  auto gen = runCommand({"/usr/bin/python3", generator, maildir.string(), count, folders});
  std::printf("corpus: %s messages in %s folders, generated in %.1f s\n", count.c_str(), folders.c_str(), gen.seconds);
  if (::geteuid() == 0) runCommand({"chown", "-R", "65534:65534", (root / "mail").string()});
  // Dovecot indexes the new files once, before either client is timed.
  runCommand({"doveadm", "-c", (*dovecot)->configFile(), "mailbox", "status", "-u", "alice", "messages", "*"});

  fs::path work = fs::temp_directory_path() / fmt::format("velmora-sync-bench-{}", ::getpid());
  fs::create_directories(work / "mbsync");
  std::string conf = (work / "mbsyncrc").string();
  std::ofstream(conf) << fmt::format(
      "IMAPAccount bench\nHost 127.0.0.1\nPort {}\nUser alice\nPass secret\nSSLType None\nAuthMechs LOGIN\n\n"
      "IMAPStore remote\nAccount bench\n\nMaildirStore local\nPath {}/\nInbox {}/INBOX\nSubFolders Verbatim\n\n"
      "Channel bench\nFar :remote:\nNear :local:\nPatterns *\nCreate Near\nSyncState *\n",
      (*dovecot)->plainPort(), (work / "mbsync").string(), (work / "mbsync").string());

  // ---- the engine ----
  std::vector<unsigned char> key(64);
  RAND_bytes(key.data(), 64);
  auto store = OpenEncryptedStore((work / "engine" / "velmora.db").string(), key, attachmentKey);
  if (!store) return 1;
  std::string id = "acc-bench0000001";
  AccountSettings s;
  s.name = "Alice";
  s.email = "alice@example.com";
  s.username = "alice";
  s.imap = {"127.0.0.1", (*dovecot)->plainPort(), "none"};
  s.smtp = {"127.0.0.1", 1, "none"};
  (void)(*store)->CreateAccount(Account{id, "Alice", s.email, "imap", "#000000", std::nullopt}, s);
  auto keychain = std::make_shared<MemoryKeychain>();
  (void)keychain->write(kKeychainService, id, "secret");
  long before = selfPeakKb();
  Syncer syncer(**store, keychain, {}, false, {});
  double cpuBefore = selfCpu();
  double systemBefore = selfSystemCpu();
  long faultsBefore = selfMinorFaults();
  IoCounts ioBefore = selfIo();
  auto start = Clock::now();
  syncer.Start(id);
  waitForPasses(syncer, id, 1);
  double engineFirst = std::chrono::duration<double>(Clock::now() - start).count();
  double engineFirstCpu = selfCpu() - cpuBefore;
  double engineFirstSystem = selfSystemCpu() - systemBefore;
  long engineFirstFaults = selfMinorFaults() - faultsBefore;
  long enginePeak = selfPeakKb();
  IoCounts io = selfIo();
  io.reads -= ioBefore.reads;
  io.writes -= ioBefore.writes;
  io.written -= ioBefore.written;
  StoredBytes stored = storedBytes(work / "engine");
  if (firstOnly) {
    std::printf("engine first sync: %.2f s, %.2f s CPU (%.3f ms a message, %.2f s of it system), peak %ld MB; %lld "
                "reads, %lld writes, %lld MB written, %ld page faults\n",
                engineFirst, engineFirstCpu, engineFirstCpu * 1000 / std::stod(count), engineFirstSystem,
                enginePeak / 1024, io.reads, io.writes, io.written >> 20, engineFirstFaults);
    printStored(stored, io.written, std::stod(count));
    syncer.Stop(id);
    printLargestTables(**store);
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
  }

  start = Clock::now();
  syncer.Wake(id);
  waitForPasses(syncer, id, 2);
  double engineIdle = std::chrono::duration<double>(Clock::now() - start).count();

  // Only the engine's passes after 200 flag changes, many times over, for a profiler: the flag
  // is set and cleared in turn so every pass has 200 changes to take in.
  if (flagsOnly) {
    imap::ImapConfig ic;
    auto admin = imap::loginIMAP({"127.0.0.1", (*dovecot)->plainPort(), "none"}, "alice", "secret", {}, nullptr, ic);
    auto inbox = imap::loginIMAP({"127.0.0.1", (*dovecot)->plainPort(), "none"}, "alice", "secret", {}, nullptr, ic);
    if (!admin || !inbox || !(*inbox)->select("INBOX", false)) return 1;
    std::printf("flag passes start, pid %d\n", static_cast<int>(::getpid()));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::vector<double> times;
    for (int round = 0; round < 30; ++round) {
      double cpu = selfCpu();
      times.push_back(timedFlagPass(**admin, **inbox, syncer, id, round % 2 == 0));
      std::printf("pass after 200 flag changes: %.3f s, %.3f s CPU\n", times.back(), selfCpu() - cpu);
    }
    std::printf("flag passes end\n");
    std::sort(times.begin(), times.end());
    std::printf("median %.3f s, fastest %.3f s, slowest %.3f s\n", times[times.size() / 2], times.front(), times.back());
    (void)(*admin)->logout();
    (void)(*inbox)->logout();
    syncer.Stop(id);
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
  }

  Run mbFirst, mbIdle;
  if (!pushOnly) {
    mbFirst = runCommand({"mbsync", "-c", conf, "-a"});
    mbIdle = runCommand({"mbsync", "-c", conf, "-a"});
  }

  // ---- 200 flag changes on the server, several rounds ----
  // Each round changes the flags (set and cleared in turn), times the engine's pass that takes
  // them in, then times mbsync taking in the same changes: both see 200 changes every round.
  constexpr int kFlagRounds = 7;
  std::vector<double> engineFlagRuns, mbFlagRuns;
  {
    imap::ImapConfig ic;
    auto admin = imap::loginIMAP({"127.0.0.1", (*dovecot)->plainPort(), "none"}, "alice", "secret", {}, nullptr, ic);
    auto inbox = imap::loginIMAP({"127.0.0.1", (*dovecot)->plainPort(), "none"}, "alice", "secret", {}, nullptr, ic);
    if (!admin || !inbox || !(*inbox)->select("INBOX", false)) return 1;
    // The engine's pass on the news of that selection ends before the changes begin.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int round = 0; round < (pushOnly ? 0 : kFlagRounds); ++round) {
      engineFlagRuns.push_back(timedFlagPass(**admin, **inbox, syncer, id, round % 2 == 0));
      mbFlagRuns.push_back(runCommand({"mbsync", "-c", conf, "-a"}).seconds);
      std::printf("flag round %d: engine %.3f s, mbsync %.3f s\n", round + 1, engineFlagRuns.back(), mbFlagRuns.back());
    }
    (void)(*admin)->logout();
    (void)(*inbox)->logout();
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double engineFlags = pushOnly ? 0 : median(engineFlagRuns);
  double mbFlags = pushOnly ? 1 : median(mbFlagRuns);

  // ---- 10,000 queued flag changes on one folder ----
  // A folder of small single-message threads, written straight into the server's Maildir and
  // synchronised untimed; then every thread is starred locally and the push is timed until the
  // queue is empty.
  constexpr int kPushed = 10000;
  {
    fs::path dirPushed = maildir / ".Pushed";
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(dirPushed / sub);
    for (int i = 0; i < kPushed; ++i) {
      std::string raw = fmt::format(
          "From: Pusher <pusher@example.com>\r\nTo: Alice <alice@example.com>\r\nSubject: Pushed {}\r\n"
          "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <pushed{}@velmora.example>\r\n\r\nStar me.\r\n",
          i, i);
      std::ofstream(dirPushed / "cur" / fmt::format("{}.M{}P1.push,S={}:2,S", 1700000000 + i, i, raw.size()))
          << raw;
    }
    std::ofstream(maildir / "subscriptions", std::ios::app) << "Pushed\n";
    if (::geteuid() == 0) runCommand({"chown", "-R", "65534:65534", (root / "mail").string()});
    runCommand({"doveadm", "-c", (*dovecot)->configFile(), "mailbox", "status", "-u", "alice", "messages", "Pushed"});
  }
  // Two passes that start after the folder is there: the job is woken while it waits, so neither
  // waits for a poll or an IDLE that nothing ends.
  auto passes = syncer.cycles();
  while (syncer.cycles() < passes + 2) {
    syncer.Wake(id);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto queued = [&] {
    auto conn = (*store)->writer();
    auto n = conn->one<std::int64_t>("SELECT COUNT(*) FROM pending_changes");
    return n ? *n : -1;
  };
  // Polled while the push runs: a look that costs the push next to nothing.
  auto anyQueued = [&] {
    auto conn = (*store)->writer();
    auto any = conn->one<bool>("SELECT EXISTS(SELECT 1 FROM pending_changes)");
    return !any || *any;
  };
  std::vector<std::string> pushedThreads;
  {
    auto conn = (*store)->writer();
    auto st = conn->query("SELECT thread_id FROM thread_mailboxes WHERE mailbox_id = ?", id + "/Pushed");
    while (st) {
      auto row = st->step();
      if (!row || !*row) break;
      pushedThreads.push_back(st->text(0));
    }
  }
  // Starred, unstarred, starred again: each round queues 10,000 changes while the push is held
  // off, then times the push until the queue is empty.
  constexpr int kPushRounds = 3;
  std::vector<double> enginePushRuns;
  std::int64_t queuedChanges = 0;
  for (int round = 0; round < kPushRounds; ++round) {
    {
      // Queuing is not timed: without waiting for the disk after each of the 10,000 commits it
      // takes seconds instead of minutes on a busy machine. The push runs with the store's usual
      // durability again.
      std::lock_guard noPush(syncer.mailWrite(id));
      auto usual = (*store)->writer()->one<std::int64_t>("PRAGMA synchronous");
      (void)(*store)->writer()->exec("PRAGMA synchronous=OFF");
      for (const auto& t : pushedThreads) (void)(*store)->SetFlags(t, std::nullopt, round % 2 == 0);
      (void)(*store)->writer()->exec(fmt::format("PRAGMA synchronous={}", usual ? *usual : 2));
    }
    queuedChanges = queued();
    double cpu = selfCpu();
    start = Clock::now();
    syncer.Wake(id);
    while (anyQueued()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    enginePushRuns.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    std::printf("push round %d: %lld changes in %.3f s, engine %.3f s CPU\n", round + 1,
                static_cast<long long>(queuedChanges), enginePushRuns.back(), selfCpu() - cpu);
    // The pass that follows a push ends before the next round queues its changes.
    passes = syncer.cycles();
    syncer.Wake(id);
    waitForPasses(syncer, id, passes + 1);
  }
  double enginePush = median(enginePushRuns);

  // The yardstick: a plain client on its own logged-in connection that selects the folder and
  // sends the same UID STORE over the folder's UID set, reading every answer, as the engine does.
  std::vector<double> plainPushRuns;
  {
    std::vector<std::uint32_t> pushedUids;
    {
      auto conn = (*store)->writer();
      auto st = conn->query("SELECT uid FROM message_locations WHERE mailbox_id = ? ORDER BY uid", id + "/Pushed");
      while (st) {
        auto row = st->step();
        if (!row || !*row) break;
        pushedUids.push_back(static_cast<std::uint32_t>(st->int64(0)));
      }
    }
    std::string set = imap::formatUidSet(pushedUids);
    imap::ImapConfig ic;
    auto plain = imap::loginIMAP({"127.0.0.1", (*dovecot)->plainPort(), "none"}, "alice", "secret", {}, nullptr, ic);
    if (!plain) return 1;
    for (int round = 0; round < kPushRounds; ++round) {
      // The flag starts where the engine's round found it: cleared before a star, set before an unstar.
      bool on = round % 2 == 0;
      (void)(*plain)->select("Pushed", false);
      (void)(*plain)->uidStore(set, on ? "-FLAGS.SILENT" : "+FLAGS.SILENT", {"\\Flagged"});
      (void)(*plain)->select("INBOX", true);
      auto t0 = Clock::now();
      (void)(*plain)->select("Pushed", false);
      auto reported = (*plain)->uidStoreReported(set, on ? "+FLAGS" : "-FLAGS", {"\\Flagged"});
      plainPushRuns.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      std::printf("plain UID STORE round %d: %zu reported in %.3f s\n", round + 1, reported ? reported->size() : 0,
                  plainPushRuns.back());
    }
    (void)(*plain)->logout();
  }
  double plainPush = median(plainPushRuns);

  std::printf("%-28s %10s %10s %8s\n", "", "engine s", "mbsync s", "ratio");
  std::printf("%-28s %10.2f %10.2f %8.2f\n", "first full sync", engineFirst, mbFirst.seconds, engineFirst / mbFirst.seconds);
  std::printf("%-28s %10.2f %10.2f %8.2f\n", "pass with nothing new", engineIdle, mbIdle.seconds, engineIdle / mbIdle.seconds);
  std::printf("%-28s %10.3f %10.3f %8.2f   (median of %d rounds; goal <= 0.7)\n", "pass after 200 flag changes",
              engineFlags, mbFlags, engineFlags / mbFlags, kFlagRounds);
  std::printf("%-28s %10.3f %10s %8s   (%lld queued flag changes on one folder, median of %d rounds)\n",
              "push of queued flag changes", enginePush, "-", "-", static_cast<long long>(queuedChanges), kPushRounds);
  std::printf("%-28s %10.3f %10.3f %8.2f   (engine / plain UID STORE over the UID set; goal <= 1.5)\n",
              "push vs plain UID STORE", enginePush, plainPush, enginePush / plainPush);
  double messages = std::stod(count);
  std::printf("%-28s %10.2f %10.2f %8.2f   (CPU s; per message: engine %.3f ms, mbsync %.3f ms; goal <= 0.5 ms)\n",
              "first full sync, CPU", engineFirstCpu, mbFirst.cpuSeconds, engineFirstCpu / mbFirst.cpuSeconds,
              engineFirstCpu * 1000 / messages, mbFirst.cpuSeconds * 1000 / messages);
  std::printf("peak memory: engine process %ld MB (%ld MB before the sync), mbsync %ld MB\n", enginePeak / 1024,
              before / 1024, mbFirst.peakKb / 1024);
  std::printf("engine first sync disk traffic: %lld reads, %lld writes, %lld MB written; %.2f s system CPU\n",
              io.reads, io.writes, io.written >> 20, engineFirstSystem);
  printStored(stored, io.written, messages);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
