#include "protocol/smtp/SmtpSessionRegistry.h"

#include <limits>

#include "protocol/smtp/SmtpProtocol.h"
#include "runtime/Logger.h"

SmtpSessionRegistry* SmtpSessionRegistry::getInstance() {
  static SmtpSessionRegistry* instance = new SmtpSessionRegistry;  // cancel jobs may outlive main
  return instance;
}

int SmtpSessionRegistry::nextId() {
  // Positive ids only, so that 0 stays "not registered" and the text form never starts with "-";
  // after a wrap the ids still in use are skipped.
  do {
    m_lastId = m_lastId == std::numeric_limits<int>::max() ? 1 : m_lastId + 1;
  } while (m_senders.count(m_lastId) != 0);
  return m_lastId;
}

SmtpProtocol* SmtpSessionRegistry::add(const AccountRecord& account) {
  auto sender = std::make_unique<SmtpProtocol>(account);
  std::lock_guard<std::mutex> lock(m_mutex);
  const int id = nextId();
  sender->m_sessionId = id;
  SmtpProtocol* added = sender.get();
  m_senders.emplace(id, std::move(sender));
  return added;
}

void SmtpSessionRegistry::remove(SmtpProtocol* sender) {
  std::unique_ptr<SmtpProtocol> removed;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_senders.begin(); it != m_senders.end(); ++it) {
      if (it->second.get() == sender) {
        removed = std::move(it->second);
        m_senders.erase(it);
        break;
      }
    }
  }
  // Destroyed outside the mutex (its disconnect may wait for the server): once out of the map no
  // cancel can reach it, and one that found it before has returned, since it held the mutex.
}

void SmtpSessionRegistry::cancel(int sessionId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto found = m_senders.find(sessionId);
  if (found == m_senders.end()) {
    LOG_INFO("no running send with session id %d", sessionId);
    return;
  }
  found->second->cancel();
}

void SmtpSessionRegistry::cancelTransmission(int sessionId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto found = m_senders.find(sessionId);
  if (found != m_senders.end()) found->second->cancelTransmission();
}

bool SmtpSessionRegistry::contains(int sessionId) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_senders.count(sessionId) != 0;
}

std::size_t SmtpSessionRegistry::size() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_senders.size();
}
