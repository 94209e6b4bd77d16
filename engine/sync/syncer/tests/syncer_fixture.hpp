#pragma once
// A syncer over a real encrypted store in a temporary directory, with an in-memory keychain
// and callbacks that count.
#include <openssl/rand.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/keys/memory_keychain.hpp"
#include "core/store/store.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora {

// Reaches the job table, which only the syncer's own code and these tests see.
struct SyncerProbe {
  static void update(Syncer& s, const std::string& id, const std::function<void(SyncProgress&)>& change) {
    std::shared_ptr<Syncer::Job> job;
    {
      std::lock_guard lock(s.mu_);
      job = s.jobs_.at(id);
    }
    s.update(job, change);
  }
  // Keeps a job alive past Stop, as a task that still runs would.
  static std::shared_ptr<void> hold(Syncer& s, const std::string& id) {
    std::lock_guard lock(s.mu_);
    return s.jobs_.at(id);
  }
  static void updateHeld(Syncer& s, const std::shared_ptr<void>& held, const std::function<void(SyncProgress&)>& change) {
    s.update(std::static_pointer_cast<Syncer::Job>(held), change);
  }
  static std::size_t tasks(Syncer& s) { return s.running_.active(); }
};

namespace testing {

struct StoreDir {
  std::filesystem::path path;
  std::unique_ptr<Store> store;
  StoreDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-syncer-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
    std::vector<unsigned char> key(64);
    RAND_bytes(key.data(), static_cast<int>(key.size()));
    auto opened = OpenEncryptedStore((path / "data" / "velmora.db").string(), key);
    EXPECT_TRUE(opened) << opened.error().text();
    if (opened) store = std::move(*opened);
  }
  ~StoreDir() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

struct Counters {
  std::atomic<int> change{0}, progress{0}, mail{0};
  Syncer::Callbacks callbacks() {
    return {[this] { ++change; }, [this] { ++progress; }, [this](const std::vector<NewMail>&) { ++mail; }};
  }
};

}  // namespace testing
}  // namespace velmora
