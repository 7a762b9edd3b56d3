// The sending rpcs of the EmailManager service: drafts, sends with a progress stream, drafts sent as
// stored, read receipts.

#include <string>
#include <utility>
#include <vector>

#include "rpc/RecordConverters.h"
#include "rpc/EmailManagerServiceImpl.h"
#include "rpc/OutcomeCallback.h"
#include "rpc/RpcExceptionGuard.h"
#include "store/AccountManager.h"
#include "store/MailBuilder.h"

namespace {

// These are the codes the front end receives for save and receipt failures. answerSave sends the
// three build failures as kSaveAttachmentTooLarge, kSaveAttachmentBusy and kSaveNoMemory.
constexpr int kMailSaveFailed = 202002;
constexpr int kReceiptFailed = 202004;
constexpr int kSaveNoMemory = 202009;
constexpr int kSaveAttachmentBusy = 202010;
constexpr int kSaveAttachmentTooLarge = 202011;

// The three build failures the front end knows by code carry the build's own texts.
void answerSave(int result, GRPC::EmailResponseResult* response) {
  // For example, kAttachmentNotMade becomes code kSaveAttachmentTooLarge, and the break leads to
  // the message line, which sets failureText(kAttachmentNotMade). A result of -1 becomes
  // kMailSaveFailed with its own fixed text. Any other value, say 7, is passed on as code 7 with
  // no message.
  switch (result) {
    case mail_builder::kAttachmentNotMade: response->set_code(kSaveAttachmentTooLarge); break;
    case mail_builder::kAttachmentUnreadable: response->set_code(kSaveAttachmentBusy); break;
    case mail_builder::kBuildFailed: response->set_code(kSaveNoMemory); break;
    case -1:
      response->set_code(kMailSaveFailed);
      response->set_msg("保存邮件失败");
      return;
    default:
      response->set_code(result);
      return;
  }
  response->set_msg(mail_builder::failureText(result));
}

// Converts the message into a MailRecord plus attachment file paths and stored pairs. sendMail
// then reports progress through an OutcomeCallback bound to the writer.
grpc::Status send(const GRPC::EmailInfo& request, grpc::ServerWriter<GRPC::OutcomeResponseResult>* writer) {
  MailRecord mail;
  std::vector<std::string> files;
  std::vector<std::pair<int, int>> stored;
  EmailInfoToMail(request, mail, files, stored);
  // The callback is a local, so it exists only until send returns; sendMail has to be done writing
  // through it before then.
  OutcomeCallback callback(writer);
  // The outcome reaches the front end as stream messages only.
  AccountManager::getInstance()->sendMail(request.account_id(), mail, std::move(files), stored, &callback);
  return grpc::Status::OK;
}

}  // namespace

grpc::Status EmailManagerServiceImpl::SaveEmail(grpc::ServerContext* context, const GRPC::EmailInfo* request,
                                                GRPC::EmailResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    MailRecord mail;
    std::vector<std::string> files;
    std::vector<std::pair<int, int>> stored;
    EmailInfoToMail(*request, mail, files, stored);
    // files is moved into saveEmail, so it must not be read afterwards. mail stays in scope
    // because its ids are read back below.
    const int result = AccountManager::getInstance()->saveEmail(request->account_id(), mail, std::move(files), stored);
    if (result == 0) {
      // Only id, uid and cuid are returned, read from mail after saveEmail has returned.
      GRPC::EmailInfo* saved = response->mutable_email();
      saved->set_id(mail.id);
      saved->set_uid(mail.uid);
      saved->set_cuid(mail.cuid);
      response->set_code(0);
      response->set_msg("success");
    } else {
      // Any nonzero result, including the three build failures, is translated by answerSave.
      answerSave(result, response);
    }
    return grpc::Status::OK;
  });
}

grpc::Status EmailManagerServiceImpl::OutcomeEmail(grpc::ServerContext* context, const GRPC::EmailInfo* request,
                                                   grpc::ServerWriter<GRPC::OutcomeResponseResult>* writer) {
  return RpcExceptionGuard(context, [&] { return send(*request, writer); });
}

grpc::Status EmailManagerServiceImpl::OutcomeEmailInDraftOrOutbox(
    grpc::ServerContext* context, const GRPC::EmailInfo* request, grpc::ServerWriter<GRPC::OutcomeResponseResult>* writer) {
  return RpcExceptionGuard(context, [&] { return send(*request, writer); });
}

grpc::Status EmailManagerServiceImpl::OutcomeEmailList(grpc::ServerContext* context, const GRPC::EmailList*,
                                                       grpc::ServerWriter<GRPC::OutcomeResponseResult>*) {
  return RpcExceptionGuard(context, [] { return grpc::Status::OK; });
}

grpc::Status EmailManagerServiceImpl::QuickSend(grpc::ServerContext* context, const GRPC::EmailInfo* request,
                                                grpc::ServerWriter<GRPC::OutcomeResponseResult>* writer) {
  return RpcExceptionGuard(context, [&] {
    MailRecord mail;
    std::vector<std::string> files;
    std::vector<std::pair<int, int>> stored;
    EmailInfoToMail(*request, mail, files, stored);
    // As in send, the callback is a stack object bound to this call's writer, valid only until
    // this lambda returns.
    OutcomeCallback callback(writer);
    // Unlike send, no account id is passed; quickSend receives only the converted mail.
    AccountManager::getInstance()->quickSend(mail, &callback);
    return grpc::Status::OK;
  });
}

grpc::Status EmailManagerServiceImpl::ReturnReceipt(grpc::ServerContext* context, const GRPC::EmailInfo* request,
                                                    GRPC::OutcomeResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    // Any nonzero receipt_type is passed as true, so 1 and 2 alike mean true and only 0 means
    // false.
    const int result = AccountManager::getInstance()->sendReadReceipt(request->account_id(), request->folder_id(),
                                                                      request->id(), request->receipt_type() != 0);
    if (result == 0) {
      response->set_code(0);
      response->set_msg("success");
    } else {
      // Every failure of sendReadReceipt, whatever its value, gets kReceiptFailed and one fixed
      // text.
      response->set_code(kReceiptFailed);
      response->set_msg("发送回执失败");
    }
    return grpc::Status::OK;
  });
}
