/*
 * Holds a mutex-guarded map from mail id to owning account and folder, which a subclass fills
 * through replaceIndex. Reads turn entries into mail objects by finding the owning folder through
 * the account manager and asking it for the mail. Within one pass, owner folders are cached in a
 * local map. A bulk read then completes missing records from the database and drops deleted mails.
 */
#include "store/CSpecialFolder.h"

#include <algorithm>

#include "store/AccountManager.h"
#include "store/CFolderManager.h"

CSpecialFolder::CSpecialFolder(CFolderManager* manager, int cacheSize, const FolderRecord& record,
                               std::string storeDir)
    : CFolder(manager, cacheSize, record, std::move(storeDir)), m_cacheSizeGiven(cacheSize) {}

void CSpecialFolder::replaceIndex(Index index) {
  std::lock_guard<std::mutex> lock(m_indexLock);
  // Swapping keeps the lock to a constant-time exchange. The old map leaves with the parameter.
  m_index.swap(index);
}

bool CSpecialFolder::findIndexEntry(unsigned mailId, Owner& owner) {
  std::lock_guard<std::mutex> lock(m_indexLock);
  const auto found = m_index.find(mailId);
  if (found == m_index.end()) return false;
  // The owner is copied out, so the caller uses it without holding the lock.
  owner = found->second;
  return true;
}

std::shared_ptr<CFolder> CSpecialFolder::ownerFolder(const Owner& owner) {
  AccountManager* accounts = folderManager()->accountManager();
  const AccountRecord* account = accounts->getAccountById(static_cast<int>(owner.accountId));
  if (account == nullptr || accounts->isDeleted(*account)) return nullptr;
  CFolderManager* folders = accounts->folderManagerOf(static_cast<int>(owner.accountId));
  if (folders == nullptr) return nullptr;
  // The folder list as it stands: a look-up must never start a folder-list refresh from a listing.
  for (const CFolderManager::FolderPtr& candidate : folders->folders()) {
    if (candidate->id() != static_cast<int>(owner.folderId)) continue;
    // A view at that id owns no mails, so nothing is resolved through another view's index.
    if (candidate->isView()) return nullptr;
    // A folder still loading its index would not know its mails yet.
    candidate->waitFolderInit();
    return candidate;
  }
  return nullptr;
}

CSpecialFolder::MailPtr CSpecialFolder::resolve(unsigned mailId, const Owner& owner,
                                                std::map<FolderKey, std::shared_ptr<CFolder>>& folders) {
  const FolderKey key(owner.accountId, owner.folderId);
  auto found = folders.find(key);
  // A null folder is cached too. For example, 100 indexed mails of folder 7 in account 3 cost one
  // ownerFolder call per pass, whether or not that folder exists.
  if (found == folders.end()) found = folders.emplace(key, ownerFolder(owner)).first;
  return found->second ? found->second->getMailById(mailId) : nullptr;
}

CSpecialFolder::MailPtr CSpecialFolder::getMailOfAccountFolder(unsigned mailId, unsigned accountId,
                                                               unsigned folderId) {
  // A fresh cache for each call, so a single look-up always sees the current folder list.
  std::map<FolderKey, std::shared_ptr<CFolder>> folders;
  return resolve(mailId, Owner{accountId, folderId}, folders);
}

std::vector<CSpecialFolder::MailPtr> CSpecialFolder::resolveIndex() {
  Index index;
  {
    std::lock_guard<std::mutex> lock(m_indexLock);
    // Working on a copy means a replaceIndex during this pass leaves the pass unaffected.
    index = m_index;
  }
  std::map<FolderKey, std::shared_ptr<CFolder>> folders;
  std::vector<MailPtr> mails;
  mails.reserve(index.size());
  for (const auto& [id, owner] : index) {
    if (MailPtr mail = resolve(id, owner, folders)) mails.push_back(std::move(mail));
  }
  // Runs before the filter below, which reads each mail's info record.
  loadMissingRecords(*db(), mails);
  // A tombstone is a mail deleted here whose row waits for the server's deletion: gone for a view.
  mails.erase(std::remove_if(mails.begin(), mails.end(),
                             [](const MailPtr& mail) {
                               // Either the live state or the stored record marking it deleted is
                               // enough to drop the mail.
                               return mail->state() == kMailDeleted || mail->getEmailInfo(false)->done == kMailDeleted;
                             }),
              mails.end());
  return mails;
}
