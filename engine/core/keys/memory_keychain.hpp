#pragma once
// A keychain that lives only in this process's memory: demo runs and tests, never real secrets at rest.
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/keys/keychain.hpp"

namespace velmora {

class MemoryKeychain : public Keychain {
 public:
  Result<std::string> read(std::string_view service, std::string_view account) override;
  Status write(std::string_view service, std::string_view account, std::string_view value) override;
  Status remove(std::string_view service, std::string_view account) override;

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

}  // namespace velmora
