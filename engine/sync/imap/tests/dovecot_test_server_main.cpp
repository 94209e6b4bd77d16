// A throw-away Dovecot for tests outside C++ (the web UI's browser tests): started as the C++
// tests start it, with a Drafts folder, it prints one JSON line with its ports and files and
// stops when its standard input ends or it is told to end. With "--inbox-prefix" it keeps the
// user's folders below "INBOX." and offers fewer capabilities.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "dovecot_server.hpp"

int main(int argc, char** argv) {
  using velmora::imap::testing::DovecotOptions;
  using velmora::imap::testing::DovecotServer;
  // "--inbox-prefix": every folder below "INBOX." and fewer capabilities, as some servers have it.
  bool inboxPrefix = argc > 1 && std::string(argv[1]) == "--inbox-prefix";
  DovecotOptions options = inboxPrefix ? velmora::imap::testing::inboxPrefixLayout() : DovecotOptions{};
  options.draftsFolder = true;
  auto server = DovecotServer::start(options);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text().c_str());
    return 1;
  }
  const auto& s = **server;
  auto quoted = [](const std::string& v) {
    std::string out = "\"";
    for (char c : v) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  std::cout << fmt::format(
                   R"({{"plainPort":{},"tlsPort":{},"caFile":{},"certFile":{},"keyFile":{},"configFile":{},"user":"alice","password":"secret"}})",
                   s.plainPort(), s.tlsPort(), quoted(s.caFile()), quoted(s.certFile()), quoted(s.keyFile()),
                   quoted(s.configFile()))
            << std::endl;
  // Blocked only now, so Dovecot itself (already started) still ends on SIGTERM. Either way out
  // returns from main, and the server's destructor stops Dovecot and removes its files.
  sigset_t ending;
  sigemptyset(&ending);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, sig);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
  int sig = 0;
  sigwait(&ending, &sig);
  return 0;
}
