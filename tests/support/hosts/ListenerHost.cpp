// A POS listener (NP6 frames) in a process of its own, for tests that limit what the
// process may use:
//
//   korva_listener_host <log folder> <descriptor limit> <max connections>
//
// Sets the soft descriptor limit, listens on a free loopback port, writes that port and a
// line break to stdout, and serves until stdin closes; then stops and exits with 0.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/LoggerManager.h"
#include "intake/XMLTCPListener.h"

int main(int argc, char** argv) {
  using namespace korva;
  if (argc != 4) {
    std::cerr << "usage: korva_listener_host <log folder> <descriptor limit> <max connections>\n";
    return 2;
  }
  CurrentLoggerManager()->SetRootPath(argv[1]);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::strtoul(argv[2], nullptr, 10);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::perror("setrlimit");
    return 3;
  }
  TXMLTCPListener listener(32);
  listener.SetTimeout(60000);
  // One client address makes the crowd: the per-address cap is the whole cap here.
  listener.SetMaxConnections(std::strtoul(argv[3], nullptr, 10));
  listener.SetMaxConnectionsPerAddress(std::strtoul(argv[3], nullptr, 10));
  listener.SetOnXML([](TObject*, const pugi::xml_document&, const std::string&, std::string_view, const std::string&,
                       uint64_t) {});
  listener.OpenListener(0, TListenerType::ltNewpos6);
  std::cout << listener.GetPort() << std::endl;
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  listener.CloseListener();
  return 0;
}
