#pragma once
// The folder class of the built-in special account. Besides the folder itself it keeps an index of
// mails that other folders own: mail id -> {account id, folder id}. The mails stay with their own
// folders (borrowed, never owned here); the index only says where to find them, so each look-up
// resolves an entry afresh and a mail that its folder has removed since is simply not found.
//
// Locks: the index lock is held only to read or replace the index, never while a mail is resolved,
// so a view never holds a lock of its own while it takes an account's or another folder's.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "store/CFolder.h"

class CSpecialFolder : public CFolder {
 public:
  struct Owner {
    std::uint32_t accountId = 0;
    std::uint32_t folderId = 0;
  };
  using Index = std::map<std::uint32_t, Owner>;

  // The mail object as its own folder holds it, or null when the account (or it is deleted), the
  // folder or the mail cannot be found. Views own no mail and are never asked.
  MailPtr getMailOfAccountFolder(unsigned mailId, unsigned accountId, unsigned folderId);

 protected:
  CSpecialFolder(CFolderManager* manager, int cacheSize, const FolderRecord& record, std::string storeDir);

  void replaceIndex(Index index);
  bool findIndexEntry(unsigned mailId, Owner& owner);
  // The indexed mails that can be found and are not deleted, in ascending id order, records read.
  std::vector<MailPtr> resolveIndex();
  int cacheSize() const { return m_cacheSizeGiven; }

 private:
  using FolderKey = std::pair<std::uint32_t, std::uint32_t>;
  // The folder that owns the mails of `owner`, once its index is loaded; null when it is gone.
  std::shared_ptr<CFolder> ownerFolder(const Owner& owner);
  MailPtr resolve(unsigned mailId, const Owner& owner, std::map<FolderKey, std::shared_ptr<CFolder>>& folders);

  const int m_cacheSizeGiven;
  std::mutex m_indexLock;
  Index m_index;  // guarded by m_indexLock
};
