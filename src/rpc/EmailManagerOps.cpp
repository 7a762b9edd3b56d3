// Changing mails: deleting, moving, copying and flagging them; their raw source; their attachments
// saved into a folder or into temporary files.
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include <system_error>

#include "rpc/CallEnded.h"
#include "rpc/EmailManagerServiceImpl.h"
#include "rpc/FolderMutex.h"
#include "rpc/MailOpRequests.h"
#include "rpc/MainDbState.h"
#include "rpc/RpcExceptionGuard.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"
#include "store/AccountManager.h"

namespace {

using mail_requests::Answer;

// These codes travel in the response body; the gRPC status stays OK.
constexpr int kMailDeleteFailed = 202003;
constexpr int kMoveFailed = 202005;
constexpr int kSourceFailed = 202006;

// Overwrites both code and msg of the response.
void answer(GRPC::EmailResponseResult* response, const Answer& outcome) {
  response->set_code(outcome.code);
  response->set_msg(outcome.msg);
}

// The destination of a move or copy picks the mails up from the server. Nobody waits for it, so
// whatever goes wrong ends here in the log.
void fetchDestFolderThread(FolderRecord folder) {
  // An exception escaping a thread's function would call std::terminate, so every kind is caught
  // here.
  try {
    AccountManager::getInstance()->FetchMsgList(folder, nullptr);
  } catch (const std::exception& error) {
    LOG_ERROR("FetchDestFolderThread account:%d folder:%d failed: %s", folder.account_id, folder.id, error.what());
  } catch (...) {
    LOG_ERROR("FetchDestFolderThread account:%d folder:%d failed", folder.account_id, folder.id);
  }
}

void startFetchDestFolder(int accountId, int folderId) {
  FolderRecord folder;
  folder.id = folderId;
  folder.account_id = accountId;
  // The thread is detached: the handler returns without waiting, and the null callback means no
  // progress is reported.
  std::thread(fetchDestFolderThread, folder).detach();
}

// Moves (`remove`) or copies the listed mails, then lets the destination receive them.
grpc::Status moveOrCopy(const grpc::ServerContextBase* context, const GRPC::RemoveEmailParams& request, bool remove, GRPC::EmailResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    // An empty list answers OK before the database state is even checked.
    if (request.email_size() == 0) return grpc::Status::OK;
    if (main_db_state::answerUnusable(response)) return grpc::Status::OK;
    std::vector<MailOp> list =
        mail_requests::listOperations(request, remove ? mail_requests::kMove : mail_requests::kCopy);
    // Only the first mail's account is passed; the whole batch runs under it.
    const int accountId = request.email(0).account_id();
    // The list goes in by reference, and moveFailures then reads the per-mail outcomes out of the
    // same entries.
    AccountManager::getInstance()->batchMailOperation(accountId, list);
    // No folder has id 0, and a receive of folder 0 would receive the whole account.
    if (request.dest_folder_id() > 0) startFetchDestFolder(accountId, request.dest_folder_id());
    const std::string message = mail_requests::moveFailures(list, remove);
    // The store's move texts are UTF-8 already; the subjects in them may not be.
    if (!message.empty()) answer(response, {kMoveFailed, StrUtil::ansiToUtf8(message)});
    return grpc::Status::OK;
  });
}

// A folder given without its trailing separator still means "into this folder".
std::string saveTarget(const std::string& path) {
  std::error_code error;
  // The error_code overload never throws: a missing or unreadable path counts as no directory. An
  // existing "/home/u/Downloads" becomes "/home/u/Downloads/", while "/tmp/a.pdf" or an empty path
  // is returned as given.
  if (path.empty() || path.back() == '/' || !std::filesystem::is_directory(path, error)) return path;
  return path + "/";
}

}  // namespace

grpc::Status EmailManagerServiceImpl::DeleteEmail(grpc::ServerContext* context, const GRPC::RemoveEmailParams* request,
                                                  GRPC::EmailResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    if (request->email_size() == 0) return grpc::Status::OK;
    if (main_db_state::answerUnusable(response)) return grpc::Status::OK;
    const GRPC::EmailInfo& first = request->email(0);
    // Only the first mail's folder is locked, and the lock is held over the whole batch.
    std::lock_guard<std::mutex> lock(getFolderMutex(first.folder_id()));
    std::vector<MailOp> list = mail_requests::listOperations(*request, mail_requests::kDelete);
    AccountManager::getInstance()->batchMailOperation(first.account_id(), list);
    const std::string failures = mail_requests::deleteFailures(list);
    // Without failures, code and msg stay as the response started.
    if (!failures.empty()) answer(response, {kMailDeleteFailed, StrUtil::ansiToUtf8(failures)});
    return grpc::Status::OK;
  });
}

grpc::Status EmailManagerServiceImpl::RemoveEmail(grpc::ServerContext* context, const GRPC::RemoveEmailParams* request,
                                                  GRPC::EmailResponseResult* response) {
  return moveOrCopy(context, *request, true, response);
}

grpc::Status EmailManagerServiceImpl::CopyEmail(grpc::ServerContext* context, const GRPC::RemoveEmailParams* request,
                                                GRPC::EmailResponseResult* response) {
  return moveOrCopy(context, *request, false, response);
}

grpc::Status EmailManagerServiceImpl::SetEmailAttr(grpc::ServerContext* context, const GRPC::SetEmailAttrParams* request,
                                                   GRPC::EmailResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    LOG_INFO("SetEmailAttr");
    if (main_db_state::answerUnusable(response)) return grpc::Status::OK;
    std::lock_guard<std::mutex> lock(getFolderMutex(request->folder_id()));
    for (const GRPC::EmailInfo& mail : request->email()) {
      // attrOperation yields nothing for a mail it cannot turn into an operation; that mail is
      // skipped without a word, and each of the others is applied under its own account id.
      const std::optional<MailOp> op = mail_requests::attrOperation(request->attr_type(), mail, request->folder_id());
      if (op) AccountManager::getInstance()->setEmailAttr(mail.account_id(), *op);
    }
    return grpc::Status::OK;
  });
}

grpc::Status EmailManagerServiceImpl::GetEmailSourceCode(grpc::ServerContext* context, const GRPC::EmailInfo* request,
                                                         GRPC::EmailResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    if (main_db_state::answerUnusable(response)) return grpc::Status::OK;
    std::string source;
    const int result = AccountManager::getInstance()->getEmailSourceCode(request->account_id(), request->folder_id(),
                                                                        request->id(), source);
    // Here 0 means success, unlike getEmail's 1.
    if (result != 0) {
      answer(response, {kSourceFailed, "邮件源码查看失败"});
      return grpc::Status::OK;
    }
    answer(response, {0, "success"});
    // A message may hold any bytes; the client can only decode valid UTF-8.
    response->set_email_source_code(StrUtil::ansiToUtf8(source));
    return grpc::Status::OK;
  });
}

grpc::Status EmailManagerServiceImpl::SaveAsAttach(grpc::ServerContext* context, const GRPC::AttachList* request,
                                                   GRPC::EmailResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    LOG_INFO("%s()", "EmailManagerServiceImpl::SaveAsAttach");
    if (main_db_state::answerUnusable(response)) return grpc::Status::OK;
    // The target is resolved once and used for every attachment in the list.
    const std::string target = saveTarget(request->dest_local_path());
    std::vector<AttachmentSave> list;
    list.reserve(static_cast<std::size_t>(request->attachment_size()));
    for (const GRPC::AttachInfo& attachment : request->attachment()) {
      AttachmentSave entry;
      entry.accountId = attachment.account_id();
      entry.folderId = attachment.folder_id();
      entry.mailId = attachment.email_id();
      entry.index = attachment.index();
      list.push_back(entry);
    }
    // The store polls the predicate between attachments and returns false once it stopped early;
    // entries it never reached keep kNotTried.
    const bool finished = AccountManager::getInstance()->saveAttachmentsAs(
        list, target, [context] { return rpc_call::ended(*context); });
    std::optional<Answer> outcome;
    std::size_t tried = 0;
    for (const AttachmentSave& entry : list) {
      // Entries never reached are left out of both the count and the outcome.
      if (entry.result == AttachmentSave::kNotTried) continue;
      ++tried;
      if (entry.result != 0) {
        LOG_ERROR("SaveAsAttach mail:%d attachment:%d to %s failed: %d", entry.mailId, entry.index, target.c_str(),
                  entry.result);
      }
      // Every attachment is tried; the first failure is what the user must hear of.
      if (!outcome || (outcome->code == 0 && entry.result != 0)) {
        outcome = mail_requests::saveAttachAnswer(entry.result, true);
      }
    }
    // A stopped save answers with the ended status and leaves the response body unfilled.
    if (!finished) {
      LOG_WARN("SaveAsAttach stopped after %u of %u attachments: the call was cancelled or its deadline passed",
               static_cast<unsigned>(tried), static_cast<unsigned>(list.size()));
      return rpc_call::endedStatus();
    }
    // When no entry was tried, as with an empty list, the response is left untouched.
    if (outcome) answer(response, *outcome);
    return grpc::Status::OK;
  });
}

grpc::Status EmailManagerServiceImpl::TmpAttach(grpc::ServerContext* context, const GRPC::AttachInfo* request,
                                                GRPC::EmailResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    if (main_db_state::answerUnusable(response)) return grpc::Status::OK;
    // Anything other than a plain file name is refused before it is joined to the temporary
    // folder.
    if (!mail_requests::isPlainFileName(request->local_path())) {
      LOG_ERROR("TmpAttach: %s is not a plain file name", request->local_path().c_str());
      answer(response, mail_requests::saveAttachAnswer(-1, false));
      return grpc::Status::OK;
    }
    const std::string folder =
        mail_requests::tmpAttachFolder(FileUtil::getTempPath(), *request);
    const std::string file = FileUtil::joinPath(folder, request->local_path());
    // The file, not its folder, says whether it was written: a failed write leaves the folder behind.
    if (FileUtil::fileExists(file)) {
      answer(response, {0, file});
      return grpc::Status::OK;
    }
    if (!FileUtil::makeDirs(folder)) {
      LOG_ERROR("TmpAttach: cannot create %s", folder.c_str());
      answer(response, mail_requests::saveAttachAnswer(-1, false));
      return grpc::Status::OK;
    }
    // saveAttachmentAs reports success as 0; any other value is logged and turned into the answer.
    const int result = AccountManager::getInstance()->saveAttachmentAs(request->account_id(), request->folder_id(),
                                                                      request->email_id(), request->index(), file);
    if (result != 0) {
      LOG_ERROR("TmpAttach mail:%d attachment:%d to %s failed: %d", request->email_id(), request->index(),
                file.c_str(), result);
      answer(response, mail_requests::saveAttachAnswer(result, false));
      return grpc::Status::OK;
    }
    // On success the msg field carries the full path of the saved file.
    answer(response, {0, file});
    return grpc::Status::OK;
  });
}
