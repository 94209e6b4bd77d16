#include "dovecot_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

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

// The program by the search path, as a shell would find it; the package puts it in /usr/sbin.
std::string dovecotProgram() {
  std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
  path += ":/usr/sbin";
  std::size_t from = 0;
  while (from <= path.size()) {
    std::size_t to = path.find(':', from);
    if (to == std::string::npos) to = path.size();
    fs::path candidate = fs::path(path.substr(from, to - from)) / "dovecot";
    if (to > from && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    from = to + 1;
  }
  return "/usr/sbin/dovecot";
}

// Writes n in decimal and a terminating NUL at `out`; safe between fork and exec.
void writeDecimal(char* out, long n) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (count > 0) *out++ = digits[--count];
  *out = '\0';
}

// Waits until the server on 127.0.0.1:port sends the greeting this master was configured with,
// or the master ends, or the time is up. The wait is on the master and on the connection, so a
// master that stops is seen at once.
bool greetedByOurMaster(std::uint16_t port, const std::string& greeting, pid_t master,
                        std::chrono::milliseconds within) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  int ended = static_cast<int>(::syscall(SYS_pidfd_open, master, 0));
  auto until = std::chrono::steady_clock::now() + within;
  std::string received;
  bool greeted = false;
  while (!greeted) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd waits[2] = {{fd, POLLIN, 0}, {ended, POLLIN, 0}};
    int polled = ::poll(waits, ended >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0 || (ended >= 0 && waits[1].revents != 0)) break;
    if (waits[0].revents == 0) continue;
    char buffer[512];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
    auto lineEnd = received.find("\r\n");
    if (lineEnd != std::string::npos) {
      greeted = received.starts_with("* OK ") && received.substr(0, lineEnd).ends_with(" " + greeting);
      if (!greeted) break;
    }
  }
  ::close(fd);
  if (ended >= 0) ::close(ended);
  return greeted;
}

// One folder made with the others, with its special-use attribute or, when `specialUse` is
// empty, without one.
std::string madeFolder(const std::string& name, const std::string& specialUse) {
  std::string attribute = specialUse.empty() ? "" : "    special_use = " + specialUse + "\n";
  return "  mailbox " + name + " {\n" + attribute + "    auto = create\n  }\n";
}

// The user's own namespace: folders at the top with "/" between names and special-use
// attributes, or all of them below "INBOX." with "." between names and none.
std::string inboxNamespace(const DovecotOptions& options) {
  bool bare = options.inboxPrefix;
  std::string text = bare ? "namespace inbox {\n  inbox = yes\n  prefix = INBOX.\n  separator = .\n"
                          : "namespace inbox {\n  inbox = yes\n  separator = /\n";
  if (!options.folders.empty()) {
    for (const auto& [name, specialUse] : options.folders) text += madeFolder("\"" + name + "\"", specialUse);
  } else {
    text += madeFolder("Sent", bare ? "" : "\\Sent");
    text += madeFolder("Trash", bare ? "" : "\\Trash");
    if (options.draftsFolder || bare) text += madeFolder("Drafts", bare ? "" : "\\Drafts");
  }
  if (options.gmailViews) text += kGmailViews;
  return text + "}\n";
}

}  // namespace

DovecotOptions inboxPrefixLayout() {
  DovecotOptions options;
  options.inboxPrefix = true;
  options.capability = "IMAP4rev1 LITERAL+ UIDPLUS CHILDREN NAMESPACE IDLE ENABLE";
  return options;
}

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
  // The listening sockets are made here and handed to the master (as a service manager hands
  // them over), so the ports are this server's from the start and nothing else can answer there.
  net::testing::LoopbackListener plain, tls;
  if (plain.fd() < 0 || tls.fd() < 0) return fail("no loopback socket for dovecot");
  s->plainPort_ = plain.port();
  s->tlsPort_ = tls.port();
  static std::atomic<int> started{0};
  s->greeting_ = fmt::format("velmora test server {}-{}", ::getpid(), ++started);
  if (auto launched = s->launch(options, mailUid, mailGid, internalUser, loginUser, root_, plain.fd(), tls.fd());
      !launched)
    return fail(launched.error());
  return s;
}

Status DovecotServer::launch(const DovecotOptions& options, uid_t mailUid, gid_t mailGid,
                             const std::string& internalUser, const std::string& loginUser, bool root_,
                             int plainFd, int tlsFd) {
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
login_greeting = {greeting}
{capability}passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {root}/passwd
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={root}/mail/%u
}}
mail_location = maildir:{root}/mail/%u/Maildir{layout}
{namespace}service imap-login {{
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
                                 fmt::arg("namespace", inboxNamespace(options)), fmt::arg("layout", options.folderTree ? ":LAYOUT=fs" : ""),
                                 fmt::arg("uid", mailUid), fmt::arg("gid", mailGid), fmt::arg("plain", s->plainPort_),
                                 fmt::arg("tls", s->tlsPort_), fmt::arg("greeting", s->greeting_));
  if (auto w = writeFile(s->config_, conf); !w) return fail(w.error());
  if (root_) {
    for (const auto& f : {root / "passwd", fs::path(s->config_), fs::path(s->pki_.server.keyFile)})
      fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }

  {
    std::ofstream truncate(s->logFile_, std::ios::trunc);
  }
  // Everything the child needs is made before the fork: after it only async-signal-safe calls.
  std::string program = dovecotProgram();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("LISTEN_")) env.emplace_back(*e);
  env.emplace_back("LISTEN_FDS=2");
  char listenPid[32] = "LISTEN_PID=";
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(listenPid);
  envp.push_back(nullptr);
  std::string flag = "-F", dashC = "-c";
  char* argv[] = {program.data(), flag.data(), dashC.data(), s->config_.data(), nullptr};

  pid_t pid = ::fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    // The handed sockets go to descriptors 3 and 4 (plain, then TLS), and LISTEN_PID names the
    // master itself, which exec keeps.
    int plainCopy = ::fcntl(plainFd, F_DUPFD, 10), tlsCopy = ::fcntl(tlsFd, F_DUPFD, 10);
    if (plainCopy < 0 || tlsCopy < 0 || ::dup2(plainCopy, 3) < 0 || ::dup2(tlsCopy, 4) < 0) ::_exit(126);
    ::close(plainCopy);
    ::close(tlsCopy);
    writeDecimal(listenPid + std::strlen(listenPid), ::getpid());
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  s->pid_ = pid;
  auto startFailure = [&]() -> Status {
    std::ifstream log(s->logFile_);
    std::string text((std::istreambuf_iterator<char>(log)), {});
    stopMaster();
    return fail("dovecot did not start: " + text);
  };
  if (!greetedByOurMaster(s->plainPort_, s->greeting_, pid, std::chrono::seconds(20))) return startFailure();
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
