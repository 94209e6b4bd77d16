// The fault proxy for tests outside C++ (the desktop program's): started with the server's port,
// it prints its own port on one line and takes one command per line on standard input:
//   hold PATTERN   the next client command containing PATTERN is held back; "held" is printed
//                  once it is (the client sent it and waits, the server has not seen it)
//   release        the held command goes on to the server
//   down           the server stops: open connections are cut, new ones closed at once
//   up             the server is back
// It ends when its standard input ends.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stop_token>
#include <string>
#include <thread>

#include "fault_proxy.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fault_proxy_server UPSTREAM_PORT\n");
    return 2;
  }
  velmora::testing::FaultProxy proxy(static_cast<std::uint16_t>(std::atoi(argv[1])));
  std::cout << proxy.port() << std::endl;
  std::jthread watcher;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.starts_with("hold ")) {
      proxy.hold(line.substr(5));
      watcher = std::jthread([&proxy](std::stop_token stop) {
        if (proxy.waitUntilHolding(stop)) std::cout << "held" << std::endl;
      });
    } else if (line == "release") {
      proxy.release();
    } else if (line == "down") {
      proxy.setDown(true);
      proxy.cutAll();
    } else if (line == "up") {
      proxy.setDown(false);
    }
  }
  watcher = {};
  proxy.release();
  return 0;
}
