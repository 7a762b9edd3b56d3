/*
 * Serves the folders of the built-in special account. A name with the local-store prefix makes a
 * temporary folder, which defers every call to CFolder; any other name is a view whose fixed SQL
 * condition is run on main.db to build an id-to-owner index. CSpecialFolder stores that index and
 * resolves it into the mails that other folders own. A view loads its index in the constructor and
 * again on each update. Listing only resolves the index already held.
 */
#include "store/CSearchFolder.h"

#include <cstdio>
#include <string>

#include "database/DBManager.h"
#include "mailcore/MCObject.h"
#include "runtime/AbstractCallback.h"
#include "runtime/Logger.h"
#include "runtime/ProgressEvent.h"
#include "runtime/StrUtil.h"
#include "store/CFolderManager.h"
#include "store/StoreNames.h"

namespace {

using store_names::kLocalStorePrefix;
// The single bit that the favourite condition requires to be set in a row's flag column.
constexpr int kFavouriteBit = 131072;

// A function-local static built once, so the c_str() that getSearchCondition returns stays valid
// for the rest of the program. The text is "flag & 131072 = 131072".
const std::string& favouriteCondition() {
  static const std::string condition = [] {
    char text[64];
    std::snprintf(text, sizeof text, "flag & %d = %d", kFavouriteBit, kFavouriteBit);
    return std::string(text);
  }();
  return condition;
}

}  // namespace

std::shared_ptr<CSearchFolder> CSearchFolder::create(CFolderManager* manager, int cacheSize,
                                                     const FolderRecord& record, const std::string& storeDir) {
  std::shared_ptr<CSearchFolder> folder(new CSearchFolder(manager, cacheSize, record, storeDir));
  // A temporary folder is emptied on its own thread; a view has nothing more to start.
  folder->start();
  return folder;
}

CSearchFolder::CSearchFolder(CFolderManager* manager, int cacheSize, const FolderRecord& record,
                             std::string storeDir)
    : CSpecialFolder(manager, cacheSize, record, std::move(storeDir)),
      m_record(record),
      m_temporary(isTemporaryName(record.folder_name)) {
  // A view loads here with no callback, so construction sends no event. A temporary folder builds
  // no index.
  if (!m_temporary) initFolder(nullptr);
}

bool CSearchFolder::isTemporaryName(const std::string& name) { return StrUtil::startsWith(name, kLocalStorePrefix); }

const char* CSearchFolder::getSearchCondition(const std::string& name) {
  // Names must match exactly. A name outside these four, such as a temporary folder's name, gets
  // null, and the caller then keeps -1.
  if (name == "favorite") return favouriteCondition().c_str();
  if (name == "starred") return "istop > 0";
  if (name == "unread") return "isread = 0";
  if (name == "security") return "(encrypted != 0 or signed != 0)";
  return nullptr;
}

int CSearchFolder::initFolder(AbstractCallback* callback) {
  LOG_INFO("entering account_name:%s, folder:%s, cache size:%u", folderManager()->getAccountEmail().c_str(),
           folderInfo().folder_name.c_str(), static_cast<unsigned>(cacheSize()));
  std::vector<MailRecord> rows;
  // A view starts at -1, so an unknown name reports failure even though no query runs.
  int result = m_temporary ? 0 : -1;
  {
    // mailcore objects autoreleased during the query are released when this block ends, before the
    // index is built.
    mailcore::AutoreleasePool pool;
    if (const char* condition = getSearchCondition(m_record.folder_name)) {
      result = db()->queryMailIDsUserCondtion(rows, condition);
    }
  }
  LOG_INFO("queryMailIndexByFolder return:%d, headers size:%u", result, static_cast<unsigned>(rows.size()));
  // A failed query may have delivered some rows: the view stays empty rather than half filled.
  if (result != 0) rows.clear();
  Index index;
  for (const MailRecord& row : rows) {
    // Rows whose done state is kMailParsed or kMailDeleted never enter the view.
    if (row.done == kMailParsed || row.done == kMailDeleted) continue;
    // If a mail id repeats, the later row's owner replaces the earlier one.
    index[static_cast<std::uint32_t>(row.id)] =
        Owner{static_cast<std::uint32_t>(row.account_id), static_cast<std::uint32_t>(row.folder_id)};
  }
  replaceIndex(std::move(index));
  // After the index is replaced, so that the listener's listing sees the new view.
  if (callback != nullptr) {
    ProgressEvent event(kProgressRefresh, m_record.id, 0);
    callback->notify(event);
  }
  markInitDone();
  return result;
}

int CSearchFolder::initFolder() {
  markInitDone();
  return 0;
}

int CSearchFolder::update(AbstractCallback* callback) {
  if (!m_temporary) return initFolder(callback);
  CFolder::update(callback);
  return 0;
}

std::vector<CFolder::MailPtr> CSearchFolder::listMail(unsigned max, int start) {
  if (m_temporary) return CFolder::listMail(max, start);
  // Only marks the folder loaded; it does not reload the index, so the listing reflects the last
  // update.
  initFolder();
  std::vector<MailPtr> mails = resolveIndex();
  // The count is of mails that were actually resolved, which can be fewer than the index entries.
  setListedCount(static_cast<int>(mails.size()));
  return mails;
}

std::map<std::uint32_t, CFolder::MailPtr> CSearchFolder::listMail() {
  if (m_temporary) return CFolder::listMail();
  std::map<std::uint32_t, MailPtr> byId;
  for (MailPtr& mail : resolveIndex()) byId.emplace(static_cast<std::uint32_t>(mail->id()), std::move(mail));
  setListedCount(static_cast<int>(byId.size()));
  return byId;
}

CFolder::MailPtr CSearchFolder::getMailById(unsigned id) {
  if (m_temporary) return CFolder::getMailById(id);
  Owner owner;
  // An id absent from this view's index gives null, even when its own folder holds the mail.
  if (!findIndexEntry(id, owner)) return nullptr;
  return getMailOfAccountFolder(id, owner.accountId, owner.folderId);
}
