#pragma once
// The Linear connection: the personal API key in the keychain, the two GraphQL requests, and the
// import that replaces every Linear task at once from the issues assigned to the user. Every
// change of the connection and every import holds the Linear lock, across the requests to
// Linear too; reading whether a key is stored takes no lock. A failed import leaves the previous
// import as it was, and a failed connect leaves the previous key and import in place.
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/base/error.hpp"
#include "core/keys/keychain.hpp"
#include "core/https_client/https_client.hpp"
#include "planner/linear/linear_reply.hpp"

namespace velmora {

class Store;

// Linear's GraphQL service; tests put a loopback address in its place.
inline constexpr const char* kLinearBase = "https://api.linear.app";
// The keychain item that holds the key; its presence is the connection state.
inline constexpr const char* kLinearKeyItem = "hdalpx-dfqtkdci-o2";

inline constexpr const char* kLinearViewerQuery = "query VelmoraViewer { viewer { id name } }";
inline constexpr const char* kLinearAssignedQuery =
    "query VelmoraAssigned($after: String) { viewer { id name assignedIssues(first: 50, after: $after) { nodes { id "
    "identifier title url dueDate updatedAt state { name type } } pageInfo { hasNextPage endCursor } } } }";

class LinearImport {
 public:
  // `base` is the service's address without a path ("/graphql" is added); `linearMu` is the
  // lock that serialises all Linear work of its owner. `demo` refuses everything that would
  // reach Linear. Everything referred to outlives this object.
  LinearImport(Store& store, std::shared_ptr<Keychain> keychain, const web::Client& client, std::string base,
               std::mutex& linearMu, bool demo);

  // Whether a key can be read now.
  bool connected();
  // Demo mode: connecting and importing are refused.
  bool demoOnly() const { return demo_; }
  // Checks the key with Linear, then stores it in place of the previous one and removes the
  // previous key's import. Gives the Linear user's name.
  Result<std::string> connect(const std::string& apiKey, std::stop_token stop = {});
  // Removes the key (none stored counts as removed) and then every Linear task.
  Status disconnect();
  // Replaces every Linear task with the issues now assigned to the user; gives their number.
  Result<std::size_t> pull(std::stop_token stop = {});

  // One GraphQL request with the raw key as Authorization: the viewer, or an error when the
  // reply carries errors or no viewer id. `variables` is JSON text ("null" for none).
  Result<linearViewer> linearCall(const std::string& key, const char* query, const std::string& variables,
                                  std::stop_token stop);
  // Stores `key` and removes the previous key's import, in that order of commitment: a key that
  // cannot be stored leaves the import; an import that cannot be removed puts the old key back.
  // Call with the Linear lock held.
  Status replaceLinearConnection(const std::string& key);

 private:
  Store& store_;
  std::shared_ptr<Keychain> keychain_;
  const web::Client& client_;
  std::string endpoint_;
  std::mutex& mu_;
  bool demo_;
};

// A key of 10 to 512 bytes without carriage return, line feed, NUL or space.
bool validLinearKey(const std::string& key);

}  // namespace velmora
