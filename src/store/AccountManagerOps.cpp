// The folder and mail operations that the front end asks for, handed to the account's folders.

#include <algorithm>
#include <map>
#include <memory>
#include <tuple>

#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "store/AccountManager.h"
#include "store/CAttachment.h"
#include "store/CFolderManager.h"
#include "store/StoreNames.h"

namespace {

// Operation codes read from MailOp::operation. Code 7 has no name here, so it lands in the default
// branches like any other unknown code and returns 0 with nothing done.
enum MailOperation : int {
  kMove = 1,
  kCopy = 2,
  kDelete = 3,
  kSeen = 4,
  kTag = 5,
  kSaveFile = 6,
  kFlagged = 8,
};

using store_names::kSeenFlag;
// Passed to storeFlag as the flag that kFlagged sets or clears.
constexpr int kFlaggedFlag = 4;

}  // namespace

// Returns -1 when the account has no folder manager, and 0 for an unknown operation. Otherwise it
// returns the result of the folder manager's or folder's own call.
int AccountManager::folderOperation(int accountId, FolderOp op) {
  CFolderManager* manager = folderManagerOf(accountId);
  if (manager == nullptr) return -1;
  switch (op.operation) {
    case FolderOp::kCreate:
      return manager->createFolder(op.name, op.name, &op.parent, 0, true);
    case FolderOp::kRename:
      return manager->renameFolder(op.folderId, op.newName);
    case FolderOp::kDelete:
      return manager->deleteFolder(op.folderId, op.keepFiles != 0);
    case FolderOp::kEmpty: {
      const CFolderManager::FolderPtr folder = manager->folder(op.folderId);
      return folder ? folder->clearFolder(op.keepFiles != 0) : -1;
    }
    case FolderOp::kMarkAllRead: {
      const CFolderManager::FolderPtr folder = manager->folder(op.folderId);
      if (!folder) return -1;
      // Marks every listed mail that is neither read nor deleted as seen. The first argument 0
      // sets the flag, as in the kSeen branch of setEmailAttr. A failed storeFlag on one mail is
      // ignored, so the branch returns 0 once the folder exists.
      for (const auto& [id, mail] : folder->listMail()) {
        const CMail::Record record = mail->getEmailInfo(false);
        if (record->isread != 0 || record->done == kMailDeleted) continue;
        if (const CFolder::MailPtr again = folder->getMailById(id)) again->storeFlag(0, kSeenFlag);
      }
      return 0;
    }
    default:
      return 0;
  }
}

int AccountManager::setEmailAttr(int accountId, const MailOp& op) {
  CFolderManager* manager = folderManagerOf(accountId);
  if (manager == nullptr) return -1;
  // Move, copy and delete are handed to the folder manager by id alone. The four codes that break
  // out of this switch need the mail object, so they fall through to the lookup below.
  switch (op.operation) {
    case kMove:
      // A move done by the server alone has no local copy to show and still succeeded.
      return manager->moveMailResult(op.mailId, op.folderId, op.dstFolderId);
    case kCopy:
      return manager->copyMail(op.mailId, op.folderId, op.dstFolderId);
    case kDelete:
      return manager->deleteMail(op.mailId, op.folderId);
    case kSeen:
    case kTag:
    case kSaveFile:
    case kFlagged:
      break;
    default:
      return 0;
  }
  const CFolderManager::FolderPtr folder = manager->folder(op.folderId);
  const CFolder::MailPtr mail = folder ? folder->getMailById(static_cast<unsigned>(op.mailId)) : nullptr;
  if (!mail) return -1;
  // Only kSeen, kFlagged, kTag and kSaveFile reach here. For example, op.seen true gives
  // storeFlag(0, kSeenFlag), which sets the flag, and false gives 1, which clears it.
  switch (op.operation) {
    case kSeen:
      return mail->storeFlag(op.seen ? 0 : 1, kSeenFlag);
    case kFlagged:
      return mail->storeFlag(op.flagged ? 0 : 1, kFlaggedFlag);
    case kTag:
      return mail->setTag(op.text, op.tagId);
    // Only kSaveFile reaches this branch. It copies the mail's stored source file to the path
    // given in op.text.
    default: {
      const std::string source = mail->getEmailInfo(false)->source_file;
      if (!FileUtil::copyOwnFile(source, op.text)) {
        LOG_ERROR("copyOwnFile %s -> %s failed", source.c_str(), op.text.c_str());
        return -1;
      }
      return 0;
    }
  }
}

// The whole list follows the first entry's code. For example, a list starting with kCopy copies
// every entry, whatever their own codes say. The folder manager's results are not returned: the
// call gives 0 once the manager exists, even for an empty list.
int AccountManager::batchMailOperation(int accountId, std::vector<MailOp>& list) {
  CFolderManager* manager = folderManagerOf(accountId);
  if (manager == nullptr) return -1;
  if (list.empty()) return 0;
  switch (list.front().operation) {
    case kMove:
    case kCopy:
      manager->moveMailex(list, list.front().operation == kCopy);
      break;
    case kDelete:
      manager->deleteMailEx(list);
      break;
    default:
      break;
  }
  return 0;
}

// Returns nullptr when the account, the folder or the mail is unknown.
CFolder::MailPtr AccountManager::findMail(int accountId, int folderId, int mailId) {
  CFolderManager* manager = folderManagerOf(accountId);
  if (manager == nullptr) return nullptr;
  const CFolderManager::FolderPtr folder = manager->folder(folderId);
  return folder ? folder->getMailById(static_cast<unsigned>(mailId)) : nullptr;
}

// With no stop callback, saveAttachmentList always runs to the end. The result is -1 when the mail
// or the index is missing, else the result of saveAs.
int AccountManager::saveAttachmentAs(int accountId, int folderId, int mailId, int index, const std::string& path) {
  std::vector<AttachmentSave> one(1);
  one[0].accountId = accountId;
  one[0].folderId = folderId;
  one[0].mailId = mailId;
  one[0].index = index;
  saveAttachmentList(one, path, nullptr);  // one file: synced as it is written
  return one[0].result;
}

// The deferred sync ends with the inner scope, before the folder sync. The return value is false
// only when `stopped` cut the list short.
bool AccountManager::saveAttachmentsAs(std::vector<AttachmentSave>& list, const std::string& path,
                                       const std::function<bool()>& stopped) {
  bool finished = false;
  {
    // One flush for the whole list: a sync per file made a list of thousands take minutes.
    const CAttachment::DeferredSync deferred;
    finished = saveAttachmentList(list, path, stopped);
  }
  // If no entry reports 0, nothing was written, so the folder sync is skipped.
  if (std::none_of(list.begin(), list.end(), [](const AttachmentSave& e) { return e.result == 0; })) return finished;
  if (!CAttachment::syncFolder(path)) {
    // Written but maybe not on disk: nothing is answered as saved that might not be.
    for (AttachmentSave& entry : list) {
      if (entry.result == 0) entry.result = -1000;
    }
  }
  return finished;
}

// For example, entries keyed A, B, A give byMail = {{0,2},{1}}. Mail A is looked up once for
// entries 0 and 2, then mail B for entry 1. Each result is written back at the entry's original
// position.
bool AccountManager::saveAttachmentList(std::vector<AttachmentSave>& list, const std::string& path,
                                        const std::function<bool()>& stopped) {
  // The positions of each mail's attachments, mails in the order they first appear.
  std::vector<std::vector<std::size_t>> byMail;
  std::map<std::tuple<int, int, int>, std::size_t> groupOf;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto key = std::make_tuple(list[i].accountId, list[i].folderId, list[i].mailId);
    // emplace keeps the existing group number for a repeated key, so found.second is true only for
    // a new mail.
    const auto found = groupOf.emplace(key, byMail.size());
    if (found.second) byMail.emplace_back();
    byMail[found.first->second].push_back(i);
  }
  for (const std::vector<std::size_t>& positions : byMail) {
    const AttachmentSave& first = list[positions.front()];
    const CFolder::MailPtr mail = findMail(first.accountId, first.folderId, first.mailId);
    // The mail's rows by index (the first row of an index counts), and its message read once.
    std::map<int, const AttachRecord*> rows;
    const std::vector<AttachRecord> attachments = mail ? mail->attachments() : std::vector<AttachRecord>();
    for (const AttachRecord& row : attachments) rows.emplace(row.index, &row);
    const auto message = std::make_shared<StoredMessage>(mail);
    for (const std::size_t i : positions) {
      // Checked before each entry. Entries not reached keep the result they had on entry.
      if (stopped && stopped()) return false;
      AttachmentSave& entry = list[i];
      const auto row = rows.find(entry.index);
      // A missing mail gives -1 without a log line. A mail lacking the requested index is logged
      // first.
      if (!mail || row == rows.end()) {
        if (mail) LOG_ERROR("mail %d has no attachment %d", entry.mailId, entry.index);
        entry.result = -1;
        continue;
      }
      CAttachment attachment(*row->second);
      attachment.setMessage(message);
      entry.result = attachment.saveAs(path);
    }
  }
  return true;
}

int AccountManager::getEmailSourceCode(int accountId, int folderId, int mailId, std::string& out) {
  CFolderManager* manager = folderManagerOf(accountId);
  if (manager == nullptr) return -1;
  const CFolderManager::FolderPtr folder = manager->folder(folderId);
  const CFolder::MailPtr mail = folder ? folder->getMailById(static_cast<unsigned>(mailId)) : nullptr;
  if (!mail) return -1;
  return folder->readPlainMessage(*mail->getEmailInfo(false), out);
}

// Returns -1 for an unknown account, -2 for an unknown folder, and otherwise the folder's own
// import result.
int AccountManager::importEmail(int accountId, int folderId, const std::string& path, int upload) {
  LOG_INFO("IMPORTEMAIL %d %d %s", accountId, folderId, path.c_str());
  CFolderManager* manager = folderManagerOf(accountId);
  if (manager == nullptr) return -1;
  const CFolderManager::FolderPtr folder = manager->folder(folderId);
  if (!folder) return -2;
  return folder->importEmail(path.c_str(), upload);
}
