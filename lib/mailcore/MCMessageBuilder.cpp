/*
 * Turns the stored header, bodies and attachments into one raw message. All the work happens in
 * data(); the setters and copy() only store values. data() first writes a missing Message-ID and
 * Date into the stored header. It then builds the body from the inside out: text parts as
 * quoted-printable UTF-8 and attachments as base64, with each group wrapped by Writer::multipart
 * under a boundary made of the cleaned prefix and a fresh UUID without dashes. The outermost
 * part's Content-Type lines come right after the header text and MIME-Version, so they complete
 * the top header.
 */
#include "mailcore/MCMessageBuilder.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <string>
#include <vector>

#include "mailcore/MCAbstractPart.h"
#include "mailcore/MCAddress.h"
#include "mailcore/MCArray.h"
#include "mailcore/MCCharset.h"
#include "mailcore/MCData.h"
#include "mailcore/MCHTMLText.h"
#include "mailcore/MCMIMEText.h"
#include "mailcore/MCMessageHeader.h"
#include "mailcore/MCString.h"

namespace mailcore {

namespace {

// A bare CR, a bare LF and a CR LF pair each become one CR LF and reset the column. Bytes 33 to
// 126 other than '=' pass as is. A space or tab passes only when more of its line follows, so "hi
// \n" gives "hi=20\r\n". Every other byte becomes =XX, so '=' gives "=3D".
std::string quotedPrintable(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  size_t column = 0;
  // A soft break "=\r\n" goes in before any piece that would pass column 75, so a =XX triple is
  // never split: at column 73 it moves whole to the next line.
  const auto emit = [&](const std::string& piece) {
    if (column + piece.size() > 75) {
      out += "=\r\n";
      column = 0;
    }
    out += piece;
    column += piece.size();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
      column = 0;
      continue;
    }
    const bool lineEnds = i + 1 == text.size() || text[i + 1] == '\r' || text[i + 1] == '\n';
    const bool plain = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !lineEnds);
    if (plain) {
      emit(std::string(1, static_cast<char>(c)));
    } else {
      emit(std::string{'=', kHex[c >> 4], kHex[c & 15]});
    }
  }
  return out;
}

// A parameter value as a token when it can be one, else quoted; non-ASCII text as encoded words.
std::string parameterValue(const std::string& value) {
  const std::string text = mime::singleLine(value);
  if (!mime::isASCII(text)) return "\"" + mime::encodeWords(text, " ") + "\"";
  // An empty value is no token, so it comes out as a pair of quotes; "a b" is also written quoted.
  const bool token = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
  });
  if (token) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

class Writer {
 public:
  explicit Writer(std::string prefix) : mPrefix(std::move(prefix)) {}

  // Each call draws a new UUID, so the nested multiparts of one message get distinct boundaries.
  std::string boundary() {
    std::string id = String::uuidString()->utf8();
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return mPrefix + id;
  }

  // A text body in UTF-8, quoted-printable. Inside a multipart the line break before the next
  // boundary belongs to the boundary; a lone body ends with a soft break instead, so that the message
  // ends in CR LF while the text keeps its own ending.
  std::string textPart(const char* mimeType, const std::string& text, bool alone = false) {
    // Examples: alone, "Hi" ends as "Hi=\r\n", which decodes back to "Hi"; alone, "Hi\n" already
    // ends in CR LF and gets nothing more. Inside a multipart, either one gets one more CR LF,
    // which the following "--boundary" line takes as its own.
    const bool endsWithBreak = !text.empty() && (text.back() == '\n' || text.back() == '\r');
    return std::string("Content-Type: ") + mimeType + "; charset=\"utf-8\"\r\n" +
           "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + quotedPrintable(text) +
           (alone && !endsWithBreak ? "=\r\n" : alone ? "" : "\r\n");
  }

  std::string attachmentPart(const Attachment* part, bool related) {
    std::string mimeType = part->mimeType() != nullptr ? part->mimeType()->utf8() : "application/octet-stream";
    // A declared type is kept only if it is printable ASCII without ':' and has a '/'. Anything
    // else falls back to application/octet-stream, so the value cannot break the field.
    if (!mime::isValidFieldName(mimeType) || mimeType.find('/') == std::string::npos) mimeType = "application/octet-stream";
    std::string out = "Content-Type: " + mimeType;
    if (part->charset() != nullptr && !part->charset()->isEmpty()) {
      out += "; charset=" + parameterValue(part->charset()->utf8());
    }
    const std::string filename = part->filename() != nullptr ? part->filename()->utf8() : std::string();
    if (!filename.empty()) out += ";\r\n name=\"" + quotedName(filename) + "\"";
    for (const auto& parameter : part->contentTypeParameters()) {
      out += ";\r\n " + parameter.first + "=" + parameterValue(parameter.second);
    }
    out += "\r\nContent-Transfer-Encoding: base64\r\n";
    // Related parts are always inline, since the HTML shows them; other attachments are inline
    // only when they ask to be.
    out += std::string("Content-Disposition: ") + (related || part->isInlineAttachment() ? "inline" : "attachment");
    if (!filename.empty()) out += ";\r\n filename=\"" + quotedName(filename) + "\"";
    out += "\r\n";
    if (part->contentID() != nullptr && !part->contentID()->isEmpty()) {
      out += "Content-ID: <" + mime::singleLine(part->contentID()->utf8()) + ">\r\n";
    }
    out += "\r\n" + charset::encodeBase64(part->data()->str(), 76) + "\r\n";
    return out;
  }

  // Each part must end in CR LF, because the "--boundary" line is appended right after it.
  // textPart (when not alone), attachmentPart and multipart itself all end that way. extra appends
  // Content-Type parameters, such as the root type of a multipart/related.
  std::string multipart(const char* subtype, const std::vector<std::string>& parts, const std::string& extra = "") {
    const std::string mark = boundary();
    std::string out = std::string("Content-Type: multipart/") + subtype + ";\r\n boundary=\"" + mark + "\"" + extra +
                      "\r\n\r\n";
    for (const std::string& part : parts) out += "--" + mark + "\r\n" + part;
    out += "--" + mark + "--\r\n";
    return out;
  }

 private:
  // Escapes the same way as a quoted parameter but leaves out the surrounding quotes, which the
  // callers write; non-ASCII names become encoded words instead.
  static std::string quotedName(const std::string& name) {
    std::string text = mime::singleLine(name);
    if (!mime::isASCII(text)) return mime::encodeWords(text, " ");
    std::string escaped;
    for (char c : text) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    return escaped;
  }

  std::string mPrefix;
};

std::vector<Attachment*> attachmentList(const Array* array) {
  std::vector<Attachment*> parts;
  for (unsigned int i = 0; array != nullptr && i < array->count(); ++i) {
    if (auto* part = dynamic_cast<Attachment*>(array->objectAtIndex(i))) parts.push_back(part);
  }
  return parts;
}

}  // namespace

MessageBuilder::MessageBuilder() : mHeader(new MessageHeader()) {}

MessageBuilder::~MessageBuilder() {
  releaseObject(mHeader);
  releaseObject(mHTMLBody);
  releaseObject(mTextBody);
  releaseObject(mAttachments);
  releaseObject(mRelatedAttachments);
  releaseObject(mBoundaryPrefix);
}

void MessageBuilder::setHeader(const MessageHeader* header) {
  // A null header is ignored, so mHeader, created in the constructor, is never null; data()
  // dereferences it without a check.
  if (header != nullptr) replaceCopy(mHeader, header);
}
void MessageBuilder::setHTMLBody(const String* htmlBody) { replaceCopy(mHTMLBody, htmlBody); }
void MessageBuilder::setTextBody(const String* textBody) { replaceCopy(mTextBody, textBody); }
void MessageBuilder::setAttachments(const Array* attachments) { replaceCopy(mAttachments, attachments); }
void MessageBuilder::setRelatedAttachments(const Array* attachments) { replaceCopy(mRelatedAttachments, attachments); }
void MessageBuilder::setBoundaryPrefix(const String* prefix) { replaceCopy(mBoundaryPrefix, prefix); }

void MessageBuilder::addAttachment(Attachment* attachment) {
  if (attachment == nullptr) return;
  if (mAttachments == nullptr) mAttachments = new Array();
  mAttachments->addObject(attachment);
}

void MessageBuilder::addRelatedAttachment(Attachment* attachment) {
  if (attachment == nullptr) return;
  if (mRelatedAttachments == nullptr) mRelatedAttachments = new Array();
  mRelatedAttachments->addObject(attachment);
}

Data* MessageBuilder::data() const {
  if (mHeader->messageID() == nullptr) {
    std::string domain = "plimo.local";
    if (mHeader->from() != nullptr && mHeader->from()->mailbox() != nullptr) {
      const std::string& box = mHeader->from()->mailbox()->utf8();
      const size_t at = box.rfind('@');
      if (at != std::string::npos && at + 1 < box.size() && mime::isASCII(box)) domain = box.substr(at + 1);
    }
    mHeader->setMessageID(String::stringWithStdString(String::uuidString()->utf8() + "@" + domain));
  }
  // A header that never had a date holds -1, so any value that is not positive counts as missing.
  if (mHeader->date() <= 0) mHeader->setDate(time(nullptr));

  // Boundaries must stay plain tokens whatever prefix the caller chose.
  std::string prefix = mBoundaryPrefix != nullptr ? mime::singleLine(mBoundaryPrefix->utf8()) : std::string();
  // Once singleLine has turned line breaks into blanks, quotes, blanks and non-ASCII bytes are
  // removed: the prefix my "x" becomes myx.
  prefix.erase(std::remove_if(prefix.begin(), prefix.end(),
                              [](char c) { return c == '"' || c == ' ' || static_cast<unsigned char>(c) >= 0x80; }),
               prefix.end());
  Writer writer(prefix);

  std::string body;
  const std::vector<Attachment*> related = attachmentList(mRelatedAttachments);
  if (mHTMLBody != nullptr) {
    const std::string text = mTextBody != nullptr ? mTextBody->utf8() : html::flatten(mHTMLBody->utf8());
    std::string htmlPart = writer.textPart("text/html", mHTMLBody->utf8());
    // Related parts are grouped with the HTML alone, leaving the plain alternative outside the
    // group.
    if (!related.empty()) {
      std::vector<std::string> parts{htmlPart};
      for (const Attachment* part : related) parts.push_back(writer.attachmentPart(part, true));
      htmlPart = writer.multipart("related", parts, ";\r\n type=\"text/html\"");
    }
    // Plain text comes first and HTML last, because multipart/alternative lists the preferred
    // version last.
    body = writer.multipart("alternative", {writer.textPart("text/plain", text), htmlPart});
  } else {
    const std::string text = mTextBody != nullptr ? mTextBody->utf8() : std::string();
    // A text part counts as alone only when no multipart will wrap it, and only then does it take
    // the soft-break ending.
    const bool alone = related.empty() && attachmentList(mAttachments).empty();
    body = writer.textPart("text/plain", text, alone);
    if (!related.empty()) {
      std::vector<std::string> parts{body};
      for (const Attachment* part : related) parts.push_back(writer.attachmentPart(part, true));
      body = writer.multipart("related", parts);
    }
  }
  const std::vector<Attachment*> attached = attachmentList(mAttachments);
  if (!attached.empty()) {
    std::vector<std::string> parts{body};
    for (const Attachment* part : attached) parts.push_back(writer.attachmentPart(part, false));
    body = writer.multipart("mixed", parts);
  }
  return Data::dataWithStdString(mHeader->wireText(true) + "MIME-Version: 1.0\r\n" + body);
}

Object* MessageBuilder::copy() const {
  auto* builder = new MessageBuilder();
  builder->setHeader(mHeader);
  builder->setHTMLBody(mHTMLBody);
  builder->setTextBody(mTextBody);
  builder->setAttachments(mAttachments);
  builder->setRelatedAttachments(mRelatedAttachments);
  builder->setBoundaryPrefix(mBoundaryPrefix);
  return builder;
}

}  // namespace mailcore
