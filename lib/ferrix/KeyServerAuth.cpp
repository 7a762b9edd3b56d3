// What the authentication-server role asks of the key server: its users, their passwords and keys.
#include "ferrix/KeyServer.h"

#include "ferrix/KeyFile.h"
#include "ferrix/SmCrypto.h"

namespace ferrix {

// Normalizes the identity before the lookup. An unknown identity gives false, and so does any
// status other than 0 (active), such as 2 pending or 3 disabled; in these cases the password is
// never checked.
bool KeyServer::passwordIsRight(const std::string& identity, const std::string& password) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = users_.find(normalizeIdentity(identity));
  return found != users_.end() && found->second.status == 0 && passwordMatches(found->second, password);
}

std::string KeyServer::sealedKeyFor(const std::string& identity, const std::string& secret) {
  return sealedKey(normalizeIdentity(identity), secret);
}

// Takes no lock and looks up no user, so it gives a scalar for any identity. The scalar is derived
// from master_ and the normalized identity.
std::vector<unsigned char> KeyServer::scalarOf(const std::string& identity) const {
  return sm2ScalarForIdentity(master_, normalizeIdentity(identity));
}

std::string KeyServer::mailOneTimeCode(const std::string& identity) {
  const std::string id = normalizeIdentity(identity);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = users_.find(id);
  if (found == users_.end()) return std::string();
  // Each call replaces the pending second-factor code, so an earlier code that was mailed but not
  // yet used stops matching.
  found->second.factor = newCode();
  lastCodes_[id] = found->second.factor;
  writeMail(id, "Second-factor code", found->second.factor,
            "Your one-time code is " + found->second.factor + ".");
  return found->second.factor;
}

bool KeyServer::oneTimeCodeMatches(const std::string& identity, const std::string& code) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = users_.find(normalizeIdentity(identity));
  if (found == users_.end()) return false;
  const std::string& expected = found->second.factor;
  // An empty pending code never matches, not even an empty input. The length is compared first so
  // that the constant-time comparison only ever runs over equal-sized buffers.
  if (expected.empty() || expected.size() != code.size() ||
      !equalConstantTime(reinterpret_cast<const unsigned char*>(expected.data()),
                         reinterpret_cast<const unsigned char*>(code.data()), code.size())) {
    return false;
  }
  // Clearing the code on success makes it good for one use only: a second check with the same code
  // fails.
  found->second.factor.clear();
  return true;
}

}  // namespace ferrix
