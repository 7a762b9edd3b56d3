#pragma once
// The key server program (ferrix-keyserver) on loopback, started by a test on a free port and
// stopped with SIGTERM when the object goes.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class KeyServerProcess {
 public:
  // Keeps its state in `folder`; `extra` are further arguments ("--refuse", "--stall" ...).
  KeyServerProcess(const std::string& folder, const std::vector<std::string>& extra = {});
  ~KeyServerProcess();
  KeyServerProcess(const KeyServerProcess&) = delete;
  KeyServerProcess& operator=(const KeyServerProcess&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  // The code of the newest outbox mail to the identity ("X-IBC-VeriCode"), empty when none.
  std::string latestCode(const std::string& identity) const;
  std::string requestLog() const;

  // The staged program.
  static std::string program();

 private:
  std::string folder_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace testsupport
