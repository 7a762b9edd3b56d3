/*
 * Keeps the library's single settings record and engine handle in one instance that is made on
 * first use. Each accessor locks the same mutex, and readers get copies. The bound-user list is a
 * text of entries, each ended by ';', which addBoundUser and removeBoundUser edit under the lock.
 */
#include "protocol/auth/AuthContext.h"

#include <vector>

#include "protocol/auth/AuthDigests.h"
#include "protocol/auth/AuthReply.h"

namespace plimoauth {

namespace {

// Drops empty entries and every copy of `user`, then ends each kept entry with ';': "a;b;;a;"
// without "a" becomes "b;".
std::string rebuiltWithout(const std::string& list, const std::string& user) {
  std::string text = list;
  std::vector<std::string> entries;
  splitString(";", text, entries);
  std::string rebuilt;
  for (const std::string& entry : entries) {
    if (!entry.empty() && entry != user) rebuilt += entry + ";";
  }
  return rebuilt;
}

}  // namespace

AuthContext& AuthContext::getInstance() {
  static AuthContext context;
  return context;
}

void AuthContext::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_ = AuthSettings();
}

AuthSettings AuthContext::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_;
}

int AuthContext::setServer(const std::string& host, const std::string& serverName, int number, int port,
                           int sslPort) {
  // A missing host or server name is refused before the lock is taken, leaving the settings
  // unchanged.
  if (host.empty() || serverName.empty()) return kErrMissingArgument;
  std::lock_guard<std::mutex> lock(mutex_);
  settings_.host = host;
  settings_.serverName = serverName;
  settings_.number = number;
  settings_.port = port;
  settings_.sslPort = sslPort;
  return kAuthOk;
}

int AuthContext::setAuthData(const std::string& user, const std::string& boundUsers) {
  // The digests are computed outside the lock: they take a while and need no shared state.
  const bool tooLong = user.size() > kMaxUserLength;
  const std::string clientId = tooLong ? std::string() : user.empty() ? getMachineClientId() : makeClientId(user);
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty list keeps the stored one. A given list is stored even when the user is refused as
  // too long, and in that case the client id stays as it was.
  if (!boundUsers.empty()) settings_.boundUsers = boundUsers;
  if (tooLong) return kErrUserTooLong;
  settings_.clientId = clientId;
  return kAuthOk;
}

void AuthContext::setCaFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_.caFile = path;
}

void AuthContext::addBoundUser(const std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text = settings_.boundUsers;
  std::vector<std::string> entries;
  splitString(";", text, entries);
  for (const std::string& entry : entries) {
    if (entry == user) return;
  }
  // A list that splits into nothing is replaced by the user alone; otherwise the user is appended,
  // so "a;" plus "b" gives "a;b;".
  settings_.boundUsers = entries.empty() ? user + ";" : settings_.boundUsers + user + ";";
}

void AuthContext::removeBoundUser(const std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_.boundUsers = rebuiltWithout(settings_.boundUsers, user);
}

std::string AuthContext::boundUsers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_.boundUsers;
}

std::string AuthContext::clientId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_.clientId;
}

int AuthContext::engine() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_;
}

void AuthContext::setEngine(int handle, bool owned) {
  std::lock_guard<std::mutex> lock(mutex_);
  engine_ = handle;
  ownsEngine_ = owned;
}

bool AuthContext::ownsEngine() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ownsEngine_;
}

void AuthContext::setLocalPorts(const int* ports, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Copies at most eight ports; the rest of the array keeps its values.
  for (int i = 0; i < count && i < 8; ++i) localPorts_[i] = ports[i];
}

void AuthContext::localPorts(int* const* places, int count) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int i = 0; i < count && i < 8; ++i) {
    // A null place is skipped, so a caller can ask for only some of the ports.
    if (places[i] != nullptr) *places[i] = localPorts_[i];
  }
}

}  // namespace plimoauth
