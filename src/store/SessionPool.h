#pragma once
// Lends an account's receiving protocols to the server operations that run outside a receive
// (folder list, folder changes, flag changes, deletions). A protocol keeps its connection between
// uses. IMAP gives each concurrent user a session of its own; the other kinds share one session
// per key among all its holders, and a shared session is kept alive until its last holder gave it
// back.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/IncomeProtocol.h"

class AccountManager;

class SessionPool {
 public:
  // An opaque caller key of pointer width: 0 for the folder manager's own operations, the folder
  // object for a mail's flag change.
  using Key = std::uintptr_t;

  SessionPool(AccountManager* accounts, int accountId);
  ~SessionPool();
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  // A session for one server call, or null when the account has no receiving protocol. Give it
  // back with releaseSession once the call has returned.
  IncomeProtocol* getSession(Key key);
  void releaseSession(IncomeProtocol* session, Key key);
  // Runs one server call on a session of key 0 and gives the session back: the call's result, or
  // `noSession` when the account has no receiving protocol.
  template <typename Call>
  int withSession(Call&& call, int noSession = -1) {
    IncomeProtocol* session = getSession(0);
    if (session == nullptr) return noSession;
    struct Return {
      SessionPool* pool;
      IncomeProtocol* session;
      ~Return() { pool->releaseSession(session, 0); }
    } giveBack{this, session};
    return call(*session);
  }
  // Applies the account's current settings to every pooled session: a free one at once, one in
  // use once its last holder gave it back (it is lent to no one before).
  void refreshSessions();

  // Every 20th release deletes every session nobody holds.
  static constexpr int kCleanupEvery = 20;

 private:
  struct Entry {
    std::unique_ptr<IncomeProtocol> session;
    int holders = 0;  // IMAP: 0 or 1; shared kinds: every caller that has not given it back
    bool stale = false;  // held while the settings changed: refreshed when given back
  };

  // Both run under mutex_.
  std::unique_ptr<IncomeProtocol> createSession();
  void deleteFreeSessions();

  std::mutex mutex_;
  std::map<Key, std::vector<Entry>> sessions_;
  AccountManager* accounts_;  // not owned
  int releaseCount_ = 0;  // releases since the last clean-up
  int accountId_;
  std::string kind_;  // the account kind, read on the first getSession and kept
};
