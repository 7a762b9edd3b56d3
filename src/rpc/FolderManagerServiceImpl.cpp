/*
 * Implements the FolderManager rpcs, each run inside RpcExceptionGuard. Folder changes are
 * expressed as a FolderOp (rename, create, delete, empty or mark all read) and handed to
 * AccountManager::folderOperation. Its integer result is turned into a front-end code and message.
 * Import goes through AccountManager, export goes through the account's CFolderManager and its
 * folder objects, and folder passwords go through SecurityTool, with set and check both answered
 * by answerLock.
 */
#include "rpc/FolderManagerServiceImpl.h"

#include "rpc/CallEnded.h"
#include "rpc/RecordConverters.h"
#include "rpc/RpcExceptionGuard.h"
#include "runtime/Logger.h"
#include "security/SecurityTool.h"
#include "store/AccountManager.h"
#include "store/CFolderManager.h"
#include "store/MailOps.h"

namespace {

// These are the front-end codes for folder failures; kFolderSaveFailed is also the answer when
// either folder-password call fails.
constexpr int kFolderSaveFailed = 203001;
constexpr int kDiskFull = 203002;
constexpr int kWriteFailed = 203003;
constexpr int kReadTypeUnsupported = 203004;
// Several folders read, as sent, as the parent path given (their names hold bytes that are no UTF-8).
constexpr int kParentAmbiguous = 203005;

void answer(GRPC::FolderResponseResult* response, int code, const char* msg) {
  response->set_code(code);
  response->set_msg(msg);
}

// The folder just saved: a rename keeps its id; a new folder is the newest one of that name.
const FolderRecord* savedFolder(const std::vector<FolderRecord>& list, int id, const std::string& name) {
  const FolderRecord* found = nullptr;
  for (const FolderRecord& record : list) {
    // With a nonzero id the folder is found by id. With id 0 the newest folder of that name wins
    // by highest id: two folders named "A" with ids 4 and 9 give 9. The returned pointer points
    // into list and is valid only while list lives.
    if (id != 0 ? record.id == id : record.pretty_name == name && (found == nullptr || record.id > found->id)) {
      found = &record;
    }
  }
  return found;
}

grpc::Status answerLock(int result, GRPC::FolderResponseResult* response) {
  // Any nonzero result from setting or checking the password gets the same code and text.
  if (result == 0) {
    answer(response, 0, "success");
  } else {
    answer(response, kFolderSaveFailed, "邮件夹密码设置失败");
  }
  return grpc::Status::OK;
}

}  // namespace

grpc::Status FolderManagerServiceImpl::GetFolderList(grpc::ServerContext* context, const GRPC::NullParam*,
                                                     GRPC::FolderList*) {
  return RpcExceptionGuard(context, [&] { return grpc::Status::OK; });
}

grpc::Status FolderManagerServiceImpl::SaveFolder(grpc::ServerContext* context, const GRPC::FolderInfo* request,
                                                  GRPC::FolderResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    FolderOp op;
    // A nonzero id means renaming that folder; id 0 means creating a new folder named pretty_name
    // under the parent path.
    if (request->id() != 0) {
      op.operation = FolderOp::kRename;
      op.folderId = request->id();
      op.newName = request->pretty_name();
    } else {
      op.operation = FolderOp::kCreate;
      op.name = request->pretty_name();
      op.parent = request->path();
    }
    AccountManager* accounts = AccountManager::getInstance();
    const int result = accounts->folderOperation(request->account_id(), op);
    // The ambiguous-parent result is tested before the general nonzero check, because it is itself
    // nonzero and would otherwise get the generic failure.
    if (result == CFolderManager::kParentAmbiguous) {
      answer(response, kParentAmbiguous, "上级邮件夹的名称不唯一，无法确定是哪一个");
      return grpc::Status::OK;
    }
    if (result != 0) {
      answer(response, kFolderSaveFailed, "保存邮件夹失败");
      return grpc::Status::OK;
    }
    answer(response, 0, "success");
    // After success the folder list is re-read to return the saved folder. If savedFolder finds
    // none, the reply is success with no folder set.
    const std::vector<FolderRecord> list = accounts->listFolder(request->account_id());
    if (const FolderRecord* saved = savedFolder(list, request->id(), request->pretty_name())) {
      FolderToFolderInfo(*saved, *response->mutable_folder());
    }
    return grpc::Status::OK;
  });
}

grpc::Status FolderManagerServiceImpl::DeleteFolder(grpc::ServerContext* context, const GRPC::FolderInfo* request,
                                                    GRPC::FolderResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    FolderOp op;
    op.operation = FolderOp::kDelete;
    op.folderId = request->id();
    // The raw folderOperation result becomes the code, with no message.
    response->set_code(AccountManager::getInstance()->folderOperation(request->account_id(), op));
    return grpc::Status::OK;
  });
}

grpc::Status FolderManagerServiceImpl::EmptyFolder(grpc::ServerContext* context, const GRPC::FolderInfo* request,
                                                   GRPC::FolderResponseResult*) {
  return RpcExceptionGuard(context, [&] {
    FolderOp op;
    op.operation = FolderOp::kEmpty;
    op.folderId = request->id();
    AccountManager::getInstance()->folderOperation(request->account_id(), op);
    return grpc::Status::OK;
  });
}

grpc::Status FolderManagerServiceImpl::ImportEmail(grpc::ServerContext* context, const GRPC::ImportEmailParams* request,
                                                   GRPC::FolderResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    const GRPC::FolderInfo& folder = request->folder();
    std::vector<std::string> paths(request->email_path().begin(), request->email_path().end());
    // An empty email_path list falls back to the single local_path.
    if (paths.empty()) paths.push_back(request->local_path());
    int result = 0;
    for (const std::string& path : paths) {
      // Each path is imported in turn and result is overwritten each time, so only the last import
      // decides the answer. For example, results 12 then -1 give a failure with code -1.
      result = AccountManager::getInstance()->importEmail(folder.account_id(), folder.id(), path, folder.isoffline());
    }
    // A positive result is taken as the new mail's id and returned with its account and folder;
    // otherwise the result itself becomes the code.
    if (result > 0) {
      answer(response, 0, "success");
      GRPC::EmailInfo* info = response->add_email_info();
      info->set_id(result);
      info->set_account_id(folder.account_id());
      info->set_folder_id(folder.id());
    } else {
      answer(response, result, "文件不存在,或者内容为空,导入失败!");
    }
    LOG_DEBUG("IMPORTEMAIL R = %d", result);
    return grpc::Status::OK;
  });
}

grpc::Status FolderManagerServiceImpl::ExportEmail(grpc::ServerContext* context, const GRPC::ExportEmailParams* request,
                                                   GRPC::FolderResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    AccountManager* accounts = AccountManager::getInstance();
    int done = 0;
    for (const GRPC::EmailInfo& mail : request->email_info()) {
      // Cancellation or a passed deadline is checked before each mail, so mails already exported
      // stay exported. For example, stopping before the third of 5 mails logs 2 of 5.
      if (rpc_call::ended(*context)) {
        LOG_WARN("ExportEmail stopped after %d of %d mails: the call was cancelled or its deadline passed", done,
                 request->email_info_size());
        return rpc_call::endedStatus();
      }
      ++done;
      CFolderManager* manager = accounts->folderManagerOf(mail.account_id());
      // An unknown account or folder skips that mail without any answer.
      const CFolderManager::FolderPtr folder = manager != nullptr ? manager->folder(mail.folder_id()) : nullptr;
      if (!folder) continue;
      const int result = folder->exportEmail(static_cast<unsigned>(mail.id()), request->dest_local_path().c_str());
      // Only -2 and -1000 stop the loop with an answer. Any other result moves on to the next
      // mail, and a run with neither result leaves the response unset.
      if (result == -2) {
        answer(response, kDiskFull, "磁盘空间已满，无法导出邮件");
        break;
      }
      if (result == -1000) {
        answer(response, kWriteFailed, "写文件失败，无法导出邮件，请确定目标位置是否有写入权限!");
        break;
      }
    }
    return grpc::Status::OK;
  });
}

grpc::Status FolderManagerServiceImpl::SetAllEmailAttr(grpc::ServerContext* context,
                                                       const GRPC::SetAllEmailAttrParams* request,
                                                       GRPC::FolderResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    // The store can only mark a whole folder read: any other wish changes nothing and is refused,
    // never answered by marking everything read.
    if (request->read_type() != GRPC::SetAllEmailAttrParams::READ) {
      LOG_WARN("SetAllEmailAttr account:%d folder:%d: read type %d is not supported", request->account_id(),
               request->folder_id(), static_cast<int>(request->read_type()));
      answer(response, kReadTypeUnsupported, "不支持将整个邮件夹设为未读");
      return grpc::Status::OK;
    }
    FolderOp op;
    op.operation = FolderOp::kMarkAllRead;
    op.folderId = request->folder_id();
    AccountManager::getInstance()->folderOperation(request->account_id(), op);
    return grpc::Status::OK;
  });
}

grpc::Status FolderManagerServiceImpl::SetNeedRemindFolder(grpc::ServerContext* context, const GRPC::FolderInfo*,
                                                           GRPC::FolderResponseResult*) {
  return RpcExceptionGuard(context, [&] { return grpc::Status::OK; });
}

grpc::Status FolderManagerServiceImpl::SyncSetup(grpc::ServerContext* context, const GRPC::FolderList*,
                                                 GRPC::FolderResponseResult*) {
  return RpcExceptionGuard(context, [&] { return grpc::Status::OK; });
}

grpc::Status FolderManagerServiceImpl::SetFolderLock(grpc::ServerContext* context, const GRPC::FolderInfo* request,
                                                     GRPC::FolderResponseResult* response) {
  // Setting and checking the password share answerLock, so success and failure look the same for
  // both.
  return RpcExceptionGuard(
      context, [&] { return answerLock(SecurityTool::setFolderLockPwd(request->id(), request->pwd()), response); });
}

grpc::Status FolderManagerServiceImpl::ValidFolderLock(grpc::ServerContext* context, const GRPC::FolderInfo* request,
                                                       GRPC::FolderResponseResult* response) {
  return RpcExceptionGuard(
      context, [&] { return answerLock(SecurityTool::validFolderLockPwd(request->id(), request->pwd()), response); });
}

grpc::Status FolderManagerServiceImpl::GetSysTmpFolder(grpc::ServerContext* context, const GRPC::NullParam*,
                                                       GRPC::FolderResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    const FolderRecord folder = AccountManager::getInstance()->getSysTmpFolder();
    // The ids come from whatever getSysTmpFolder returns; code is always 0 and no message is set.
    response->mutable_folder()->set_id(folder.id);
    response->mutable_folder()->set_account_id(folder.account_id);
    response->set_code(0);
    return grpc::Status::OK;
  });
}
