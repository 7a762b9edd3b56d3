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

namespace {

constexpr const char* kSuccess = "success";

// The mail of the ids, or null when the account, the folder or the mail is unknown.
CFolder::MailPtr findMail(int accountId, int folderId, int mailId) {
  AccountManager* accounts = AccountManager::getInstance();
  if (accounts->getAccountById(accountId) == nullptr) return nullptr;
  CFolderManager* folders = accounts->folderManagerOf(accountId);
  const CFolderManager::FolderPtr folder = folders != nullptr ? folders->folder(folderId) : nullptr;
  return folder ? folder->getMailById(static_cast<unsigned>(mailId)) : nullptr;
}

grpc::Status unimplemented() { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""); }

}  // namespace

grpc::Status EmailManagerServiceImpl::SearchEmail(grpc::ServerContext*, const GRPC::EmailInfo* request,
                                                  GRPC::EmailResponseResult* response) {
  return RpcExceptionGuard([&] {
    if (main_db_state::answerUnusable(response)) return grpc::Status::OK;
    const int accountId = request->account_id();
    const std::string& keyword = request->subject();
    std::vector<MailRecord> mails;
    // Account 0 would search every account: an unknown account finds nothing.
    if (accountId != 0 && AccountManager::getInstance()->getAccountById(accountId) != nullptr) {
      static const std::vector<std::string> kColumns = {"from", "to", "cc", "subject", "body_text", "attach"};
      DBManager::getInstance()->searchEmail(accountId, 0, keyword, kColumns, false, mails);
    }
    for (const MailRecord& mail : mails) MailToEmailInfo(mail, *response->add_email_info());
    response->set_code(0);
    response->set_msg(kSuccess);
    LOG_INFO("SearchEmail account:%d keyword:%s, folder:%d result:%d", accountId, keyword.c_str(), 0,
             static_cast<int>(mails.size()));
    return grpc::Status::OK;
  });
}

grpc::Status EmailManagerServiceImpl::SaveAsEmailSourceCode(grpc::ServerContext*, const GRPC::EmailInfo*,
                                                            GRPC::EmailResponseResult*) {
  return unimplemented();
}

grpc::Status EmailManagerServiceImpl::SaveComment(grpc::ServerContext*, const GRPC::EmailInfo* request,
                                                  GRPC::EmailResponseResult*) {
  return RpcExceptionGuard([&] {
    if (const CFolder::MailPtr mail = findMail(request->account_id(), request->folder_id(), request->id())) {
      mail->setComment(request->comment());
    }
    return grpc::Status::OK;
  });
}

grpc::Status EmailManagerServiceImpl::IncomeEmailOfAccount(grpc::ServerContext*, const GRPC::FolderInfo* request,
                                                           grpc::ServerWriter<GRPC::IncomeResponseResult>* writer) {
  return RpcExceptionGuard([&] {
    FolderRecord folder;
    folder.id = request->id();
    folder.account_id = request->account_id();
    folder.totalcount = request->totalcount();
    std::unique_lock<std::mutex> folderLock;
    if (folder.id != 0) folderLock = std::unique_lock<std::mutex>(getFolderMutex(folder.id));
    IncomeCallback callback(writer);
    AccountManager::getInstance()->FetchMsgList(folder, &callback);
    if (folder.id == 0) LOG_DEBUG("FetchMsgList return!");
    return grpc::Status::OK;
  });
}

grpc::Status EmailManagerServiceImpl::GetAttachmentList(grpc::ServerContext*, const GRPC::NullParam*,
                                                        GRPC::EmailResponseResult*) {
  return unimplemented();
}

grpc::Status EmailManagerServiceImpl::DeleteAttach(grpc::ServerContext*, const GRPC::AttachList*,
                                                   GRPC::EmailResponseResult*) {
  return ReturnOkStatus();
}

grpc::Status EmailManagerServiceImpl::ForwardAttach(grpc::ServerContext*, const GRPC::AttachList*,
                                                    GRPC::EmailResponseResult*) {
  return ReturnOkStatus();
}

grpc::Status EmailManagerServiceImpl::OpenEmailWithAttach(grpc::ServerContext*, const GRPC::AttachInfo* request,
                                                          GRPC::EmailResponseResult*) {
  return RpcExceptionGuard([&] {
    const std::string tempFolder = StrUtil::wideToUtf8(FileUtil::getTempPathW());
    if (!opened_attachments::queue(request->local_path(), tempFolder)) {
      LOG_WARN("OpenEmailWithAttach: %s is outside the temporary folder", request->local_path().c_str());
    }
    return grpc::Status::OK;
  });
}

grpc::Status EmailManagerServiceImpl::GetContactEmail(grpc::ServerContext*, const GRPC::ContactEmailParams* request,
                                                      GRPC::EmailResponseResult* response) {
  return RpcExceptionGuard([&] {
    if (main_db_state::answerUnusable(response)) return grpc::Status::OK;
    AccountManager* accounts = AccountManager::getInstance();
    CFolderManager* folders =
        accounts->getAccountById(request->account_id()) != nullptr ? accounts->folderManagerOf(request->account_id()) : nullptr;
    if (folders != nullptr) {
      for (const CFolder::MailPtr& mail : folders->listExchangedMail(request->email())) {
        MailToEmailInfo(*mail->getEmailInfo(false), *response->add_email_info());
      }
    }
    response->set_code(0);
    response->set_msg(kSuccess);
    return grpc::Status::OK;
  });
}

grpc::Status EmailManagerServiceImpl::SaveEmailTableHeader(grpc::ServerContext*, const GRPC::EmailTableHeader*,
                                                           GRPC::EmailResponseResult*) {
  return ReturnOkStatus();
}

grpc::Status EmailManagerServiceImpl::GetMailSecurityStatus(grpc::ServerContext*, const GRPC::EmailInfo* request,
                                                            GRPC::MailSecurityStatus* response) {
  return RpcExceptionGuard([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    static const char* const kName = "EmailManagerServiceImpl::GetMailSecurityStatus";
    ScopeTimer timer(kName);
    LOG_INFO("%s()...", kName);
    const CFolder::MailPtr mail = findMail(request->account_id(), request->folder_id(), request->id());
    if (!mail) return grpc::Status::OK;
    try {
      const MailSecurityStatus status = CEmailRiskScanner::securityStatus(mail.get(), request->encrypted() != 0);
      response->set_point(status.point);
      for (const std::string& text : status.overview) response->add_riskoverview(text);
      LOG_INFO("%s() riskPoint:%d", kName, static_cast<int>(status.point));
    } catch (...) {
      LOG_ERROR("MailSecurityStatus error id:%d", request->id());
      response->Clear();
    }
    return grpc::Status::OK;
  });
}
