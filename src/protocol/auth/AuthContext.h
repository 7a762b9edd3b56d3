#pragma once
// The authentication library's one settings record. Mail connections of several accounts set the
// client id and run exchanges at the same time, so every read and write goes through one mutex and
// readers take a copy.

#include <mutex>
#include <string>

namespace plimoauth {

struct AuthSettings {
  std::string host;
  int port = 110;
  int sslPort = 995;
  int timeoutSeconds = 5;
  std::string serverName;
  int number = 3000;
  std::string boundUsers;
  std::string clientId;
  // Trusted authorities for the TLS exchange; empty: the system's store.
  std::string caFile;
};

class AuthContext {
 public:
  static AuthContext& getInstance();

  void reset();
  AuthSettings snapshot() const;
  int setServer(const std::string& host, const std::string& serverName, int number, int port, int sslPort);
  int setAuthData(const std::string& user, const std::string& boundUsers);
  void setCaFile(const std::string& path);
  void addBoundUser(const std::string& user);
  void removeBoundUser(const std::string& user);
  std::string boundUsers() const;
  std::string clientId() const;

  // The engine handle; `owned` when the library created it.
  int engine() const;
  void setEngine(int handle, bool owned);
  bool ownsEngine() const;

  void setLocalPorts(const int* ports, int count);
  void localPorts(int* const* places, int count) const;

 private:
  AuthContext() { reset(); }
  mutable std::mutex mutex_;
  AuthSettings settings_;
  int engine_ = 0;
  bool ownsEngine_ = false;
  int localPorts_[8] = {};
};

}  // namespace plimoauth
