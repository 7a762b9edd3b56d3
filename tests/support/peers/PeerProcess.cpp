/*
 * Starts a helper program with posix_spawn, without a shell, and tracks it by its pid until it is
 * reaped. Standard input reads /dev/null. Standard error, and also standard output unless a ready
 * pipe is requested, are appended to the log file. With the pipe, the parent keeps only the read
 * end, so readLine sees end of file once the child closes its output or exits. waitForPort and
 * greetingAt are standalone probes that tell when a server listens on a port and what it sends
 * first.
 */
#include "support/peers/PeerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

// Passed to posix_spawn so the child inherits the test's environment.
extern char** environ;

namespace testpeers {

PeerProcess::PeerProcess(const std::vector<std::string>& argv, const std::string& logFile, bool readyPipe) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  int pipeFds[2] = {-1, -1};
  if (readyPipe) {
    // O_CLOEXEC keeps both pipe ends out of the child. The duplicate made as descriptor 1 does not
    // carry the flag, so only that copy survives the exec.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (readyPipe) {
    ::close(pipeFds[1]);
    outFd_ = pipeFds[0];
  }
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

PeerProcess::~PeerProcess() {
  stop();
  if (outFd_ >= 0) ::close(outFd_);
}

// Reads one byte at a time so nothing past the newline is taken from the pipe. One deadline covers
// the whole line. A timeout, end of file, an error and an empty line all return the same empty
// string.
std::string PeerProcess::readLine(int timeoutMs) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (outFd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd pfd{outFd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
    char c;
    if (::read(outFd_, &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::string();
}

bool PeerProcess::running() {
  if (pid_ < 0) return false;
  int status = 0;
  // Reaps an exited child and forgets its pid, so later calls and stop() skip it.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void PeerProcess::stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Dovecot lingers for seconds over clients still logging in; its children end with the master.
  for (int waited = 0; waited < 1500; waited += 10) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Each attempt uses a new socket that is closed at once, whether the connect succeeded or not.
// Attempts repeat every 10 ms until the deadline.
bool waitForPort(const char* host, std::uint16_t port, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &address.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string greetingAt(const char* host, std::uint16_t port, int timeoutMs) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &address.sin_addr);
  std::string line;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char c = 0;
    // One deadline covers the whole line, and at most 4096 bytes are read. A line cut off by the
    // cap, the deadline or a close returns empty.
    while (line.size() < 4096) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd wanted{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&wanted, 1, static_cast<int>(left.count())) <= 0) break;
      if (::recv(fd, &c, 1, 0) != 1) break;
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ::close(fd);
        return line;
      }
      line += c;
    }
  }
  ::close(fd);
  return "";
}

}  // namespace testpeers
