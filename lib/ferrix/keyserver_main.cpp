// ferrix-keyserver: the key server as a program, for tests and demonstrations.
//   ferrix-keyserver --dir FOLDER [--port N] [--port-file FILE] [--advertise HOST:PORT]
//                    [--refuse VERB[=CODE]]... [--stall VERB]...
//                    [--bind-key KEY --auth-port N [--auth-tls-port N --auth-cert PEM --auth-key PEM]
//                     [--auth-mode TEXT] [--auth-control NAME]...]
// The authentication-server role runs with --auth-port (0: any free port); its controls: no-mode,
// err1, err220, endless-5549, silent-greeting, close-after-greeting, cr-only.
// Prints "listening on 127.0.0.1:PORT" once ready (then "auth listening on 127.0.0.1:PORT" and
// "auth tls listening on 127.0.0.1:PORT" for the role) and runs until SIGTERM or SIGINT.
#include "ferrix/AuthServer.h"
#include "ferrix/KeyFile.h"
#include "ferrix/KeyServer.h"

#include <csignal>
#include <cstdint>
#include <memory>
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
               "                        [--refuse VERB[=CODE]]... [--stall VERB]...\n"
               "                        [--bind-key KEY --auth-port N [--auth-tls-port N --auth-cert PEM\n"
               "                         --auth-key PEM] [--auth-mode TEXT] [--auth-control NAME]...]\n");
  return 2;
}

bool applyControl(const std::string& name, ferrix::AuthControls& controls) {
  if (name == "no-mode") {
    controls.offerMode = false;
  } else if (name == "err1") {
    controls.refuseWithCodeOne = true;
  } else if (name == "err220") {
    controls.refuseWith220 = true;
  } else if (name == "endless-5549") {
    controls.endlessDeviceUnknown = true;
  } else if (name == "silent-greeting") {
    controls.silentGreeting = true;
  } else if (name == "close-after-greeting") {
    controls.closeAfterGreeting = true;
  } else if (name == "cr-only") {
    controls.crOnlyLineEnds = true;
  } else {
    return false;
  }
  return true;
}

bool parsePort(const std::string& value, std::uint16_t& port) {
  char* end = nullptr;
  const long number = std::strtol(value.c_str(), &end, 10);
  if (end == value.c_str() || *end != '\0' || number < 0 || number > 65535) return false;
  port = static_cast<std::uint16_t>(number);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ferrix::KeyServerOptions options;
  std::string portFile;
  std::vector<std::pair<std::string, int>> refused;
  std::vector<std::string> stalled;
  ferrix::AuthServerOptions authOptions;
  ferrix::AuthControls authControls;
  bool authRole = false;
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
    } else if (arg == "--bind-key") {
      authOptions.bindKey = value;
    } else if (arg == "--auth-port") {
      if (!parsePort(value, authOptions.port)) return usage();
      authRole = true;
    } else if (arg == "--auth-tls-port") {
      if (!parsePort(value, authOptions.tlsPort)) return usage();
      authOptions.tls = true;
    } else if (arg == "--auth-cert") {
      authOptions.certificateFile = value;
    } else if (arg == "--auth-key") {
      authOptions.keyFile = value;
    } else if (arg == "--auth-mode") {
      authControls.offeredMode = value;
    } else if (arg == "--auth-control") {
      if (!applyControl(value, authControls)) return usage();
    } else {
      return usage();
    }
  }
  if (options.folder.empty()) return usage();
  if (authRole && authOptions.bindKey.empty()) return usage();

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
  // The port file tells the caller that everything listens: the authentication role starts first.
  std::unique_ptr<ferrix::AuthServer> authServer;
  if (authRole) {
    authServer = std::make_unique<ferrix::AuthServer>(server, authOptions);
    authServer->verifier().setControls(authControls);
    if (!authServer->start(error)) {
      std::fprintf(stderr, "ferrix-keyserver: authentication role: %s\n", error.c_str());
      return 1;
    }
  }
  if (!portFile.empty() && !ferrix::writeFileAtomic(portFile, std::to_string(server.port()) + "\n")) {
    std::fprintf(stderr, "ferrix-keyserver: cannot write %s\n", portFile.c_str());
    return 1;
  }
  std::printf("listening on %s\n", server.address().c_str());
  if (authServer) {
    std::printf("auth listening on 127.0.0.1:%u\n", static_cast<unsigned>(authServer->port()));
    if (authOptions.tls) std::printf("auth tls listening on 127.0.0.1:%u\n", static_cast<unsigned>(authServer->tlsPort()));
  }
  std::fflush(stdout);
  int received = 0;
  sigwait(&stopSignals, &received);
  if (authServer) authServer->stop();
  server.stop();
  return 0;
}
