#pragma once
// The running sends of the process, by session id, so that the front end can cancel one from
// another thread. The registry owns its senders: add creates one, remove destroys it, and a
// sender is only ever touched from outside its sending thread under the registry's mutex.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "database/DBRecords.h"

class SmtpProtocol;

class SmtpSessionRegistry {
 public:
  static SmtpSessionRegistry* getInstance();

  // A new sender for the account, registered under a session id no running send has.
  SmtpProtocol* add(const AccountRecord& account);
  // Destroys a registered sender; a pointer the registry does not hold is ignored.
  void remove(SmtpProtocol* sender);
  // Cancels the send with that id; an unknown id changes nothing.
  void cancel(int sessionId);
  // The delayed step of a cancel: breaks off the transmission when the send still runs.
  void cancelTransmission(int sessionId);

  bool contains(int sessionId) const;
  std::size_t size() const;

 private:
  SmtpSessionRegistry() = default;
  int nextId();  // the caller holds m_mutex

  mutable std::mutex m_mutex;
  std::map<int, std::unique_ptr<SmtpProtocol>> m_senders;
  int m_lastId = 0;
};
