/*
 * Copies the Linear issues assigned to the user into the tasks table as rows with source 'linear',
 * using an API key held in the system keychain. Connecting tries the key against Linear before it
 * replaces the stored key and drops the old rows; a pull then fetches the issues and swaps the
 * rows in one transaction. Connecting, pulling and disconnecting hold the same mutex throughout,
 * network calls included, so the key cannot change under a running pull.
 */
#include "planner/linear/linear_import.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <vector>

#include "core/store/mail_sql.hpp"
#include "core/store/store.hpp"
#include "planner/linear/linear_issue.hpp"
#include "planner/linear/provider_request.hpp"

namespace velmora {

namespace {

// At most 20 pages of 50 issues are read per import.
constexpr int kMaxPages = 20;

}  // namespace

bool validLinearKey(const std::string& key) {
  if (key.size() < 10 || key.size() > 512) return false;
  // The explicit length 4 is needed because the set contains a NUL: taken as a plain C string it
  // would end there, and the space after it would not be checked.
  return key.find_first_of(std::string_view("\r\n\0 ", 4)) == std::string::npos;
}

// The mutex belongs to the caller and must outlive this object.
LinearImport::LinearImport(Store& store, std::shared_ptr<Keychain> keychain, const web::Client& client,
                           std::string base, std::mutex& linearMu, bool demo)
    : store_(store),
      keychain_(std::move(keychain)),
      client_(client),
      endpoint_(std::move(base) + "/graphql"),
      mu_(linearMu),
      demo_(demo) {}

// Tells whether a key can be read now, without asking Linear. Any failed read, not just a missing
// item, counts as not connected.
bool LinearImport::connected() { return keychain_->read(kKeychainService, kLinearKeyItem).has_value(); }

Result<linearViewer> LinearImport::linearCall(const std::string& key, const char* query, const std::string& variables,
                                              std::stop_token stop) {
  // The query is dumped as JSON to escape its quotes and line breaks, while `variables` is
  // inserted as it stands and so must already be JSON, such as null or {"after":null}.
  std::string body = std::string(R"({"query":)") + nlohmann::json(query).dump() + R"(,"variables":)" + variables + "}";
  auto reply = providerPost(client_, endpoint_, key, body, stop);
  if (!reply) return fail(reply.error());
  auto decoded = decodeLinearReply(*reply);
  if (!decoded) return fail(decoded.error());
  // A GraphQL reply can be well formed and still carry errors, so successful decoding is not
  // enough.
  if (!decoded->errors.empty() || decoded->viewer.id.empty())
    return fail(problem("Linear could not complete the request. Check the API key permissions or try again later."));
  return std::move(decoded->viewer);
}

Result<std::string> LinearImport::connect(const std::string& apiKey, std::stop_token stop) {
  if (demo_) return fail(problem("Demo mode cannot connect Linear."));
  if (!validLinearKey(apiKey)) return fail(requestInvalid());
  std::lock_guard lock(mu_);
  auto viewer = linearCall(apiKey, kLinearViewerQuery, "null", stop);
  if (!viewer) return fail(viewer.error());
  if (auto replaced = replaceLinearConnection(apiKey); !replaced) return fail(replaced.error());
  return viewer->name;
}

// Expects the caller to hold the mutex. Database and keychain have no common transaction, so the
// rows are deleted first but not committed, then the key is written, and the commit comes last.
// Either failure can then be undone.
Status LinearImport::replaceLinearConnection(const std::string& key) {
  auto previous = keychain_->read(kKeychainService, kLinearKeyItem);
  // Only a missing item means there was no key before. After any other read error the old key
  // would be unknown and could not be put back later.
  if (!previous && !previous.error().is(kKeychainItemMissing))
    return fail(problem("Unlock this computer's keyring before replacing the Linear connection."));
  auto tx = store_.begin();
  if (!tx) return fail(tx.error());
  if (auto removed = tx->run("DELETE FROM tasks WHERE source = 'linear'"); !removed) return fail(removed.error());
  if (auto stored = keychain_->write(kKeychainService, kLinearKeyItem, key); !stored) {
    tx->rollback();
    return fail(problem("Could not save the Linear API key in this computer's keyring. The previous import was kept."));
  }
  auto committed = tx->commit();
  if (committed) return {};
  // The new key would now stand beside the old key's import: put the keychain back as it was.
  Status restored = previous ? keychain_->write(kKeychainService, kLinearKeyItem, *previous)
                             : keychain_->remove(kKeychainService, kLinearKeyItem);
  if (!restored)
    return fail(
        problem("Could not update the Linear cache or restore its credential. Reconnect Linear before pulling again."));
  return committed;
}

// A missing key is no error, so a call that failed at deleting the rows can be repeated.
Status LinearImport::disconnect() {
  std::lock_guard lock(mu_);
  if (auto removed = keychain_->remove(kKeychainService, kLinearKeyItem);
      !removed && !removed.error().is(kKeychainItemMissing))
    return removed;
  Conn c = store_.writer();
  if (auto removed = c->run("DELETE FROM tasks WHERE source = 'linear'"); !removed) return fail(removed.error());
  return {};
}

Result<std::size_t> LinearImport::pull(std::stop_token stop) {
  if (demo_) return fail(problem("Demo mode cannot access Linear."));
  std::lock_guard lock(mu_);
  auto key = keychain_->read(kKeychainService, kLinearKeyItem);
  if (!key) return fail(problem("Connect Linear first."));

  // Every page is read before anything is written, so a failure part-way keeps the previous import.
  std::vector<linearIssue> issues;
  std::optional<std::string> cursor;
  for (int page = 1;; ++page) {
    std::string variables = std::string(R"({"after":)") + (cursor ? nlohmann::json(*cursor).dump() : "null") + "}";
    auto viewer = linearCall(*key, kLinearAssignedQuery, variables, stop);
    if (!viewer) return fail(viewer.error());
    for (auto& issue : viewer->issues) issues.push_back(std::move(issue));
    if (!viewer->hasNextPage) break;
    // An empty or repeated cursor would ask for the same page again.
    if (viewer->endCursor.empty() || (cursor && viewer->endCursor == *cursor))
      return fail(problem("Linear returned invalid pagination. Your previous import was kept."));
    // Reached only when another page follows, so exactly 20 × 50 = 1,000 issues still pass.
    if (page == kMaxPages)
      return fail(problem("More than 1,000 assigned Linear issues were returned. Your previous import was kept."));
    cursor = viewer->endCursor;
  }

  // Taken once, so all issues of a pull are mapped with the same time.
  std::string stamp = mailsql::utcMillis(std::chrono::system_clock::now());
  auto tx = store_.begin();
  if (!tx) return fail(tx.error());
  if (auto removed = tx->run("DELETE FROM tasks WHERE source = 'linear'"); !removed) return fail(removed.error());
  for (const auto& issue : issues) {
    auto task = linearTask(issue, stamp);
    if (!task) return fail(task.error());
    auto inserted = tx->run(
        "INSERT INTO tasks (id, title, notes, status, due_date, thread_id, source, remote_url, remote_state, "
        "updated_at) VALUES (?, ?, '', ?, ?, NULL, 'linear', ?, ?, ?)",
        task->id, task->title, task->status, task->dueDate, task->remoteUrl, task->remoteState, task->updatedAt);
    if (!inserted) return fail(inserted.error());
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return issues.size();
}

}  // namespace velmora
