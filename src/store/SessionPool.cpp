/*
 * Pools receiving-protocol sessions per caller key under one mutex. getSession reuses a pooled
 * entry that is not stale (for IMAP, only an unheld one) or creates one from the account's record.
 * releaseSession drops a hold, refreshes a stale session once it is free, and every
 * kCleanupEvery-th release deletes unheld sessions. refreshSessions marks held sessions stale
 * instead of reconnecting them.
 */
#include "store/SessionPool.h"

#include "runtime/Logger.h"
#include "store/AccountManager.h"
#include "store/CFolderManager.h"

SessionPool::SessionPool(AccountManager* accounts, int accountId) : accounts_(accounts), accountId_(accountId) {}

SessionPool::~SessionPool() {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.clear();
}

std::unique_ptr<IncomeProtocol> SessionPool::createSession() {
  const AccountRecord* account = accounts_->getAccountById(accountId_);
  if (account == nullptr) return nullptr;
  return account->createIncomeProtocol();
}

IncomeProtocol* SessionPool::getSession(Key key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The kind stays empty while the account or its folder manager is missing and is looked up again
  // on the next call; an empty kind shares sessions like the non-IMAP kinds.
  if (kind_.empty()) {
    const AccountRecord* account = accounts_->getAccountById(accountId_);
    if (account != nullptr && account->folderManager != nullptr) kind_ = account->folderManager->getAccountType();
  }
  std::vector<Entry>& entries = sessions_[key];
  if (!entries.empty()) {
    for (Entry& entry : entries) {
      if (entry.stale || (kind_ == "imap" && entry.holders > 0)) continue;
      ++entry.holders;
      return entry.session.get();
    }
  }
  std::unique_ptr<IncomeProtocol> session = createSession();
  if (!session) {
    // Removes only a key that this failed call created, so a key with live entries keeps them.
    if (entries.empty()) sessions_.erase(key);
    return nullptr;
  }
  entries.push_back(Entry{std::move(session), 1});
  // The pointer stays valid when later push_backs move the vector, because each Entry owns its
  // session through a unique_ptr.
  return entries.back().session.get();
}

void SessionPool::releaseSession(IncomeProtocol* session, Key key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = sessions_.find(key);
  if (found != sessions_.end()) {
    for (Entry& entry : found->second) {
      if (entry.session.get() == session && entry.holders > 0) {
        --entry.holders;
        if (entry.holders == 0 && entry.stale) {
          entry.stale = false;
          entry.session->updateSession();
        }
        break;
      }
    }
  }
  // Counts every release, matched or not, so with kCleanupEvery at 20 the 20th, 40th and later
  // multiples clear the unheld sessions.
  releaseCount_ = (releaseCount_ + 1) % kCleanupEvery;
  if (releaseCount_ == 0) deleteFreeSessions();
}

void SessionPool::deleteFreeSessions() {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    std::vector<Entry>& entries = it->second;
    for (auto entry = entries.begin(); entry != entries.end();) {
      entry = entry->holders == 0 ? entries.erase(entry) : entry + 1;
    }
    it = entries.empty() ? sessions_.erase(it) : std::next(it);
  }
}

void SessionPool::refreshSessions() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [key, entries] : sessions_) {
    for (Entry& entry : entries) {
      if (!entry.session) continue;
      // A session in use is not reconnected under its holder's call, which would go on with a
      // torn-down connection.
      if (entry.holders > 0) {
        entry.stale = true;
      } else {
        entry.session->updateSession();
      }
    }
  }
}
