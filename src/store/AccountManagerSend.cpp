// Sending mail: drafts, sends with progress and cancellation, drafts sent as stored, read receipts,
// and one stored mail handed out with its body.
// A new mail is kept in Drafts from the moment it is built until the server has taken it, so that a
// send cut short never loses it; the Sent copy exists before the draft goes.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "database/DBManager.h"
#include "mailcore/MCMessageParser.h"
#include "mailcore/MCObject.h"
#include "protocol/IMAPTaskManager.h"
#include "protocol/OutcomeProtocol.h"
#include "runtime/AbstractCallback.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/ProgressEvent.h"
#include "runtime/StrUtil.h"
#include "store/AccountManager.h"
#include "store/CFolderManager.h"
#include "store/CMail.h"
#include "store/MailBuilder.h"
#include "store/MailIcalHeaders.h"
#include "store/SendCalendar.h"

using mailcore::Ref;

namespace {

constexpr int kImapServer = 2;
constexpr int kFlagAdd = 0;
// The server tasks of the IMAP queue that sending asks for.
constexpr int kAppendTask = 2;
constexpr int kDeleteTask = 6;
// An upload is tried this often before the queue gives up on it.
constexpr int kAppendRetries = 5;
constexpr const char* kCancelText = "用户取消发送!";

void notify(AbstractCallback* callback, int type, const std::string& text, int current = 0, int total = 0) {
  if (callback == nullptr) return;
  ProgressEvent event(type, current, total);
  event.text = text;
  callback->notify(event);
}

bool isImap(const AccountRecord& account) { return account.income_server == kImapServer; }

// "X-Priority", the receipt request and, for a new mail, its ids and client id.
mail_builder::HeaderMap extraHeadersAndIds(const AccountRecord& account, MailRecord& mail) {
  mail_builder::HeaderMap headers;
  headers["X-Priority"] = std::to_string(mail.priority);
  if (mail.receipt_wanted != 0) headers["Disposition-Notification-To"] = "1";
  if (mail.id == 0) {
    mail.uid = StrUtil::newUniqueId();
    if (isImap(account) && mail.cuid.empty()) {
      mail.cuid = mail.uid;
      headers["X-P-CUID"] = mail.cuid;
    }
  }
  return headers;
}

// `encrypted` and `signed` of a mail to save or send are the two decimal digits of the engine's
// operation flag (operation, then variant: 2 is the separate-mode encryption); any other value
// names no operation and could overflow the flag.
bool protectionFlagsValid(const MailRecord& mail, const char* call) {
  const auto digit = [](int value) { return value >= 0 && value <= 9; };
  if (digit(mail.encrypted) && digit(mail.issigned)) return true;
  LOG_ERROR("%s: encrypted %d and signed %d must be 0 to 9 each", call, mail.encrypted, mail.issigned);
  return false;
}

int protectionMode(const MailRecord& mail) { return 10 * mail.encrypted + mail.issigned; }

// The built message, or nothing with `error` set. The Bcc line of a protected mail is put back
// after the engine has run, so that its blind copies still reach their recipients.
Ref<mailcore::Data> buildMessage(AccountManager& accounts, const AccountRecord& account, const MailRecord& mail,
                                 const mail_builder::HeaderMap& headers, const std::vector<std::string>& entries,
                                 const std::vector<std::pair<int, int>>& refs, int& error) {
  const int mode = protectionMode(mail);
  return createMail(headers, error, account.email, account.display_name, mail.to, mail.cc, mode > 0 ? "" : mail.bcc,
                    mail.subject, "", mail.body, entries, refs, &accounts);
}

void queueServerTask(const AccountRecord& account, int type, int folderId, int mailId, std::uint32_t uid, int retries) {
  if (!isImap(account) || account.imapTaskManager == nullptr) return;
  auto task = std::make_unique<ImapTaskRecord>();
  task->task_type = type;
  task->account_id = account.id;
  task->folder_id = folderId;
  task->email_id = mailId;
  task->uid = static_cast<int>(uid);
  task->retryNum = retries;
  account.imapTaskManager->addTask(std::move(task));
}

// Queues the upload of a stored mail to its folder on the server (IMAP accounts only).
void appendMail(const AccountRecord& account, const CFolder& folder, int mailId) {
  queueServerTask(account, kAppendTask, folder.id(), mailId, 0, kAppendRetries);
}

// Removes a stored mail with its rows and file; `onServer` also deletes the server's copy, which
// carries `clientId` (the record's own when empty).
void deleteStoredMail(const AccountRecord& account, CFolder& folder, int mailId, bool onServer,
                      const std::string& clientId = std::string()) {
  const CFolder::MailPtr mail = folder.getMailById(static_cast<unsigned>(mailId));
  if (!mail) return;
  const CMail::Record record = mail->getEmailInfo(false);
  // A uid the server gave is enough: a draft uploaded since the folder's last receive is not in the
  // folder's list of server uids yet, and must still leave the server.
  std::uint32_t serverUid = 0;
  if (!CFolder::serverUidNumber(record->uid, serverUid)) serverUid = 0;
  // Noted first: an upload answered without a uid leaves a server copy the folder's receive meets.
  if (onServer && isImap(account)) folder.noteRemovedClientId(clientId.empty() ? record->cuid : clientId, serverUid);
  folder.removeMailObject(static_cast<unsigned>(mailId), mail, record->uid, record->cuid);
  if (folder.db()->deleteEmailWithData(account.id, folder.id(), mailId) != 0) {
    LOG_ERROR("deleting the rows of mail %d in folder %d failed", mailId, folder.id());
  }
  if (!record->source_file.empty()) FileUtil::removeStoredFile(record->source_file);
  if (onServer && serverUid != 0) queueServerTask(account, kDeleteTask, folder.id(), mailId, serverUid, 0);
}

std::string storedText(const MailRecord& mail) { return mail.uid + "|" + mail.cuid; }

}  // namespace

int AccountManager::saveEmail(int accountId, MailRecord& mail, AttachmentEntries entries, const StoredAttachments& refs) {
  mailcore::AutoreleasePool pool;
  AccountRecord* account = getAccountById(accountId);
  if (account == nullptr) return -1;
  if (!protectionFlagsValid(mail, "saveEmail")) return -1;
  const mail_builder::HeaderMap headers = extraHeadersAndIds(*account, mail);
  mail.isread = 1;
  int error = 0;
  Ref<mailcore::Data> message = buildMessage(*this, *account, mail, headers, entries, refs, error);
  if (!message) return error;
  if (protectionMode(mail) > 0) {
    message = createEncryMail(message, protectionMode(mail), error, account->email);
    if (error != mail_builder::kEngineOk) return error;
    message = addBccToMimeData(mail.bcc, message);
    if (!message) return -1;
  }
  CFolderManager* folders = folderManagerOf(accountId);
  const CFolderManager::FolderPtr drafts = folders != nullptr ? folders->folderFlag(kFolderDrafts) : nullptr;
  if (!drafts) return -1;
  const CFolder::MailPtr stored = drafts->saveMailData(message.get(), false, mail.uid);
  if (!stored) return -1;
  stored->storeFlag(kFlagAdd, kMailFlagSeen);
  mail.id = stored->id();
  appendMail(*account, *drafts, mail.id);
  return 0;
}

int AccountManager::cancelSendMail(const std::string& sessionId) {
  LOG_INFO("cancel send mail session id:%s", sessionId.c_str());
  char* end = nullptr;
  errno = 0;
  const long id = std::strtol(sessionId.c_str(), &end, 10);
  if (sessionId.empty() || end == nullptr || *end != '\0' || errno != 0 || id <= 0 || id > INT32_MAX) return 0;
  outcome_protocols::cancel(static_cast<int>(id));
  return 0;
}

int AccountManager::sendMail(int accountId, MailRecord& mail, AttachmentEntries entries, const StoredAttachments& refs,
                             AbstractCallback* callback) {
  LOG_INFO("%s()", "AccountManager::sendMail");
  mailcore::AutoreleasePool pool;
  AccountRecord* account = getAccountById(accountId);
  if (account == nullptr) return -1;
  OutcomeProtocol* sender = outcome_protocols::add(*account);
  if (sender == nullptr) {
    LOG_ERROR("no sending protocol for account %d", accountId);
    return -1;
  }
  // The sender stays registered (and cancellable) until every return below.
  const std::unique_ptr<OutcomeProtocol, void (*)(OutcomeProtocol*)> registered(sender, outcome_protocols::remove);
  notify(callback, kProgressRefresh, std::to_string(sender->sessionId()));
  const auto cancelled = [&] {
    if (!sender->cancelRequested()) return false;
    notify(callback, kProgressStepFailed, kCancelText);
    return true;
  };

  mail_builder::HeaderMap headers = extraHeadersAndIds(*account, mail);
  std::string eventJson;
  const int invitation = mail_ical::prepareIcalAttachment(account->email, entries, headers, eventJson);
  notify(callback, kProgressStart, "正在建立邮件...");
  if (invitation == mail_ical::kInvalidJson || !protectionFlagsValid(mail, "sendMail")) {
    notify(callback, kProgressFailed1, mail_builder::failureText(-1));
    return -1;
  }
  if (cancelled()) return OutcomeProtocol::kCancelled;
  int error = 0;
  Ref<mailcore::Data> message = buildMessage(*this, *account, mail, headers, entries, refs, error);
  if (!message) {
    notify(callback, kProgressFailed1, mail_builder::failureText(error));
    return error;
  }
  if (protectionMode(mail) > 0) {
    notify(callback, kProgressStart, "正在加密邮件...");
    if (cancelled()) return OutcomeProtocol::kCancelled;
    message = createEncryMail(message, protectionMode(mail), error, account->email);
    if (error != mail_builder::kEngineOk) {
      notify(callback, kProgressItem, "", error, error);
      return -1;
    }
    message = addBccToMimeData(mail.bcc, message);
    if (!message) {
      notify(callback, kProgressFailed1, mail_builder::failureText(-1));
      return -1;
    }
  }

  // Kept as a draft (not uploaded yet) before the server sees it: a send cut short by a crash
  // leaves the mail in Drafts instead of nowhere.
  CFolderManager* folders = folderManagerOf(accountId);
  const CFolderManager::FolderPtr sent = folders != nullptr ? folders->folderFlag(kFolderSent) : nullptr;
  CFolderManager::FolderPtr drafts = folders != nullptr ? folders->folderFlag(kFolderDrafts) : nullptr;
  // Without a Drafts folder the look-up falls back on another folder; never on the Sent folder,
  // where the kept draft and the Sent copy would be one mail.
  if (drafts == sent) drafts = nullptr;
  // One parse serves the kept draft and the Sent copy.
  const Ref<mailcore::MessageParser> parsed(new mailcore::MessageParser(message.get()));
  // Read before the kept draft may take the stored draft's place: the bytes sent need not carry the
  // client id the stored draft was uploaded with.
  const CFolder::MailPtr stored = drafts && mail.id > 0 ? drafts->getMailById(static_cast<unsigned>(mail.id)) : nullptr;
  const std::string storedClientId = stored ? stored->getEmailInfo(false)->cuid : std::string();
  const CFolder::MailPtr draft = drafts ? drafts->saveParsedMail(parsed.get(), mail.uid) : nullptr;
  if (!draft) LOG_WARN("the mail of account %d could not be kept in Drafts before sending", accountId);

  notify(callback, kProgressStart, "开始发送...");
  int result = OutcomeProtocol::kCancelled;
  if (!cancelled()) {
    sender->setCallback(callback);
    result = sender->sendMail(message.get());
  }

  if (result != 0) {
    if (!draft) return -1;
    draft->storeFlag(kFlagAdd, kMailFlagSeen);
    mail.id = draft->id();
    notify(callback, kProgressStored, storedText(mail), mail.id, mail.id);
    appendMail(*account, *drafts, mail.id);
    return result;
  }

  // The kept draft already holds these bytes under the account's key: its file serves the copy too.
  const std::string draftFile = draft ? draft->getEmailInfo(false)->source_file : std::string();
  const CFolder::MailPtr copy = sent ? sent->saveParsedMail(parsed.get(), mail.uid, draftFile) : nullptr;
  if (copy) {
    setLastSentXcuid(*account, copy->getEmailInfo(false)->cuid);
    copy->storeFlag(kFlagAdd, kMailFlagSeen);
  }
  // The kept draft is the stored one itself when the mail was saved before: its server copy goes too.
  if (draft) deleteStoredMail(*account, *drafts, draft->id(), draft->id() == mail.id, storedClientId);
  if (mail.id > 0 && drafts) deleteStoredMail(*account, *drafts, mail.id, true, storedClientId);
  if (copy) {
    mail.id = copy->id();
    if (isImap(*account)) {
      sent->registerLostMail(copy);
      if (getAccountConf(*account, "SYNC_SENT", "1") == "1") appendMail(*account, *sent, copy->id());
    }
  }
  notify(callback, kProgressStored, storedText(mail), mail.id, mail.id);
  if (invitation == mail_ical::kHeadersWritten) {
    if (std::shared_ptr<SendCalendar> calendar = send_calendar::calendar()) {
      try {
        calendar->SaveMailEvent(account->email, eventJson);
      } catch (const std::exception& e) {
        LOG_ERROR("SaveMailEvent of a sent invitation failed: %s", e.what());
      }
    }
  }
  return 0;
}

int AccountManager::quickSend(MailRecord& mail, AbstractCallback* callback) {
  mailcore::AutoreleasePool pool;
  AccountRecord* account = getAccountById(mail.account_id);
  if (account == nullptr) return -1;
  CFolderManager* folders = folderManagerOf(mail.account_id);
  const CFolderManager::FolderPtr folder = folders != nullptr ? folders->folder(mail.folder_id) : nullptr;
  if (!folder) return -2;
  const CFolder::MailPtr stored = folder->getMailById(static_cast<unsigned>(mail.id));
  if (!stored) return -3;
  mailcore::Data* message = stored->getMailData();
  if (message == nullptr) {
    LOG_ERROR("mail %d of folder %d has no readable message to send", mail.id, mail.folder_id);
    return -3;
  }
  std::unique_ptr<OutcomeProtocol> sender = outcome_protocols::make(*account);
  if (!sender) {
    LOG_ERROR("no sending protocol for account %d", mail.account_id);
    return -1;
  }
  sender->setCallback(callback);
  const int result = sender->sendMail(message);
  if (result != 0) return result;
  // The Sent copy first: a crash between the two steps leaves the mail twice, never nowhere.
  const CFolderManager::FolderPtr sent = folders->folderFlag(kFolderSent);
  const CFolder::MailPtr copy = sent ? sent->saveMailData(message, false, mail.uid) : nullptr;
  // The sent mail leaves the folder it was kept in (Drafts), unless that is where its copy went.
  if (mail.id > 0 && folder != sent) deleteStoredMail(*account, *folder, mail.id, true);
  if (copy) {
    copy->storeFlag(kFlagAdd, kMailFlagSeen);
    mail.id = copy->id();
  }
  notify(callback, kProgressStored, mail.uid, mail.id, mail.id);
  return 0;
}

int AccountManager::sendReadReceipt(int accountId, int folderId, int mailId, bool send) {
  mailcore::AutoreleasePool pool;
  AccountRecord* account = getAccountById(accountId);
  CFolderManager* folders = folderManagerOf(accountId);
  const CFolderManager::FolderPtr folder = account != nullptr && folders != nullptr ? folders->folder(folderId) : nullptr;
  const CFolder::MailPtr mail = folder ? folder->getMailById(static_cast<unsigned>(mailId)) : nullptr;
  if (!mail) return -1;
  if (send) {
    mailcore::Data* receipt = mail->createReceiptMail(account->display_name, account->email);
    std::unique_ptr<OutcomeProtocol> sender = outcome_protocols::make(*account);
    const int result = receipt != nullptr && sender ? sender->sendMail(receipt) : -1;
    LOG_DEBUG("sendReadReceipt sendMail ret = %u", static_cast<unsigned>(result));
    if (result != 0) return result;
  }
  mail->modifyRecord([](MailRecord& record) { record.receipt_done = 1; });
  folder->db()->updateReceiptStatus(mailId);
  return 0;
}

int AccountManager::getEmail(int accountId, int folderId, int mailId, bool decrypt, MailRecord& out,
                             std::vector<AttachRecord>& attachments) {
  AccountRecord* account = getAccountById(accountId);
  CFolderManager* folders = folderManagerOf(accountId);
  const CFolderManager::FolderPtr folder = account != nullptr && folders != nullptr ? folders->folder(folderId) : nullptr;
  const CFolder::MailPtr mail = folder ? folder->getMailById(static_cast<unsigned>(mailId)) : nullptr;
  if (!mail) return -1;
  out = *mail->getEmailInfo(true);
  if (out.encrypted != 0 || decrypt) {
    int result = 0;
    try {
      result = mail->decryMail();
      out = *mail->getEmailInfo(true);
      out.signers = mail->getSigners();
      out.decrypt_accounts = mail->getDecryptAccounts();
    } catch (const std::exception& e) {
      LOG_ERROR("getEmail got error! %s", e.what());
      result = 0;
    }
    if (decrypt && result != 1) return result;
  }
  out.type = out.done < account->getFetchSet() && out.body.empty() ? 1 : 0;
  attachments = mail->attachments();
  return 1;
}
