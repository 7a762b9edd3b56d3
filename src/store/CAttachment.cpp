/*
 * Finds one attachment of a stored mail and writes its bytes out. setOwnerIds and findOwner
 * resolve the owning CMail through the account's folder manager. attachmentData reads the stored
 * message, decrypted through the mail or with SM4 and then DES3 from the file, parses it and picks
 * the part by index, running on into TNEF containers for indexes past the list. saveAs writes the
 * bytes either to a caller's path or, for a path ending in "/", through a temporary file renamed
 * inside the directory. StoredMessage lets several attachments share one parsed reading, and
 * DeferredSync with syncFolder replaces one fsync per file with one syncfs per batch.
 */
#include "store/CAttachment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mailcore/MCAbstractPart.h"
#include "mailcore/MCArray.h"
#include "mailcore/MCData.h"
#include "mailcore/MCMessageParser.h"
#include "mailcore/MCObject.h"
#include "mailcore/MCString.h"
#include "runtime/CryptUtil.h"
#include "runtime/CallerFile.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"
#include "security/EngineBuffer.h"
#include "security/SecurityTool.h"
#include "store/AccountManager.h"
#include "store/CFolder.h"
#include "store/CFolderManager.h"
#include "store/CMail.h"
#include "store/CTnefParser.h"

namespace {

// Return codes of saveAs, attachmentData and containerDocument. kInsideContainer (1) is not a
// failure: it tells that the index points into a TNEF container.
constexpr int kNoOwner = -2;
constexpr int kNoPart = -3;
constexpr int kBadContainer = -4;
constexpr int kInsideContainer = 1;
constexpr int kCannotWrite = -1000;

// Set while a list of attachments is saved (CAttachment::DeferredSync): the files are flushed to disk
// together once the list is done, not one by one.
thread_local bool t_syncDeferred = false;

// A missing mailcore string reads as "".
std::string utf8(const mailcore::String* text) { return text != nullptr ? text->utf8() : std::string(); }

// A part counts as a container only when both the MIME type and the exact file name match; either
// one alone leaves it an ordinary attachment.
bool isContainer(mailcore::Attachment* part) {
  return utf8(part->mimeType()) == "application/ms-tnef" && utf8(part->filename()) == "winmail.dat";
}

// A name from the mail reduced to one plain component: what follows its last separator, without
// control characters; nothing usable gives "".
std::string plainComponent(const std::string& name) {
  // For example "../x/evil.txt" gives "evil.txt", while "a/.." gives "", which saveAs replaces
  // with a unique id.
  const std::size_t cut = name.find_last_of("/\\");
  std::string plain = cut == std::string::npos ? name : name.substr(cut + 1);
  std::string clean;
  for (const char c : plain) {
    // Bytes below 0x20 and DEL are dropped, and bytes from 0x80 up pass, so UTF-8 names survive.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) clean += c;
  }
  if (clean == "." || clean == "..") clean.clear();
  return clean;
}

// Writes the bytes as `name` inside the directory: a new temporary file beside it, synced and
// renamed over the name, so a link planted under that name is replaced, never followed.
int writeInside(const std::string& dir, const std::string& name, const std::string& bytes) {
  // Later steps are relative to dirFd, so they act on the directory opened here even if its path
  // is renamed meanwhile.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    LOG_ERROR("open folder %s failed: %s", dir.c_str(), std::strerror(errno));
    return kCannotWrite;
  }
  if (!caller_file::mayReplaceAt(dirFd, name, FileUtil::joinPath(dir, name))) {
    ::close(dirFd);
    return kCannotWrite;
  }
  // The leading dot and the unique id keep the temporary name apart from the target and from other
  // saves of the same name, and O_EXCL refuses any existing entry.
  const std::string temporary = "." + name + "." + StrUtil::newUniqueId() + ".part";
  int result = kCannotWrite;
  const int fd = ::openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    std::size_t done = 0;
    bool ok = true;
    // The loop continues after partial writes and retries on EINTR. Any other error ends it with
    // ok false.
    while (ok && done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n >= 0;
      if (ok) done += static_cast<std::size_t>(n);
    }
    // Under DeferredSync the fsync is skipped. close runs either way, and a failed close also
    // fails the write.
    ok = ok && (t_syncDeferred || ::fsync(fd) == 0);
    ok = ::close(fd) == 0 && ok;
    // renameat replaces the target in one step. On any failure the temporary file is unlinked.
    if (ok && ::renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) == 0) {
      result = 0;
    } else {
      LOG_ERROR("write %s/%s failed: %s", dir.c_str(), name.c_str(), std::strerror(errno));
      ::unlinkat(dirFd, temporary.c_str(), 0);
    }
  } else {
    LOG_ERROR("create in %s failed: %s", dir.c_str(), std::strerror(errno));
  }
  ::close(dirFd);
  return result;
}

}  // namespace

// The thread's previous flag is saved and restored on destruction, so nested guards unwind
// correctly and deferral ends only with the outermost one.
CAttachment::DeferredSync::DeferredSync() : m_outer(t_syncDeferred) { t_syncDeferred = true; }

CAttachment::DeferredSync::~DeferredSync() { t_syncDeferred = m_outer; }

bool CAttachment::syncFolder(const std::string& path) {
  // Everything up to and including the last '/' is kept: "a/b.txt" gives "a/", "dir/" stays
  // "dir/", and a bare name gives "" and thus "./".
  std::string directory = path.substr(0, path.find_last_of('/') + 1);
  if (directory.empty()) directory = "./";
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    LOG_ERROR("open folder %s failed: %s", directory.c_str(), std::strerror(errno));
    return false;
  }
  // Everything written there (and on the rest of that file system) reaches the disk.
  const bool synced = ::syncfs(fd) == 0;
  if (!synced) LOG_ERROR("syncfs %s failed: %s", directory.c_str(), std::strerror(errno));
  ::close(fd);
  return synced;
}

// The ids are stored and the owner is looked up at once; the result is findOwner's code.
int CAttachment::setOwnerIds(const MailRecord& mail, int index, AccountManager* accounts) {
  m_accounts = accounts;
  m_record.account_id = mail.account_id;
  m_record.folder_id = mail.folder_id;
  m_record.email_id = mail.id;
  m_record.index = index;
  return findOwner();
}

int CAttachment::findOwner() {
  if (m_record.account_id == 0 || m_record.folder_id == 0 || m_record.email_id == 0) return -1;
  AccountManager* accounts = m_accounts != nullptr ? m_accounts : AccountManager::getInstance();
  CFolderManager* folders = accounts->folderManagerOf(m_record.account_id);
  if (folders == nullptr) return -2;
  const CFolderManager::FolderPtr folder = folders->folder(m_record.folder_id);
  // A missing folder or mail leaves m_owner null but still returns 0, so callers test m_owner
  // themselves.
  m_owner = folder ? folder->getMailById(static_cast<unsigned>(m_record.email_id)) : nullptr;
  return 0;
}

namespace {

// The stored message bytes of the mail, clear (the decrypted view's when the mail shows one); 1, or
// the decryption's code with *result -2.
int readMessageBytes(CMail& mail, std::string& out, int* result) {
  // The record is read without loading anything new (false). A mail marked decrypted is decrypted
  // through decryMail; otherwise the stored file is decrypted with SM4 under the folder's
  // store-key identity, or with DES3 when SM4 does not succeed.
  const CMail::Record record = mail.getEmailInfo(false);
  if (record->decrypted) {
    EngineBuffer buffer;
    const int rc = mail.decryMail(buffer);
    if (rc != 1) {
      LOG_INFO("decryMailMem return %d Fail", rc);
      *result = -2;
      return rc;
    }
    LOG_INFO("decryMailMem return %d OK", 1);
    out = buffer.dataString();
    return 1;
  }
  const std::shared_ptr<CFolder> folder = mail.owningFolder();
  const std::string identity = folder ? folder->folderManager()->getStoreKeyIdentity() : std::string();
  if (SecurityTool::SM4CryptDecryptFile(identity, record->source_file, out) != SecurityTool::kOk) {
    LOG_WARN("use des3 decrypt");
    // out is cleared first so a partial SM4 output is not mixed into the DES3 read.
    out.clear();
    CryptUtil::readDesFile(record->source_file, out);
  }
  return 1;
}

}  // namespace

mailcore::MessageParser* StoredMessage::parser(int* result) {
  // m_read is set before reading, so a failed reading is remembered: later calls return null with
  // the stored code instead of trying again.
  if (!m_read) {
    m_read = true;
    std::string bytes;
    // m_failure is set only by a decryption failure (-2). A missing mail or any other failure
    // returns null without a code.
    if (!m_mail || readMessageBytes(*m_mail, bytes, &m_failure) != 1) return nullptr;
    mailcore::AutoreleasePool pool;
    m_parser = mailcore::Ref<mailcore::MessageParser>(
        new mailcore::MessageParser(mailcore::Data::dataWithStdString(std::move(bytes))));
  }
  if (!m_parser && m_failure != 0) *result = m_failure;
  return m_parser.get();
}

void CAttachment::setMessage(std::shared_ptr<StoredMessage> message) {
  if (message) m_owner = message->mail();
  m_message = std::move(message);
}

mailcore::MessageParser* CAttachment::messageParser(int* result) {
  // The shared message is used only while it belongs to the current owner. Otherwise the message
  // is read again, and the parser returned is autoreleased and lives until the caller's pool
  // drains.
  if (m_message && m_message->mail() == m_owner) return m_message->parser(result);
  std::string bytes;
  if (readMessageBytes(*m_owner, bytes, result) != 1) return nullptr;
  return mailcore::MessageParser::messageParserWithData(mailcore::Data::dataWithStdString(std::move(bytes)));
}

mailcore::Attachment* CAttachment::attachmentData(int* result) {
  LOG_INFO("entering...");
  if (!m_owner && findOwner() != 0) m_owner = nullptr;
  if (!m_owner) {
    LOG_ERROR("CMail is NULL. can't find attachment owner");
    return nullptr;
  }
  mailcore::MessageParser* parser = messageParser(result);
  if (parser == nullptr) return nullptr;
  // is_inline 1 selects the HTML inline list; the index counts within whichever list is chosen.
  mailcore::Array* list = m_record.is_inline == 1 ? parser->htmlInlineAttachments() : parser->attachments();
  if (list == nullptr) {
    *result = kNoPart;
    return nullptr;
  }
  unsigned position = static_cast<unsigned>(m_record.index);
  if (m_record.index < 0) return nullptr;
  if (position >= list->count()) {
    // A document inside a container: its number runs on after the list, container by container.
    *result = kInsideContainer;
    // Example: a list of 3 parts where part 1 is a container of 2 documents. Index 3 gives
    // position 1, document 1; index 4 gives document 2; index 5 is not found. A container that
    // fails to parse adds nothing to the count.
    int next = static_cast<int>(list->count());
    bool found = false;
    for (unsigned i = 0; i < list->count() && !found; ++i) {
      auto* part = dynamic_cast<mailcore::Attachment*>(list->objectAtIndex(i));
      if (part == nullptr || !isContainer(part) || part->data() == nullptr) continue;
      CTnefParser tnef;
      if (tnef.parse(part->data()->bytes(), static_cast<int>(part->data()->length())) < 0) continue;
      const int count = static_cast<int>(tnef.names().size());
      if (m_record.index < next + count) {
        position = i;
        m_document = m_record.index - next + 1;
        found = true;
      }
      next += count;
    }
    // *result stays 1 on a miss, and null is returned.
    if (!found) return nullptr;
  }
  mailcore::Object* object = list->objectAtIndex(position);
  auto* part = dynamic_cast<mailcore::Attachment*>(object);
  if (part == nullptr) {
    LOG_WARN("unkown part not Attachment type is: %s", utf8(object->className()).c_str());
    return nullptr;
  }
  return part;
}

std::string CAttachment::getDataString(int* result) {
  mailcore::AutoreleasePool pool;
  mailcore::Attachment* part = attachmentData(result);
  // A container hit (result 1) yields "": only ordinary parts are returned as bytes here.
  if (part == nullptr || *result != 0 || part->data() == nullptr) return std::string();
  return part->data()->str();
}

int CAttachment::saveAs(const std::string& path) {
  LOG_INFO("entering...");
  mailcore::AutoreleasePool pool;
  if (path.empty()) {
    LOG_ERROR("pathname is NULL");
    return -1;
  }
  // findOwner can return 0 without finding the mail, hence the second m_owner test.
  if (!m_owner && (findOwner() != 0 || !m_owner)) {
    LOG_ERROR("CMail is NULL. can't find attachment owner");
    return kNoOwner;
  }
  // A trailing '/' selects directory mode. The name is then the record's name reduced to one
  // component, or, when nothing usable is left, a new id plus the last '/'-piece of the suffix: a
  // suffix "x/y" gives "<id>.y".
  const bool intoDirectory = path.back() == '/';
  std::string directory = intoDirectory ? path : path.substr(0, path.find_last_of('/') + 1);
  if (directory.empty()) directory = "./";
  std::string name = intoDirectory ? plainComponent(m_record.name) : std::string();
  if (intoDirectory && name.empty()) {
    const std::vector<std::string> pieces = StrUtil::split(m_record.suffix, "/");
    name = StrUtil::newUniqueId() + "." + (pieces.empty() ? std::string() : pieces.back());
  }
  const std::uint64_t freeSpace = FileUtil::getDiskFreeSpace(directory);
  // The check before parsing uses the record's size and runs only for non-inline parts with a
  // content id. The check after parsing uses the decoded size and is skipped when freeSpace reads
  // 0.
  const bool earlyCheck = m_record.is_inline == 0 && !m_record.content_id.empty();
  if (earlyCheck && freeSpace < static_cast<std::uint64_t>(m_record.size)) {
    LOG_ERROR("attachmentData have %dbytes, but disk_free_space only %lld", m_record.size,
              static_cast<long long>(freeSpace));
    return -2;
  }
  int result = 0;
  mailcore::Attachment* part = attachmentData(&result);
  if (part == nullptr) return kNoPart;
  LOG_DEBUG("get attachmentData 0x%0x", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(part)));
  std::string bytes;
  if (result == kInsideContainer) {
    std::string name;
    if (containerDocument(part, name, bytes) != 0) return kBadContainer;
  } else if (part->data() != nullptr) {
    bytes = part->data()->str();
  }
  if (freeSpace != 0 && freeSpace < bytes.size()) {
    LOG_ERROR("attachmentData have %dbytes, but disk_free_space only %lld", static_cast<int>(bytes.size()),
              static_cast<long long>(freeSpace));
    return -2;
  }
  LOG_DEBUG("start write attachmentData path:%s", path.c_str());
  // A full path goes through caller_file::writeCallerFile, and any non-zero result there becomes
  // kCannotWrite.
  if (intoDirectory) return writeInside(directory, name, bytes);
  return caller_file::writeCallerFile(path, bytes.data(), bytes.size()) == 0 ? 0 : kCannotWrite;
}

// The container is parsed again, since attachmentData keeps no parse, and document m_document
// (1-based) is taken. Exceptions from the parser turn into kBadContainer.
int CAttachment::containerDocument(mailcore::Attachment* container, std::string& name, std::string& bytes) const {
  if (container->data() == nullptr) return kBadContainer;
  try {
    CTnefParser tnef;
    if (tnef.parse(container->data()->bytes(), static_cast<int>(container->data()->length())) < 0) return kBadContainer;
    const std::vector<std::string> names = tnef.names();
    // m_document 0 means attachmentData found no document inside a container.
    if (m_document < 1 || static_cast<std::size_t>(m_document) > names.size()) return kBadContainer;
    if (!tnef.getAttachmentData(m_document, bytes)) return kBadContainer;
    name = names[static_cast<std::size_t>(m_document) - 1];
    return 0;
  } catch (...) {
    LOG_ERROR("parse ms-tnef attachment error!");
    return kBadContainer;
  }
}
