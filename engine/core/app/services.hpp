#pragma once
// Stand-ins for the long-lived services the start-up wires together (store, demo data, attachment
// clean-up, event hub, sync engine, planner, protocol service, route table). They are replaced one
// by one as those services are built. None of them pretends to do work it cannot do: nothing is
// opened, loaded, synchronised or served by them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/http/router.hpp"

namespace velmora {

// The database handle. For now it only remembers where the database would live.
class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  // Fills an empty store with the demo mailboxes (nothing to fill yet: there is no database).
  Status Seed(std::chrono::system_clock::time_point now);
  // Removes cached attachment files that no message refers to any more.
  Status CleanFiles();
  // Ids of the stored IMAP accounts, in the order their sync loops start.
  Result<std::vector<std::string>> IMAPAccounts();

 private:
  std::string path_;
};

// Opens (creating and migrating) the encrypted database at `path` with the 64-byte key.
Result<std::shared_ptr<Store>> OpenEncryptedStore(const std::string& path, std::span<const uint8_t> key);

// Opening an attachment reveals it in the file manager through this hook; it can be turned off.
using RevealHook = std::function<Status(const std::string& path)>;
void setRevealHook(RevealHook hook);

// The server-sent event hub.
class Events {
 public:
  void Publish() {}
  void Progress() {}
  void Mail() {}
  void Tools() {}
};

// The sync engine: one loop per IMAP account.
class Syncer {
 public:
  struct Callbacks {
    std::function<void()> change, progress, mail;
  };
  Syncer(std::shared_ptr<Store> store, Callbacks callbacks, bool demo)
      : store_(std::move(store)), callbacks_(std::move(callbacks)), demo_(demo) {}
  // Starts the account's sync loop (none yet: nothing is synchronised).
  void Start(const std::string& accountId);
  bool demo() const { return demo_; }

 private:
  std::shared_ptr<Store> store_;
  Callbacks callbacks_;
  bool demo_;
};

// The calendar, task and Linear service.
class planner {
 public:
  planner(std::shared_ptr<Store> store, std::shared_ptr<Syncer> syncer, std::chrono::seconds httpTimeout)
      : store_(std::move(store)), syncer_(std::move(syncer)), httpTimeout_(httpTimeout) {}

 private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<Syncer> syncer_;
  std::chrono::seconds httpTimeout_;
};

// The Model Context Protocol service: tool bridge and remote connector.
class mcpManager {
 public:
  struct Config {
    std::shared_ptr<Store> store;
    std::shared_ptr<Syncer> sy;
    std::shared_ptr<planner> plan;
    std::string dir;
    std::string remoteNextURL, remoteResultURL;
    std::function<void()> onWrite;
  };
  explicit mcpManager(Config config) : config_(std::move(config)) {}
  bool enabled();        // no settings are stored yet: off
  bool remoteEnabled();  // likewise
  Status setEnabled(bool on);
  void refreshRemote();
  void close();

 private:
  Config config_;
};

// The hosted assistant service's connector endpoints.
inline constexpr const char* kHostedServiceBase = "https://api.brisel.app";

// Registers every route of the engine on `router`. No route is built yet.
void routesWithMCP(http::Router& router, const std::shared_ptr<Store>& store, const std::shared_ptr<Syncer>& syncer,
                   const std::shared_ptr<Events>& events, const std::shared_ptr<mcpManager>& mcp);

// Serves the protocol over standard input and output against the running engine found through
// "mcp-locator.json" in `dataDir`.
Status runMCPStdio(const std::string& dataDir);

}  // namespace velmora
