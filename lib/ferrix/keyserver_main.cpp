// ferrix-keyserver: the key server as a program, for tests and demonstrations.
//   ferrix-keyserver --dir FOLDER [--port N] [--port-file FILE] [--advertise HOST:PORT]
//                    [--refuse VERB[=CODE]]... [--stall VERB]...
// Prints "listening on 127.0.0.1:PORT" once ready and runs until SIGTERM or SIGINT.
#include "ferrix/KeyFile.h"
#include "ferrix/KeyServer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: ferrix-keyserver --dir FOLDER [--port N] [--port-file FILE] [--advertise HOST:PORT]\n"
               "                        [--refuse VERB[=CODE]]... [--stall VERB]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ferrix::KeyServerOptions options;
  std::string portFile;
  std::vector<std::pair<std::string, int>> refused;
  std::vector<std::string> stalled;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--dir") {
      options.folder = value;
    } else if (arg == "--port") {
      const long port = std::strtol(value.c_str(), nullptr, 10);
      if (port < 0 || port > 65535) return usage();
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--port-file") {
      portFile = value;
    } else if (arg == "--advertise") {
      options.advertisedKeyServer = value;
    } else if (arg == "--refuse") {
      const auto eq = value.find('=');
      refused.emplace_back(value.substr(0, eq), eq == std::string::npos ? 20027 : std::atoi(value.c_str() + eq + 1));
    } else if (arg == "--stall") {
      stalled.push_back(value);
    } else {
      return usage();
    }
  }
  if (options.folder.empty()) return usage();

  // Block the stop signals before any thread starts, so that only sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  ferrix::KeyServer server(options);
  for (const auto& entry : refused) server.refuse(entry.first, entry.second);
  for (const auto& verb : stalled) server.stall(verb);
  std::string error;
  if (!server.start(error)) {
    std::fprintf(stderr, "ferrix-keyserver: %s\n", error.c_str());
    return 1;
  }
  if (!portFile.empty() && !ferrix::writeFileAtomic(portFile, std::to_string(server.port()) + "\n")) {
    std::fprintf(stderr, "ferrix-keyserver: cannot write %s\n", portFile.c_str());
    return 1;
  }
  std::printf("listening on %s\n", server.address().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&stopSignals, &received);
  server.stop();
  return 0;
}
