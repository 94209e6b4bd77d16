// The engine's store and syncer in a process of their own, for the test that kills it at random
// points of a first synchronisation: it opens (or creates) the encrypted store, adds the one
// account when missing and runs its job. With "--until-synced" it leaves cleanly after two
// passes ("--until-pushed": and once no local change is left queued), otherwise it runs until it
// is killed ("--after-a-pass": writing the line "synced" once its first pass has ended).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/keys/attachment_crypto.hpp"
#include "core/keys/keychain.hpp"
#include "core/keys/memory_keychain.hpp"
#include "core/store/store.hpp"
#include "sync/syncer/syncer.hpp"

using namespace velmora;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: sync_runner DB PORT ACCOUNT [--until-synced]\n");
    return 2;
  }
  std::string db = argv[1];
  auto port = static_cast<std::int64_t>(std::atoi(argv[2]));
  std::string account = argv[3];
  bool untilSynced = argc > 4 && std::string(argv[4]) == "--until-synced";
  // "--until-pushed": as "--until-synced", and the queue of local changes is empty as well.
  bool untilPushed = argc > 4 && std::string(argv[4]) == "--until-pushed";
  untilSynced = untilSynced || untilPushed;
  bool sayWhenSynced = argc > 4 && std::string(argv[4]) == "--after-a-pass";

  std::vector<unsigned char> key(64);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  auto store = OpenEncryptedStore(db, key, attachmentKey);
  if (!store) {
    std::fprintf(stderr, "opening the store: %s\n", store.error().text().c_str());
    return 1;
  }
  auto accounts = (*store)->IMAPAccounts();
  if (!accounts) return 1;
  if (accounts->empty()) {
    AccountSettings s;
    s.name = "Alice";
    s.email = "alice@example.com";
    s.username = "alice";
    s.imap = {"127.0.0.1", port, "none"};
    s.smtp = {"127.0.0.1", 1, "none"};
    if (!(*store)->CreateAccount(Account{account, "Alice", s.email, "imap", "#000000", std::nullopt}, s)) return 1;
  }
  auto keychain = std::make_shared<MemoryKeychain>();
  if (!keychain->write(kKeychainService, account, "secret")) return 1;
  SyncerConfig config;
  config.firstRetry = std::chrono::milliseconds(20);
  config.longestRetry = std::chrono::milliseconds(200);
  auto syncer = std::make_unique<Syncer>(**store, keychain, Syncer::Callbacks{}, false, config);
  syncer->Start(account);
  auto queued = [&] {
    auto pending = (*store)->PendingChanges(account);
    return !pending || !pending->empty();
  };
  bool said = false;
  while (!untilSynced || syncer->cycles() < 2 || (untilPushed && queued())) {
    if (sayWhenSynced && !said && syncer->cycles() >= 1) {
      std::printf("synced\n");
      std::fflush(stdout);
      said = true;
    }
    if (untilSynced) syncer->Wake(account);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  syncer.reset();
  return 0;
}
