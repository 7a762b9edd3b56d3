// The C calls that protect mail: EncryptSignMailFile(Ex) and DecryptSignMailStringEx. The format is
// described in ferrix.h; GMime reads the addresses of the source and the parts of a received mail.
#include "ferrix/Engine.h"
#include "ferrix/EngineLog.h"
#include "ferrix/EngineMemory.h"
#include "ferrix/ServerCalls.h"
#include "ferrix/StoreCipher.h"
#include "ferrix/ferrix.h"

#include <gmime/gmime.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// Defined when the build uses AddressSanitizer, detected through the GCC macro or the Clang
// feature test. It turns on the LeakSanitizer pause around g_mime_init below.
#define FERRIX_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FERRIX_LEAK_CHECKER 1
#endif
#endif
#ifdef FERRIX_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

using namespace ferrix;

namespace {

// The operation is the low byte of the flags. Because protectMail signs unless the operation is
// kEncrypt and encrypts unless it is kSign, kBoth and kBothAlternative behave the same way.
constexpr unsigned kSign = 2;
constexpr unsigned kEncrypt = 3;
constexpr unsigned kBoth = 4;
constexpr unsigned kBothAlternative = 7;
// The envelope bits sit outside the operation byte. validFlags refuses any other high bit and
// refuses both envelope bits together.
constexpr unsigned kStandardEnvelope = 0x10000000u;
constexpr unsigned kSeparateEnvelope = 0x2000000u;
constexpr unsigned kKnownBits = 0xffu | kStandardEnvelope | kSeparateEnvelope;

// The kind byte is written after kMagic and again as the first byte of the body. openPayload
// requires the two copies to agree.
constexpr unsigned char kKindSigned = 1;
constexpr unsigned char kKindEncrypted = 2;
constexpr unsigned char kKindBoth = 3;
constexpr char kMagic[] = "FXM1";
// A fresh content key is made for each mail. It seals the body through storeEncrypt and is
// SM2-wrapped once per recipient; openContentKey rejects an unwrapped key of any other size.
constexpr std::size_t kContentKeySize = 32;
constexpr char kPayloadType[] = "application/x-ferrix-mail";

// These fields are copied to the outer mail in this list's order. Bcc is never among them, and
// fields not listed travel only inside the payload.
const char* const kCopiedHeaders[] = {"From", "To", "Cc", "Subject", "Date", "Message-ID", "References"};

// Used when KUV_XML_TEMPLATE_FILE is absent or empty. keyPart fills its {ALGORITHMS}, {SIGNER} and
// {RECIPIENTS} placeholders.
const char kDefaultKeyTemplate[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<kuv version=\"1\">\r\n{ALGORITHMS}\r\n{SIGNER}\r\n"
    "<recipients>\r\n{RECIPIENTS}</recipients>\r\n</kuv>\r\n";
const char kDefaultBody[] = "<html><body><p>This message is protected.</p></body></html>\r\n";

// GMime's type table lives as long as the process; another library of the process may register
// some of its types again, which leaves the first entries unreferenced: not a leak to report.
void initGmime() {
  // call_once makes initialisation happen once per process, even when protectMail and
  // extractPayload first run on different threads at the same time.
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef FERRIX_LEAK_CHECKER
    __lsan_disable();
#endif
    g_mime_init();
#ifdef FERRIX_LEAK_CHECKER
    __lsan_enable();
#endif
  });
}

// ---- bytes -----------------------------------------------------------------------------------------

void putU16(std::string& out, std::size_t value) {
  // Writes the low 16 bits big-endian; for example, 0x1234 becomes the bytes 0x12 0x34.
  // Reader::u16 reads them back.
  out += static_cast<char>((value >> 8) & 0xff);
  out += static_cast<char>(value & 0xff);
}

// Writes the low 32 bits big-endian, most significant byte first.
void putU32(std::string& out, std::size_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

// Writes a two-byte length followed by the bytes. Reader::field16 reads this back; putField32 is
// the same with a four-byte length.
void putField16(std::string& out, const std::string& field) {
  putU16(out, field.size());
  out += field;
}

void putField32(std::string& out, const std::string& field) {
  putU32(out, field.size());
  out += field;
}

// Reads a payload; every read is bounded, so damaged input only fails.
class Reader {
 public:
  // The Reader does not own the data, so the buffer must outlive it.
  Reader(const unsigned char* data, std::size_t length) : data_(data), length_(length) {}
  bool byte(unsigned char& value) {
    if (left() < 1) return false;
    value = data_[pos_++];
    return true;
  }
  bool u16(std::size_t& value) {
    if (left() < 2) return false;
    value = (std::size_t{data_[pos_]} << 8) | data_[pos_ + 1];
    pos_ += 2;
    return true;
  }
  bool u32(std::size_t& value) {
    if (left() < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | data_[pos_ + i];
    pos_ += 4;
    return true;
  }
  // The length is checked against left() before copying. A length prefix larger than what remains
  // therefore fails instead of reading past the end.
  bool bytes(std::size_t count, std::string& out) {
    if (left() < count) return false;
    out.assign(reinterpret_cast<const char*>(data_ + pos_), count);
    pos_ += count;
    return true;
  }
  bool field16(std::string& out) {
    std::size_t n = 0;
    return u16(n) && bytes(n, out);
  }
  bool field32(std::string& out) {
    std::size_t n = 0;
    return u32(n) && bytes(n, out);
  }
  // A payload must begin with the four bytes of kMagic, compared without its terminating NUL.
  bool magic() {
    std::string m;
    return bytes(4, m) && m == kMagic;
  }
  // Every read checks left() before moving pos_, so pos_ never passes length_ and this subtraction
  // cannot wrap.
  std::size_t left() const { return length_ - pos_; }
  const unsigned char* rest() const { return data_ + pos_; }

 private:
  const unsigned char* data_;
  std::size_t length_;
  std::size_t pos_ = 0;
};

// Appends the data as Base64 in lines of 76 characters, each ending in CR LF.
void appendBase64Lines(std::string& out, const unsigned char* data, std::size_t length) {
  // 57 input bytes encode to exactly 76 Base64 characters (57 / 3 × 4). With CR LF added, each
  // line takes 78 bytes.
  constexpr std::size_t kLineBytes = 57;  // 76 characters
  // Rounds up to whole lines. For example, 120 bytes give 3 lines: 57, 57 and 6 bytes.
  const std::size_t lines = (length + kLineBytes - 1) / kLineBytes;
  std::size_t at = out.size();
  // Room for the worst case, plus one byte because EVP_EncodeBlock writes a NUL after its output.
  // For 120 bytes that is 3 × 78 + 1 = 235; 76 + 2 + 76 + 2 + 8 + 2 = 166 are used, and the final
  // resize drops the rest.
  out.resize(at + lines * 78 + 1);
  for (std::size_t done = 0; done < length; done += kLineBytes) {
    const std::size_t chunk = std::min(kLineBytes, length - done);
    // EVP_EncodeBlock returns the characters written without its NUL, so the NUL is overwritten by
    // the '\r' that follows.
    at += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[at]), data + done,
                                                   static_cast<int>(chunk)));
    out[at++] = '\r';
    out[at++] = '\n';
  }
  out.resize(at);
}

void appendBase64Lines(std::string& out, const std::string& data) {
  appendBase64Lines(out, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

// Escapes all five XML special characters, so an identity or signer can sit in an attribute value
// or in element text.
std::string xmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // Searching resumes after the inserted text. A replacement that itself contains the placeholder
  // is therefore not expanded again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// No trailing comma; an empty list gives an empty string.
std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ",";
    out += item;
  }
  return out;
}

// ASCII case-insensitive comparison of whole strings, so "BCC" and "bcc" both match "Bcc".
bool equalsNoCase(const std::string& a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// ---- the source message -------------------------------------------------------------------------------

struct HeaderField {
  std::string name;
  std::string raw;    // the whole field, continuation lines included, every line ending in CR LF
  std::string value;  // unfolded
};

struct Source {
  std::vector<HeaderField> fields;  // every field, Bcc included
  std::string bytes;                // the source as it travels: without its Bcc fields
};

// Inserts CR only before a bare LF and keeps existing CR LF pairs. It also ends the text with CR
// LF; for example, "a\nb" becomes "a\r\nb\r\n".
std::string withCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  if (out.empty() || out.back() != '\n') out += "\r\n";
  return out;
}

// Splits the header block into fields and drops every Bcc field from the bytes.
Source readSource(std::string& raw) {
  Source source;
  std::string kept;
  std::size_t keptFrom = 0;
  std::size_t pos = 0;
  // Reads only the header block. The loop stops at the first empty line, so the body is never
  // split into fields.
  while (pos < raw.size()) {
    std::size_t end = raw.find('\n', pos);
    end = end == std::string::npos ? raw.size() : end + 1;
    // An empty line in either LF or CR LF form separates the headers from the body.
    if (raw.compare(pos, end - pos, "\r\n") == 0 || raw.compare(pos, end - pos, "\n") == 0) break;
    std::size_t fieldEnd = end;
    // Lines that start with a space or tab continue the field, so fieldEnd is moved past all of
    // them.
    while (fieldEnd < raw.size() && (raw[fieldEnd] == ' ' || raw[fieldEnd] == '\t')) {
      const std::size_t next = raw.find('\n', fieldEnd);
      fieldEnd = next == std::string::npos ? raw.size() : next + 1;
    }
    // A line without a colon before its end becomes no field but stays in the bytes. Its
    // continuation lines are skipped along with it.
    const std::size_t colon = raw.find(':', pos);
    if (colon != std::string::npos && colon < end) {
      HeaderField field;
      field.name = raw.substr(pos, colon - pos);
      field.raw = withCrLf(raw.substr(pos, fieldEnd - pos));
      // Drops only CR and LF. Leading blanks and the whitespace of folded lines stay in the value.
      for (std::size_t i = colon + 1; i < fieldEnd; ++i) {
        if (raw[i] != '\r' && raw[i] != '\n') field.value += raw[i];
      }
      // The bytes up to the Bcc field go into kept, and keptFrom jumps past the field and its
      // continuation lines. This cuts Bcc out of what is signed and sent.
      if (equalsNoCase(field.name, "Bcc")) {
        kept.append(raw, keptFrom, pos - keptFrom);
        keptFrom = fieldEnd;
      }
      source.fields.push_back(std::move(field));
    }
    pos = fieldEnd;
  }
  // keptFrom is still 0 only when no Bcc field was found, since a Bcc field sets it to its end.
  // The caller's buffer is then swapped in without a copy, which leaves raw empty.
  if (keptFrom == 0) {
    source.bytes.swap(raw);
  } else {
    kept.append(raw, keptFrom, std::string::npos);
    source.bytes = std::move(kept);
  }
  return source;
}

// Recurses into groups and collects only mailboxes with a non-empty address. Display names are
// dropped.
void collectAddresses(InternetAddressList* list, std::vector<std::string>& out) {
  if (list == nullptr) return;
  const int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
      if (addr != nullptr && *addr != '\0') out.emplace_back(addr);
    } else if (INTERNET_ADDRESS_IS_GROUP(address)) {
      collectAddresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out);
    }
  }
}

// Every field with the name contributes, in source order. For example, two To fields give the
// addresses of both.
std::vector<std::string> addressesOf(const Source& source, const char* name) {
  std::vector<std::string> out;
  for (const auto& field : source.fields) {
    if (!equalsNoCase(field.name, name)) continue;
    InternetAddressList* list = internet_address_list_parse(nullptr, field.value.c_str());
    collectAddresses(list, out);
    // The parsed list belongs to this function and is released once its addresses have been copied
    // into strings.
    if (list != nullptr) g_object_unref(list);
  }
  return out;
}

// ---- the configuration and the envelope ----------------------------------------------------------------

using Config = std::map<std::string, std::string>;

// Reads "name=value" lines ending in LF or CR LF, stopping at a NUL within length. Lines without
// '=' are ignored, a value may itself contain '=', and emplace keeps the first value of a repeated
// name.
Config parseConfig(const char* config, unsigned int length) {
  Config values;
  if (config == nullptr) return values;
  const std::string text(config, strnlen(config, length));
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) values.emplace(line.substr(0, equals), line.substr(equals + 1));
    pos = end + 1;
  }
  return values;
}

// A configured file's bytes; false when it is named and cannot be read.
bool configuredFile(const Config& config, const char* name, std::string& out, bool& present) {
  const auto found = config.find(name);
  // An empty value counts as not configured, so the default is used and no read is attempted.
  present = found != config.end() && !found->second.empty();
  if (!present) return true;
  if (readWholeFile(found->second, out)) return true;
  engineLog(LogLevel::Error, "template %s (%s) cannot be read", name, found->second.c_str());
  return false;
}

struct Envelope {
  std::string html;
  std::string image;
  std::string contentId;
  std::string keyTemplate;
};

int loadEnvelope(const Config& config, bool separate, Envelope& envelope) {
  std::string start;
  std::string end;
  std::string body;
  bool hasStart = false;
  bool hasEnd = false;
  bool hasBody = false;
  bool present = false;
  // The start and end templates are read only for the separate envelope. Both must be present to
  // be used.
  if (separate && (!configuredFile(config, "PD_BODY_TEMPLATE_FILE_START", start, hasStart) ||
                   !configuredFile(config, "PD_BODY_TEMPLATE_FILE_END", end, hasEnd))) {
    return FERRIX_E_FILE_IO;
  }
  if (!configuredFile(config, "PLIMO_BODY_FILE", body, hasBody)) return FERRIX_E_FILE_IO;
  // When only one of start and end is configured, PLIMO_BODY_FILE or the built-in body is used
  // instead.
  if (separate && hasStart && hasEnd) {
    envelope.html = start + end;
  } else {
    envelope.html = hasBody ? body : kDefaultBody;
  }
  if (!configuredFile(config, "PLIMO_INLINERES_FILE1", envelope.image, present)) return FERRIX_E_FILE_IO;
  const auto id = config.find("PLIMO_INLINERES_IDENTITY1");
  if (id != config.end()) envelope.contentId = id->second;
  // One pair of angle brackets is stripped because composeMime adds its own. Control characters or
  // brackets that remain are refused, since they would break the Content-ID header line.
  if (!envelope.contentId.empty() && envelope.contentId.front() == '<') envelope.contentId.erase(0, 1);
  if (!envelope.contentId.empty() && envelope.contentId.back() == '>') envelope.contentId.pop_back();
  for (char c : envelope.contentId) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>') return FERRIX_E_INVALID_ARGUMENT;
  }
  if (!configuredFile(config, "KUV_XML_TEMPLATE_FILE", envelope.keyTemplate, present)) return FERRIX_E_FILE_IO;
  if (!present) envelope.keyTemplate = kDefaultKeyTemplate;
  return FERRIX_OK;
}

// ---- encryption and signing ----------------------------------------------------------------------------------

struct Recipient {
  std::string identity;  // as the mail names it; empty for Bcc
  std::string normalized;
  // Filled by appendSealedBody with the content key encrypted under this recipient's SM2 public
  // key.
  Bytes wrappedKey;
};

// Any kind other than 1 or 2 yields "encrypted signed".
std::string kindWord(unsigned char kind) {
  return kind == kKindSigned ? "signed" : kind == kKindEncrypted ? "encrypted" : "encrypted signed";
}

std::string keyPart(const std::string& keyTemplate, const std::string& signer, bool encrypted,
                    const std::vector<Recipient>& recipients, const std::vector<std::string>& named) {
  // The algorithm attributes follow the operation: content, integrity and key transport only when
  // encrypted, and the signature only when there is a signer.
  std::string algorithms = "<algorithms digest=\"SM3\"";
  if (encrypted) algorithms += " content=\"SM4\" integrity=\"Poly1305\" keyTransport=\"SM2\"";
  if (!signer.empty()) algorithms += " signature=\"SM2-SM3\"";
  algorithms += "/>";
  std::string list;
  // When encrypted, each key-table entry is listed with its wrapped key, and Bcc entries get no
  // identity attribute so their names stay hidden. When only signed, the To and Cc addresses are
  // listed without keys.
  if (encrypted) {
    for (const auto& recipient : recipients) {
      list += "<recipient";
      if (!recipient.identity.empty()) list += " identity=\"" + xmlEscape(recipient.identity) + "\"";
      list += ">" + base64Encode(recipient.wrappedKey.data(), recipient.wrappedKey.size()) + "</recipient>\r\n";
    }
  } else {
    for (const auto& identity : named) list += "<recipient identity=\"" + xmlEscape(identity) + "\"/>\r\n";
  }
  std::string text = keyTemplate;
  replaceAll(text, "{ALGORITHMS}", algorithms);
  replaceAll(text, "{SIGNER}", signer.empty() ? std::string() : "<signer>" + xmlEscape(signer) + "</signer>");
  replaceAll(text, "{RECIPIENTS}", list);
  return text;
}

std::string composeMime(const Source& source, unsigned char kind, bool separate, const Envelope& envelope,
                        const std::string& keyXml, const std::string& payload) {
  // Fresh random boundaries for each mail, 24 hex characters after distinct prefixes, so the outer
  // and inner boundaries never collide.
  const std::string outer = "=_fxm_" + toHex(randomBytes(12));
  const std::string inner = "=_fxr_" + toHex(randomBytes(12));
  std::string out;
  out.reserve(payload.size() / 3 * 4 + payload.size() / 38 + envelope.image.size() / 3 * 4 + 8192);
  // The outer loop runs over kCopiedHeaders, so the copied fields follow that list's order rather
  // than the source's. Repeated fields are all kept.
  for (const char* name : kCopiedHeaders) {
    for (const auto& field : source.fields) {
      if (equalsNoCase(field.name, name)) out += field.raw;
    }
  }
  out += "MIME-Version: 1.0\r\nX-IBC-SecMail: " + kindWord(kind) + "\r\n";
  // This marker is added only for the separate envelope when the mail is encrypted.
  if (separate && kind != kKindSigned) out += "X-IBC-ENC-TYPE: Part-detached Encryption\r\n";
  // The layout is multipart/mixed holding a multipart/related HTML part with an optional inline
  // image, then kuv.xml, then the payload. extractPayload finds the payload part by its type.
  out += "Content-Type: multipart/mixed; boundary=\"" + outer + "\"\r\n\r\n";
  out += "This is a protected message in MIME format.\r\n";
  out += "--" + outer + "\r\nContent-Type: multipart/related; type=\"text/html\"; boundary=\"" + inner + "\"\r\n\r\n";
  out += "--" + inner + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  appendBase64Lines(out, envelope.html);
  if (!envelope.image.empty()) {
    out += "--" + inner + "\r\nContent-Type: image/jpeg; name=\"evp.jpg\"\r\nContent-Transfer-Encoding: base64\r\n";
    if (!envelope.contentId.empty()) out += "Content-ID: <" + envelope.contentId + ">\r\n";
    out += "Content-Disposition: inline; filename=\"evp.jpg\"\r\n\r\n";
    appendBase64Lines(out, envelope.image);
  }
  out += "--" + inner + "--\r\n";
  out += "--" + outer + "\r\nContent-Type: application/xml; charset=utf-8; name=\"kuv.xml\"\r\n";
  out += "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"kuv.xml\"\r\n\r\n";
  appendBase64Lines(out, keyXml);
  out += "--" + outer + "\r\nContent-Type: " + std::string(kPayloadType) + "; name=\"payload.fxm\"\r\n";
  out += "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"payload.fxm\"\r\n\r\n";
  appendBase64Lines(out, payload);
  out += "--" + outer + "--\r\n";
  return out;
}

// An address that fails normalizeChecked is skipped silently. seen keeps the first occurrence, so
// a sender also named in To appears once; a Bcc address already named stays named.
void addRecipient(std::vector<Recipient>& list, std::set<std::string>& seen, const std::string& address, bool named) {
  std::string normalized;
  if (normalizeChecked(address.c_str(), normalized) != FERRIX_OK || !seen.insert(normalized).second) return;
  list.push_back(Recipient{named ? address : std::string(), normalized, {}});
}

// For example, 0x10000003 (encrypt, standard envelope) passes. 0x12000003 sets both envelope bits
// and fails, and operation 5 fails.
bool validFlags(unsigned flags) {
  const unsigned operation = flags & 0xffu;
  if ((flags & ~kKnownBits) != 0 || ((flags & kStandardEnvelope) != 0 && (flags & kSeparateEnvelope) != 0)) {
    return false;
  }
  return operation == kSign || operation == kEncrypt || operation == kBoth || operation == kBothAlternative;
}

// source points at the Source's bytes, so the mail is not copied. The Source must outlive this
// struct.
struct BodyFields {
  unsigned char kind = 0;
  std::string signer;
  std::string recipients;
  const std::string* source = nullptr;
  std::string signature;

  // Must equal what appendBody writes: 1 kind byte, then 2, 4, 4 and 2 length bytes before signer,
  // recipients, source and signature. appendSealedBody sizes the sealed region from it.
  std::size_t size() const { return 1 + 2 + signer.size() + 4 + recipients.size() + 4 + source->size() + 2 + signature.size(); }
};

void appendBody(std::string& out, const BodyFields& body) {
  out += static_cast<char>(body.kind);
  putField16(out, body.signer);
  putField32(out, body.recipients);
  putField32(out, *body.source);
  putField16(out, body.signature);
}

// Wraps a fresh content key for every recipient, then appends the key table and the body sealed
// under that key to the payload. The body is written in place and encrypted there, so no second
// clear copy of the mail is made.
int appendSealedBody(std::vector<Recipient>& recipients, const BodyFields& body, std::string& payload) {
  unsigned char contentKey[kContentKeySize];
  if (!randomBytes(contentKey, sizeof contentKey)) return FERRIX_E_CRYPTO;
  int r = FERRIX_OK;
  for (auto& recipient : recipients) {
    // A revoked recipient, a missing public key or a failed wrap stops the loop. The whole call
    // then fails and no key table is written.
    if (Engine::instance().isRevoked(recipient.normalized)) {
      r = FERRIX_E_REVOKED;
    } else {
      Pkey publicKey;
      r = publicKeyOf(recipient.normalized, publicKey);
      if (r == FERRIX_OK && !sm2Encrypt(publicKey.get(), contentKey, sizeof contentKey, recipient.wrappedKey)) {
        r = FERRIX_E_CRYPTO;
      }
    }
    if (r != FERRIX_OK) {
      engineLog(LogLevel::Error, "no key for recipient %s: %d", recipient.normalized.c_str(), r);
      break;
    }
  }
  if (r == FERRIX_OK) {
    // Key table: a 16-bit count, then for each recipient its identity (empty for Bcc) and its
    // wrapped key, both as 16-bit-length fields.
    putU16(payload, recipients.size());
    for (const auto& recipient : recipients) {
      putField16(payload, recipient.identity);
      putField16(payload, std::string(recipient.wrappedKey.begin(), recipient.wrappedKey.end()));
    }
    const std::size_t length = body.size();
    // The sealed length is the body plus kStoreOverhead; openPayload reads it back with field32.
    putU32(payload, length + kStoreOverhead);
    const std::size_t at = payload.size();
    // Header room is reserved first and the clear body is written right after it. The buffer is
    // then grown to the sealed size, and storeEncrypt gets the body at sealed + kStoreHeaderSize
    // with the output starting at sealed.
    payload.resize(at + kStoreHeaderSize);
    appendBody(payload, body);
    payload.resize(at + length + kStoreOverhead);
    // The pointer is taken after the last resize, because a resize can move the buffer.
    auto* sealed = reinterpret_cast<unsigned char*>(&payload[at]);
    r = storeEncrypt(reinterpret_cast<const char*>(contentKey), sizeof contentKey, sealed + kStoreHeaderSize, length,
                     sealed);
  }
  // The content key is wiped on every path, failures included.
  OPENSSL_cleanse(contentKey, sizeof contentKey);
  return r;
}

int protectMail(int handle, const char* identity, const char* sourcePath, unsigned int flags, const char* target,
                const char* config, unsigned int configLength) {
  int r = checkHandle(handle);
  if (r != FERRIX_OK) return r;
  // The target must be a non-empty path. Both paths must pass textArgument's 4096 limit.
  if (!validFlags(flags) || !textArgument(sourcePath, 4096) || !textArgument(target, 4096) || *target == '\0') {
    return FERRIX_E_INVALID_ARGUMENT;
  }
  const unsigned operation = flags & 0xffu;
  const bool sign = operation != kEncrypt;
  const bool encrypt = operation != kSign;
  const bool separate = (flags & kSeparateEnvelope) != 0;
  const unsigned char kind = sign && encrypt ? kKindBoth : encrypt ? kKindEncrypted : kKindSigned;
  initGmime();

  std::string raw;
  if (!readWholeFile(sourcePath, raw)) {
    engineLog(LogLevel::Error, "mail source %s cannot be read", sourcePath);
    return FERRIX_E_FILE_IO;
  }
  const Source source = readSource(raw);
  const std::vector<std::string> from = addressesOf(source, "From");
  // An explicit identity takes precedence; otherwise the first From address is used. With neither,
  // the call fails as an invalid argument.
  const std::string sender = identity != nullptr ? identity : (from.empty() ? "" : from.front());
  std::string senderId;
  if (sender.empty() || normalizeChecked(sender.c_str(), senderId) != FERRIX_OK) return FERRIX_E_INVALID_ARGUMENT;

  Envelope envelope;
  r = loadEnvelope(parseConfig(config, configLength), separate, envelope);
  if (r != FERRIX_OK) return r;

  // To then Cc, with duplicates kept. body.recipients lists them all, while addRecipient removes
  // duplicates only from the key table.
  std::vector<std::string> named = addressesOf(source, "To");
  for (const auto& address : addressesOf(source, "Cc")) named.push_back(address);
  std::string signature;
  if (sign) {
    const SharedKey key = Engine::instance().privateKey(senderId);
    if (!key) return FERRIX_E_NO_SIGNING_KEY;
    Bytes der;
    // The signature covers source.bytes, which is the mail without its Bcc fields, and uses the
    // sender's normalized identity as the SM2 ID.
    if (!sm2Sign(key.get(), senderId, reinterpret_cast<const unsigned char*>(source.bytes.data()), source.bytes.size(),
                 der)) {
      return FERRIX_E_CRYPTO;
    }
    signature.assign(der.begin(), der.end());
  }
  BodyFields body;
  body.kind = kind;
  body.signer = sign ? sender : std::string();
  body.recipients = joinComma(named);
  body.source = &source.bytes;
  body.signature = signature;

  // The payload is kMagic and the kind, then either the clear body (signed only) or the key table
  // and sealed body.
  std::string payload(kMagic);
  payload += static_cast<char>(kind);
  std::vector<Recipient> recipients;
  if (!encrypt) {
    payload.reserve(payload.size() + body.size());
    appendBody(payload, body);
  } else {
    std::set<std::string> seen;
    // The sender is added first, so the sender's own copy of the mail can be opened.
    addRecipient(recipients, seen, sender, true);
    for (const auto& address : named) addRecipient(recipients, seen, address, true);
    for (const auto& address : addressesOf(source, "Bcc")) addRecipient(recipients, seen, address, false);
    payload.reserve(body.size() + kStoreOverhead + recipients.size() * 200 + 64);
    r = appendSealedBody(recipients, body, payload);
    if (r != FERRIX_OK) return r;
  }
  // Signed-only mails have an empty recipient list, so keyPart lists the named addresses instead.
  const std::string keyXml = keyPart(envelope.keyTemplate, sign ? sender : std::string(), encrypt, recipients, named);
  // Not synced: a working file of the mail being sent, whose durable copy the caller keeps.
  if (!writeFileAtomic(target, composeMime(source, kind, separate, envelope, keyXml, payload), false)) {
    engineLog(LogLevel::Error, "mail target %s cannot be written", target);
    return FERRIX_E_FILE_IO;
  }
  return FERRIX_OK;
}

// ---- decryption and verification -------------------------------------------------------------------------------

template <typename T>
class GRef {
 public:
  // Takes over one reference and releases it on destruction. A null object is allowed.
  explicit GRef(T* object) : object_(object) {}
  ~GRef() {
    if (object_ != nullptr) g_object_unref(object_);
  }
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  T* get() const { return object_; }

 private:
  T* object_;
};

// Callback for g_mime_message_foreach. It keeps the first leaf part typed
// application/x-ferrix-mail and ignores later ones.
void findPayload(GMimeObject* parent, GMimeObject* part, gpointer data) {
  (void)parent;
  auto** found = static_cast<GMimePart**>(data);
  if (*found != nullptr || !GMIME_IS_PART(part)) return;
  GMimeContentType* type = g_mime_object_get_content_type(part);
  if (type != nullptr && g_mime_content_type_is_type(type, "application", "x-ferrix-mail")) *found = GMIME_PART(part);
}

// The payload's bytes from a received mail; false when it carries none.
bool extractPayload(const char* input, unsigned int length, std::string& payload) {
  initGmime();
  GRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(input, length));
  GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GRef<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (message.get() == nullptr) return false;
  // Only mails carrying the X-IBC-SecMail header that composeMime writes are opened.
  if (g_mime_object_get_header(GMIME_OBJECT(message.get()), "X-IBC-SecMail") == nullptr) return false;
  // A mail cut short can still hold a whole payload part; only a complete one is opened.
  GMimeObject* body = g_mime_message_get_mime_part(message.get());
  if (body == nullptr || !GMIME_IS_MULTIPART(body)) return false;
  const char* boundary = g_mime_multipart_get_boundary(GMIME_MULTIPART(body));
  if (boundary == nullptr) return false;
  const std::string closing = std::string("--") + boundary + "--";
  // The closing outer boundary is searched for in the raw input. If the mail was cut before it,
  // the call fails even though GMime may have parsed a payload part.
  if (memmem(input, length, closing.data(), closing.size()) == nullptr) return false;
  GMimePart* part = nullptr;
  g_mime_message_foreach(message.get(), findPayload, &part);
  if (part == nullptr) return false;
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return false;
  GRef<GMimeStream> decoded(g_mime_stream_mem_new());
  if (g_mime_data_wrapper_write_to_stream(content, decoded.get()) < 0) return false;
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(decoded.get()));
  // The bytes come out of the write with their transfer encoding (Base64) already decoded.
  payload.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
  return true;
}

struct Body {
  unsigned char kind = 0;
  std::string signer;
  std::string recipients;
  std::string source;
  std::string signature;
};

// Reads the fields in appendBody's order. Any bytes left over make the parse fail.
bool parseBody(const unsigned char* data, std::size_t length, Body& body) {
  Reader reader(data, length);
  return reader.byte(body.kind) && reader.field16(body.signer) && reader.field32(body.recipients) &&
         reader.field32(body.source) && reader.field16(body.signature) && reader.left() == 0;
}

struct WrappedKey {
  std::string identity;
  std::string key;
};

// The content key, opened with a logged-in identity's key; false when none can.
bool openContentKey(const std::vector<WrappedKey>& keys, std::string& contentKey) {
  // Tries each logged-in identity in turn and skips one without a private key. The first key that
  // opens gives the result.
  for (const auto& identity : Engine::instance().loggedInIdentities()) {
    const SharedKey privateKey = Engine::instance().privateKey(identity);
    if (!privateKey) continue;
    // The entry naming the identity first, then the unnamed (Bcc) ones.
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& entry : keys) {
        // Pass 0 takes entries whose name normalizes to this identity. Pass 1 takes the unnamed
        // Bcc entries, each tried by decryption, where a wrong key fails or gives a key of the
        // wrong size.
        const bool candidate = pass == 0 ? !entry.identity.empty() && normalizeIdentity(entry.identity) == identity
                                         : entry.identity.empty();
        if (!candidate) continue;
        Bytes opened;
        if (sm2Decrypt(privateKey.get(), reinterpret_cast<const unsigned char*>(entry.key.data()), entry.key.size(),
                       opened) &&
            opened.size() == kContentKeySize) {
          contentKey.assign(opened.begin(), opened.end());
          OPENSSL_cleanse(opened.data(), opened.size());
          return true;
        }
      }
    }
  }
  return false;
}

int verifyBody(const Body& body) {
  // An encrypted-only body must carry no signature. The signed kinds need a signature and a signer
  // that normalizes, and are verified over the source with the signer as SM2 ID.
  if (body.kind == kKindEncrypted) return body.signature.empty() ? FERRIX_OK : FERRIX_E_NOT_PROTECTED_MAIL;
  std::string signer;
  if (body.signature.empty() || normalizeChecked(body.signer.c_str(), signer) != FERRIX_OK) {
    return FERRIX_E_BAD_SIGNATURE;
  }
  Pkey key;
  const int r = publicKeyOf(signer, key);
  if (r != FERRIX_OK) return r;
  const bool valid = sm2Verify(key.get(), signer, reinterpret_cast<const unsigned char*>(body.source.data()),
                               body.source.size(), reinterpret_cast<const unsigned char*>(body.signature.data()),
                               body.signature.size());
  return valid ? FERRIX_OK : FERRIX_E_BAD_SIGNATURE;
}

int openPayload(const std::string& payload, Body& body, std::string& readableRecipients) {
  Reader reader(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  unsigned char kind = 0;
  if (!reader.magic() || !reader.byte(kind) || kind < kKindSigned || kind > kKindBoth) {
    return FERRIX_E_NOT_PROTECTED_MAIL;
  }
  // For signed-only mail the body follows the kind byte directly, so the recipients are readable
  // without any key.
  if (kind == kKindSigned) {
    if (!parseBody(reader.rest(), reader.left(), body) || body.kind != kind) return FERRIX_E_NOT_PROTECTED_MAIL;
    readableRecipients = body.recipients;
    return verifyBody(body);
  }
  std::size_t count = 0;
  if (!reader.u16(count)) return FERRIX_E_NOT_PROTECTED_MAIL;
  std::vector<WrappedKey> keys;
  std::vector<std::string> named;
  for (std::size_t i = 0; i < count; ++i) {
    WrappedKey entry;
    if (!reader.field16(entry.identity) || !reader.field16(entry.key)) return FERRIX_E_NOT_PROTECTED_MAIL;
    if (!entry.identity.empty()) named.push_back(entry.identity);
    keys.push_back(std::move(entry));
  }
  std::string sealed;
  // The sealed field must be the last field and at least kStoreOverhead long, so the clear size
  // computed below cannot wrap.
  if (!reader.field32(sealed) || reader.left() != 0 || sealed.size() < kStoreOverhead) {
    return FERRIX_E_NOT_PROTECTED_MAIL;
  }
  // The named recipients are set before the key is opened, so the caller gets them even on
  // FERRIX_E_NOT_RECIPIENT.
  readableRecipients = joinComma(named);
  std::string contentKey;
  if (!openContentKey(keys, contentKey)) return FERRIX_E_NOT_RECIPIENT;
  std::string clear(sealed.size() - kStoreOverhead, '\0');
  const int r = storeDecrypt(contentKey.data(), contentKey.size(), reinterpret_cast<const unsigned char*>(sealed.data()),
                             sealed.size(), reinterpret_cast<unsigned char*>(&clear[0]));
  // The content key is wiped right after use, whether or not decryption succeeded.
  OPENSSL_cleanse(&contentKey[0], contentKey.size());
  if (r != FERRIX_OK) return r;
  const bool parsed = parseBody(reinterpret_cast<const unsigned char*>(clear.data()), clear.size(), body);
  // The clear buffer is wiped here because body now holds its own copies of the fields.
  if (!clear.empty()) OPENSSL_cleanse(&clear[0], clear.size());
  // The kind inside the sealed body must equal the outer kind byte.
  if (!parsed || body.kind != kind) return FERRIX_E_NOT_PROTECTED_MAIL;
  return verifyBody(body);
}

// Only the source is wiped; signer, recipients and signature are left as they are.
void wipeBody(Body& body) {
  if (!body.source.empty()) OPENSSL_cleanse(&body.source[0], body.source.size());
}

}  // namespace

extern "C" {

FERRIX_API int EncryptSignMailFile(int handle, const char* source, unsigned int flags, const char* target,
                                   const char* config, unsigned int configLength) {
  // With no explicit identity, the signer is taken from the first From address.
  return protectMail(handle, nullptr, source, flags, target, config, configLength);
}

FERRIX_API int EncryptSignMailFileEx(int handle, const char* identity, const char* source, unsigned int flags,
                                     const char* target, const char* config, unsigned int configLength) {
  // The Ex variant requires a non-empty identity, which then takes precedence over From.
  if (!textArgument(identity) || *identity == '\0') return FERRIX_E_INVALID_ARGUMENT;
  return protectMail(handle, identity, source, flags, target, config, configLength);
}

FERRIX_API int DecryptSignMailStringEx(int handle, const char* input, unsigned int length, unsigned char** data,
                                       unsigned int* size, char** signers, char** recipients) {
  // Outputs are cleared first, so each failure leaves them null or 0. The only exception is
  // recipients, which may be set at the failure return below.
  if (data != nullptr) *data = nullptr;
  if (signers != nullptr) *signers = nullptr;
  if (recipients != nullptr) *recipients = nullptr;
  if (size != nullptr) *size = 0;
  const int checked = checkHandle(handle);
  if (checked != FERRIX_OK) return checked;
  if (input == nullptr || data == nullptr || size == nullptr || signers == nullptr || recipients == nullptr) {
    return FERRIX_E_INVALID_ARGUMENT;
  }
  std::string payload;
  if (!extractPayload(input, length, payload)) return FERRIX_E_NOT_PROTECTED_MAIL;
  Body body;
  std::string readable;
  const int r = openPayload(payload, body, readable);
  if (r != FERRIX_OK) {
    wipeBody(body);
    // On failure, the named recipients are still handed back when they were read, for example with
    // FERRIX_E_NOT_RECIPIENT or FERRIX_E_BAD_SIGNATURE.
    if (!readable.empty()) *recipients = engineStrdup(readable);
    return r;
  }
  // One extra byte for a terminating zero, so the data can be used as a C string; *size does not
  // count it.
  auto* out = static_cast<unsigned char*>(engineAllocate(body.source.size() + 1));
  char* signer = engineStrdup(body.signer);
  char* named = engineStrdup(body.recipients);
  // All three allocations must succeed, or all are freed and no output is set.
  if (out == nullptr || signer == nullptr || named == nullptr) {
    engineFree(out);
    engineFree(signer);
    engineFree(named);
    wipeBody(body);
    return FERRIX_E_NO_MEMORY;
  }
  if (!body.source.empty()) std::memcpy(out, body.source.data(), body.source.size());
  out[body.source.size()] = 0;
  *data = out;
  *size = static_cast<unsigned int>(body.source.size());
  *signers = signer;
  *recipients = named;
  // The body's copy of the mail is wiped once it has been copied into the caller's buffer.
  wipeBody(body);
  return FERRIX_OK;
}

}  // extern "C"
