/*
 * Copies a mail composed in the front end into a MailRecord field by field and sorts its
 * attachments into two lists: local files to attach, and {email_id, index} pairs of stored mails'
 * attachments. Both lists are appended to and never cleared.
 */
#include "rpc/EmailInfoConverter.h"

void EmailInfoToMail(const GRPC::EmailInfo& info, MailRecord& mail, std::vector<std::string>& files,
                     std::vector<std::pair<int, int>>& stored) {
  mail.id = info.id();
  mail.account_id = info.account_id();
  mail.folder_id = info.folder_id();
  mail.subject = info.subject();
  mail.from = info.from();
  mail.to = info.to();
  mail.cc = info.cc();
  mail.bcc = info.bcc();
  mail.date = info.send_date();
  mail.size = info.size();
  mail.message_id = info.message_id();
  mail.priority = info.priority();
  mail.flag = info.flag();
  mail.body = info.body();
  mail.comment = info.comment();
  mail.hasattach = info.hasattach();
  mail.isread = info.isread();
  mail.encrypted = info.encrypted();
  mail.issigned = info.issigned();
  mail.receipt_wanted = info.receipt_wanted();
  mail.create_date = info.create_date();
  mail.send_time = info.send_time();
  mail.type = info.type();
  mail.uid = info.uid();
  mail.done = info.done();
  mail.source_file = info.source_file();
  mail.cuid = info.cuid();
  for (const GRPC::AttachInfo& attachment : info.attach_info()) {
    // The path alone decides: an item with both a local path and stored ids counts only as a file.
    if (!attachment.local_path().empty()) {
      files.push_back(attachment.local_path());
    } else {
      stored.emplace_back(attachment.email_id(), attachment.index());
    }
  }
}
