// Import speed of parsed messages into the encrypted store, in the batches the sync engine
// uses, and the cost of one long conversation.
#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <filesystem>

#include "core/keys/attachment_crypto.hpp"
#include "core/store/store.hpp"

using namespace velmora;

namespace {

// A new encrypted store in its own temporary directory, holding the one account and mailbox that
// the generated messages name.
struct BenchStore {
  std::filesystem::path dir;
  std::unique_ptr<Store> store;
  BenchStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    std::vector<unsigned char> key(64);
    RAND_bytes(key.data(), 64);
    auto s = OpenEncryptedStore((dir / "velmora.db").string(), key,
                                [](std::span<const unsigned char> k) { return attachmentKey(k); });
    // A constructor has no benchmark state to report to, so a store that fails to open ends the
    // program.
    if (!s) std::abort();
    store = std::move(*s);
    auto c = store->writer();
    (void)c->exec(
        "INSERT INTO accounts (id, name, email, provider, color, position) VALUES ('acc-b', 'B', 'me@example.com', "
        "'imap', '#000', 0);"
        "INSERT INTO mailboxes (id, account_id, name, role, position, path) VALUES ('acc-b/INBOX', 'acc-b', 'INBOX', "
        "'inbox', 0, 'INBOX');");
  }
  ~BenchStore() {
    // Lets go of the store before its directory is deleted. After a benchmark has already reset
    // it, this does nothing.
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

// Repeatable filler of at least n bytes. It stops after a whole word, so it can run over by up to
// 9 bytes: the longest word with its separator is 10.
std::string text(std::size_t n, std::uint32_t seed) {
  static const char* words[] = {"meeting", "budget", "quarterly", "review", "please", "attached", "thanks",
                                "schedule", "tomorrow", "project", "update", "draft", "numbers", "team"};
  std::string out;
  while (out.size() < n) {
    seed = seed * 1103515245u + 12345u;
    // Picks from the upper bits, since the low bits of such a generator repeat after a short
    // cycle.
    out += words[(seed >> 16) % 14];
    out += (seed & 0x100) ? "\n" : " ";
  }
  return out;
}

// Builds message n, with all its content following from the arguments. threadRoot counts only when
// refs is not empty; otherwise the message starts a thread under its own id.
incomingMessage message(std::uint32_t n, std::string threadRoot, std::vector<std::string> refs, bool attach) {
  incomingMessage in;
  in.accountId = "acc-b";
  in.mailboxId = "acc-b/INBOX";
  // IMAP UIDs start at 1, so message 0 gets UID 1.
  in.uid = n + 1;
  in.seen = n % 3 == 0;
  auto& m = in.message;
  m.messageId = "m" + std::to_string(n) + "@bench";
  m.references = std::move(refs);
  // Reads m.references because refs has been moved from by now.
  m.threadKey = m.references.empty() ? m.messageId : threadRoot;
  m.subject = "Subject " + std::to_string(n % 997);
  m.sender = Address{"Sender " + std::to_string(n % 50), "s" + std::to_string(n % 50) + "@example.com"};
  m.to = {Address{"Me", "me@example.com"}, Address{"Pat", "pat@example.com"}};
  m.cc = {Address{"Lee", "lee@example.com"}};
  // 54 years of 365 days after the epoch falls in December 2023; one second more per message makes
  // date order follow n.
  m.date = std::chrono::system_clock::time_point{} + std::chrono::hours{24 * 365 * 54} + std::chrono::seconds{n};
  m.body = text(1500, n);
  if (attach) {
    m.attachments.push_back(Attachment{"report-" + std::to_string(n) + ".pdf", 30000, "application/pdf", "", "", false});
    // Goes in step with the attachment record, so that both lists have the same length.
    m.attachmentContents.push_back(text(30000, n * 7 + 1));
  }
  return in;
}

// Mixed mail: a third of the messages answer an earlier one, one in ten carries a 30 KB file.
void BM_ImportBatchesOf50(benchmark::State& state) {
  for (auto _ : state) {
    // Opening the store and building the messages stay outside the measured time.
    state.PauseTiming();
    BenchStore bs;
    std::vector<std::vector<incomingMessage>> batches;
    const std::uint32_t total = static_cast<std::uint32_t>(state.range(0));
    // A total of 2000 gives 40 batches; the inner bound shortens the last one when the total is
    // not a multiple of 50.
    for (std::uint32_t n = 0; n < total; n += 50) {
      std::vector<incomingMessage> batch;
      for (std::uint32_t i = n; i < n + 50 && i < total; ++i) {
        // Messages 1, 4, 7 and so on answer 0, 3, 6, which are never replies themselves. The
        // parent's id is thus also the thread's key.
        bool reply = i % 3 == 1 && i > 0;
        // Wraps around for message 0, where reply is false and the value goes unused.
        std::uint32_t parent = i - 1;
        // Setting the environment variable NOATT, to whatever value, leaves out the attachments.
        batch.push_back(message(i, reply ? "m" + std::to_string(parent) + "@bench" : "",
                                reply ? std::vector<std::string>{"m" + std::to_string(parent) + "@bench"}
                                      : std::vector<std::string>{},
                                std::getenv("NOATT") ? false : i % 10 == 0));
      }
      batches.push_back(std::move(batch));
    }
    state.ResumeTiming();
    for (auto& b : batches)
      if (!bs.store->addMessages(std::move(b))) state.SkipWithError("import failed");
    state.PauseTiming();
    bs.store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Rates use wall time, which also covers waiting for the disk.
BENCHMARK(BM_ImportBatchesOf50)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One conversation of 500 messages, each answering the previous one, in batches of the given size.
void BM_LongThread(benchmark::State& state) {
  const std::size_t batchSize = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    BenchStore bs;
    std::vector<incomingMessage> all;
    std::vector<std::string> chain;
    for (std::uint32_t i = 0; i < 500; ++i) {
      // Takes the chain before the message's own id joins it, so message 0 has no references and
      // its own id, m0@bench, becomes the key the rest share.
      all.push_back(message(i, "m0@bench", chain, false));
      chain.push_back("m" + std::to_string(i) + "@bench");
      // Drops the second entry and keeps the root: after message 20 the chain is m0, m2 to m20.
      if (chain.size() > 20) chain.erase(chain.begin() + 1);  // References are usually trimmed
    }
    state.ResumeTiming();
    for (std::size_t i = 0; i < all.size(); i += batchSize) {
      std::vector<incomingMessage> batch(all.begin() + static_cast<long>(i),
                                         all.begin() + static_cast<long>(std::min(all.size(), i + batchSize)));
      if (!bs.store->addMessages(std::move(batch))) state.SkipWithError("import failed");
    }
    state.PauseTiming();
    bs.store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 500);
}
// Sends the same conversation in 500 calls of one message or 10 calls of 50, which shows what
// batching saves.
BENCHMARK(BM_LongThread)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

// Defines main, so this benchmark has to be a program of its own.
BENCHMARK_MAIN();
