/*
 * Turns raw message bytes into a header plus a tree of parts, then builds the attachment lists and
 * the body renderings from that tree. The constructor has GMime parse the data, imports every
 * top-level header field into MessageHeader, and converts the GMime tree into Multipart and
 * Attachment objects with dotted ids ("1", "1.2", "1.2.1"). Leaf bodies are not copied: each
 * Attachment keeps a WrapperContent that decodes its GMime data only when asked. PartWalker sorts
 * the finished tree into body texts and other parts. sortPartsIfNeeded, htmlRendering and
 * plainTextBodyRendering each run a walk on first call and cache the result in mutable members
 * that the destructor releases.
 */
#include "mailcore/MCMessageParser.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "mailcore/MCAbstractPart.h"
#include "mailcore/MCArray.h"
#include "mailcore/MCCharset.h"
#include "mailcore/MCData.h"
#include "mailcore/MCGMime.h"
#include "mailcore/MCHTMLText.h"
#include "mailcore/MCMIMEText.h"
#include "mailcore/MCMessageHeader.h"
#include "mailcore/MCString.h"

namespace mailcore {

namespace {

// Deeper multiparts are cut off: no real message nests this far, and a hostile one must not
// exhaust the stack.
constexpr int kMaxDepth = 40;

// The decoded content of a leaf, read from GMime on first use.
class WrapperContent : public Attachment::LazyContent {
 public:
  // The extra reference keeps the wrapper alive after the parsed GMime entity is freed at the end
  // of the MessageParser constructor, so decoding can happen long after parsing.
  explicit WrapperContent(GMimeDataWrapper* wrapper) : mWrapper(wrapper) { g_object_ref(wrapper); }
  ~WrapperContent() override { g_object_unref(mWrapper); }
  std::string decode() const override { return gmime::decodedContent(mWrapper); }

 private:
  GMimeDataWrapper* mWrapper;
};

// Returns the undecoded value of the first header with that name, or "" when the object has no
// header list, no such header or no raw value.
std::string rawHeader(GMimeObject* obj, const char* name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(obj);
  GMimeHeader* header = list != nullptr ? g_mime_header_list_get_header(list, name) : nullptr;
  const char* raw = header != nullptr ? g_mime_header_get_raw_value(header) : nullptr;
  return raw != nullptr ? raw : "";
}

// The raw values of the MIME fields of one part, read in a single pass over its header list.
struct PartFields {
  std::string type;
  std::string disposition;
  std::string contentID;
  std::string location;
  std::string description;
};

// rawCharset: what raw 8-bit text that is not UTF-8 is read as before GB18030 (the charset of the
// message's text), so that no byte of a two-byte character is taken for a quote or a backslash.
PartFields partFields(GMimeObject* obj, const std::string& rawCharset) {
  PartFields fields;
  GMimeHeaderList* list = g_mime_object_get_header_list(obj);
  // A missing header list counts as zero headers, so every field stays empty.
  const int count = list != nullptr ? g_mime_header_list_get_count(list) : 0;
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
    const char* name = g_mime_header_get_name(header);
    // 8 is the length of "Content-"; only those headers are compared further, against the suffix
    // in rest.
    if (name == nullptr || g_ascii_strncasecmp(name, "Content-", 8) != 0) continue;
    const char* rest = name + 8;
    // The suffix is matched without regard to case, so "content-type" and "CONTENT-TYPE" both fill
    // type; any other Content- header maps to nullptr and is skipped.
    std::string* target = g_ascii_strcasecmp(rest, "Type") == 0          ? &fields.type
                          : g_ascii_strcasecmp(rest, "Disposition") == 0 ? &fields.disposition
                          : g_ascii_strcasecmp(rest, "ID") == 0          ? &fields.contentID
                          : g_ascii_strcasecmp(rest, "Location") == 0    ? &fields.location
                          : g_ascii_strcasecmp(rest, "Description") == 0 ? &fields.description
                                                                         : nullptr;
    const char* raw = g_mime_header_get_raw_value(header);
    // The first occurrence counts, as GMime itself does.
    if (target != nullptr && target->empty() && raw != nullptr) *target = charset::rawHeaderToUTF8(raw, rawCharset);
  }
  return fields;
}

// Expects a lowercased subtype. Any subtype not listed here ("mixed", "report", an unknown one) is
// treated as mixed, which walks every child in order.
PartType multipartType(const std::string& subtype) {
  if (subtype == "alternative") return PartTypeMultipartAlternative;
  if (subtype == "related") return PartTypeMultipartRelated;
  if (subtype == "signed") return PartTypeMultipartSigned;
  return PartTypeMultipartMixed;
}

// Fills what every part has: type, parameters, disposition, ids, file name.
void fillPartFields(AbstractPart* part, GMimeObject* obj, const std::string& partID, const std::string& rawCharset) {
  // Sets the fields in a fixed sequence; the file-name fallback below needs both parsed field
  // values to be available.
  part->setUniqueID(String::stringWithStdString(partID));
  const PartFields fields = partFields(obj, rawCharset);
  const mime::FieldValue type = mime::parseFieldValue(fields.type);
  const mime::FieldValue disposition = mime::parseFieldValue(fields.disposition);
  GMimeContentType* contentType = g_mime_object_get_content_type(obj);
  const char* media = contentType != nullptr ? g_mime_content_type_get_media_type(contentType) : nullptr;
  const char* subtype = contentType != nullptr ? g_mime_content_type_get_media_subtype(contentType) : nullptr;
  // With no content type from GMime the part is labelled text/plain, and a missing half falls back
  // separately, e.g. "text/" plus "plain".
  part->setMimeType(String::stringWithStdString(std::string(media != nullptr ? media : "text") + "/" +
                                                (subtype != nullptr ? subtype : "plain")));
  // Parameters are copied in the order they were written. charset gets its own setter; name is
  // only a file-name source and boundary only splits a multipart, so neither is kept as a
  // parameter.
  for (const std::string& name : type.order) {
    const std::string& value = type.params.at(name);
    if (name == "charset") {
      part->setCharset(String::stringWithStdString(value));
    } else if (name != "name" && name != "boundary") {
      part->setContentTypeParameter(String::stringWithStdString(name), String::stringWithStdString(value));
    }
  }
  const std::string dispositionValue = charset::asciiLower(disposition.value);
  part->setInlineAttachment(dispositionValue == "inline");
  part->setAttachmentDisposition(dispositionValue == "attachment");
  auto filename = disposition.params.find("filename");
  // The Content-Disposition filename wins; an absent or empty one falls back to the Content-Type
  // name parameter.
  if (filename == disposition.params.end() || filename->second.empty()) filename = type.params.find("name");
  // filename now points into whichever map was searched last, so a hit is tested against the end
  // of both.
  if (filename != type.params.end() && filename != disposition.params.end()) {
    const std::string name = mime::lastPathComponent(filename->second);
    if (!name.empty()) part->setFilename(String::stringWithStdString(name));
  }
  // Only the first id parsed from Content-ID is kept; a value that yields no id leaves the part
  // without one.
  const std::vector<std::string> ids = mime::parseMessageIDs(std::string(charset::trimBlanks(fields.contentID)));
  if (!ids.empty()) part->setContentID(String::stringWithStdString(ids.front()));
  const std::string location = std::string(charset::trimBlanks(fields.location));
  // Location and description are trimmed first, then encoded words are decoded; a field that is
  // blank after trimming is not set at all.
  if (!location.empty()) part->setContentLocation(String::stringWithStdString(charset::decodeHeaderValue(location)));
  const std::string describedAs = std::string(charset::trimBlanks(fields.description));
  if (!describedAs.empty()) {
    part->setContentDescription(String::stringWithStdString(charset::decodeHeaderValue(describedAs)));
  }
}

bool isAttachedMessage(const AbstractPart* part) {
  const std::string type = part->mimeType() != nullptr ? part->mimeType()->utf8() : std::string();
  return type == "message/rfc822" || type == "message/global" || type == "message/news";
}

// An attached message is named after its subject, as readers expect to save it; the subject is read
// from the attached header alone and can hold no path.
std::string attachedMessageFilename(GMimeDataWrapper* content, const std::string& rawCharset) {
  // At most 256 KiB of the attached message is decoded, which is enough for its header without
  // decoding a large body.
  constexpr size_t kMaxHeaderBytes = 256 * 1024;
  const std::string head = gmime::decodedHead(content, kMaxHeaderBytes);
  // Only that prefix is parsed. If it does not parse, the subject is empty and the name becomes
  // "message.eml".
  const gmime::Owned<GMimeObject> header = gmime::parseEntity(head.data(), head.size());
  std::string subject = header ? std::string(charset::trimBlanks(charset::decodeHeaderValue(
                                     charset::rawHeaderToUTF8(rawHeader(header.get(), "Subject"), rawCharset))))
                               : std::string();
  // The subject goes through three steps: its raw bytes are read as the message charset, encoded
  // words are decoded, and the result is trimmed. It is then forced onto one line.
  subject = mime::singleLine(subject);
  // Both kinds of slash become '_', so "Re: a/b" gives "Re: a_b.eml".
  std::replace_if(subject.begin(), subject.end(), [](char c) { return c == '/' || c == '\\'; }, '_');
  return (subject.empty() ? std::string("message") : subject) + ".eml";
}

AbstractPart* convert(GMimeObject* obj, int depth, const std::string& partID, const std::string& rawCharset);

AbstractPart* convertMultipart(GMimeMultipart* multipart, int depth, const std::string& partID,
                               const std::string& rawCharset) {
  // The part is autoreleased, so the caller must keep its own reference before the current pool
  // ends.
  auto* part = autoreleased(new Multipart());
  fillPartFields(part, GMIME_OBJECT(multipart), partID, rawCharset);
  GMimeContentType* contentType = g_mime_object_get_content_type(GMIME_OBJECT(multipart));
  const char* subtype = contentType != nullptr ? g_mime_content_type_get_media_subtype(contentType) : nullptr;
  // The subtype is lowercased here because multipartType compares exactly; a missing subtype
  // counts as mixed.
  part->setPartType(multipartType(charset::asciiLower(subtype != nullptr ? subtype : "mixed")));
  Array* children = Array::array();
  // At the depth limit the multipart is still returned, but with an empty child list.
  if (depth < kMaxDepth) {
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) {
      // Child ids are 1-based and dotted onto the parent's id, so the second child of "1.3" is
      // "1.3.2".
      const std::string childID = (partID.empty() ? std::string() : partID + ".") + std::to_string(i + 1);
      AbstractPart* child = convert(g_mime_multipart_get_part(multipart, i), depth + 1, childID, rawCharset);
      if (child != nullptr) children->addObject(child);
    }
  }
  part->setParts(children);
  return part;
}

AbstractPart* convert(GMimeObject* obj, int depth, const std::string& partID, const std::string& rawCharset) {
  if (obj == nullptr) return nullptr;
  // The root is called with an empty id, so it becomes "1" and its children "1.1", "1.2", and so
  // on.
  const std::string id = partID.empty() ? "1" : partID;
  if (GMIME_IS_MULTIPART(obj)) return convertMultipart(GMIME_MULTIPART(obj), depth, id, rawCharset);
  auto* part = autoreleased(new Attachment());
  fillPartFields(part, obj, id, rawCharset);
  // Only a GMime leaf part has a data wrapper. Any other object becomes an Attachment with its
  // fields set but no content.
  GMimeDataWrapper* content = GMIME_IS_PART(obj) ? g_mime_part_get_content(GMIME_PART(obj)) : nullptr;
  if (content != nullptr) {
    part->setLazyContent(std::make_shared<WrapperContent>(content));
    // An explicit file name is kept; only an unnamed attached message gets a name from its
    // subject.
    if (part->filename() == nullptr && isAttachedMessage(part)) {
      part->setFilename(String::stringWithStdString(attachedMessageFilename(content, rawCharset)));
    }
  }
  return part;
}

// ---- renderings ----

bool isMime(const AbstractPart* part, const char* type) {
  return part->mimeType() != nullptr && part->mimeType()->utf8() == type;
}

bool isBodyText(const AbstractPart* part) {
  // A text part is body text unless it is marked as an attachment. A named part also needs an
  // explicit inline disposition: a text/html part with a filename and no disposition counts as an
  // attachment.
  if (!isMime(part, "text/plain") && !isMime(part, "text/html")) return false;
  if (part->isAttachmentDisposition()) return false;
  return part->filename() == nullptr || part->isInlineAttachment();
}

// The charset an HTML document declares in a <meta> tag, or "".
std::string metaCharset(const std::string& htmlText) {
  // Only the first 4096 bytes are searched, lowercased, so "CHARSET=" is found too. The match may
  // come from <meta charset="utf-8"> or from content="text/html; charset=iso-8859-1".
  const std::string head = charset::asciiLower(htmlText.substr(0, 4096));
  const size_t at = head.find("charset=");
  if (at == std::string::npos) return {};
  // Skips any run of quotes and spaces after "charset="; the name then runs up to the first byte
  // that is not a letter, a digit, '-' or '_'.
  size_t start = at + 8;
  while (start < head.size() && (head[start] == '"' || head[start] == '\'' || head[start] == ' ')) ++start;
  size_t end = start;
  while (end < head.size() && (std::isalnum(static_cast<unsigned char>(head[end])) || head[end] == '-' || head[end] == '_')) ++end;
  return head.substr(start, end - start);
}

std::string textOf(const Attachment* part) {
  const std::string& bytes = part->data()->str();
  // The charset from Content-Type wins. A <meta> declaration is only consulted for HTML that has
  // none, and an empty name is passed on to toUTF8 as it is.
  std::string declared = part->charset() != nullptr ? part->charset()->utf8() : std::string();
  if (declared.empty() && isMime(part, "text/html")) declared = metaCharset(bytes);
  return charset::toUTF8(bytes, declared);
}

std::string withLineFeeds(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // CRLF and a lone CR both become one LF, so "a\r\nb\rc" gives "a\nb\nc".
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skipping the LF after a CR keeps a CRLF pair from turning into two line breaks.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool containsHTML(const AbstractPart* part) {
  // An HTML leaf counts only if it would be rendered as body text. A multipart counts if any
  // descendant does; any other leaf never counts.
  if (isMime(part, "text/html")) return isBodyText(part);
  const auto* multipart = dynamic_cast<const Multipart*>(part);
  if (multipart == nullptr || multipart->parts() == nullptr) return false;
  for (unsigned int i = 0; i < multipart->parts()->count(); ++i) {
    if (containsHTML(multipart->parts()->at<AbstractPart>(i))) return true;
  }
  return false;
}

bool isTextAlternative(const AbstractPart* part) {
  // Every multipart counts as a text alternative, whatever it holds; a non-text leaf such as a
  // calendar does not.
  return dynamic_cast<const Multipart*>(part) != nullptr || isMime(part, "text/plain") || isMime(part, "text/html");
}

// Walks the part tree and sorts its leaves into body texts and other parts, without decoding anything.
class PartWalker {
 public:
  // preferHTML: the HTML rendering's choice among alternatives; otherwise the plain-text one.
  explicit PartWalker(bool preferHTML) : mPreferHTML(preferHTML) {}

  // Parts that are neither Multipart nor Attachment are ignored. Leaves go to the body list or the
  // candidate list in the order they are met.
  void walk(AbstractPart* part) {
    if (auto* multipart = dynamic_cast<Multipart*>(part)) {
      walkMultipart(multipart);
    } else if (auto* leaf = dynamic_cast<Attachment*>(part)) {
      (isBodyText(leaf) ? mBodies : mCandidates).push_back(leaf);
    }
  }

  const std::vector<Attachment*>& bodies() const { return mBodies; }
  const std::vector<Attachment*>& candidates() const { return mCandidates; }

 private:
  void walkMultipart(Multipart* multipart) {
    Array* children = multipart->parts();
    if (children == nullptr || children->count() == 0) return;
    switch (multipart->partType()) {
      // Only the chosen alternative contributes body text; the other text alternatives are dropped
      // entirely, not listed as attachments.
      case PartTypeMultipartAlternative: {
        AbstractPart* chosen = chooseAlternative(children);
        for (unsigned int i = 0; i < children->count(); ++i) {
          AbstractPart* child = children->at<AbstractPart>(i);
          // A calendar or other non-text alternative is kept beside the chosen one.
          if (child == chosen || !isTextAlternative(child)) walk(child);
        }
        break;
      }
      // Leaves beside the root go straight to the candidates, even if they are text, so they never
      // join the body; nested multiparts are walked normally.
      case PartTypeMultipartRelated: {
        AbstractPart* root = relatedRoot(multipart);
        walk(root);
        for (unsigned int i = 0; i < children->count(); ++i) {
          AbstractPart* child = children->at<AbstractPart>(i);
          if (child == root) continue;
          if (auto* leaf = dynamic_cast<Attachment*>(child)) {
            mCandidates.push_back(leaf);
          } else {
            walk(child);
          }
        }
        break;
      }
      // The first child is the signed content. Every leaf of the remaining children, such as the
      // signature, is a candidate and never body text.
      case PartTypeMultipartSigned:
        walk(children->at<AbstractPart>(0));
        for (unsigned int i = 1; i < children->count(); ++i) collectAll(children->at<AbstractPart>(i));
        break;
      // Mixed and every other subtype: all children are walked in order, so several body texts can
      // be rendered one after another.
      default:
        for (unsigned int i = 0; i < children->count(); ++i) walk(children->at<AbstractPart>(i));
    }
  }

  AbstractPart* chooseAlternative(Array* children) const {
    AbstractPart* fallback = nullptr;
    // Scans from last to first, so the later alternative wins. With [text/plain, text/html], HTML
    // mode picks index 1 and plain mode picks index 0.
    for (unsigned int i = children->count(); i-- > 0;) {
      AbstractPart* child = children->at<AbstractPart>(i);
      if (!isTextAlternative(child)) continue;
      // In HTML mode a multipart holding an HTML body (e.g. multipart/related with html and an
      // image) matches. In plain mode only a plain leaf matches directly.
      if (mPreferHTML ? containsHTML(child) : isMime(child, "text/plain")) return child;
      if (fallback == nullptr) fallback = child;
    }
    if (!mPreferHTML) {
      // No plain alternative: the text comes from the richest one.
      for (unsigned int i = children->count(); i-- > 0;) {
        if (containsHTML(children->at<AbstractPart>(i))) return children->at<AbstractPart>(i);
      }
    }
    return fallback;
  }

  // walkMultipart only calls this with a non-empty child list, so falling back to the first child
  // is always possible.
  static AbstractPart* relatedRoot(Multipart* multipart) {
    String* start = multipart->contentTypeParameterValueForName(MCSTR("start"));
    Array* children = multipart->parts();
    if (start != nullptr) {
      // Only the first id in the start parameter is used. A start value that matches no child's
      // Content-ID falls back to the first child.
      const std::vector<std::string> ids = mime::parseMessageIDs(start->utf8());
      for (unsigned int i = 0; !ids.empty() && i < children->count(); ++i) {
        AbstractPart* child = children->at<AbstractPart>(i);
        if (child->contentID() != nullptr && child->contentID()->utf8() == ids.front()) return child;
      }
    }
    return children->at<AbstractPart>(0);
  }

  // Takes every leaf below part without choosing any body text.
  void collectAll(AbstractPart* part) {
    if (auto* multipart = dynamic_cast<Multipart*>(part)) {
      for (unsigned int i = 0; multipart->parts() != nullptr && i < multipart->parts()->count(); ++i) {
        collectAll(multipart->parts()->at<AbstractPart>(i));
      }
    } else if (auto* leaf = dynamic_cast<Attachment*>(part)) {
      mCandidates.push_back(leaf);
    }
  }

  bool mPreferHTML;
  std::vector<Attachment*> mBodies;
  std::vector<Attachment*> mCandidates;
};

// The body texts joined: as HTML (plain text escaped) or as plain text (HTML flattened).
std::string renderBodies(const std::vector<Attachment*>& bodies, bool asHTML) {
  // Bodies are rendered in walk order. Each is converted to UTF-8 by textOf before joining.
  std::string out;
  for (const Attachment* part : bodies) {
    const std::string text = textOf(part);
    const bool isHTML = isMime(part, "text/html");
    // Separators go only between bodies, so a single body is rendered as it is and no bodies give
    // "".
    if (!out.empty()) out += asHTML ? "<br/>" : "\n";
    if (asHTML) {
      out += isHTML ? text : html::escapeText(text);
    } else {
      out += isHTML ? html::flatten(text) : withLineFeeds(text);
    }
  }
  return out;
}

// An empty content id counts as none, so such a part can never be matched as inline.
bool hasContentID(const Attachment* part) { return part->contentID() != nullptr && !part->contentID()->isEmpty(); }

}  // namespace

MessageParser::MessageParser(Data* data) {
  // Null data is replaced by an owned empty Data, so mData is never null.
  mData = data != nullptr ? retainObject(data) : new Data();
  mHeader = new MessageHeader();
  gmime::Owned<GMimeObject> entity = gmime::parseEntity(mData->bytes(), mData->length());
  // If parsing fails, the header stays empty and mMainPart stays null; the accessors then return
  // empty results.
  if (!entity) return;
  // The charset of the message's text is what raw 8-bit header bytes are read as, both here and in
  // every part's fields.
  const std::string rawCharset = gmime::textPartCharset(entity.get());
  gmime::forEachHeader(entity.get(), [&](const char* name, const char* raw) { mHeader->importField(name, raw, rawCharset); });
  // Collects the autoreleased parts and strings made during conversion. retainObject below takes
  // the parser's reference to the root before the pool releases its own.
  AutoreleasePool pool;
  mMainPart = retainObject(convert(entity.get(), 0, "", rawCharset));
}

MessageParser::~MessageParser() {
  releaseObject(mData);
  releaseObject(mHeader);
  releaseObject(mMainPart);
  releaseObject(mAttachments);
  releaseObject(mInlineAttachments);
  releaseObject(mHTML);
  releaseObject(mText);
}

MessageParser* MessageParser::messageParserWithData(Data* data) { return autoreleased(new MessageParser(data)); }

MessageParser* MessageParser::messageParserWithContentsOfFile(const String* path) {
  Data* data = Data::dataWithContentsOfFile(path);
  return data != nullptr ? messageParserWithData(data) : nullptr;
}

void MessageParser::sortPartsIfNeeded() const {
  // mAttachments doubles as the done flag. Both arrays are created together, so after the first
  // call neither is null, even when there is no main part.
  if (mAttachments != nullptr) return;
  mAttachments = new Array();
  mInlineAttachments = new Array();
  if (mMainPart == nullptr) return;
  // Uses the HTML-mode walk, so the split matches the bodies that htmlRendering shows.
  PartWalker walker(true);
  walker.walk(mMainPart);
  const std::vector<Attachment*>& candidates = walker.candidates();
  // Only parts with a content id can be shown by the HTML; look for their references in the decoded
  // HTML bytes (a "cid:" reference is ASCII in every charset mail uses), so no charset conversion.
  const bool needHTML = std::any_of(candidates.begin(), candidates.end(), hasContentID);
  // The HTML bodies are gathered only when some candidate has a content id; otherwise html stays
  // empty and no body data is decoded.
  std::string html;
  for (const Attachment* body : needHTML ? walker.bodies() : std::vector<Attachment*>()) {
    if (isMime(body, "text/html")) html += body->data()->str();
  }
  for (Attachment* part : candidates) {
    // A part with content id "img1@x" counts as inline when the HTML contains "cid:img1@x";
    // candidates stay in walk order in both arrays.
    const bool shown = hasContentID(part) && html.find("cid:" + part->contentID()->utf8()) != std::string::npos;
    (shown ? mInlineAttachments : mAttachments)->addObject(part);
  }
}

Array* MessageParser::attachments() const {
  sortPartsIfNeeded();
  return mAttachments;
}

Array* MessageParser::htmlInlineAttachments() const {
  sortPartsIfNeeded();
  return mInlineAttachments;
}

String* MessageParser::htmlRendering() const {
  // Built once, on first call, and owned by the parser until destruction. The pool releases the
  // temporaries made while decoding and rendering.
  if (mHTML == nullptr) {
    PartWalker walker(true);
    if (mMainPart != nullptr) walker.walk(mMainPart);
    // The rendered text is moved into a String the parser owns, so only intermediates are left in
    // the pool.
    AutoreleasePool pool;
    mHTML = new String(renderBodies(walker.bodies(), true));
  }
  return mHTML;
}

String* MessageParser::plainTextBodyRendering() const {
  if (mText == nullptr) {
    PartWalker walker(false);
    if (mMainPart != nullptr) walker.walk(mMainPart);
    AutoreleasePool pool;
    mText = new String(renderBodies(walker.bodies(), false));
  }
  return mText;
}

}  // namespace mailcore
