// Import and list speed on realistic mail: .eml files written by scripts/bench/gen_mail.py are
// parsed and imported into an encrypted store in the batches the sync engine uses, then the
// store is served over HTTP and the mail window's requests are timed. Run by hand:
//   build/engine/core/routes/realistic_bench CORPUS_DIR [--threads N] [--batch 50] [--workers 8]
// It prints one line per figure; the thread limit stops the import once the store holds N threads.
// With --memory 1 it only serves 15 inbox lists and 3 searches, as a user opening and searching a
// large inbox does, and then prints the process's resident memory every half second for 12 s:
// whether what the answers took comes back once the window goes quiet (run it on a store kept
// with --store, so the import's own memory is not in the figure).
#include <curl/curl.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <queue>
#include <sstream>
#include <thread>

#include "core/http/guard.hpp"
#include "core/keys/attachment_crypto.hpp"
#include "core/http/server.hpp"
#include "core/mime/parse_message.hpp"
#include "core/routes/mail_changes.hpp"
#include "core/routes/mail_routes.hpp"
#include "testing/unavailable_services.hpp"
#include "core/store/quiet_release.hpp"
#include "core/store/sql_rows.hpp"
#include "core/store/store.hpp"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string procStatus(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return line.substr(std::string(key).size());
  return "?";
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Options {
  std::filesystem::path corpus;
  std::size_t threads = 0;  // 0: import everything
  std::size_t batch = 50;
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  int rounds = 30;
  std::filesystem::path store;  // kept between runs: an existing store skips the import
  bool onlyList = false;        // profile the in-process list alone
  bool memory = false;          // resident memory over time after lists and searches
};

// A kept-alive client connection, as the mail window's web view holds one.
class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port), curl_(curl_easy_init()) {
    headers_ = curl_slist_append(nullptr, "Authorization: Bearer bench");
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Client::collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
  }
  ~Client() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  long send(const char* method, const std::string& target, const std::string& body = {}) {
    body_.clear();
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + target;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method);
    if (!body.empty()) {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    } else {
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method);
    }
    if (curl_easy_perform(curl_) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  const std::string& body() const { return body_; }
  // The client shares the process: its copy of a 25 MB answer must not count as the engine's.
  void forget() { std::string().swap(body_); }

 private:
  static std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }
  std::uint16_t port_;
  CURL* curl_;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

void percentiles(const char* what, std::vector<double> v, std::size_t bytes = 0) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return;
  std::printf("%-34s p50 %8.2f ms  p99 %8.2f ms", what, v[v.size() / 2],
              v[std::min(v.size() - 1, v.size() * 99 / 100)]);
  if (bytes) std::printf("  (%zu kB)", bytes / 1024);
  std::printf("\n");
}

std::size_t threadCount(Store& store) {
  auto c = store.writer();
  auto st = sqlrows::Stmt::prepare(c.db().raw(), "SELECT count(*) FROM threads");
  if (!st || !st->step()) return 0;
  return static_cast<std::size_t>(st->integer(0));
}

// Parses batches on worker threads ahead of the single importing thread, as a sync pass
// fetches and parses while the store writes.
void importCorpus(Store& store, const Options& o) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(o.corpus))
    if (e.path().extension() == ".eml") files.push_back(e.path());
  std::sort(files.begin(), files.end());

  std::mutex mu;
  std::condition_variable ready;
  std::map<std::size_t, std::vector<incomingMessage>> parsed;  // batch index -> messages
  std::atomic<std::size_t> nextBatch{0};
  std::atomic<bool> stop{false};
  std::size_t batches = (files.size() + o.batch - 1) / o.batch;
  std::atomic<std::size_t> rawBytes{0};

  auto worker = [&] {
    for (std::size_t b = nextBatch++; b < batches && !stop; b = nextBatch++) {
      {
        // Keep at most a few dozen batches ahead so memory stays flat.
        std::unique_lock lock(mu);
        ready.wait(lock, [&] { return stop || parsed.size() < 64; });
      }
      std::vector<incomingMessage> batch;
      for (std::size_t i = b * o.batch; i < std::min(files.size(), (b + 1) * o.batch); ++i) {
        std::string raw = readFile(files[i]);
        rawBytes += raw.size();
        auto m = parseMessage(raw, std::chrono::system_clock::now());
        if (!m) continue;
        incomingMessage in;
        in.accountId = "acc-bench";
        bool sent = m->sender.Email == "me@example.com";
        in.mailboxId = sent ? "acc-bench/Sent" : "acc-bench/INBOX";
        in.uid = static_cast<std::uint32_t>(i + 1);
        in.seen = sent || i % 3 != 0;
        in.message = std::move(*m);
        batch.push_back(std::move(in));
      }
      std::lock_guard lock(mu);
      parsed.emplace(b, std::move(batch));
      ready.notify_all();
    }
  };

  auto wall0 = Clock::now();
  double cpu0 = cpuSeconds();
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < o.workers; ++i) pool.emplace_back(worker);
  std::size_t messages = 0;
  double importMs = 0;
  for (std::size_t b = 0; b < batches; ++b) {
    std::vector<incomingMessage> batch;
    {
      std::unique_lock lock(mu);
      ready.wait(lock, [&] { return parsed.count(b) != 0; });
      batch = std::move(parsed[b]);
      parsed.erase(b);
      ready.notify_all();
    }
    messages += batch.size();
    auto t0 = Clock::now();
    auto done = store.addMessages(std::move(batch));
    importMs += ms(Clock::now() - t0);
    if (!done) {
      std::fprintf(stderr, "import failed: %s\n", done.error().text().c_str());
      std::exit(1);
    }
    if (o.threads && b % 20 == 19 && threadCount(store) >= o.threads) break;
  }
  stop = true;
  ready.notify_all();
  for (auto& t : pool) t.join();
  double wall = ms(Clock::now() - wall0) / 1000;
  double cpu = cpuSeconds() - cpu0;
  std::printf("imported %zu messages (%.0f MB raw) into %zu threads\n", messages, rawBytes / 1e6, threadCount(store));
  std::printf("%-34s %8.0f msg/s  (store alone %.0f msg/s)\n", "import, parse + store", messages / wall,
              messages / (importMs / 1000));
  std::printf("%-34s %8.3f ms CPU per message (all threads)\n", "import CPU", cpu * 1000 / messages);
}

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);  // as the engine itself sets it
  Options o;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [--threads N] [--batch N] [--workers N] [--rounds N]\n", argv[0]);
    return 2;
  }
  o.corpus = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--store") {
      o.store = argv[i + 1];
      continue;
    }
    if (flag == "--only-list") {
      o.onlyList = std::string(argv[i + 1]) == "1";
      continue;
    }
    if (flag == "--memory") {
      o.memory = std::string(argv[i + 1]) == "1";
      continue;
    }
    std::size_t value = std::stoul(argv[i + 1]);
    if (flag == "--threads") o.threads = value;
    if (flag == "--batch") o.batch = value;
    if (flag == "--workers") o.workers = static_cast<unsigned>(value);
    if (flag == "--rounds") o.rounds = static_cast<int>(value);
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  bool kept = !o.store.empty();
  auto dir = kept ? o.store : std::filesystem::temp_directory_path() / ("velmora-realistic-" + std::to_string(::getpid()));
  bool reuse = kept && std::filesystem::exists(dir / "velmora.db");
  std::filesystem::create_directories(dir);
  std::vector<unsigned char> key(64);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 3);
  auto opened = OpenEncryptedStore((dir / "velmora.db").string(), key,
                                   [](std::span<const unsigned char> k) { return attachmentKey(k); });
  if (!opened) {
    std::fprintf(stderr, "store: %s\n", opened.error().text().c_str());
    return 1;
  }
  std::unique_ptr<Store> store = std::move(*opened);
  if (!reuse) {
    {
      auto c = store->writer();
    (void)sqlrows::exec(c.db().raw(),
                        "INSERT INTO accounts (id, name, email, provider, color, position) VALUES "
                        "('acc-bench', 'Bench', 'me@example.com', 'imap', 'red', 0)");
    (void)sqlrows::exec(c.db().raw(),
                        "INSERT INTO mailboxes (id, account_id, name, role, position, path) VALUES "
                        "('acc-bench/INBOX', 'acc-bench', 'Inbox', 'inbox', 0, 'INBOX'),"
                        "('acc-bench/Sent', 'acc-bench', 'Sent', 'sent', 1, 'Sent')");
    }
    importCorpus(*store, o);
  }

  if (!o.memory) {
    // The list alone, in process: wall and CPU time of this thread, without the HTTP exchange.
    std::vector<double> wall, cpu;
    for (int i = 0; i < o.rounds; ++i) {
      timespec c0{}, c1{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
      auto s = Clock::now();
      // The pieces are only counted, as the route hands them to the connection and lets go.
      std::size_t bytes = 0;
      auto listed = store->WriteThreadsJSON("all", "inbox", "", [&](std::string_view piece) {
        bytes += piece.size();
        return true;
      });
      wall.push_back(ms(Clock::now() - s));
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
      cpu.push_back((c1.tv_sec - c0.tv_sec) * 1e3 + (c1.tv_nsec - c0.tv_nsec) / 1e6);
      if (!listed) std::fprintf(stderr, "list: %s\n", listed.error().text().c_str());
    }
    percentiles("inbox list in process (wall)", wall);
    percentiles("inbox list in process (CPU)", cpu);
    if (o.onlyList) return 0;
  }
  // As the engine gives the store's memory back once the window goes quiet.
  auto quiet = std::make_unique<QuietRelease>([&] { store->ReleaseMemory(); }, std::chrono::seconds(3));
  store->afterLargeRead = [&] { quiet->note(); };
  Events hub;
  UnavailableSyncer syncer;
  StoreMailChanges changes(*store);
  UnavailableAttachmentOpener opener;
  http::Router router;
  registerMailRoutes(router, *store, syncer, hub, changes, opener, {});
  http::Server server(http::withAuth({}, "Bearer bench", router.handler()));
  (void)server.listen("127.0.0.1:0");
  std::thread serving([&] { (void)server.serve(); });

  Client client(server.port());
  if (o.memory) {
    long rssStart = std::stol(procStatus("VmRSS:"));
    std::printf("%-34s %ld kB\n", "RSS before the first request", rssStart);
    const char* searches[] = {"roadmap", "budget+review", "invoice"};
    // The web view spreads its requests over a few kept-alive connections, each served by a
    // thread of its own (and so by an allocator arena of its own).
    Client second(server.port()), third(server.port());
    Client* clients[] = {&client, &second, &third};
    auto s0 = Clock::now();
    for (int i = 0; i < 15; ++i)
      if (long st = clients[i % 3]->send("GET", "/threads?account=all&key=inbox"); st != 200)
        std::fprintf(stderr, "list: %ld\n", st);
    std::size_t listBytes = client.body().size();
    for (int i = 0; i < 3; ++i)
      if (long st = clients[i]->send("GET", std::string("/threads?account=all&key=inbox&q=") + searches[i]); st != 200)
        std::fprintf(stderr, "search: %ld\n", st);
    for (auto* c : clients) c->forget();
    auto last = Clock::now();
    std::printf("15 lists (%zu kB each) and 3 searches in %.0f ms\n", listBytes / 1024, ms(last - s0));
    long peak = std::stol(procStatus("VmHWM:"));
    for (int tick = 0; tick <= 24; ++tick) {
      std::this_thread::sleep_until(last + std::chrono::milliseconds(500 * tick));
      std::printf("RSS %4.1f s after the last answer    %s\n", tick / 2.0, procStatus("VmRSS:").c_str());
    }
    std::printf("%-34s %ld kB\n", "peak RSS", peak);
    server.close();
    serving.join();
    quiet.reset();
    store.reset();
    if (!kept) std::filesystem::remove_all(dir);
    return 0;
  }
  auto timed = [&](const char* what, const std::string& target) {
    std::vector<double> t;
    std::size_t bytes = 0;
    for (int i = 0; i < o.rounds; ++i) {
      auto s = Clock::now();
      long status = client.send("GET", target);
      t.push_back(ms(Clock::now() - s));
      bytes = client.body().size();
      if (status != 200) std::fprintf(stderr, "%s: status %ld\n", what, status);
    }
    percentiles(what, t, bytes);
  };
  timed("GET inbox", "/threads?account=all&key=inbox");
  timed("GET inbox, one-word search", "/threads?account=all&key=inbox&q=roadmap");
  timed("GET inbox, two-word search", "/threads?account=all&key=inbox&q=budget+review");
  client.forget();
  std::printf("%-34s %s\n", "RSS after the lists and searches", procStatus("VmRSS:").c_str());

  // Marking threads read while another client keeps loading the inbox.
  client.send("GET", "/threads?account=all&key=inbox");
  std::vector<std::string> ids;
  {
    auto c = store->writer();
    auto st = sqlrows::Stmt::prepare(c.db().raw(), "SELECT id FROM threads ORDER BY last_date DESC LIMIT 200");
    while (st && st->step().value_or(false)) ids.push_back(st->text(0));
  }
  std::atomic<bool> loading{true};
  std::thread other([&] {
    Client reader(server.port());
    while (loading) reader.send("GET", "/threads?account=all&key=inbox");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<double> patch;
  for (std::size_t i = 0; i < ids.size() && i < static_cast<std::size_t>(o.rounds); ++i) {
    std::string encoded;
    for (char ch : ids[i]) encoded += ch == '/' ? std::string("%2F") : std::string(1, ch);
    auto s = Clock::now();
    long status = client.send("PATCH", "/threads/" + encoded, R"({"unread":false})");
    patch.push_back(ms(Clock::now() - s));
    if (status != 200 && status != 204) std::fprintf(stderr, "PATCH: status %ld %s\n", status, client.body().c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  loading = false;
  other.join();
  client.forget();
  percentiles("PATCH while another client lists", patch);
  std::printf("%-34s %s (peak %s)\n", "RSS after the PATCHes as well", procStatus("VmRSS:").c_str(),
              procStatus("VmHWM:").c_str());

  server.close();
  serving.join();
  quiet.reset();
  store.reset();
  if (!kept) std::filesystem::remove_all(dir);
  return 0;
}
