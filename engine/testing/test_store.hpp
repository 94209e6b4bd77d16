#pragma once
// An encrypted store for a test, in a folder of the test's own. The key is fixed, so the database
// of a failing run can be opened again by hand.
#include <filesystem>
#include <memory>
#include <vector>

#include "core/store/store.hpp"

namespace velmora::testing {

inline Result<std::unique_ptr<Store>> openTestStore(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::vector<unsigned char> key(64);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  return OpenEncryptedStore((dir / "velmora.db").string(), key);
}

}  // namespace velmora::testing
