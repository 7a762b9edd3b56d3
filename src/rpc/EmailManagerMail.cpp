// Reading and receiving mail: search, comments, the receive stream, the mails exchanged with one
// address, the risk report and the opened temporary attachments.
#include <exception>
#include <mutex>

#include "database/DBManager.h"
#include "riskscanner/CEmailRiskScanner.h"
#include "rpc/EmailManagerServiceImpl.h"
#include "rpc/FolderMutex.h"
#include "rpc/MainDbState.h"
#include "rpc/OpenedAttachments.h"
#include "rpc/ProgressCallbacks.h"
#include "rpc/RecordConverters.h"
#include "rpc/ReturnOkStatus.h"
#include "rpc/RpcExceptionGuard.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"
#include "store/AccountManager.h"
#include "store/CFolderManager.h"
#include "store/CMail.h"
#include "store/TagManager.h"

namespace {


// The mail of the ids, or null when the account, the folder or the mail is unknown.
CFolder::MailPtr findMail(int accountId, int folderId, int mailId) {
  // The account is checked first, so folderManagerOf is asked only for a known account.
  AccountManager* accounts = AccountManager::getInstance();
  if (accounts->getAccountById(accountId) == nullptr) return nullptr;
  CFolderManager* folders = accounts->folderManagerOf(accountId);
  // A known account may still have no folder manager, and folder() may return an empty pointer for
  // an unknown folder id; either way the lookup yields null.
  const CFolderManager::FolderPtr folder = folders != nullptr ? folders->folder(folderId) : nullptr;
  return folder ? folder->getMailById(static_cast<unsigned>(mailId)) : nullptr;
}

// Answers with an empty message and nothing in the response.
grpc::Status unimplemented() { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""); }

constexpr const char* kDebugBodyNotice =
    "您打开了DEBUG_BODY文件标志，您看到的邮件内容不是真实的邮件内容，退出DEBUG_BODY，请删除安装目录CORE下的DEBUG_BODY文件！";

// The marker file is looked at once per process, on the first read of a mail.
bool debugBody() {
  // A function-local static is initialized once and thread-safely. The path is relative, so it is
  // resolved against the process's working directory, and adding or removing the file takes effect
  // only after a restart.
  static const bool present = FileUtil::fileExists("DEBUG_BODY");
  return present;
}

// The body the front end shows: HTML repaired for display; plain text made into lines of HTML when
// the repair fails; a protected mail exactly as stored or decrypted.
std::string bodyToShow(const MailRecord& mail) {
  // The marker overrides every other case, encrypted mails included.
  if (debugBody()) return kDebugBodyNotice;
  // An encrypted or decrypted mail skips the HTML repair and goes out byte for byte as held in the
  // record.
  if (mail.encrypted != 0 || mail.decrypted) return mail.body;
  std::string body = mail.body;
  // fixHtmlBody repairs the copy in place; -1 sends the mail to the text fallback, and a positive
  // result is logged as the count of repairs.
  const int fixed = StrUtil::fixHtmlBody(body);
  if (fixed == -1) {
    LOG_DEBUG("Fix htmlbody fail use body text");
    // The fallback uses body_text, not body. Since "\n" is replaced before "\r", "a\r\nb" becomes
    // "a\r<br/>b" and then "a<br/><br/>b".
    std::string text = mail.body_text;
    StrUtil::replaceAll(text, "\n", "<br/>");
    StrUtil::replaceAll(text, "\r", "<br/>");
    return text;
  }
  if (fixed > 0) LOG_DEBUG("Fix htmlbody %d", fixed);
  return body;
}

void fillReadMail(const MailRecord& mail, const std::vector<AttachRecord>& attachments,
                  const std::vector<TagRecord>& tags, GRPC::EmailInfo& info) {
  // The shared converter fills the common fields; the clears and sets below adjust them to what a
  // read mail shows.
  MailToEmailInfo(mail, info);
  // What a read mail does not carry.
  info.clear_message_id();
  info.clear_create_date();
  info.clear_send_time();
  info.clear_cuid();
  info.set_comment(mail.comment);
  info.set_receipt_done(mail.receipt_done);
  info.set_istop(mail.istop);
  info.set_signers(mail.signers);
  info.set_decrypt_accounts(mail.decrypt_accounts);
  // Only the first tag whose id equals tag_id is used; when none matches, the tag field stays
  // unset.
  for (const TagRecord& tag : tags) {
    if (tag.id != mail.tag_id) continue;
    GRPC::LabelInfo* label = info.mutable_tag();
    label->set_id(tag.id);
    label->set_label_name(tag.name);
    label->set_color(tag.color);
    break;
  }
  // Every attachment is listed, inline ones included, with its base64 text copied as stored.
  for (const AttachRecord& attachment : attachments) {
    GRPC::AttachInfo* item = info.add_attach_info();
    item->set_id(attachment.id);
    item->set_account_id(attachment.account_id);
    item->set_folder_id(attachment.folder_id);
    item->set_email_id(attachment.email_id);
    item->set_name(attachment.name);
    item->set_size(attachment.size);
    item->set_suffix(attachment.suffix);
    item->set_content_id(attachment.content_id);
    item->set_is_inline(attachment.is_inline);
    item->set_base64str(attachment.base64str);
    item->set_index(attachment.index);
  }
  // The body is set last, replacing whatever MailToEmailInfo put there.
  info.set_body(bodyToShow(mail));
}

}  // namespace

grpc::Status EmailManagerServiceImpl::GetEmail(grpc::ServerContext* context, const GRPC::GetEmailParams* request,
                                               GRPC::EmailResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    ScopeTimer timer("EmailManagerServiceImpl::GetEmail");
    const GRPC::EmailInfo& asked = request->email();
    LOG_INFO("account_id:%d, folder_id:%d, email_id:%d", asked.account_id(), asked.folder_id(), asked.id());
    // When the main database cannot be used, the answer is whatever answerUnusable wrote, and the
    // gRPC status stays OK.
    if (main_db_state::answerUnusable(response)) return grpc::Status::OK;
    // Tags are read before the mail so that fillReadMail can resolve tag_id.
    const std::vector<TagRecord> tags = TagManager::getInstance()->tags();
    MailRecord mail;
    std::vector<AttachRecord> attachments;
    const int result = AccountManager::getInstance()->getEmail(asked.account_id(), asked.folder_id(), asked.id(),
                                                              request->is_decrypt(), mail, attachments);
    // Here getEmail reports success as 1; any other value is passed to the front end as the
    // response code.
    if (result == 1) {
      fillReadMail(mail, attachments, tags, *response->mutable_email());
      response->set_code(0);
      response->set_msg(kSuccess);
      return grpc::Status::OK;
    }
    response->set_code(result);
    response->set_msg("邮件加载失败...");
    // A nonzero id means the record was loaded although the read failed; its signers and decrypt
    // accounts still go back, while the other mail fields stay empty.
    if (mail.id != 0) {
      response->mutable_email()->set_signers(mail.signers);
      response->mutable_email()->set_decrypt_accounts(mail.decrypt_accounts);
    }
    return grpc::Status::OK;
  });
}

grpc::Status EmailManagerServiceImpl::SearchEmail(grpc::ServerContext* context, const GRPC::EmailInfo* request,
                                                  GRPC::EmailResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    if (main_db_state::answerUnusable(response)) return grpc::Status::OK;
    const int accountId = request->account_id();
    const std::string& keyword = request->subject();
    std::vector<MailRecord> mails;
    // Account 0 would search every account: an unknown account finds nothing.
    if (accountId != 0 && AccountManager::getInstance()->getAccountById(accountId) != nullptr) {
      // Built once, on the first search; these are the columns the keyword is matched against.
      static const std::vector<std::string> kColumns = {"from", "to", "cc", "subject", "body_text", "attach"};
      // The folder argument is 0 here, and the log below prints that same 0.
      DBManager::getInstance()->searchEmail(accountId, 0, keyword, kColumns, false, mails);
    }
    // The results are converted in the order the store returned them.
    for (const MailRecord& mail : mails) MailToEmailInfo(mail, *response->add_email_info());
    response->set_code(0);
    response->set_msg(kSuccess);
    LOG_INFO("SearchEmail account:%d keyword:%s, folder:%d result:%d", accountId, keyword.c_str(), 0,
             static_cast<int>(mails.size()));
    return grpc::Status::OK;
  });
}

grpc::Status EmailManagerServiceImpl::SaveAsEmailSourceCode(grpc::ServerContext* context, const GRPC::EmailInfo*,
                                                            GRPC::EmailResponseResult*) {
  return RpcExceptionGuard(context, [] { return unimplemented(); });
}

grpc::Status EmailManagerServiceImpl::SaveComment(grpc::ServerContext* context, const GRPC::EmailInfo* request,
                                                  GRPC::EmailResponseResult*) {
  return RpcExceptionGuard(context, [&] {
    // Unknown ids are ignored, and the call still answers OK with an empty response.
    if (const CFolder::MailPtr mail = findMail(request->account_id(), request->folder_id(), request->id())) {
      mail->setComment(request->comment());
    }
    return grpc::Status::OK;
  });
}

grpc::Status EmailManagerServiceImpl::IncomeEmailOfAccount(grpc::ServerContext* context, const GRPC::FolderInfo* request,
                                                           grpc::ServerWriter<GRPC::IncomeResponseResult>* writer) {
  return RpcExceptionGuard(context, [&] {
    FolderRecord folder;
    folder.id = request->id();
    folder.account_id = request->account_id();
    folder.totalcount = request->totalcount();
    // A default-constructed unique_lock owns no mutex, so only a nonzero folder id is locked. The
    // lock is held for the whole fetch, which makes other handlers taking that folder's mutex
    // wait, while a fetch of folder 0 runs unlocked.
    std::unique_lock<std::mutex> folderLock;
    if (folder.id != 0) folderLock = std::unique_lock<std::mutex>(getFolderMutex(folder.id));
    // The callback lives on this stack frame and writes through the stream writer, so it is valid
    // only while FetchMsgList runs.
    IncomeCallback callback(writer);
    AccountManager::getInstance()->FetchMsgList(folder, &callback);
    if (folder.id == 0) LOG_DEBUG("FetchMsgList return!");
    return grpc::Status::OK;
  });
}

grpc::Status EmailManagerServiceImpl::GetAttachmentList(grpc::ServerContext* context, const GRPC::NullParam*,
                                                        GRPC::EmailResponseResult*) {
  return RpcExceptionGuard(context, [] { return unimplemented(); });
}

grpc::Status EmailManagerServiceImpl::DeleteAttach(grpc::ServerContext* context, const GRPC::AttachList*,
                                                   GRPC::EmailResponseResult*) {
  // DeleteAttach and ForwardAttach answer OK without acting on the list.
  return RpcExceptionGuard(context, [] { return ReturnOkStatus(); });
}

grpc::Status EmailManagerServiceImpl::ForwardAttach(grpc::ServerContext* context, const GRPC::AttachList*,
                                                    GRPC::EmailResponseResult*) {
  return RpcExceptionGuard(context, [] { return ReturnOkStatus(); });
}

grpc::Status EmailManagerServiceImpl::OpenEmailWithAttach(grpc::ServerContext* context, const GRPC::AttachInfo* request,
                                                          GRPC::EmailResponseResult*) {
  return RpcExceptionGuard(context, [&] {
    const std::string tempFolder = FileUtil::getTempPath();
    // A path outside the temporary folder is only logged; the front end still gets OK with an
    // empty response.
    if (!opened_attachments::queue(request->local_path(), tempFolder)) {
      LOG_WARN("OpenEmailWithAttach: %s is outside the temporary folder", request->local_path().c_str());
    }
    return grpc::Status::OK;
  });
}

grpc::Status EmailManagerServiceImpl::GetContactEmail(grpc::ServerContext* context, const GRPC::ContactEmailParams* request,
                                                      GRPC::EmailResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    if (main_db_state::answerUnusable(response)) return grpc::Status::OK;
    AccountManager* accounts = AccountManager::getInstance();
    // The same account check as findMail comes before folderManagerOf.
    CFolderManager* folders =
        accounts->getAccountById(request->account_id()) != nullptr ? accounts->folderManagerOf(request->account_id()) : nullptr;
    if (folders != nullptr) {
      for (const CFolder::MailPtr& mail : folders->listExchangedMail(request->email())) {
        MailToEmailInfo(*mail->getEmailInfo(false), *response->add_email_info());
      }
    }
    // An unknown account also answers code 0, with an empty mail list.
    response->set_code(0);
    response->set_msg(kSuccess);
    return grpc::Status::OK;
  });
}

grpc::Status EmailManagerServiceImpl::SaveEmailTableHeader(grpc::ServerContext* context, const GRPC::EmailTableHeader*,
                                                           GRPC::EmailResponseResult*) {
  return RpcExceptionGuard(context, [] { return ReturnOkStatus(); });
}

grpc::Status EmailManagerServiceImpl::GetMailSecurityStatus(grpc::ServerContext* context, const GRPC::EmailInfo* request,
                                                            GRPC::MailSecurityStatus* response) {
  return RpcExceptionGuard(context, [&] {
    // mutex_ makes calls on this service instance that take it run one at a time, including the
    // whole risk scan.
    std::lock_guard<std::mutex> lock(mutex_);
    static const char* const kName = "EmailManagerServiceImpl::GetMailSecurityStatus";
    ScopeTimer timer(kName);
    LOG_INFO("%s()...", kName);
    const CFolder::MailPtr mail = findMail(request->account_id(), request->folder_id(), request->id());
    // An unknown mail answers OK with an empty response, leaving point at its default.
    if (!mail) return grpc::Status::OK;
    // A scanner exception is caught here instead of reaching the guard, so the call still ends
    // with OK status.
    try {
      const MailSecurityStatus status = CEmailRiskScanner::securityStatus(mail.get(), request->encrypted() != 0);
      response->set_point(status.point);
      for (const std::string& text : status.overview) response->add_riskoverview(text);
      LOG_INFO("%s() riskPoint:%d", kName, static_cast<int>(status.point));
    } catch (...) {
      LOG_ERROR("MailSecurityStatus error id:%d", request->id());
      // Clear drops a partly filled overview and point, so a failed scan answers like an unknown
      // mail.
      response->Clear();
    }
    return grpc::Status::OK;
  });
}
