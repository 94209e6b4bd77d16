#include "dovecot_server.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

namespace velmora::imap::testing {
namespace fs = std::filesystem;

namespace {

Status writeFile(const fs::path& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  if (!f) return fail("cannot write " + path.string());
  return {};
}

std::string userName(uid_t uid) {
  if (passwd* pw = ::getpwuid(uid)) return pw->pw_name;
  return std::to_string(uid);
}

const char* kGmailViews = R"(  mailbox "[Gmail]/Starred" {
    special_use = \Flagged
    auto = create
  }
  mailbox "[Gmail]/Important" {
    special_use = \Important
    auto = create
  }
)";

}  // namespace

Result<std::unique_ptr<DovecotServer>> DovecotServer::start(const DovecotOptions& options) {
  std::unique_ptr<DovecotServer> s(new DovecotServer());
  fs::path root = s->dir_.path();
  if (root.empty()) return fail("no temporary directory");
  fs::create_directories(root / "pki");
  auto pki = net::testing::makeTestPki(root / "pki");
  if (!pki) return fail(pki.error());
  s->pki_ = *pki;
  fs::create_directories(root / "base");
  fs::create_directories(root / "state");
  fs::create_directories(root / "mail");

  // Dovecot refuses to run its login and mail processes as root: as root the service users
  // of the package and "nobody" for mail; otherwise everything runs as the current user.
  bool root_ = ::geteuid() == 0;
  std::string internalUser = root_ ? "dovecot" : userName(::geteuid());
  std::string loginUser = root_ ? "dovenull" : internalUser;
  uid_t mailUid = root_ ? 65534 : ::geteuid();
  gid_t mailGid = root_ ? 65534 : ::getegid();
  if (root_) {
    // The unprivileged processes must reach the configuration, users and mail.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    if (::chown((root / "mail").c_str(), mailUid, mailGid) != 0) return fail("cannot hand the maildir over");
  }

  s->users_ = options.users;
  if (auto w = s->writeUsers(); !w) return fail(w.error());
  s->logFile_ = (root / "dovecot.log").string();
  s->config_ = (root / "dovecot.conf").string();
  // A port found free can be taken by another test before the master binds it: the master
  // then stops at once, and the server is started again on other ports.
  for (int attempt = 0;; ++attempt) {
    s->plainPort_ = net::testing::freePort();
    s->tlsPort_ = net::testing::freePort();
    auto launched = s->launch(options, mailUid, mailGid, internalUser, loginUser, root_);
    if (launched) return s;
    if (attempt == 4 || launched.error().text().find("Address already in use") == std::string::npos)
      return fail(launched.error());
  }
}

Status DovecotServer::launch(const DovecotOptions& options, uid_t mailUid, gid_t mailGid,
                             const std::string& internalUser, const std::string& loginUser, bool root_) {
  fs::path root = dir_.path();
  auto* s = this;
  std::string capability = options.capability.empty() ? "" : "imap_capability = " + options.capability + "\n";
  std::string conf = fmt::format(R"(protocols = imap
listen = 127.0.0.1
base_dir = {root}/base
state_dir = {root}/state
log_path = {log}
info_log_path = {log}
default_internal_user = {internal}
default_internal_group = {internalGroup}
default_login_user = {login}
first_valid_uid = 1
disable_plaintext_auth = no
auth_mechanisms = plain login xoauth2
ssl = yes
ssl_cert = <{cert}
ssl_key = <{key}
mailbox_idle_check_interval = 1 secs
auth_failure_delay = 0
{capability}passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {root}/passwd
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={root}/mail/%u
}}
mail_location = maildir:{root}/mail/%u/Maildir{layout}
namespace inbox {{
  inbox = yes
  separator = /
  mailbox Sent {{
    special_use = \Sent
    auto = create
  }}
  mailbox Trash {{
    special_use = \Trash
    auto = create
  }}
{drafts}}}
service imap-login {{
  chroot =
  inet_listener imap {{
    address = 127.0.0.1
    port = {plain}
  }}
  inet_listener imaps {{
    address = 127.0.0.1
    port = {tls}
    ssl = yes
  }}
}}
service anvil {{
  chroot =
}}
)",
                                 fmt::arg("root", root.string()), fmt::arg("log", s->logFile_),
                                 fmt::arg("internal", internalUser),
                                 fmt::arg("internalGroup", root_ ? std::string("dovecot") : internalUser),
                                 fmt::arg("login", loginUser), fmt::arg("cert", s->pki_.server.certFile),
                                 fmt::arg("key", s->pki_.server.keyFile), fmt::arg("capability", capability),
                                 fmt::arg("drafts", std::string(options.draftsFolder ? "  mailbox Drafts {\n    special_use = \\Drafts\n    auto = create\n  }\n" : "") + (options.gmailViews ? kGmailViews : "")), fmt::arg("layout", options.folderTree ? ":LAYOUT=fs" : ""),
                                 fmt::arg("uid", mailUid), fmt::arg("gid", mailGid), fmt::arg("plain", s->plainPort_),
                                 fmt::arg("tls", s->tlsPort_));
  if (auto w = writeFile(s->config_, conf); !w) return fail(w.error());
  if (root_) {
    for (const auto& f : {root / "passwd", fs::path(s->config_), fs::path(s->pki_.server.keyFile)})
      fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }

  {
    std::ofstream truncate(s->logFile_, std::ios::trunc);
  }
  pid_t pid = ::fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    ::execlp("dovecot", "dovecot", "-F", "-c", s->config_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  s->pid_ = pid;
  auto startFailure = [&]() -> Status {
    std::ifstream log(s->logFile_);
    std::string text((std::istreambuf_iterator<char>(log)), {});
    stopMaster();
    return fail("dovecot did not start: " + text);
  };
  // A master that cannot bind stops at once; one that binds answers on both ports. Another
  // process listening on a port would answer too, so the master must still be running.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (auto port : {s->plainPort_, s->tlsPort_})
    while (!net::testing::waitForPort(port, std::chrono::milliseconds(100))) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
      if (pid_ < 0 || std::chrono::steady_clock::now() > until) return startFailure();
    }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    return startFailure();
  }
  return {};
}

Status DovecotServer::writeUsers() {
  std::string passwd = fmt::format("alice:{{PLAIN}}secret::::::\ncarol:{{PLAIN}}{}::::::\nbob:{{PLAIN}}{}::::::\n",
                                   carolPassword(), bobToken());
  for (const auto& [user, password] : users_) passwd += fmt::format("{}:{{PLAIN}}{}::::::\n", user, password);
  // Written aside and renamed, so a login never reads half a file.
  fs::path file = dir_.path() / "passwd";
  if (auto w = writeFile(file.string() + ".new", passwd); !w) return w;
  if (::geteuid() == 0)
    fs::permissions(file.string() + ".new",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  fs::rename(file.string() + ".new", file);
  return {};
}

Status DovecotServer::setPassword(const std::string& user, const std::string& password) {
  for (auto& [name, value] : users_)
    if (name == user) value = password;
  return writeUsers();
}

DovecotServer::~DovecotServer() { stopMaster(); }

void DovecotServer::stopMaster() {
  if (pid_ <= 0) return;
  // The master stops its login, auth and mail processes when it is told to end.
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace velmora::imap::testing
