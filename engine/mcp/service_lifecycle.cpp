// The agent service's life cycle: its settings row and the two settings routes, and starting and
// stopping the tool bridge with its locator file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "core/base/log.hpp"
#include "core/http/connection_cap.hpp"
#include "core/http/respond.hpp"
#include "core/http/server.hpp"
#include "core/directories/private_dir.hpp"
#include "core/random/random.hpp"
#include "core/store/store.hpp"
#include "mcp/bridge.hpp"
#include "mcp/mcp_manager.hpp"

namespace velmora {

namespace {

constexpr const char* kLocatorName = "mcp-locator.json";

// Optional members keep "not sent" apart from "false", so one request can change a single switch
// and leave the others alone.
struct settingsUpdate {
  std::optional<bool> enabled, remoteEnabled, writeEnabled;
  void describe(json::Fields& f) {
    f("enabled", enabled)("remoteEnabled", remoteEnabled)("writeEnabled", writeEnabled);
  }
};

struct clientEntry {
  std::string command;
  std::vector<std::string> args;
  void describe(json::Fields& f) { f("command", command)("args", args); }
};
struct clientServers {
  clientEntry velmora;
  void describe(json::Fields& f) { f("velmora", velmora); }
};
// The nested types exist for the shape they encode to:
// {"mcpServers":{"velmora":{"command":...,"args":[...]}}}.
struct clientConfig {
  clientServers mcpServers;
  void describe(json::Fields& f) { f("mcpServers", mcpServers); }
};
struct settingsResponse {
  bool writeEnabled = false, enabled = false, remoteEnabled = false, connected = false;
  std::string remoteStatus, command;
  std::vector<std::string> args;
  clientConfig config;
  void describe(json::Fields& f) {
    f("writeEnabled", writeEnabled)("enabled", enabled)("remoteEnabled", remoteEnabled)("connected", connected)(
        "remoteStatus", remoteStatus)("command", command)("args", args)("config", config);
  }
};

// The running program's absolute path, as the system reports it.
std::string programPath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return path.string();
  return "velmora-engine";
}

std::string locatorPath(const std::string& dir) { return dir + "/" + kLocatorName; }

}  // namespace

mcpManager::mcpManager(Config config) : config_(std::move(config)) {}

// close() only asks the remote loops to stop. They are joined afterwards, without `mu_` held,
// because a loop takes `mu_` in setRemoteStatus and a join under the lock could wait forever.
mcpManager::~mcpManager() {
  close();
  joinRemoteLoops();
}

std::chrono::system_clock::time_point mcpManager::now() const {
  return config_.clock ? config_.clock() : std::chrono::system_clock::now();
}

// Fails closed: no store, a failed query, a missing row and any value but 1 all read as false.
bool mcpManager::flag(const char* sql) {
  if (!config_.store) return false;
  Conn c = config_.store->writer();
  auto v = c->maybe<std::int64_t>(sql);
  return v && *v && **v == 1;
}

bool mcpManager::enabled() { return flag("SELECT enabled FROM mcp_settings WHERE id=1"); }
bool mcpManager::writeEnabled() { return flag("SELECT write_enabled FROM mcp_settings WHERE id=1"); }
bool mcpManager::remoteEnabled() { return flag("SELECT remote_enabled FROM mcp_settings WHERE id=1"); }

json::Encoded mcpManager::settings() {
  settingsResponse s;
  s.command = programPath();
  s.args = {"--mcp", "--data-dir", config_.dir};
  if (config_.remoteToken) {
    auto token = config_.remoteToken();
    s.connected = token && !token->empty();
  }
  s.remoteEnabled = remoteEnabled();
  {
    std::lock_guard lock(mu_);
    s.remoteStatus = remoteStatus_;
  }
  // An empty word is filled in from the token and the switch: no token gives "disconnected", a
  // token with the switch on "connecting", a token with it off "disabled".
  if (s.remoteStatus.empty()) s.remoteStatus = !s.connected ? "disconnected" : s.remoteEnabled ? "connecting" : "disabled";
  s.writeEnabled = writeEnabled();
  s.enabled = enabled();
  s.config.mcpServers.velmora = clientEntry{s.command, s.args};
  return json::encode(s);
}

void mcpManager::routes(http::Router& router) {
  router.handle("GET", "/mcp/settings", [this](http::ResponseWriter& w, http::Request&) {
    http::respond(w, settings(), std::nullopt);
  });
  router.handle("PUT", "/mcp/settings", [this](http::ResponseWriter& w, http::Request& r) {
    settingsUpdate update;
    if (!http::decode(w, r, update)) return;
    // A body that names none of the three switches is an error, not a change of nothing.
    if (!update.enabled && !update.remoteEnabled && !update.writeEnabled) {
      http::respondError(w, requestInvalid());
      return;
    }
    // The switches are applied one by one in this order, and the first failure ends the request.
    // Those already applied stay: if `enabled` succeeds and `remoteEnabled` is then refused, the
    // bridge keeps its new state although the answer is an error.
    if (update.enabled) {
      if (auto s = setEnabled(*update.enabled); !s) return http::respondError(w, s.error());
    }
    if (update.remoteEnabled) {
      if (auto s = setRemoteEnabled(*update.remoteEnabled); !s) return http::respondError(w, s.error());
    }
    if (update.writeEnabled) {
      if (auto s = setWriteEnabled(*update.writeEnabled); !s) return http::respondError(w, s.error());
    }
    http::respond(w, settings(), std::nullopt);
  });
}

// Only the row changes. writeEnabled() queries it at every call, so a running bridge needs no
// restart.
Status mcpManager::setWriteEnabled(bool on) {
  Conn c = config_.store->writer();
  auto r = c->run("UPDATE mcp_settings SET write_enabled=? WHERE id=1", on);
  if (!r) return fail(r.error());
  return {};
}

// Turning the bridge on replaces one that already runs, with a new token, proof key, port and
// locator. If a step after the row was set to 1 fails, the row is put back to 0, so that the
// setting does not claim a bridge that is not there.
Status mcpManager::setEnabled(bool on) {
  std::lock_guard lock(mu_);
  auto store = [&](int value) -> Status {
    Conn c = config_.store->writer();
    auto r = c->run(value ? "UPDATE mcp_settings SET enabled=1 WHERE id=1" : "UPDATE mcp_settings SET enabled=0 WHERE id=1");
    if (!r) return fail(r.error());
    return {};
  };
  if (!on) {
    // The row goes first: if it cannot be written, the bridge keeps running and still agrees with
    // the stored setting.
    if (auto s = store(0); !s) return s;
    stopLocked();
    return {};
  }
  if (auto s = store(1); !s) return s;
  stopLocked();
  auto token = randomBase32(26);
  auto second = randomBase32(26);
  // The key that proves the bridge's answers, drawn apart from the token because the token goes
  // on the wire and this key must not.
  auto proofKey = randomBase32(52);
  if (!token || !second || !proofKey) {
    (void)store(0);
    return fail(!token ? token.error() : !second ? second.error() : proofKey.error());
  }
  std::string bearer = *token + *second;
  http::ServerLimits limits;
  limits.headerTimeout = config_.timers.headerTimeout;
  limits.requestTimeout = config_.timers.requestTimeout;
  limits.idleTimeout = config_.timers.idleTimeout;
  limits.maxHeaderBytes = 4096;
  limits.maxBodyBytes = kBridgeBodyLimit;
  // As many as the main server takes for the descriptors the process has, so that connections
  // held open by others run into the same limit rather than a small one of the bridge's own.
  limits.maxConnections = http::connectionCapFor(http::openFileLimit());
  auto server =
      std::make_unique<http::Server>(bridgeHandler(*this, bearer, *proofKey, config_.timers.toolDeadline), limits);
  // Port 0 lets the system pick a free port. The real number is known only after listen, so the
  // address for the locator is built below it.
  if (auto listened = server->listen("127.0.0.1:0"); !listened) {
    (void)store(0);
    return fail(listened.error());
  }
  std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/tool";
  // Written before the serving thread starts, so a failure here only has to drop the server and
  // has no thread to join.
  if (auto written = writeLocator(url, bearer, *proofKey); !written) {
    server.reset();
    (void)store(0);
    return fail(written.error());
  }
  // The thread borrows this pointer while `server_` takes ownership below. It stays valid because
  // stopLocked joins the thread before it frees the server.
  http::Server* raw = server.get();
  serving_ = std::thread([raw] {
    if (auto served = raw->serve(); !served) logf("MCP bridge stopped: {}", served.error().text());
  });
  server_ = std::move(server);
  token_ = std::move(bearer);
  url_ = std::move(url);
  return {};
}

// The caller holds `mu_`. The order matters: close the server so that serve() can end, join the
// thread that runs it, and only then free the object it uses. Each step is guarded, so calling
// this with nothing running is fine.
void mcpManager::stopLocked() {
  if (server_) server_->close();
  if (serving_.joinable()) serving_.join();
  server_.reset();
  token_.clear();
  url_.clear();
  // Done even when no server was running, which also clears a locator left by an earlier process.
  // A missing file is no error here.
  if (!config_.dir.empty()) ::unlink(locatorPath(config_.dir).c_str());
}

// The settings rows are left as they are, so the user's switches outlast a shutdown. Remote loops
// are told to stop but not waited for.
void mcpManager::close() {
  std::lock_guard lock(mu_);
  stopLocked();
  stopRemoteLocked("disabled");
}

// Removes a leftover locator, but leaves it alone while this manager has a bridge that the file
// describes.
void mcpManager::clearLocator() {
  std::lock_guard lock(mu_);
  if (!server_ && !config_.dir.empty()) ::unlink(locatorPath(config_.dir).c_str());
}

std::string mcpManager::bridgeURL() {
  std::lock_guard lock(mu_);
  return url_;
}

// The text goes to a temporary file in the same directory and is then renamed over the locator, so
// a reader finds the old file or the complete new one, not half of one.
Status mcpManager::writeLocator(const std::string& url, const std::string& token, const std::string& proofKey) {
  if (auto s = privateDir(config_.dir); !s) return s;
  json::Writer w;
  w.beginObject().key("url").string(url).key("token").string(token).key("proofKey").string(proofKey).endObject();
  const std::string body = w.text();
  const std::string path = locatorPath(config_.dir), temporary = path + ".tmp";
  // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, so the secrets are
  // not written to its target.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error{"writing the MCP locator: " + std::string(std::strerror(errno))});
  auto failed = [&](const char* step) {
    // The message is built before the cleanup, since close and unlink may overwrite errno.
    Error e{std::string("writing the MCP locator: ") + step + ": " + std::strerror(errno)};
    ::close(fd);
    ::unlink(temporary.c_str());
    return fail(e);
  };
  // The mode given to open counts only when the file is created. A leftover temporary file keeps
  // its old mode, so it is narrowed here before the token is written.
  if (::fchmod(fd, 0600) != 0) return failed("permissions");
  std::size_t done = 0;
  while (done < body.size()) {
    // write may take only part of the text: with 200 bytes and a first write of 120, `done` is 120
    // and the next call offers the remaining 80.
    ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed("write");
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that a crash does not leave the final name on a file whose
  // contents never reached the disk.
  if (::fsync(fd) != 0) return failed("flush");
  // `failed` is not used from here on: the descriptor is given up even when close reports an
  // error, and closing it twice could hit one opened by another thread.
  if (::close(fd) != 0) {
    ::unlink(temporary.c_str());
    return fail(Error{"writing the MCP locator: close: " + std::string(std::strerror(errno))});
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    Error e{"writing the MCP locator: rename: " + std::string(std::strerror(errno))};
    ::unlink(temporary.c_str());
    return fail(e);
  }
  if (::chmod(path.c_str(), 0600) != 0) return fail(Error{"writing the MCP locator: " + std::string(std::strerror(errno))});
  return {};
}

}  // namespace velmora
