/*
 * Builds the composed mail with the message library's MessageBuilder. createMail sets the headers,
 * then walks the attachment entries: file paths become attachments or inline parts that the HTML
 * body refers to as cid: references, and "IcalJson" entries become text/calendar parts. It then
 * adds the stored-attachment references and serializes the message; the first failing attachment
 * stops the build with its code. createEncryMail passes a built message through SecurityTool by
 * way of two exclusively created temporary files. addBccToMimeData puts a Bcc line back into the
 * header block of a finished message.
 */
#include "store/MailBuilder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>

#include "database/DBManager.h"
#include "mailcore/MCAbstractPart.h"
#include "mailcore/MCAddress.h"
#include "mailcore/MCArray.h"
#include "mailcore/MCMessageBuilder.h"
#include "mailcore/MCMessageHeader.h"
#include "mailcore/MCString.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"
#include "security/SecurityTool.h"
#include "store/AccountManager.h"
#include "store/CAttachment.h"
#include "store/SendCalendar.h"

using mailcore::Ref;

namespace mail_builder {

// Any code outside the five build codes, including kEncryptedOutputMissing and the engine's
// results, falls to the default text.
const char* failureText(int code) {
  switch (code) {
    case kBuildFailed: return "保存邮件失败,内存不足";
    case kAttachmentUnreadable: return "添加附件文件失败,文件可能被占用";
    case kAttachmentNotMade: return "生成附件失败,附件过大";
    case kStoredAttachmentMissing: return "引用原始邮件附件失败";
    case kStoredMailNotDecrypted: return "引用原始邮件附件过程中解密原始邮件失败";
    default: return "构造邮件失败";
  }
}

// The type is everything before the first '|' and the value is everything after it, so the value
// may hold '|' itself: "IcalJson|{a|b}" gives ("IcalJson", "{a|b}").
std::pair<std::string, std::string> splitAttachmentEntry(const std::string& entry) {
  const std::size_t bar = entry.find('|');
  if (bar == std::string::npos) return {"FilePath", entry};
  return {entry.substr(0, bar), entry.substr(bar + 1)};
}

}  // namespace mail_builder

namespace {

using namespace mail_builder;

// The returned string is not retained here; it lives only as long as the autorelease pool that
// createMail or createEncryMail opens.
mailcore::String* str(const std::string& text) { return mailcore::String::stringWithStdString(text); }

// Only '/' counts as a separator; a path without one is its own name.
std::string fileNameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A file path entry: an attachment, or an inline part when the HTML body names the path.
int addFileAttachment(mailcore::MessageBuilder& builder, const std::string& path, std::string& htmlBody) {
  // The user's file keeps its name on disk: only the part's name loses the no-break space.
  const std::string fileName = fileNameOf(StrUtil::replaceNbsp(path));
  std::string bytes;
  // The whole file is read into memory first; a failed read is logged with errno and ends the
  // build with kAttachmentUnreadable.
  if (!FileUtil::readWholeFile(path, bytes)) {
    LOG_ERROR("attachment file: %s open fail! %s", path.c_str(), std::strerror(errno));
    return kAttachmentUnreadable;
  }
  // An empty read leaves it to the library to load the file by its path; otherwise the part is
  // made from the bytes that were read.
  mailcore::Attachment* part =
      bytes.empty() ? mailcore::Attachment::attachmentWithContentsOfFile(str(path))
                    : mailcore::Attachment::attachmentWithData(str(fileName), mailcore::Data::dataWithStdString(std::move(bytes)));
  if (part == nullptr) {
    LOG_ERROR("attachment make fail %s", path.c_str());
    return kAttachmentNotMade;
  }
  // The name is set again in both cases, so a part the library made from the path also carries the
  // cleaned name.
  part->setFilename(str(fileName));
  // Any occurrence of the path in the HTML body makes the part inline: it gets a content id of
  // kBoundaryPrefix plus a UUID, every occurrence becomes "cid:<id>", and it goes into the related
  // parts. An empty path is excluded because find("") would always match.
  if (!path.empty() && htmlBody.find(path) != std::string::npos) {
    LOG_INFO("add inline attachment filepath = %s", path.c_str());
    const std::string contentId = std::string(kBoundaryPrefix) + mailcore::String::uuidString()->utf8();
    part->setContentID(str(contentId));
    StrUtil::replaceAll(htmlBody, path, "cid:" + contentId);
    builder.addRelatedAttachment(part);
  } else {
    LOG_INFO("add attachment filepath = %s", path.c_str());
    builder.addAttachment(part);
  }
  return 0;
}

void addCalendarAttachment(mailcore::MessageBuilder& builder, const std::string& email, const std::string& json,
                           const std::string& method) {
  std::string ical;
  // send_calendar::calendar() may give null; ical then stays empty.
  if (std::shared_ptr<SendCalendar> calendar = send_calendar::calendar()) {
    calendar->MakeMailIcal(email, json, ical);
  }
  // An entry that yields no iCalendar text is logged and dropped, and the build goes on.
  if (ical.empty()) {
    LOG_WARN("ical json conv icalstring fail: %s", json.c_str());
    return;
  }
  mailcore::Attachment* part = mailcore::Attachment::attachmentWithText(str(ical));
  part->setMimeType(MCSTR("text/calendar"));
  // The method comes from the X-P-ICAL-METHOD extra header read in build; without one, the
  // Content-Type has no method parameter.
  if (!method.empty()) part->setContentTypeParameter(MCSTR("method"), str(method));
  builder.addAttachment(part);
}

// A reference to an attachment of a stored mail, read back out of that mail's stored message; a
// document inside a TNEF container becomes a part of its own.
int addStoredAttachment(mailcore::MessageBuilder& builder, const StoredAttachmentRef& ref, AccountManager* accounts) {
  MailRecord record;
  // Without a manager, the process-wide database is used; a failed lookup goes on with an empty
  // record rather than stopping here.
  DBManager* db = accounts != nullptr ? accounts->db() : DBManager::getInstance();
  if (db->queryMailByID(ref.first, record, false) != 0) record = MailRecord();
  CAttachment stored;
  stored.setOwnerIds(record, ref.second, accounts);
  int result = 0;
  mailcore::Attachment* part = stored.attachmentData(&result);
  if (part == nullptr) {
    LOG_ERROR("ref attachment fail! errocde = %d", result);
    // A null part maps result -2 to kStoredMailNotDecrypted and every other result to
    // kStoredAttachmentMissing.
    return result == -2 ? kStoredMailNotDecrypted : kStoredAttachmentMissing;
  }
  // Result 1 takes the container path: the document that containerDocument pulls out replaces the
  // part under the document's own name.
  if (result == 1) {
    std::string name;
    std::string bytes;
    // An unreadable container must not end the build as if nothing went wrong.
    if (stored.containerDocument(part, name, bytes) != 0) return kStoredAttachmentMissing;
    part = mailcore::Attachment::attachmentWithData(str(name), mailcore::Data::dataWithStdString(std::move(bytes)));
  }
  builder.addAttachment(part);
  return 0;
}

// From, Sender and Reply-To all get the one sender address, and To, Cc and Bcc are parsed as
// unencoded RFC 822 lists. File entries are added before stored references. Unknown entry types
// are only logged, while any failing file or stored attachment sets errorCode and returns an empty
// Ref.
Ref<mailcore::Data> build(const HeaderMap& extraHeaders, int& errorCode, const std::string& email,
                          const std::string& displayName, const std::string& toaddr, const std::string& cc,
                          const std::string& bcc, const std::string& subject, const std::string& textBody,
                          std::string htmlBody, const std::vector<std::string>& attPaths,
                          const std::vector<StoredAttachmentRef>& attIds, AccountManager* accounts) {
  mailcore::Address* sender = mailcore::Address::addressWithDisplayName(str(displayName), str(email));
  Ref<mailcore::MessageBuilder> builder(new mailcore::MessageBuilder());
  mailcore::MessageHeader* header = builder->header();
  header->setFrom(sender);
  header->setSender(sender);
  header->setReplyTo(mailcore::Array::arrayWithObject(sender));
  header->setTo(mailcore::Address::addressesWithNonEncodedRFC822String(str(toaddr)));
  header->setCc(mailcore::Address::addressesWithNonEncodedRFC822String(str(cc)));
  header->setBcc(mailcore::Address::addressesWithNonEncodedRFC822String(str(bcc)));
  header->setDate(std::time(nullptr));
  header->setSubject(str(subject));
  std::string method;
  for (const auto& [name, value] : extraHeaders) {
    // The method header is still written like any other; every header is read before any
    // attachment, so the method is known to each calendar entry whatever its place in the map.
    if (name == "X-P-ICAL-METHOD") method = value;
    header->setExtraHeader(str(name), str(value));
  }
  // This is the same text as kBoundaryPrefix, so boundaries and inline content ids share one
  // prefix.
  builder->setBoundaryPrefix(MCSTR("__NEW_PLIMO__"));

  for (const std::string& entry : attPaths) {
    const auto [type, value] = splitAttachmentEntry(entry);
    if (type == "FilePath") {
      const int result = addFileAttachment(*builder.get(), value, htmlBody);
      if (result != 0) {
        errorCode = result;
        return Ref<mailcore::Data>();
      }
    } else if (type == "IcalJson") {
      addCalendarAttachment(*builder.get(), email, value, method);
    } else {
      LOG_ERROR("parser att string error type(%s) not support", type.c_str());
    }
  }
  for (const StoredAttachmentRef& ref : attIds) {
    const int result = addStoredAttachment(*builder.get(), ref, accounts);
    if (result != 0) {
      errorCode = result;
      return Ref<mailcore::Data>();
    }
  }
  // The body is set only after every file entry has run, so it carries all the cid: replacements.
  builder->setHTMLBody(str(htmlBody));
  if (!textBody.empty()) builder->setTextBody(str(textBody));
  // builder->data() is retained into the Ref so that it outlives the autorelease pool; a null
  // result becomes kBuildFailed.
  Ref<mailcore::Data> data(mailcore::retainObject(builder->data()));
  if (!data) errorCode = kBuildFailed;
  return data;
}

// A private temporary file, made exclusively and removed when it goes out of scope.
class TempFile {
 public:
  // The path is the temporary folder plus the prefix plus a unique id; nothing is created until
  // create().
  explicit TempFile(const std::string& prefix)
      : m_path(FileUtil::getTempPath() + prefix + StrUtil::newUniqueId()) {}
  // Only a file this object created is removed, so a name that already belonged to someone else
  // (an O_EXCL failure) is never deleted.
  ~TempFile() {
    if (m_created) FileUtil::removeStoredFile(m_path);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates the file (it must not exist) with the bytes; false on failure, logged.
  bool create(const char* bytes, std::size_t length) {
    // O_EXCL makes the open fail when the name already exists, so an existing file or link is
    // never written through; mode 0600 keeps the file to its owner.
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      LOG_ERROR("open %s failed: %s", m_path.c_str(), std::strerror(errno));
      return false;
    }
    m_created = true;
    bool ok = true;
    // The loop goes on over short writes and retries on EINTR; a write of zero or an error stops
    // it with ok false. With a length of 0, the file is just created empty.
    while (ok && length > 0) {
      const ssize_t written = ::write(fd, bytes, length);
      if (written < 0 && errno == EINTR) continue;
      ok = written > 0;
      if (ok) {
        bytes += written;
        length -= static_cast<std::size_t>(written);
      }
    }
    if (!ok) LOG_ERROR("write %s failed: %s", m_path.c_str(), std::strerror(errno));
    // A close failure counts only when writing succeeded, so the first error is the one reported.
    if (::close(fd) != 0 && ok) {
      LOG_ERROR("close %s failed: %s", m_path.c_str(), std::strerror(errno));
      ok = false;
    }
    return ok;
  }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
  bool m_created = false;
};

}  // namespace

Ref<mailcore::Data> createMail(const HeaderMap& extraHeaders, int& errorCode, std::string email,
                               std::string displayName, std::string toaddr, std::string cc, std::string bcc,
                               std::string subject, std::string textBody, std::string htmlBody,
                               std::vector<std::string> att_paths, std::vector<StoredAttachmentRef> attIds,
                               AccountManager* accounts) {
  LOG_INFO("entering email=%s, toaddr=%s, subject=%s att_paths size:%u attIds size:%u", email.c_str(),
           toaddr.c_str(), subject.c_str(), static_cast<unsigned>(att_paths.size()),
           static_cast<unsigned>(attIds.size()));
  // The pool covers every autoreleased library object made during build; any exception stops here
  // and becomes kBuildFailed with an empty Ref.
  mailcore::AutoreleasePool pool;
  try {
    return build(extraHeaders, errorCode, email, displayName, toaddr, cc, bcc, subject, textBody,
                 std::move(htmlBody), att_paths, attIds, accounts);
  } catch (const std::exception& e) {
    LOG_ERROR("createMail Exception! %s", e.what());
  } catch (...) {
    LOG_ERROR("createMail Exception!");
  }
  errorCode = kBuildFailed;
  return Ref<mailcore::Data>();
}

Ref<mailcore::Data> createEncryMail(Ref<mailcore::Data> message, int mode, int& errorCode, const std::string& sender) {
  mailcore::AutoreleasePool pool;
  LOG_INFO("entering emaildata:0x%p, operateFlag = %d", static_cast<void*>(message.get()), mode);
  // A null message is reported as kEncryptedOutputMissing before any file is made.
  if (!message) {
    errorCode = kEncryptedOutputMissing;
    return Ref<mailcore::Data>();
  }
  TempFile source("src_");
  TempFile target("dst_");
  LOG_DEBUG("source file path = %s", source.path().c_str());
  LOG_DEBUG("dst file path = %s", target.path().c_str());
  // The target's name is taken exclusively too, so that nobody else's file is written through it.
  if (!source.create(message->bytes(), message->length()) || !target.create("", 0)) {
    errorCode = kEncryptedOutputMissing;
    return Ref<mailcore::Data>();
  }
  // This function's reference is dropped once the bytes are on disk, so it does not keep the
  // message alive while the engine runs.
  message = Ref<mailcore::Data>();
  errorCode = SecurityTool::encryMailFile(source.path(), target.path(), mode, sender);
  // Any engine result other than kEngineOk (1) is passed back unchanged in errorCode; on success,
  // errorCode stays kEngineOk.
  if (errorCode != kEngineOk) {
    LOG_WARN("return data:0x%x, errcode = %d", 0, errorCode);
    return Ref<mailcore::Data>();
  }
  std::string bytes;
  // A zero return from readFileBytes is treated as no output from the engine.
  if (FileUtil::readFileBytes(target.path(), bytes) == 0) {
    errorCode = kEncryptedOutputMissing;
    return Ref<mailcore::Data>();
  }
  Ref<mailcore::Data> result(new mailcore::Data());
  result->appendBytes(bytes.data(), static_cast<unsigned>(bytes.size()));
  LOG_INFO("return data:0x%p, errcode = %d", static_cast<void*>(result.get()), errorCode);
  return result;
}

Ref<mailcore::Data> addBccToMimeData(const std::string& bcc, const Ref<mailcore::Data>& message) {
  if (bcc.empty() || !message) return message;
  if (bcc.find_first_of("\r\n") != std::string::npos) {
    LOG_ERROR("Bcc text holds a line break: refused");
    return Ref<mailcore::Data>();
  }
  // The function works on a copy; the input Ref itself is returned whenever nothing is inserted.
  std::string text(message->bytes(), message->length());
  // The header block ends at the first blank line; only a Bcc or To line found before it counts.
  const std::size_t headerEnd = text.find("\r\n\r\n");
  if (headerEnd == std::string::npos) return message;
  const std::size_t existing = text.find("\r\nBcc");
  if (existing != std::string::npos && existing < headerEnd) return message;
  // A To line at the very start of the message has no "\n" in front: it counts too.
  std::size_t toLine = text.compare(0, 3, "To:") == 0 ? 0 : text.find("\nTo:");
  if (toLine == std::string::npos || toLine > headerEnd) return message;
  // The index moves past the "\n" so the line lands at the start of the To line: "...\r\nTo: a"
  // becomes "...\r\nBcc: b\r\nTo: a".
  if (toLine != 0) ++toLine;
  text.insert(toLine, "Bcc: " + bcc + "\r\n");
  Ref<mailcore::Data> result(new mailcore::Data());
  result->appendBytes(text.data(), static_cast<unsigned>(text.size()));
  return result;
}
