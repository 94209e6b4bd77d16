// End-to-end latency of the mail routes over HTTP on synthetic encrypted stores:
// the inbox list, one- and two-word searches, and the thread detail while a
// writer keeps importing. Built with the tests, run by hand:
//   build/engine/core/routes/mail_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "core/http/guard.hpp"
#include "core/http/server.hpp"
#include "core/routes/mail_routes.hpp"
#include "testing/unavailable_services.hpp"
#include "core/store/mail_queries.hpp"
#include "core/store/sql_rows.hpp"
#include "core/store/store.hpp"

using namespace velmora;

namespace {

// Twenty words, each used with a number from 0 to 49 glued on, give 1000 possible tokens such as
// "budget17"; the plain word by itself never appears in the generated text.
const char* const kWords[] = {"invoice", "meeting", "roadmap", "budget",  "travel",  "review", "contract", "launch",
                              "design",  "hiring",  "offsite", "release", "support", "report", "quarter",  "customer",
                              "pricing", "security", "backup", "deploy"};

std::string sentence(std::mt19937& rng, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % std::size(kWords)];
    s += std::to_string(rng() % 50);
  }
  return s;
}

// The result depends only on the state of rng and on n, so a fixed seed yields the same mail on
// each run. Adding or reordering rng calls here changes all text that follows.
Thread syntheticThread(std::mt19937& rng, int n, const std::string& account, const std::string& inbox) {
  Thread t;
  t.id = account + "/thread-" + std::to_string(n);
  t.accountId = account;
  t.mailboxIds = {inbox};
  t.subject = sentence(rng, 5);
  // About one thread in four is unread.
  t.unread = rng() % 4 == 0;
  for (int i = 0; i < 4; ++i) {
    Message m;
    m.id = t.id + "-m" + std::to_string(i);
    m.from = {"Person " + std::to_string(rng() % 500), "person" + std::to_string(rng() % 500) + "@example.com"};
    m.to = {{"Me", "me@example.com"}};
    // 480000 hours put the mail 20,000 days after the clock's epoch. Threads start 7 minutes apart
    // and their four messages 1 minute apart, so thread n = 2 covers minutes 14 to 17 and never
    // overlaps thread 3, which starts at 21. A higher n is always newer.
    m.date = mailread::timeText(std::chrono::system_clock::time_point{} + std::chrono::hours(480000) +
                               std::chrono::minutes(n * 7 + i));
    m.body = sentence(rng, 60);
    // One rare word per thread, so that a search narrows the list to about 1%.
    if (i == 0) m.body += " topic" + std::to_string(n % 100);
    t.messages.push_back(std::move(m));
  }
  return t;
}

// One seeded store with its own HTTP server on a local port. The routes and the serving thread
// keep references into this object, so it must stay at one address while it lives.
struct Front {
  std::filesystem::path dir;
  std::unique_ptr<Store> store;
  Events hub;
  UnavailableSyncer syncer;
  UnavailableMailChanges changes;
  UnavailableAttachmentOpener opener;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
  std::thread serving;
  std::uint16_t port = 0;
  int threads = 0;

  explicit Front(int count) : threads(count) {
    dir = std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(count));
    // Clears a store left by a run that ended before its destructor, since the inserts below
    // expect an empty database.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::vector<unsigned char> key(64);
    // A fixed pattern will do as a key for throwaway data. The cast keeps the low 8 bits: index 20
    // gives 265, stored as 9.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 13 + 5);
    store = std::move(*OpenEncryptedStore((dir / "velmora.db").string(), key));
    {
      // The writer lives only in this block, so it is gone before the server starts to use the
      // store.
      auto c = store->writer();
      sqlite3* db = c.db().raw();
      (void)sqlrows::exec(db, "INSERT INTO accounts (id, name, email, provider, color, position) VALUES "
                              "('acc-bench', 'Bench', 'me@example.com', 'imap', 'red', 0)");
      (void)sqlrows::exec(db, "INSERT INTO mailboxes (id, account_id, name, role, position, path) VALUES "
                              "('acc-bench/INBOX', 'acc-bench', 'Inbox', 'inbox', 0, 'INBOX')");
      std::mt19937 rng(7);
      (void)mailread::inTransaction(db, [&]() -> Status {
        // All threads go into one transaction instead of one each, and the first failing insert
        // ends the loop with its status.
        for (int n = 0; n < count; ++n)
          if (auto s = mailread::putThread(db, syntheticThread(rng, n, "acc-bench", "acc-bench/INBOX")); !s) return s;
        return {};
      });
    }
    router = std::make_unique<http::Router>();
    registerMailRoutes(*router, *store, syncer, hub, changes, opener, {});
    server = std::make_unique<http::Server>(http::withAuth({}, "Bearer bench", router->handler()));
    (void)server->listen("127.0.0.1:0");
    // Port 0 above lets the system choose a free port, so the number is known only after listen()
    // and is read before any client needs it.
    port = server->port();
    serving = std::thread([this] { (void)server->serve(); });
  }
  ~Front() {
    // The order matters: close() makes serve() return so that join() can finish, the server goes
    // before the store its handlers refer to, and the files are removed once the store is closed.
    server->close();
    serving.join();
    server.reset();
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

Front& front(int count) {
  // Fronts are built on first use and shared by all benchmarks with the same count until the
  // process exits. Callers ask for theirs before the timed loop, so seeding is not measured. The
  // map has no lock, so only the benchmark thread may call this.
  static std::map<int, std::unique_ptr<Front>> fronts;
  auto& f = fronts[count];
  if (!f) f = std::make_unique<Front>(count);
  return *f;
}

// A kept-alive client connection, as the mail window's web view holds one.
class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port), curl_(curl_easy_init()) {
    headers_ = curl_slist_append(nullptr, "Authorization: Bearer bench");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Client::collect);
    // curl keeps this pointer and the header list above, not copies, so the client must not be
    // moved or copied and the list is freed only in the destructor.
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
  }
  ~Client() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  // Gives the status; the answer body is kept in body().
  long get(const std::string& target) {
    // collect() appends, so the previous answer has to go first.
    body_.clear();
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + target;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // 0 is no HTTP status, so a failed transfer also trips the callers' check for 200.
    if (curl_easy_perform(curl_) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  const std::string& body() const { return body_; }

 private:
  static std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    // Any other count than the one offered makes curl abort the transfer.
    return size * n;
  }
  std::uint16_t port_;
  CURL* curl_;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

// Sorts the caller's samples in place. With 40 samples p50 is index 20 and p99 is index 39, the
// slowest one; with 200 samples p99 is index 198, the second slowest.
void reportPercentiles(benchmark::State& state, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void timedGets(benchmark::State& state, const std::string& target) {
  Front& f = front(static_cast<int>(state.range(0)));
  std::vector<double> ms;
  std::size_t bytes = 0;
  // One client serves the whole run, so only the first request pays for connecting.
  Client client(f.port);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    long status = client.get(target);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    // Taken after the clock is read; the counter ends up with the size of the last answer.
    bytes = client.body().size();
    if (status != 200) state.SkipWithError(("status " + std::to_string(status)).c_str());
  }
  state.counters["answer_kB"] = static_cast<double>(bytes) / 1024;
  reportPercentiles(state, ms);
}

void InboxList(benchmark::State& state) { timedGets(state, "/threads?account=all&key=inbox"); }
// Matches the threads whose n ends in 42: 100 of 10,000, or 500 of 50,000.
void SearchOneWord(benchmark::State& state) { timedGets(state, "/threads?account=all&key=inbox&q=topic42"); }
void SearchTwoWords(benchmark::State& state) { timedGets(state, "/threads?account=all&key=inbox&q=topic42+budget"); }

// The parts of the inbox list: the query with row decoding, and the JSON encoding.
void InboxQueryOnly(benchmark::State& state) {
  Front& f = front(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(f.store->Threads("all", "inbox", ""));
}

// What the list route runs: the query written row by row into pieces of text handed on as they
// fill (here only counted).
void InboxTextOnly(benchmark::State& state) {
  Front& f = front(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::size_t bytes = 0;
    auto s = f.store->WriteThreadsJSON("all", "inbox", "", [&](std::string_view piece) {
      bytes += piece.size();
      return true;
    });
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(s);
  }
}

// Stepping the rows of the inbox query without decoding them.
void InboxStepOnly(benchmark::State& state) {
  Front& f = front(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Taking the writer and preparing the statement are inside the timed loop, so the figure
    // covers them as well as the stepping.
    auto c = f.store->writer();
    auto view = mailread::filter(c.db().raw(), "all", "inbox").value();
    auto st = sqlrows::Stmt::prepare(c.db().raw(), std::string("SELECT ") + mailread::kSummaryColumns +
                                                      " FROM threads t WHERE " + view.condition +
                                                      " ORDER BY t.last_date DESC",
                                     {view.args[0]});
    // Summing the length of one column per row gives the loop a result that depends on the rows.
    std::size_t n = 0;
    while (st->step().value_or(false)) n += st->text(4).size();
    benchmark::DoNotOptimize(n);
  }
}

void InboxEncodeOnly(benchmark::State& state) {
  Front& f = front(static_cast<int>(state.range(0)));
  // Loaded once before the loop, so that only the encoding is timed.
  auto threads = f.store->Threads("all", "inbox", "").value();
  for (auto _ : state) benchmark::DoNotOptimize(json::encode(threads));
}

// The whole handler without the socket: query, encoding and the answer text.
void InboxInProcess(benchmark::State& state) {
  Front& f = front(static_cast<int>(state.range(0)));
  // This calls the router itself, not the handler wrapped in withAuth, so no bearer header is
  // needed.
  for (auto _ : state) benchmark::DoNotOptimize(f.router->serveInProcess("GET", "/threads?account=all&key=inbox", ""));
}

void DetailWhileImporting(benchmark::State& state) {
  Front& f = front(static_cast<int>(state.range(0)));
  std::atomic<bool> stop{false};
  std::thread importer([&] {
    std::mt19937 rng(11);
    // Numbers start far above the seeded ones, so imports add new, more recent threads and never
    // replace one being read.
    int n = 10'000'000;
    while (!stop) (void)f.store->PutThread(syntheticThread(rng, n++, "acc-bench", "acc-bench/INBOX"));
  });
  std::mt19937 pick(3);
  std::vector<double> ms;
  Client client(f.port);
  for (auto _ : state) {
    // Only seeded threads are picked. The slash in the id is sent as %2F so that the id stays one
    // path segment.
    std::string target = "/threads/acc-bench%2Fthread-" + std::to_string(pick() % f.threads);
    auto start = std::chrono::steady_clock::now();
    long status = client.get(target);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (status != 200) state.SkipWithError(("status " + std::to_string(status)).c_str());
  }
  // The importer uses stop and f by reference, and destroying a thread that was not joined ends
  // the process, so both steps must come before the return.
  stop = true;
  importer.join();
  reportPercentiles(state, ms);
}

}  // namespace

// Arg is the number of threads front() seeds; the fixed iteration count is also the number of
// samples behind the percentiles.
BENCHMARK(InboxList)->Arg(10000)->Arg(50000)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(SearchOneWord)->Arg(10000)->Arg(50000)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(SearchTwoWords)->Arg(10000)->Arg(50000)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(InboxQueryOnly)->Arg(10000)->Arg(50000)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(InboxTextOnly)->Arg(10000)->Arg(50000)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(InboxStepOnly)->Arg(10000)->Arg(50000)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(InboxEncodeOnly)->Arg(10000)->Arg(50000)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(InboxInProcess)->Arg(10000)->Arg(50000)->Iterations(20)->Unit(benchmark::kMillisecond);
// Its imports stay in the shared store, so it is registered last; a benchmark placed after it
// would run on a larger inbox.
BENCHMARK(DetailWhileImporting)->Arg(10000)->Arg(50000)->Iterations(200)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
