#pragma once
// A peer program run by a test: started with an argument vector (no shell), stopped with SIGTERM.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testpeers {

class PeerProcess {
 public:
  // Starts argv[0] with its output appended to logFile; when readyPipe is true, standard output goes to a
  // pipe instead, read with readLine().
  PeerProcess(const std::vector<std::string>& argv, const std::string& logFile, bool readyPipe = false);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // One line of standard output (without the newline); empty after timeoutMs or at the end.
  std::string readLine(int timeoutMs);
  bool running();
  // SIGTERM, then waits for the process to end.
  void stop();

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
};

// Polls until a TCP connection to host:port succeeds; false after timeoutMs.
bool waitForPort(const char* host, std::uint16_t port, int timeoutMs);

// The first line a server at host:port sends on a new connection (without the line end); empty when
// nothing listens or no whole line came within timeoutMs.
std::string greetingAt(const char* host, std::uint16_t port, int timeoutMs);

}  // namespace testpeers
