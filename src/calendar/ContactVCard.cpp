#include "calendar/ContactVCard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "calendar/ContactManager.h"
#include "calendar/VCard.h"
#include "database/DBRecords.h"
#include "mailcore/MCCharset.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"

namespace {

constexpr const char* kNotVCardFile = "导入的文件,不是VCard文件!";
constexpr const char* kStoreFailed = "保存联系人失败";

// The properties the import maps to contact fields; the reader skips the rest (photos above all).
const std::vector<std::string> kImportedNames = {"FN",  "N",     "EMAIL", "URL",     "TEL",
                                                 "NOTE", "ORG", "TITLE", "X-QQ", "X-WECHAT"};

std::string fileMessage(const std::string& path, const char* what) { return "导入的VCard文件:" + path + what + "\n"; }

// Closes the descriptor when the read ends, however it ends.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The file's bytes up to its first zero byte. Only a regular file of at most kMaxVCardImportBytes is
// read: a FIFO or a device would block the call or never end. A file that cannot be opened reads as
// empty (and so as a file without cards).
std::string readImportFile(const std::string& path) {
  // Non-blocking, so that opening a FIFO without a writer returns at once and fstat can refuse it.
  OpenFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.fd() < 0) {
    LOG_ERROR("importContactsFromVCard: open %s failed: %s", path.c_str(), std::strerror(errno));
    return std::string();
  }
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw VCardImportError(fileMessage(path, ",不是普通文件"));
  }
  const std::string tooLarge = fileMessage(path, ",文件超过128MB");
  if (static_cast<std::uint64_t>(info.st_size) > kMaxVCardImportBytes) throw VCardImportError(tooLarge);
  std::string bytes(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t length = 0;
  for (;;) {
    if (length == bytes.size()) {
      if (bytes.size() > kMaxVCardImportBytes) throw VCardImportError(tooLarge);  // it grew while read
      bytes.resize(std::min(bytes.size() * 2, kMaxVCardImportBytes + 1));
    }
    const ssize_t got = ::read(file.fd(), &bytes[length], bytes.size() - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      LOG_ERROR("importContactsFromVCard: read %s failed: %s", path.c_str(), std::strerror(errno));
      return std::string();
    }
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
  }
  bytes.resize(std::min(length, bytes.find('\0')));
  return bytes;
}

bool equalsNoCase(const std::string& text, const char* expected) { return ::strcasecmp(text.c_str(), expected) == 0; }

bool hasParamValue(const vCardParameterList& params, const char* needle) {
  return std::any_of(params.begin(), params.end(), [needle](const vCardParameter& param) {
    return StrUtil::stristr(param.value.c_str(), needle) != nullptr;
  });
}

// A value as UTF-8: quoted-printable decoded when the parameters say so, then converted from its
// declared charset (undeclared bytes that are not UTF-8 read as GB18030).
std::string decodeValue(const std::string& raw, const vCardParameterList& params) {
  std::string decoded;
  if (isQuotedPrintable(params)) decodeQuotedPrintable(raw, decoded);
  const std::string& bytes = decoded.empty() ? raw : decoded;
  std::string charset;
  for (const vCardParameter& param : params) {
    if (param.kind == vCardParameter::kCharset) charset = param.value;
  }
  // Most values are UTF-8 already (declared so, or not at all): they need no conversion.
  if ((charset.empty() || ::strcasecmp(charset.c_str(), "UTF-8") == 0) && mailcore::charset::isValidUTF8(bytes)) {
    return bytes;
  }
  return mailcore::charset::toUTF8(bytes, charset);
}

// A "tel:" URI (vCard 4.0) gives its number.
std::string telephoneNumber(const std::string& text) {
  return ::strncasecmp(text.c_str(), "tel:", 4) == 0 ? text.substr(4) : text;
}

bool needsQuotedPrintable(const std::string& text, bool structured) {
  if (!text.empty() && text.back() == ';') return true;  // a final ";" would read as an empty value
  return std::any_of(text.begin(), text.end(), [structured](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || (structured && c == ';');
  });
}

bool isAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One property of the exported card. A 2.1 reader takes the value up to the line end and as ASCII:
// line breaks (and ";" inside a part of ORG) go quoted-printable, other characters say their charset.
vCardProperty exportProperty(const char* name, const std::vector<std::string>& baseParams,
                             const std::vector<std::string>& parts) {
  const bool structured = parts.size() > 1;
  const bool encode = std::any_of(parts.begin(), parts.end(),
                                  [structured](const std::string& p) { return needsQuotedPrintable(p, structured); });
  vCardParameterList params;
  for (const std::string& param : baseParams) params.emplace_back(vCardParameter::kOther, param);
  if (!std::all_of(parts.begin(), parts.end(), isAscii)) params.emplace_back(vCardParameter::kCharset, "UTF-8");
  if (encode) params.emplace_back(vCardParameter::kEncoding, "QUOTED-PRINTABLE");
  std::vector<std::string> written;
  for (const std::string& part : parts) written.push_back(encode ? encodeQuotedPrintable(part) : part);
  return vCardProperty(name, StrUtil::join(written, ";"), std::move(params));
}

}  // namespace

vCard contactToVCard(const ContactRecord& contact) {
  vCard card;
  card.addProperty(exportProperty("FN", {}, {contact.display_name}));
  card.addProperty(exportProperty("EMAIL", {"PREF", "INTERNET"}, {contact.email}));
  card.addProperty(exportProperty("TEL", {"CELL", "VOICE"}, {contact.tel}));
  card.addProperty(exportProperty("NOTE", {}, {contact.remark}));
  card.addProperty(exportProperty("ORG", {}, {contact.company, contact.depart}));
  card.addProperty(exportProperty("TITLE", {}, {contact.title}));
  card.addProperty(exportProperty("X-QQ", {}, {contact.qq}));
  card.addProperty(exportProperty("X-WECHAT", {}, {contact.wechat}));
  card.addProperty(exportProperty("URL", {}, {contact.website}));
  return card;
}

// The display name a card without FN gets from its N (family;given;...): "Given Family", or for
// names written in Chinese (or another non-Latin script) family and given name without a blank.
std::string nameOfParts(const std::vector<std::string>& values, const vCardParameterList& params) {
  const std::string family = !values.empty() ? StrUtil::trim(decodeValue(values[0], params)) : std::string();
  const std::string given = values.size() > 1 ? StrUtil::trim(decodeValue(values[1], params)) : std::string();
  if (family.empty() || given.empty()) return family.empty() ? given : family;
  if (!isAscii(family) && !isAscii(given)) return family + given;
  return given + " " + family;
}

ContactRecord vCardToContact(const vCard& card) {
  ContactRecord contact;
  bool hasFullName = false;
  std::string nameFromParts;
  for (const vCardProperty& property : card.properties()) {
    const std::string& name = property.name();
    const vCardParameterList& params = property.paramList();
    const auto text = [&] {
      return decodeValue(property.values().size() == 1 ? property.values()[0] : property.value(), params);
    };
    const std::vector<std::string>& values = property.values();
    if (equalsNoCase(name, "FN")) hasFullName = true;
    if (values.empty() || (values.size() == 1 && values[0].empty())) continue;  // the value text is empty
    if (equalsNoCase(name, "FN")) {
      contact.display_name = text();
    } else if (equalsNoCase(name, "N")) {
      if (nameFromParts.empty()) nameFromParts = nameOfParts(values, params);
    } else if (equalsNoCase(name, "EMAIL")) {
      contact.email = text();
    } else if (equalsNoCase(name, "URL")) {
      contact.website = text();
    } else if (equalsNoCase(name, "TEL")) {
      // A mobile voice number wins; any other number is taken only while there is none.
      if ((hasParamValue(params, "VOICE") && hasParamValue(params, "CELL")) || contact.tel.empty()) {
        contact.tel = telephoneNumber(text());
      }
    } else if (equalsNoCase(name, "NOTE")) {
      contact.remark = text();
    } else if (equalsNoCase(name, "ORG")) {
      contact.company = decodeValue(values[0], params);
      contact.depart = values.size() > 1 ? decodeValue(values[1], params) : std::string();
    } else if (equalsNoCase(name, "TITLE")) {
      contact.title = text();
    } else if (equalsNoCase(name, "X-QQ")) {
      contact.qq = text();
    } else if (equalsNoCase(name, "X-WECHAT")) {
      contact.wechat = text();
    }
  }
  if (!hasFullName) contact.display_name = nameFromParts;
  return contact;
}

std::string vCardFileNameOf(const std::string& displayName) {
  // 255 bytes is the longest name a Linux file system takes; room is left for " (n)" and ".vcf".
  constexpr std::size_t kMaxNameBytes = 200;
  std::string name;
  name.reserve(displayName.size());
  for (char c : displayName) {
    if (c == '\0') continue;
    name += (c == '\\' || c == '/' || c == ':') ? '_' : c;
  }
  if (name.size() > kMaxNameBytes) {
    std::size_t cut = kMaxNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    name.resize(cut);
  }
  return name;
}

int exportContactsToVCard(int contactId, const std::wstring& path) {
  ContactRecord contact;
  if (ContactManager::getInstance()->getContactById(contactId, contact) == -1) return -1;
  if (!saveVCardFile(contactToVCard(contact), path)) {
    LOG_ERROR("exportContactsToVCard: write %s failed: %s", StrUtil::wideToUtf8(path).c_str(), std::strerror(errno));
    return -1;
  }
  return 0;
}

int importContactsFromVCard(int groupId, const std::string& path) {
  if (StrUtil::stristr(path.c_str(), ".vcf") == nullptr) throw VCardImportError(kNotVCardFile);
  std::vector<ContactRecord> contacts;
  forEachVCard(readImportFile(path), kImportedNames, [&contacts, groupId](vCard&& card) {
    contacts.push_back(vCardToContact(card));
    contacts.back().group_id = groupId;
  });
  if (!contacts.empty() && ContactManager::getInstance()->saveContactList(contacts) != 0) {
    throw VCardImportError(kStoreFailed);
  }
  if (contacts.empty()) throw VCardImportError(fileMessage(path, ",属性为空"));
  return 0;
}
