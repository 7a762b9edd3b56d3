// One page of a folder's mail list, as the front end shows it.
#include <limits>
#include <mutex>
#include <unordered_map>

#include "rpc/FolderManagerServiceImpl.h"
#include "rpc/FolderMutex.h"
#include "rpc/MainDbState.h"
#include "rpc/RecordConverters.h"
#include "rpc/RpcExceptionGuard.h"
#include "runtime/Logger.h"
#include "store/AccountManager.h"
#include "store/CMail.h"
#include "store/TagManager.h"

namespace {

// The summary of a list row: the header summary with the comment, the receipt and pin marks and the
// tag, without the dates of creation and sending, the kind and the client id.
void MailToListEntry(const MailRecord& mail, const std::unordered_map<int, const TagRecord*>& tags,
                     GRPC::EmailInfo& info) {
  // The clears must come after MailToEmailInfo, since that call is what sets those fields.
  MailToEmailInfo(mail, info);
  info.clear_create_date();
  info.clear_send_time();
  info.clear_type();
  info.clear_cuid();
  info.set_comment(mail.comment);
  info.set_receipt_done(mail.receipt_done);
  info.set_istop(mail.istop);
  const auto tag = tags.find(mail.tag_id);
  // A tag_id with no matching tag leaves the row without a tag field.
  if (tag == tags.end()) return;
  GRPC::LabelInfo* label = info.mutable_tag();
  label->set_id(tag->second->id);
  label->set_label_name(tag->second->name);
  label->set_color(tag->second->color);
}

void GetEmailOfFolderProc(const GRPC::FolderInfo& request, GRPC::EmailList& response) {
  ScopeTimer timer("GetEmailOfFolderProc");
  // A start below 1 is taken as 0: startindex -3 or 0 gives 0, while 5 stays 5. A size below 1
  // becomes the largest unsigned value, so a missing size puts no caller limit on the count.
  const int start = request.startindex() < 1 ? 0 : request.startindex();
  const unsigned count = request.size() < 1 ? std::numeric_limits<unsigned>::max() : static_cast<unsigned>(request.size());
  const std::vector<TagRecord> tagList = TagManager::getInstance()->tags();
  std::unordered_map<int, const TagRecord*> tags;
  // The map holds pointers into tagList, so tagList must stay alive and unchanged while the map is
  // in use.
  for (const TagRecord& tag : tagList) tags.emplace(tag.id, &tag);
  std::vector<CFolder::MailPtr> mails;
  // If getEmailList fails, the reply stays empty rather than reporting an error.
  if (AccountManager::getInstance()->getEmailList(request.account_id(), request.id(), count, start, mails) != 0) return;
  for (const CFolder::MailPtr& mail : mails) {
    const CMail::Record record = mail->getEmailInfo(false);
    // Mails marked deleted are skipped after the page is fetched, so a page can hold fewer rows
    // than count.
    if (record->done == kMailDeleted) continue;
    MailToListEntry(*record, tags, *response.add_email());
  }
}

}  // namespace

grpc::Status FolderManagerServiceImpl::GetEmailOfFolder(grpc::ServerContext* context, const GRPC::FolderInfo* request,
                                                        GRPC::EmailList* response) {
  return RpcExceptionGuard(context, [&] {
    LOG_INFO("enter GetEmailOfFolder %d -> %d", request->account_id(), request->id());
    if (!main_db_state::usable()) return main_db_state::unusableStatus();
    if (AccountManager::getInstance()->getAccountById(request->account_id()) == nullptr) return grpc::Status::OK;
    // The folder's mutex is taken only after the database and account checks, and it is held until
    // the whole page is built.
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
