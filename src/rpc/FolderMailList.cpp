// One page of a folder's mail list, as the front end shows it.
#include <limits>
#include <mutex>
#include <unordered_map>

#include "rpc/FolderManagerServiceImpl.h"
#include "rpc/FolderMutex.h"
#include "rpc/MainDbState.h"
#include "rpc/RpcExceptionGuard.h"
#include "runtime/Logger.h"
#include "store/AccountManager.h"
#include "store/CMail.h"
#include "store/TagManager.h"

namespace {

void MailToListEntry(const MailRecord& mail, const std::unordered_map<int, const TagRecord*>& tags,
                     GRPC::EmailInfo& info) {
  info.set_id(mail.id);
  info.set_account_id(mail.account_id);
  info.set_folder_id(mail.folder_id);
  info.set_subject(mail.subject);
  info.set_from(mail.from);
  info.set_to(mail.to);
  info.set_cc(mail.cc);
  info.set_bcc(mail.bcc);
  info.set_send_date(mail.date);
  info.set_size(mail.size);
  info.set_message_id(mail.message_id);
  info.set_priority(mail.priority);
  info.set_flag(mail.flag);
  info.set_comment(mail.comment);
  info.set_hasattach(mail.hasattach);
  info.set_isread(mail.isread);
  info.set_encrypted(mail.encrypted);
  info.set_issigned(mail.issigned);
  info.set_receipt_wanted(mail.receipt_wanted);
  info.set_receipt_done(mail.receipt_done);
  info.set_uid(mail.uid);
  info.set_done(mail.done);
  info.set_istop(mail.istop);
  const auto tag = tags.find(mail.tag_id);
  if (tag == tags.end()) return;
  GRPC::LabelInfo* label = info.mutable_tag();
  label->set_id(tag->second->id);
  label->set_label_name(tag->second->name);
  label->set_color(tag->second->color);
}

void GetEmailOfFolderProc(const GRPC::FolderInfo& request, GRPC::EmailList& response) {
  ScopeTimer timer("GetEmailOfFolderProc");
  const int start = request.startindex() < 1 ? 0 : request.startindex();
  const unsigned count = request.size() < 1 ? std::numeric_limits<unsigned>::max() : static_cast<unsigned>(request.size());
  const std::vector<TagRecord> tagList = TagManager::getInstance()->tags();
  std::unordered_map<int, const TagRecord*> tags;
  for (const TagRecord& tag : tagList) tags.emplace(tag.id, &tag);
  std::vector<CFolder::MailPtr> mails;
  if (AccountManager::getInstance()->getEmailList(request.account_id(), request.id(), count, start, mails) != 0) return;
  for (const CFolder::MailPtr& mail : mails) {
    const CMail::Record record = mail->getEmailInfo(false);
    if (record->done == kMailDeleted) continue;
    MailToListEntry(*record, tags, *response.add_email());
  }
}

}  // namespace

grpc::Status FolderManagerServiceImpl::GetEmailOfFolder(grpc::ServerContext*, const GRPC::FolderInfo* request,
                                                        GRPC::EmailList* response) {
  return RpcExceptionGuard([&] {
    LOG_INFO("enter GetEmailOfFolder %d -> %d", request->account_id(), request->id());
    if (!main_db_state::usable()) return main_db_state::unusableStatus();
    if (AccountManager::getInstance()->getAccountById(request->account_id()) == nullptr) return grpc::Status::OK;
    std::lock_guard<std::mutex> lock(getFolderMutex(request->id()));
    LOG_INFO("enter GetEmailOfFolder got lock");
    try {
      GetEmailOfFolderProc(*request, *response);
    } catch (...) {
      LOG_ERROR("leave GetEmailOfFolder error !");
    }
    return grpc::Status::OK;
  });
}
