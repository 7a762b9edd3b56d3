// The mail object's receiving side: the mapping of a received header into the record, the
// raw-text fall-back, the read receipt, the preparation and storing of a whole received message,
// and the in-memory decryption of protected mail.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string_view>

#include "database/DBManager.h"
#include "mailcore/MCAbstractPart.h"
#include "mailcore/MCAddress.h"
#include "mailcore/MCArray.h"
#include "mailcore/MCData.h"
#include "mailcore/MCMessageBuilder.h"
#include "mailcore/MCMessageHeader.h"
#include "mailcore/MCMessageParser.h"
#include "mailcore/MCObject.h"
#include "mailcore/MCString.h"
#include "platform/FailureLog.h"
#include "runtime/CryptUtil.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"
#include "runtime/ThreadPool.h"
#include "security/EngineBuffer.h"
#include "security/SecurityTool.h"
#include "store/CFolder.h"
#include "store/CFolderManager.h"
#include "store/CMail.h"
#include "store/CTnefParser.h"
#include "store/MailDates.h"
#include "store/MailHeaderText.h"

namespace {

// Searched in the HTML body as this prefix followed by a part's content id; a regular part found
// this way counts as referenced from the body and gets is_inline 2.
constexpr const char* kImgCidPrefix = "<img src=\"cid:";
// A part is treated as a TNEF container only when both its MIME type and its file name equal these
// two strings exactly, compared case-sensitively in updateAttachmentData.
constexpr const char* kTnefType = "application/ms-tnef";
constexpr const char* kTnefName = "winmail.dat";
// Put in front of the original subject to form the subject of the receipt built by
// createReceiptMail.
constexpr const char* kReceiptPrefix = "回执（已显示） -";

// A null library string gives an empty string, so callers never have to test for a missing field.
std::string text(const mailcore::String* value) { return value != nullptr ? value->utf8() : std::string(); }

// Empty both when the header is absent and when its value is empty; hasExtraHeader tells the two
// apart.
std::string extraHeader(mailcore::MessageHeader* header, const char* name) {
  return text(header->extraHeaderValueForName(mailcore::String::stringWithUTF8Characters(name)));
}

// Tests presence only. A header that is present with an empty value still counts, which is how
// "Seen" and "Flagged" are read.
bool hasExtraHeader(mailcore::MessageHeader* header, const char* name) {
  return header->extraHeaderValueForName(mailcore::String::stringWithUTF8Characters(name)) != nullptr;
}

// A null or empty list gives an empty string; otherwise the addresses are joined in their
// non-encoded RFC 822 form.
std::string addressListText(mailcore::Array* addresses) {
  if (addresses == nullptr || addresses->count() == 0) return std::string();
  return text(mailcore::Address::nonEncodedRFC822StringForAddresses(addresses));
}

// The text from `from` up to the next CR LF (or the end).
std::string lineAfter(std::string_view raw, std::size_t from) {
  // Without a CR LF the rest of raw is returned. Example: for raw "To: a\r\nB" and from 4, end is
  // 5 and the result is "a".
  const std::size_t end = raw.find("\r\n", from);
  return std::string(raw.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
}

// What a log line shows of a header field (`name`: "Date", "From", "To") that could not be read: its
// value alone, on one line and cut short, so that no line of the message's text can follow it into
// the log; a missing field is said.
std::string headerFieldForLog(std::string_view raw, const std::string& name) {
  // At most 64 characters are shown. Up to twice that is copied before trimming, so leading spaces
  // do not eat into the visible part.
  constexpr std::size_t kShown = 64;
  const std::string label = name + ":";
  std::size_t line = 0;
  // Only the header block is looked at: it ends at the first empty line.
  while (line < raw.size() && raw[line] != '\r' && raw[line] != '\n') {
    // A line ends at LF. A CR before it stays inside the line and is blanked below with the other
    // control characters.
    std::size_t end = raw.find('\n', line);
    if (end == std::string_view::npos) end = raw.size();
    // Matches "Name:" case-insensitively at the start of a line only; a folded continuation line,
    // which starts with whitespace, never matches.
    if (end - line >= label.size() && strncasecmp(raw.data() + line, label.c_str(), label.size()) == 0) {
      const std::size_t from = line + label.size();
      // Copies at most 128 bytes of the value, which may still include the CR.
      std::string value(raw.substr(from, std::min(end - from, 2 * kShown)));
      for (char& c : value) {
        // Control characters and DEL become spaces, so a CR, LF or tab in the value can never
        // start a new log line.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
      }
      const std::size_t first = value.find_first_not_of(' ');
      // For an all-space value first is npos and the whole value is erased, so the result is an
      // empty pair of quotes.
      value.erase(0, first == std::string::npos ? value.size() : first);
      // On an empty value find_last_not_of gives npos, and npos + 1 wraps to 0, so erase(0)
      // removes nothing.
      value.erase(value.find_last_not_of(' ') + 1);
      if (value.size() > kShown) {
        // Example: for a 70-byte value the cut starts at byte 64 and steps back over continuation
        // bytes (10xxxxxx) to the start of that character, then "..." is appended.
        std::size_t cut = kShown;
        // Never half a UTF-8 character.
        while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
        value.resize(cut);
        value += "...";
      }
      return "\"" + value + "\"";
    }
    // When the last line has no LF, end equals raw.size(), so line moves past the end and the loop
    // stops.
    line = end + 1;
  }
  // Reached when the field is missing, or when the header block ends at an empty line before the
  // field appears.
  return "no " + name + " field";
}

// Runs fsync on the directory itself so that a rename or link inside it becomes durable. False
// when the directory cannot be opened or the fsync fails.
bool syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// True when the directory exists or was created; a failure is logged with errno's text.
bool makeParentDir(const std::string& dir) {
  if (FileUtil::fileExists(dir)) return true;
  LOG_WARN("dir path not exist create it!");
  if (FileUtil::makeDirs(dir)) return true;
  LOG_ERROR("makeDirs %s failed: %s", dir.c_str(), std::strerror(errno));
  return false;
}

// A path without a slash gives ".". Example: "/a/b/c.eml" gives "/a/b".
std::string parentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The row's insert leaves istop alone (it has its own writer): a mail that came flagged from the
// server would otherwise lose its star with the cached record.
int storeServerStar(DBManager& db, int id, const MailRecord& record) {
  // Returns 1 without touching the database when the record has no star; otherwise it returns
  // setMailFlag's result, which callers treat as a failure when negative.
  return record.istop != 0 ? db.setMailFlag(id, true, record.flag) : 1;
}

}  // namespace

// ---- header mapping ----

namespace mail_header_text {

// The sender in non-encoded RFC 822 form. Empty when the header or its From is missing.
std::string senderText(mailcore::MessageHeader* header) {
  mailcore::Address* from = header != nullptr ? header->from() : nullptr;
  if (from == nullptr) return std::string();
  return text(from->nonEncodedRFC822String());
}

// Empty for a missing header, or for a date that is zero or negative.
std::string dateText(mailcore::MessageHeader* header) {
  if (header == nullptr || header->date() <= 0) return std::string();
  return mail_dates::timeToString(header->date());
}

}  // namespace mail_header_text

// Fields not set here, such as id, source_file, body, uid, comment and tag, keep their values from
// r. Flag bits are only ever added here, never cleared.
int CMail::MessageHeader2EmailInfo(mailcore::MessageHeader* header, MailRecord& r, std::string* veriCode) {
  LOG_INFO("entering MessageHeader2EmailInfo step 1...");
  mailcore::AutoreleasePool pool;
  // A null header leaves the record untouched and still answers 0.
  if (header == nullptr) return 0;
  r.subject = text(header->subject());
  r.from = mail_header_text::senderText(header);
  mailcore::Address* from = header->from();
  // Fallback when the library gives no RFC 822 text. It builds "Name <mailbox>", or uses only the
  // name or only the mailbox, whichever is present.
  if (r.from.empty() && from != nullptr) {
    const std::string name = text(from->displayName());
    const std::string mailbox = text(from->mailbox());
    r.from = name;
    if (!mailbox.empty()) r.from = name.empty() ? mailbox : name + " <" + mailbox + ">";
  }
  r.to = addressListText(header->to());
  r.cc = addressListText(header->cc());
  r.bcc = addressListText(header->bcc());
  const std::time_t now = std::time(nullptr);
  // A date later than now is clamped to now. A missing date stays empty, and parsePatch then fills
  // it.
  if (header->date() <= 0) {
    r.date.clear();
  } else {
    r.date = mail_dates::timeToString(header->date() >= now ? now : header->date());
  }
  r.message_id = text(header->messageID());

  LOG_INFO("entering MessageHeader2EmailInfo step 2...");
  // atoi gives 0 for a missing or non-numeric X-Priority; a value such as "3 (Normal)" gives 3.
  r.priority = std::atoi(extraHeader(header, "X-Priority").c_str());
  r.cuid = extraHeader(header, "X-P-CUID");
  r.encrypted = 0;
  r.issigned = 0;
  // Only these two spellings are looked up. The mixed-case one wins when both are present.
  const char* secName = hasExtraHeader(header, "X-IBC-SecMail")   ? "X-IBC-SecMail"
                        : hasExtraHeader(header, "x-ibc-secmail") ? "x-ibc-secmail"
                                                                  : nullptr;
  if (secName != nullptr) {
    const std::string value = extraHeader(header, secName);
    // These are case-insensitive substring tests, so one value can set both marks: "encrypted
    // signed" gives encrypted 1 and issigned 1.
    if (StrUtil::stristr(value.c_str(), "encrypted") != nullptr) r.encrypted = 1;
    if (StrUtil::stristr(value.c_str(), "signed") != nullptr) r.issigned = 1;
  }
  if (hasExtraHeader(header, "X-IBC-ENC-TYPE") &&
      StrUtil::stristr(extraHeader(header, "X-IBC-ENC-TYPE").c_str(), "Part-detached Encryption") != nullptr) {
    // Adds 2 rather than setting a value: a mail marked both encrypted and part-detached ends with
    // encrypted 3, and one that is only part-detached ends with 2.
    r.encrypted += 2;
  }
  // The key-server call behind a verification code waits for the server: the caller makes it once
  // the mail is stored and its locks are released.
  if (hasExtraHeader(header, "X-IBC-VeriCode") && veriCode != nullptr) {
    *veriCode = extraHeader(header, "X-IBC-VeriCode");
  }
  // Recomputed on every mapping, so a header without the field clears an earlier request for a
  // receipt.
  r.receipt_wanted = hasExtraHeader(header, "Disposition-Notification-To") ? 1 : 0;
  if (hasExtraHeader(header, "Seen")) {
    r.flag |= kMailFlagSeen;
    r.isread = 1;
  }
  if (hasExtraHeader(header, "Flagged")) {
    r.flag |= kMailFlagFlagged;
    r.istop = 1;
  }
  // parseMailData later replaces this with the length of the whole message data.
  if (hasExtraHeader(header, "Size")) r.size = std::atoi(extraHeader(header, "Size").c_str());

  LOG_INFO("entering MessageHeader2EmailInfo step 3...");
  r.receipt_done = 0;
  // create_date is reset on each mapping, and send_time takes the same moment rather than the
  // header's date.
  r.create_date = mail_dates::nowToString();
  r.send_time = r.create_date;
  r.type = 0;
  r.done = kMailHeaderOnly;
  // Without a folder, account_id and folder_id keep their earlier values.
  if (const std::shared_ptr<CFolder> owner = folder()) {
    r.account_id = owner->folderManager()->getAccountId();
    r.folder_id = owner->id();
  }
  // A header mapped again shows the stored mail, not an earlier clear view.
  r.keptBody.clear();
  r.decrypted = false;
  r.signerText.clear();
  r.decryptAccountText.clear();
  return 0;
}

// Each field is patched only while it is still empty. The patch uses a plain text search of the
// raw message, body included, not header parsing.
void CMail::parsePatch(mailcore::MessageParser* parser, MailRecord& r) {
  if (parser == nullptr || parser->data() == nullptr) return;
  const std::string_view raw = parser->data()->view();

  if (r.from.empty()) {
    bool found = false;
    // The keys are tried in order and the first one found wins. The second key has no leading
    // newline and is lower case, so it can also match in the middle of a line.
    for (const char* key : {"\nFrom: ", "from: "}) {
      const std::size_t at = raw.find(key);
      if (at == std::string::npos) continue;
      r.from = lineAfter(raw, at + std::strlen(key));
      found = true;
      break;
    }
    if (!found) LOG_WARN("parse header From error: %s", headerFieldForLog(raw, "From").c_str());
  }

  if (r.to.empty()) {
    bool found = false;
    for (const char* key : {"\nTo: ", "\nTo:"}) {
      const std::size_t at = raw.find(key);
      if (at == std::string::npos) continue;
      const std::size_t start = at + std::strlen(key);
      // The value runs up to the next colon after the field, which normally lies in the name of
      // the following header; the line break before that name is cut off below.
      const std::size_t colon = raw.find(':', start);
      std::string value(raw.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
      // Cut before the line break that ends the field (the whole CR LF).
      std::size_t lastBreak = value.find_last_of("\r\n");
      auto isBreak = [](char c) { return c == '\r' || c == '\n'; };
      while (lastBreak != std::string::npos && lastBreak > 0 && isBreak(value[lastBreak - 1])) --lastBreak;
      // Example: for "\nTo: a@b\r\nSubject: x" the value is first "a@b\r\nSubject". The last break
      // is at the LF, steps back to the CR at 3, and erase(3) leaves "a@b".
      if (lastBreak != std::string::npos) value.erase(lastBreak);
      // The historical decoder of UTF-8 Base64 words: it ends a word at the first "=?=", so a padded
      // word loses its last padding character before decoding.
      static const std::string kMarker = "=?utf-8?B?";
      // Each pass replaces every occurrence of the first encoded word with its decoding. The loop
      // stops when no marker remains, or when the first "=?=" lies before the marker.
      for (;;) {
        const std::size_t marker = value.find(kMarker);
        if (marker == std::string::npos) break;
        const std::size_t close = value.find("=?=");
        if (close == std::string::npos || close < marker + kMarker.size()) break;
        const std::string encoded = value.substr(marker + kMarker.size(), close - marker - kMarker.size());
        StrUtil::replaceAll(value, kMarker + encoded + "=?=", CryptUtil::base64DecodeString(encoded));
      }
      r.to = value;
      found = true;
      break;
    }
    if (!found) LOG_WARN("parse header To error: %s", headerFieldForLog(raw, "To").c_str());
  }

  if (r.date.empty()) {
    // Defaults to now, and keeps that value when no key yields a date that can be read.
    r.date = mail_dates::nowToString();
    std::tm parsed{};
    bool found = false;
    // The keys are tried in order, and only the first occurrence of each is examined. The later
    // keys look for a date after "; " or after a tab.
    for (const char* key : {"\nDate: ", ">; ", "id ; ", "\t; ", "\t"}) {
      const std::size_t at = raw.find(key);
      if (at == std::string::npos) continue;
      const std::string line = lineAfter(raw, at + std::strlen(key));
      // The format needs a leading weekday and comma. Text after the seconds, such as a zone, is
      // ignored, so mktime reads the time as local time.
      if (mail_dates::strptime(line.c_str(), "%a, %d %b %Y %H:%M:%S", &parsed) == nullptr) continue;
      // -1 lets mktime decide whether daylight saving applies.
      parsed.tm_isdst = -1;
      const std::time_t when = std::mktime(&parsed);
      // mktime answers -1 when the broken-down time cannot be represented; the next key is then
      // tried.
      if (when == -1) continue;
      r.date = mail_dates::timeToString(when);
      found = true;
      break;
    }
    if (!found) LOG_WARN("parse header Date error: %s", headerFieldForLog(raw, "Date").c_str());
  }
}

mailcore::Data* CMail::createReceiptMail(const std::string& name, const std::string& address) {
  // The receipt goes to the original sender, taken from the record's from, and comes from the
  // given account. It carries the original Message-ID as its References.
  const Record r = getEmailInfo(false);
  LOG_INFO("createReceiptMail from=%s, toaddr=%s, subject=%s ", r->from.c_str(), r->to.c_str(), r->subject.c_str());
  const std::string subject = kReceiptPrefix + r->subject;
  const std::string body = "这是您发送给 " + address +
                           " 的邮件的回执。\r\n 提示：此邮件回执仅表明消息在收件人的计算机上显示过了。但是不保证收件人"
                           "已经阅读或者已经理解了消息的内容。";
  LOG_INFO("createReceiptMail from=%s, toaddr=%s, subject=%s ", r->from.c_str(), r->to.c_str(), r->subject.c_str());
  // The builder is autoreleased at once, so the returned data lives only as long as the caller's
  // pool.
  auto* builder = new mailcore::MessageBuilder();
  builder->autorelease();
  builder->setBoundaryPrefix(MCSTR("__NEW_PLIMO__"));
  mailcore::MessageHeader* header = builder->header();
  header->setFrom(mailcore::Address::addressWithDisplayName(mailcore::String::stringWithStdString(name),
                                                             mailcore::String::stringWithStdString(address)));
  header->setTo(mailcore::Address::addressesWithNonEncodedRFC822String(mailcore::String::stringWithStdString(r->from)));
  header->setDate(std::time(nullptr));
  header->setSubject(mailcore::String::stringWithStdString(subject));
  header->setReferences(mailcore::Array::arrayWithObject(mailcore::String::stringWithStdString(r->message_id)));
  builder->setHTMLBody(mailcore::String::stringWithStdString(body));
  return builder->data();
}

// ---- storing a received message ----

int CMail::parseMailData(mailcore::MessageParser* parser, Prepared& out, bool withExtInfo, const std::string& uid) {
  // The order matters. The header mapping sets done and drops the clear view, parsePatch fills
  // what the header lacked, and only then do the size, body and attachments from the parsed data
  // override them.
  MailRecord& r = out.record;
  MessageHeader2EmailInfo(parser->header(), r, &out.veriCode);
  parsePatch(parser, r);
  const std::shared_ptr<CFolder> owner = folder();
  if (owner) {
    r.account_id = owner->folderManager()->getAccountId();
    r.folder_id = owner->id();
  }
  {
    mailcore::AutoreleasePool pool;
    // This inner pool frees the autoreleased HTML rendering once it has been copied.
    r.body = text(parser->htmlRendering());
  }
  // The size is the length of the whole raw message, and it replaces any value from a "Size"
  // header.
  r.size = parser->data() != nullptr ? static_cast<int>(parser->data()->length()) : 0;
  mailcore::Array* list = parser->attachments();
  // A first count of the regular parts only; updateAttachmentData below recomputes it from the
  // list.
  r.hasattach = list != nullptr ? static_cast<int>(list->count()) : 0;
  r.uid = uid;
  // A mail that has a row and a path keeps them, so storing it again replaces the same file.
  if ((r.source_file.empty() || r.id == 0) && owner) {
    const std::string dir = owner->getStorePath();
    if (!FileUtil::fileExists(dir)) {
      LOG_WARN("dir path not exist create it!");
      // A failed mkdir is only logged; the preparation goes on.
      if (!FileUtil::makeDirs(dir)) LOG_ERROR("makeDirs %s failed: %s", dir.c_str(), std::strerror(errno));
    }
    // The name is reserved on disk, so two mails stored in one clock tick never share a file.
    r.source_file = FileUtil::createTimeStampFile(dir, FileUtil::emlExtension());
    if (r.source_file.empty()) LOG_ERROR("no file name in %s: %s", dir.c_str(), std::strerror(errno));
  }
  // Always cleared. It is refilled only when withExtInfo is set and there is an HTML body;
  // otherwise it stays empty and needsBodyText is not set.
  r.body_text.clear();
  if (withExtInfo && !r.body.empty()) setEmailExtInfo(parser, out);
  // Runs in every case, so the attachments are always rebuilt from this parse and m_attachLoaded
  // becomes true.
  updateAttachmentData(parser, r, out.attachments);
  return 0;
}

// Tries the plain rendering first and the flattened HTML second. An exception from either is
// swallowed and only changes which line is logged.
int CMail::setEmailExtInfo(mailcore::MessageParser* parser, Prepared& out) {
  MailRecord& r = out.record;
  bool failed = false;
  try {
    mailcore::AutoreleasePool pool;
    const std::string plain = text(parser->plainTextBodyRendering());
    if (!plain.empty()) {
      r.body_text = plain;
    } else if (mailcore::String* html = parser->htmlRendering()) {
      r.body_text = text(html->flattenHTML());
    }
  } catch (...) {
    failed = true;
  }
  if (!r.body_text.empty()) return 0;
  if (failed) {
    LOG_ERROR("flatten HTML error use html to text! ");
  } else {
    LOG_WARN("Body text is empty, flatten HTML may be error try to use html to text! ");
  }
  // The conversion needs the row's id, so the caller queues queueBodyText after the row exists.
  out.needsBodyText = true;
  return 0;
}

void CMail::queueBodyText(const MailRecord& record) {
  const std::shared_ptr<CFolder> owner = folder();
  // Silently skipped without a folder or for an unsaved mail.
  if (!owner || record.id == 0) return;
  DBManager* db = owner->db();
  try {
    // The task captures the database pointer and copies of body and id, not the mail itself. The
    // DBManager must still exist when the task runs.
    ThreadPool::getInstance()->commit([db, body = record.body, id = record.id]() mutable {
      StrUtil::html2text(body);
      db->setMailBodyText(id, body);
    });
  } catch (const std::exception& e) {
    LOG_ERROR("body text of mail %d not queued: %s", record.id, e.what());
  }
}

int CMail::updateAttachmentData(mailcore::MessageParser* parser, MailRecord& record, std::vector<AttachRecord>& list) {
  mailcore::AutoreleasePool pool;
  mailcore::Array* attachments = parser->attachments();
  mailcore::Array* inlines = parser->htmlInlineAttachments();
  list.clear();
  int inlineReferences = 0;
  // TNEF containers are opened only for a mail with no encryption marks, or for one already
  // decrypted in memory.
  const bool opensContainers = record.encrypted == 0 || record.decrypted;
  // Documents inside containers are numbered after every part of the list, so a number never
  // names both a part and a document.
  int nextDocument = attachments != nullptr ? static_cast<int>(attachments->count()) : 0;

  // Regular parts get is_inline 0 and HTML inline parts get 1; a regular part referenced by cid
  // from the body becomes 2.
  auto addParts = [&](mailcore::Array* parts, int isInline) {
    for (unsigned i = 0; parts != nullptr && i < parts->count(); ++i) {
      try {
        mailcore::Object* object = parts->objectAtIndex(i);
        auto* part = dynamic_cast<mailcore::Attachment*>(object);
        if (part == nullptr) {
          LOG_WARN("unkown part not Attachment type is: %s", text(object->className()).c_str());
          continue;
        }
        AttachRecord a;
        a.account_id = record.account_id;
        a.folder_id = record.folder_id;
        a.email_id = record.id;
        a.content_id = text(part->contentID());
        a.suffix = text(part->mimeType());
        a.name = text(part->filename());
        // An unnamed part gets a name made from its MIME type and its 1-based position.
        if (a.name.empty()) a.name = FileUtil::partFileName(a.suffix, i + 1);
        // index is the position within the part's own array, so a regular part and an inline part
        // can share an index.
        a.index = static_cast<int>(i);
        a.is_inline = isInline;
        if (isInline == 0 && !a.content_id.empty() &&
            record.body.find(kImgCidPrefix + a.content_id) != std::string::npos) {
          a.is_inline = 2;
          ++inlineReferences;
        }
        mailcore::Data* data = part->data();
        // Only parts with is_inline 1 or 2 keep their data in the row, as Base64.
        if (a.is_inline != 0 && data != nullptr) a.base64str = text(data->base64String());
        a.size = data != nullptr ? static_cast<int>(data->length()) : 0;
        list.push_back(a);
        if (isInline == 0 && opensContainers && a.suffix == kTnefType && a.name == kTnefName && data != nullptr) {
          CTnefParser tnef;
          // A negative parse result skips the container's documents, but the container itself
          // stays in the list.
          if (tnef.parse(data->bytes(), static_cast<int>(data->length())) >= 0) {
            std::vector<AttachRecord> documents;
            // Example: with 3 parts, the first container's 2 documents are numbered 3 and 4, and a
            // second container's documents start at 5.
            tnef.getAttachments(documents, nextDocument);
            nextDocument += static_cast<int>(documents.size());
            for (AttachRecord& d : documents) {
              d.account_id = record.account_id;
              d.folder_id = record.folder_id;
              d.email_id = record.id;
              list.push_back(std::move(d));
            }
          }
        }
      } catch (...) {
        LOG_ERROR("parse ms-tnef attachment error!");
      }
    }
  };
  addParts(attachments, 0);
  if (attachments != nullptr) {
    // Counted before the inline parts are added. Example: part A is referenced by cid and part B
    // is a container with 3 documents, so the list holds 5 and hasattach is 4. Without a
    // regular-part array, hasattach keeps its earlier value.
    record.hasattach = static_cast<int>(list.size()) - inlineReferences;
  }
  addParts(inlines, 1);
  {
    // The list goes back to the caller; m_attachments itself is set by the callers that publish
    // it.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_attachLoaded = true;
  }
  return 0;
}

int CMail::saveMailToDb(Prepared& prepared, std::string* failure) {
  const std::shared_ptr<CFolder> owner = folder();
  // Answers -1 without a folder or when the rows were rolled back.
  if (!owner) return -1;
  const int written = writeMailRows(*owner->db(), prepared, failure);
  if (written < 0) return -1;
  // A false answer from adoptStoredRows means the mail was deleted while it was being stored.
  if (written == kDeletedMeanwhile || !adoptStoredRows(*owner->db(), prepared.record)) return kDeletedMeanwhile;
  return 0;
}

int CMail::writeMailRows(DBManager& db, Prepared& prepared, std::string* failure, bool clearAttachments) {
  MailRecord& r = prepared.record;
  try {
    // Leaving without commit rolls the transaction back, so every early return below stores
    // nothing.
    DBManager::Transaction transaction(db);
    const bool isNew = r.id == 0;
    const int id = db.saveDownloadedMail(r);
    // A known mail whose id comes back 0 has a removal marker as its row. A new mail with id 0, or
    // any negative id, is a failure.
    if (id == 0 && !isNew) return kDeletedMeanwhile;
    if (id <= 0) {
      if (failure != nullptr) *failure = "main.db: the row of uid " + r.uid + " was not stored";
      return -1;
    }
    // A known mail's star is the user's, already in its row.
    if (isNew && storeServerStar(db, id, r) < 0) return -1;
    for (AttachRecord& a : prepared.attachments) {
      // Attachment rows are always inserted fresh under the mail's id; id 0 lets the database
      // assign new ids.
      a.id = 0;
      a.email_id = id;
    }
    if (clearAttachments && db.deleteAttachments(id) < 0) return -1;
    if (!prepared.attachments.empty() && db.saveAttachment(prepared.attachments) < 0) return -1;
    transaction.commit();
    // The id is written back only after commit, so a new mail that was rolled back keeps id 0.
    r.id = id;
    return 0;
  } catch (const std::exception& e) {
    LOG_ERROR("store of mail uid %s in folder %d rolled back: %s", r.uid.c_str(), r.folder_id, e.what());
    if (failure != nullptr) *failure = std::string("main.db: ") + e.what();
    return -1;
  } catch (...) {
    LOG_ERROR("store of mail uid %s in folder %d rolled back", r.uid.c_str(), r.folder_id);
    if (failure != nullptr) *failure = "main.db: the mail's rows were rolled back";
    return -1;
  }
}

bool CMail::adoptStoredRows(DBManager& db, const MailRecord& record) {
  std::vector<AttachRecord> stored;
  // The attachment rows are read before the mutex is taken, so this database read does not run
  // under it.
  db.getAttachments(record.account_id, record.folder_id, record.id, stored);
  return adoptStoredRows(db, record, std::move(stored));
}

bool CMail::adoptStoredRows(DBManager& db, const MailRecord& record, std::vector<AttachRecord> stored) {
  std::lock_guard<std::mutex> lock(m_mutex);
  MailRecord adopted = record;
  // A mail with id 0 was new when its download started, and is adopted exactly as stored.
  if (m_id.load() != 0) {
    // A mail the folder knew while its download was stored may have been changed or deleted
    // meanwhile (under this mutex, as changeRecord does). A deleted one keeps its removal marker,
    // with no attachment rows and no file: the deletion may have reached its row before or after
    // the download's commit.
    if (m_state.load() == kMailDeleted) {
      // A nonzero answer from deleteEmail is only logged; the result is false either way.
      if (db.deleteEmail(record.account_id, record.folder_id, record.id) != 0) {
        LOG_ERROR("mail %d was deleted while its download was stored; its row was not marked again", record.id);
      }
      if (!record.source_file.empty()) FileUtil::removeStoredFile(record.source_file);
      return false;
    }
    // The download's commit did not write these columns: the row holds what the user set (read
    // back when the record was let go meanwhile).
    const Record current = currentRecordLocked(false);
    const MailRecord& now = *current;
    adopted.isread = now.isread;
    adopted.istop = now.istop;
    adopted.flag = now.flag;
    adopted.comment = now.comment;
    adopted.tag = now.tag;
    adopted.tag_id = now.tag_id;
    adopted.receipt_done = now.receipt_done;
  }
  // Publishes a new snapshot; readers that hold the old one keep it.
  m_mailInfo = std::make_shared<const MailRecord>(adopted);
  // The stored done value becomes the state, and the read-back rows become the cached attachments,
  // marked as loaded.
  m_state.store(adopted.done);
  m_id.store(adopted.id);
  m_attachments = std::move(stored);
  m_attachLoaded = true;
  return true;
}

int CMail::saveMailToDb(MailRecord& record) {
  const std::shared_ptr<CFolder> owner = folder();
  // The row-only path publishes the record as written. Unlike adoptStoredRows, it does not keep
  // marks set in the meantime.
  if (!owner || writeRecordRow(*owner->db(), record) != 0) return -1;
  publishRecord(record);
  return 0;
}

int CMail::writeRecordRow(DBManager& db, MailRecord& record) {
  const int id = db.saveMailInfo(record);
  // On failure record.id stays as it was.
  if (id <= 0) return -1;
  // A failed star is only logged and does not fail the save, unlike in writeMailRows.
  if (storeServerStar(db, id, record) < 0) LOG_ERROR("the star of mail %d was not stored", id);
  record.id = id;
  return 0;
}

void CMail::publishRecord(const MailRecord& record) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_mailInfo = std::make_shared<const MailRecord>(record);
  m_state.store(record.done);
  m_id.store(record.id);
}

// Only the atomic id changes; the cached record's id is left as it is.
void CMail::setStoredId(int id) { m_id.store(id); }

int CMail::saveMailToFile(const std::string& path, const void* bytes, std::size_t length, std::string* failure,
                          FileUtil::Durability durability) {
  LOG_INFO("entering data = 0x%x, len = %u", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(bytes)),
           static_cast<unsigned>(length));
  auto failed = [failure](int code, const std::string& why) {
    if (failure != nullptr) *failure = why;
    return code;
  };
  const std::shared_ptr<CFolder> owner = folder();
  // Answers -1 for a missing folder or an empty path.
  if (!owner || path.empty()) return failed(-1, "no folder or file name for the mail file " + path);
  const std::string dir = parentOf(path);
  if (!makeParentDir(dir)) {
    // A directory failure is reported as the bridge's file error code, together with errno's text.
    return failed(SecurityTool::kFileError, "mkdir(" + dir + ") failed: " + std::strerror(errno));
  }
  // Cleared first so that the failure read afterwards belongs to this encryption alone.
  platform::clearLastCallFailure();
  const int result =
      SecurityTool::SM4CryptEncryptToFile(bytes, length, owner->folderManager()->getStoreKeyIdentity(), path, durability);
  if (result != SecurityTool::kOk) {
    LOG_ERROR("SM4CryptEncryptToFile %s failed: %d", path.c_str(), result);
    // The file calls say which of them failed and why; otherwise it was the encryption itself.
    const std::string call = platform::lastCallFailure();
    // A zero failure code becomes -1, so a failure never answers 0.
    return failed(result == 0 ? -1 : result,
                  !call.empty() ? call : "encrypting " + path + " failed: " + std::to_string(result));
  }
  // The rename that put the file in place is durable only once its folder is.
  if (durability == FileUtil::Durability::Synced && !syncDirectory(dir)) {
    const int error = errno;
    LOG_ERROR("fsync of folder %s failed: %s", dir.c_str(), std::strerror(error));
    return failed(SecurityTool::kFileError, "fsync(" + dir + ") failed: " + std::strerror(error));
  }
  return 0;
}

int CMail::linkMailFile(const std::string& existing, const std::string& path, const void* bytes,
                        std::size_t length) {
  const std::string dir = parentOf(path);
  // The name is reserved by an empty file: the link is made beside it and renamed over it.
  if (existing.empty() || path.empty() || !makeParentDir(dir) || !FileUtil::linkStoredFile(existing, path)) {
    LOG_WARN("link %s to %s failed: %s; the file is written anew", existing.c_str(), path.c_str(), std::strerror(errno));
    return saveMailToFile(path, bytes, length);
  }
  // Always synced here, unlike saveMailToFile's Deferred mode; a sync failure answers kFileError.
  if (!syncDirectory(dir)) {
    LOG_ERROR("fsync of folder %s failed: %s", dir.c_str(), std::strerror(errno));
    return SecurityTool::kFileError;
  }
  return 0;
}

// ---- in-memory decryption ----

int CMail::decryMail(EngineBuffer& out) {
  LOG_INFO("entering decryMail ...");
  // Only source_file is needed, so the record is read without its body.
  const Record r = getEmailInfo(false);
  const std::shared_ptr<CFolder> owner = folder();
  if (!owner) return -1;
  const std::string account = owner->folderManager()->getAccountEmail();
  std::string clear;
  // Decrypts the whole file into memory with the local-store key.
  int result = SecurityTool::SM4CryptDecryptFile(owner->folderManager()->getStoreKeyIdentity(), r->source_file, clear);
  if (result == SecurityTool::kOldFormatFile) {
    // A file of an older installation: read on, and leave a trace instead of a dialogue nobody sees.
    LOG_WARN("use des3 decrypt");
    LOG_WARN("use des3 decrypt 关键错误");
    clear.clear();
    const int des = CryptUtil::readDesFile(r->source_file, clear);
    // Answers -1 when the old-format read fails and yields nothing; otherwise its result is judged
    // below like the local-store one.
    if (des != 0 && clear.empty()) return -1;
    result = des;
  }
  if (result == SecurityTool::kOk) {
    // The engine works on the clear bytes in place, and its result is the answer, 1 on success.
    return SecurityTool::decryMailMemNoCopy(clear.data(), clear.size(), out, account);
  }
  // On a local-store failure the buffer is emptied and holds only the account address, copied into
  // malloc'd memory and flagged serviceAllocated. A failed malloc leaves third null.
  out.clear();
  out.serviceAllocated = true;
  out.third = static_cast<char*>(std::malloc(account.size() + 1));
  if (out.third != nullptr) std::memcpy(out.third, account.c_str(), account.size() + 1);
  return result;
}

int CMail::decryMail() {
  LOG_INFO("entering decryMail ...");
  {
    const Record r = getEmailInfo(false);
    // A mail already in clear view, or carrying neither mark, needs nothing and answers 1 as a
    // success would.
    if (r->decrypted || (r->encrypted == 0 && r->issigned == 0)) return 1;
  }
  EngineBuffer buffer;
  const int rc = decryMail(buffer);
  LOG_DEBUG("decryMail return:%d, %s", rc, buffer.signers().c_str());
  if (rc == 1) {
    LOG_INFO("decryMailMem return %d OK", 1);
    mailcore::AutoreleasePool pool;
    mailcore::MessageParser* parser =
        mailcore::MessageParser::messageParserWithData(mailcore::Data::dataWithStdString(buffer.dataString()));
    std::string view = text(parser->htmlRendering());
    // The HTML view comes first; the plain text is used only when there is no HTML.
    if (view.empty()) view = text(parser->plainTextBodyRendering());
    const std::string signers = buffer.signers();
    // Read with the body so that keptBody holds the stored body; resetDecryptState and the header
    // mapping clear it again.
    const Record stored = getEmailInfo(true);
    // Both marks are set to 0 and decrypted to true, so a later decryMail answers 1 at once.
    modifyRecord([&](MailRecord& r) {
      r.keptBody = stored->body;
      r.body = view;
      r.signerText = signers;
      r.decryptAccountText.clear();
      r.encrypted = 0;
      r.issigned = 0;
      r.decrypted = true;
    });
    std::vector<AttachRecord> rebuilt;
    MailRecord current = *getEmailInfo(false);
    // The rebuild works on a copy of the new record, so TNEF containers are opened now that
    // decrypted is true. The copy's hasattach is not published.
    updateAttachmentData(parser, current, rebuilt);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the attachment list is replaced here; updateAttachmentData already marked it as loaded.
    m_attachments = std::move(rebuilt);
  } else {
    LOG_INFO("decryMailMem return %d Fail", rc);
    const std::string recipients = buffer.recipients();
    modifyRecord([&](MailRecord& r) {
      // kMailCallFailed keeps the earlier recipient and signer texts; any other failure shows the
      // recipients the engine reported.
      if (rc != SecurityTool::kMailCallFailed) {
        r.decryptAccountText = recipients;
        r.signerText.clear();
      }
      r.decrypted = false;
    });
  }
  return rc;
}

void CMail::resetDecryptState() {
  // Only the decryption fields are cleared; body, encrypted and issigned are left as they are.
  modifyRecord([](MailRecord& r) {
    r.decrypted = false;
    r.decryptAccountText.clear();
    r.signerText.clear();
    r.keptBody.clear();
  });
}

// Set by decryMail and cleared by the header mapping and by resetDecryptState; read from the
// cached record without its body.
std::string CMail::getSigners() { return getEmailInfo(false)->signerText; }

std::string CMail::getDecryptAccounts() { return getEmailInfo(false)->decryptAccountText; }
