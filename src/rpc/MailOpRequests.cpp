/*
 * Turns mail-operation requests into MailOp values, and store results back into answer codes and
 * texts. attrOperation maps one attribute change to one op, and listOperations builds one op per
 * listed mail. After the store has run, deleteFailures and moveFailures read each op's tagId as
 * its result and its text as the message. saveAttachAnswer maps an attachment write result to a
 * code and text. The last two helpers check a file name and place a temporary attachment.
 */
#include "rpc/MailOpRequests.h"

#include "runtime/CryptUtil.h"
#include "runtime/FileUtil.h"

namespace mail_requests {

std::optional<MailOp> attrOperation(int attrType, const GRPC::EmailInfo& mail, int folderId) {
  MailOp op;
  op.folderId = folderId;
  op.mailId = mail.id();
  switch (attrType) {
    case GRPC::SetEmailAttrParams::READ:
    case GRPC::SetEmailAttrParams::UNREAD:
      op.operation = kSeen;
      // READ gives seen true and UNREAD seen false; the same pattern sets flagged for FLAG and
      // UNFLAG.
      op.seen = attrType == GRPC::SetEmailAttrParams::READ;
      return op;
    case GRPC::SetEmailAttrParams::FLAG:
    case GRPC::SetEmailAttrParams::UNFLAG:
      op.operation = kFlagged;
      op.flagged = attrType == GRPC::SetEmailAttrParams::FLAG;
      return op;
    case GRPC::SetEmailAttrParams::TRASH:
    case GRPC::SetEmailAttrParams::UNTRASH:
      op.operation = kTrash;
      return op;
    case GRPC::SetEmailAttrParams::TAG:
      op.operation = kTag;
      // Without a tag on the mail, text and tagId keep MailOp's defaults.
      if (mail.has_tag()) {
        op.text = mail.tag().label_name();
        op.tagId = mail.tag().id();
      }
      return op;
    case GRPC::SetEmailAttrParams::UNTAG:
      op.operation = kTag;
      // UNTAG is a kTag operation whose tagId is -1.
      op.tagId = -1;
      return op;
    default:
      return std::nullopt;
  }
}

std::vector<MailOp> listOperations(const GRPC::RemoveEmailParams& request, int operation) {
  std::vector<MailOp> list;
  list.reserve(static_cast<std::size_t>(request.email_size()));
  for (const GRPC::EmailInfo& mail : request.email()) {
    MailOp op;
    op.operation = operation;
    op.mailId = mail.id();
    // The source folder comes from each mail and the destination once from the request, so one
    // call can draw mails from several folders.
    op.folderId = mail.folder_id();
    op.dstFolderId = request.dest_folder_id();
    list.push_back(op);
  }
  return list;
}

std::string deleteFailures(const std::vector<MailOp>& done) {
  std::string joined;
  for (const MailOp& op : done) {
    // tagId is read as the op's result: any nonzero result counts as a failure, and its text is
    // collected.
    if (op.tagId != 0) joined += op.text + "\n";
  }
  return joined;
}

std::string moveFailures(const std::vector<MailOp>& done, bool remove) {
  std::string message;
  for (const MailOp& op : done) {
    const int result = op.tagId;
    // Worked case: results 0, -3, -1 in order append the -3 text, then return the -1 text alone,
    // dropping what was collected.
    if (result == -3 || result == -4) {
      message += op.text + "\n";
    } else if (result == -1 || result == -2 || (remove && result == -17)) {
      return op.text;
    }
  }
  return message;
}

Answer saveAttachAnswer(int result, bool sourceReadKnown) {
  switch (result) {
    case 0:
      return {0, "success"};
    case -2:
      return {202013, "保存附件失败，磁盘空间已满"};
    case -1000:
      return {202014, "保存附件失败，文件可能正在使用"};
    case -3:
      // Without sourceReadKnown, -3 falls through to the generic 202008 answer, as every unlisted
      // result does.
      if (sourceReadKnown) return {202013, "保存附件失败，原始邮件文件读取失败"};
      break;
    default:
      break;
  }
  return {202008, "保存附件失败"};
}

bool isPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Rejects backslash, slash, colon and an embedded NUL: "a:b" and "x/y" fail, "a.b" and "..a"
  // pass.
  return name.find_first_of("\\/:") == std::string::npos && name.find('\0') == std::string::npos;
}

std::string tmpAttachFolder(const std::string& tempFolder, const GRPC::AttachInfo& attachment) {
  // Separated, so that account 1 folder 23 and account 12 folder 3 never share a folder.
  const std::string key = attachment.local_path() + "|" + std::to_string(attachment.account_id()) + "|" +
                          std::to_string(attachment.folder_id()) + "|" + std::to_string(attachment.email_id());
  // The folder name is the MD5 text of the key, so the same path and ids always give the same
  // folder under tempFolder.
  return FileUtil::joinPath(tempFolder, CryptUtil::md5String(key));
}

}  // namespace mail_requests
