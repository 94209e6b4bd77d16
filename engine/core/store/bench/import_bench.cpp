// Import throughput of synthetic mail (thread, message and full-text rows, in batches of one
// transaction each) through the encrypting page store and through plain SQLite on the same
// schema and settings. The difference is the cost of encryption.
#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/store/schema.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store_connect.hpp"
#include "core/store/store_files.hpp"
#include "core/store/xts_cipher.hpp"
#include "core/store/xts_vfs.hpp"

using namespace velmora;

namespace {

struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-bench-XXXXXX").string();
    // mkdtemp writes the chosen suffix over the X characters, so it needs the mutable string.
    dir = ::mkdtemp(tmpl.data());
  }
  ~Scratch() {
    std::error_code ec;
    // The error_code overload reports a failure through ec, so a cleanup error does not throw out
    // of the destructor.
    std::filesystem::remove_all(dir, ec);
  }
};

sql::Db openDatabase(const std::string& path, bool encrypted) {
  if (encrypted) {
    xts::registerVfs();
    // A new random key for each database; nothing here keeps it for opening the file again later.
    std::vector<unsigned char> key(64);
    RAND_bytes(key.data(), 64);
    auto db = storeconn::openWriter(storefiles::databaseUri(path), key);
    if (!db) throw std::runtime_error(db.error().text());
    return std::move(*db);
  }
  // Naming SQLite's stock unix VFS keeps the plain database off the encrypting one, whichever is
  // the default.
  auto db = sql::Db::open("file:" + path + "?vfs=unix", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) throw std::runtime_error(db.error().text());
  (void)db->exec("PRAGMA busy_timeout=5000; PRAGMA foreign_keys=ON; PRAGMA temp_store=MEMORY; "
                 "PRAGMA journal_mode=WAL; PRAGMA secure_delete=ON; PRAGMA mmap_size=0;");
  return std::move(*db);
}

// Deterministic filler text: the same seed and count give the same words, so the plain and
// encrypted databases get equal rows. Each word is followed by a space, the last one too.
std::string words(std::int64_t seed, int count) {
  static const char* vocab[] = {"meeting", "invoice", "project", "review",  "quarterly", "schedule", "budget",
                                "travel",  "contract", "design", "release", "customer",  "support",  "update",
                                "agenda",  "proposal", "report", "launch",  "feedback",  "hiring"};
  std::string out;
  // The multiply and add spread neighbouring seeds far apart; unsigned arithmetic simply wraps on
  // overflow.
  std::uint64_t x = static_cast<std::uint64_t>(seed) * 6364136223846793005ULL + 1442695040888963407ULL;
  for (int i = 0; i < count; ++i) {
    // Folds the high bits into the low ones before the multiplication, so that the next word
    // depends on more than the low bits. The state carries over from word to word.
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    out += vocab[x % 20];
    out += ' ';
  }
  return out;
}

// One database under import, with its statements prepared once.
struct Importer {
  // Member order matters: destruction runs in reverse, so the statements go before the connection,
  // and the connection before the directory that holds its files.
  Scratch scratch;
  sql::Db db;
  sql::Stmt thread, message, search;
  // Runs on across batches, so that ids do not repeat: with 200 rows a batch, the second one
  // starts at acc-b/t200.
  std::int64_t n = 0;

  explicit Importer(bool encrypted) {
    std::string path = (scratch.dir / "velmora.db").string();
    db = openDatabase(path, encrypted);
    // Each migration gets a transaction of its own. The line break before the semicolon ends a
    // trailing SQL line comment, which would otherwise swallow the COMMIT.
    for (auto m : schema::migrations()) (void)db.exec(fmt::format("BEGIN; {}\n; COMMIT;", m));
    (void)db.exec("INSERT INTO accounts (id, name, email, provider, color, position) VALUES ('acc-b', 'B', 'b@example.com', 'imap', '#000', 0)");
    // Prepared only after the migrations, because SQLite resolves table and column names when it
    // prepares a statement.
    thread = std::move(*db.prepare("INSERT INTO threads (id, account_id, subject, snippet, participants, last_date, has_attachments) "
                                   "VALUES (?1, 'acc-b', ?2, ?3, '[]', ?4, 0)"));
    message = std::move(*db.prepare("INSERT INTO messages (id, thread_id, sender, recipients, cc, date, body, attachments) "
                                    "VALUES (?1, ?2, '{\"name\":\"S\",\"email\":\"s@example.com\"}', '[]', '[]', ?3, ?4, '[]')"));
    search = std::move(*db.prepare("INSERT INTO search (rowid, subject, people, body) VALUES (?1, ?2, 'S s@example.com', ?3)"));
  }

  // One batch of synthetic mail in one transaction.
  bool batch(int rows) {
    // Takes the write lock at the start instead of at the first insert, so a busy database shows
    // up before any row is built.
    if (!db.exec("BEGIN IMMEDIATE")) return false;
    for (int i = 0; i < rows; ++i, ++n) {
      std::string tid = fmt::format("acc-b/t{}", n);
      std::string subject = words(n, 6);
      std::string body = words(n * 7 + 1, 300);
      // The remainder keeps the seconds field valid: message 61 gets second 01. Dates therefore
      // repeat every 60 messages.
      std::string date = fmt::format("2024-01-01T00:00:{:02}.000Z", n % 60);
      (void)thread.bindAll(tid, subject, body.substr(0, 120), date);
      (void)thread.run();
      (void)thread.reset();
      // The rowid of the thread just inserted, which becomes the rowid of its search row. It must
      // be read here, before the message insert replaces it.
      std::int64_t doc = db.lastInsertRowid();
      (void)message.bindAll(fmt::format("acc-b/m{}", n), tid, date, body);
      (void)message.run();
      (void)message.reset();
      (void)search.bindAll(doc, subject, body);
      (void)search.run();
      (void)search.reset();
    }
    return static_cast<bool>(db.exec("COMMIT"));
  }
};

// CPU time used by the calling thread alone; time spent waiting is not in it. Only the difference
// between two readings means anything.
double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void importMail(benchmark::State& state, bool encrypted) {
  const int rows = static_cast<int>(state.range(0));
  // Built before the loop, so opening and migrating are not timed. The one database serves all
  // iterations and grows with each batch.
  Importer importer(encrypted);
  for (auto _ : state)
    if (!importer.batch(rows)) state.SkipWithError("import failed");
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * rows), benchmark::Counter::kIsRate);
}

// Both databases side by side, batch for batch, so that load from elsewhere on the machine falls
// on both alike: the CPU time of each, and the cost of encryption as a percentage of plain.
void BM_ImportSideBySide(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  // Both start counting at zero and so import identical mail.
  Importer plain(false), encrypted(true);
  double plainSeconds = 0, encryptedSeconds = 0;
  for (auto _ : state) {
    double t0 = threadSeconds();
    if (!plain.batch(rows)) state.SkipWithError("plain import failed");
    // One reading ends the plain measurement and starts the encrypted one, so no gap lies between
    // them.
    double t1 = threadSeconds();
    if (!encrypted.batch(rows)) state.SkipWithError("encrypted import failed");
    double t2 = threadSeconds();
    plainSeconds += t1 - t0;
    encryptedSeconds += t2 - t1;
  }
  // Rows per database, not the sum of both.
  double total = static_cast<double>(state.iterations() * rows);
  state.counters["plain_rows_per_cpu_s"] = total / plainSeconds;
  state.counters["xts_rows_per_cpu_s"] = total / encryptedSeconds;
  // With 2.0 s plain and 2.5 s encrypted this gives (1.25 - 1) * 100 = 25 percent.
  state.counters["xts_cost_pct"] = (encryptedSeconds / plainSeconds - 1.0) * 100.0;
}

void BM_ImportPlain(benchmark::State& state) { importMail(state, false); }
void BM_ImportEncrypted(benchmark::State& state) { importMail(state, true); }

// The cipher alone on one database page: the floor of what encryption adds per page read or written.
void BM_CipherPage(benchmark::State& state) {
  xts::Cipher cipher;
  std::vector<unsigned char> key(64), page(xts::kPageSize);
  RAND_bytes(key.data(), 64);
  RAND_bytes(page.data(), static_cast<int>(page.size()));
  cipher.setKey(key.data());
  std::uint64_t n = 0;
  for (auto _ : state) {
    // Encrypts in place, so each pass works on the previous pass's output, under a new unit number
    // that starts at 1.
    cipher.encrypt(xts::UnitKind::dbPage, ++n, page.data(), page.data(), xts::kPageSize);
    // Makes the compiler treat the buffer as used, so it cannot drop the work being measured.
    benchmark::DoNotOptimize(page.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * xts::kPageSize);
}

// The cipher on one 24-byte log frame header: almost all of it is the per-call cost.
void BM_CipherFrameHeader(benchmark::State& state) {
  xts::Cipher cipher;
  std::vector<unsigned char> key(64), header(24);
  RAND_bytes(key.data(), 64);
  cipher.setKey(key.data());
  std::uint64_t n = 0;
  for (auto _ : state) {
    cipher.encrypt(xts::UnitKind::walFrameHeader, ++n, header.data(), header.data(), 24);
    benchmark::DoNotOptimize(header.data());
  }
}

// 150 batches of 200 make 30,000 messages. The fixed count lets both variants grow to the same
// size; if the library chose it, the faster one could end up with a larger database.
BENCHMARK(BM_ImportPlain)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(150);
BENCHMARK(BM_ImportEncrypted)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(150);
BENCHMARK(BM_ImportSideBySide)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(150);
BENCHMARK(BM_CipherPage);
BENCHMARK(BM_CipherFrameHeader);

}  // namespace

BENCHMARK_MAIN();
