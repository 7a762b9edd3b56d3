/*
 * Runs an IMAP client session on top of libetpan: it opens the stream (upgrading it with STARTTLS
 * when asked), learns the server's capabilities, logs in, selects folders lazily and carries out
 * folder and message commands. Every public method follows one shape: a SessionCore::Call for its
 * duration, connectIfNeeded, login and selectIfNeeded as the command requires, the libetpan call,
 * then mapError and setError. The members mImap, mSelectedFolder, mCapabilities and mLoggedIn are
 * shared by all of these steps. A stream or parse failure disconnects, which clears all four, so
 * the next call starts over with a fresh connection. CAPABILITY, DIS-CRAM-SM9, IDLE and custom
 * commands are spoken as raw tagged lines on the same stream, with tags taken from nextTag.
 */
#include "mailcore/session/MCIMAPSession.h"

#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>
#include <ctime>

#include <libetpan/libetpan.h>

#include "mailcore/MCArray.h"
#include "mailcore/MCData.h"
#include "mailcore/MCHashMap.h"
#include "mailcore/MCIndexSet.h"
#include "mailcore/MCString.h"
#include "mailcore/session/MCIMAPIdle.h"
#include "mailcore/session/MCSessionCore.h"

namespace mailcore {
namespace {

// 29 * 60 = 1740 seconds. An IDLE wait ends after this long and idle() returns, leaving the caller
// to wait again.
const time_t kIdleLimitSeconds = 29 * 60;
// Number of uids asked for per UID FETCH in fetchMessagesByUIDWithExtraHeaders. For example, the
// range 1:2500 goes out as 1:1000, 1001:2000 and 2001:2500.
const uint64_t kFetchSlice = 1000;  // below the 30 minutes after which servers may drop an idler

// Pairs a capability atom as the server spells it with its enum value. addCapability compares the
// whole atom without regard to case, so "ID" never matches "IDLE".
struct CapabilityName {
  const char* name;
  IMAPCapability capability;
};

// Plain atoms of a CAPABILITY list. An atom that is not listed here is dropped, and order does not
// matter because each comparison is exact.
const CapabilityName kCapabilityNames[] = {
    {"ACL", IMAPCapabilityACL},
    {"BINARY", IMAPCapabilityBinary},
    {"CATENATE", IMAPCapabilityCatenate},
    {"CHILDREN", IMAPCapabilityChildren},
    {"COMPRESS=DEFLATE", IMAPCapabilityCompressDeflate},
    {"CONDSTORE", IMAPCapabilityCondstore},
    {"ENABLE", IMAPCapabilityEnable},
    {"IDLE", IMAPCapabilityIdle},
    {"ID", IMAPCapabilityId},
    {"LITERAL+", IMAPCapabilityLiteralPlus},
    {"MOVE", IMAPCapabilityMove},
    {"MULTIAPPEND", IMAPCapabilityMultiAppend},
    {"NAMESPACE", IMAPCapabilityNamespace},
    {"QRESYNC", IMAPCapabilityQResync},
    {"QUOTA", IMAPCapabilityQuota},
    {"SORT", IMAPCapabilitySort},
    {"STARTTLS", IMAPCapabilityStartTLS},
    {"THREAD=ORDEREDSUBJECT", IMAPCapabilityThreadOrderedSubject},
    {"THREAD=REFERENCES", IMAPCapabilityThreadReferences},
    {"UIDPLUS", IMAPCapabilityUIDPlus},
    {"UNSELECT", IMAPCapabilityUnselect},
    {"XLIST", IMAPCapabilityXList},
    {"LOGINDISABLED", IMAPCapabilityLoginDisabled},
    {"SPECIAL-USE", IMAPCapabilitySpecialUse},
};

// Mechanism names as they follow "AUTH="; addCapability strips that prefix before looking a name
// up here.
const CapabilityName kAuthNames[] = {
    {"ANONYMOUS", IMAPCapabilityAuthAnonymous},   {"CRAM-MD5", IMAPCapabilityAuthCRAMMD5},
    {"DIGEST-MD5", IMAPCapabilityAuthDigestMD5},  {"EXTERNAL", IMAPCapabilityAuthExternal},
    {"GSSAPI", IMAPCapabilityAuthGSSAPI},         {"KERBEROS_V4", IMAPCapabilityAuthKerberosV4},
    {"LOGIN", IMAPCapabilityAuthLogin},           {"NTLM", IMAPCapabilityAuthNTLM},
    {"OTP", IMAPCapabilityAuthOTP},               {"PLAIN", IMAPCapabilityAuthPlain},
    {"SKEY", IMAPCapabilityAuthSKey},             {"SRP", IMAPCapabilityAuthSRP},
    {"XOAUTH2", IMAPCapabilityXOAuth2},           {"DIS-CRAM-SM9", IMAPCapabilityAuthDisCramSM9},
};



// IndexSet ranges as a libetpan set; an open right end ("n:*") becomes libetpan's 0.
// UID and BODY.PEEK[]: a whole message without setting \Seen.
struct mailimap_fetch_type* uidAndWholeBodyFetch() {
  // mailimap_section_new(nullptr) is the empty section, that is, the whole message. The caller
  // owns the returned type and frees it with mailimap_fetch_type_free once the fetch is done.
  struct mailimap_fetch_type* fetchType = mailimap_fetch_type_new_fetch_att_list_empty();
  mailimap_fetch_type_new_fetch_att_list_add(fetchType, mailimap_fetch_att_new_uid());
  mailimap_fetch_type_new_fetch_att_list_add(fetchType,
                                             mailimap_fetch_att_new_body_peek_section(mailimap_section_new(nullptr)));
  return fetchType;
}

// A null set gives an empty libetpan set. The caller frees the result with mailimap_set_free. For
// example, the range 5 to UINT64_MAX becomes 5:*, and 5 to 9 stays 5:9.
struct mailimap_set* toImapSet(const IndexSet* indexes) {
  struct mailimap_set* set = mailimap_set_new_empty();
  if (indexes == nullptr) return set;
  for (const Range& range : indexes->allRanges()) {
    const uint64_t left = RangeLeftBound(range);
    const uint64_t right = RangeRightBound(range);
    // Uids are 32-bit on the wire, so a range starting above that limit can match nothing and is
    // left out.
    if (left > UINT32_MAX) continue;
    mailimap_set_add_interval(set, static_cast<uint32_t>(left), right >= UINT32_MAX ? 0 : static_cast<uint32_t>(right));
  }
  return set;
}

// Adds one flag per set bit. System flags use libetpan's constants, and the others become keywords
// whose texts are strdup copies handed to the list. No bits at all gives an empty list, which the
// caller frees after the command.
struct mailimap_flag_list* toFlagList(MessageFlag flags) {
  struct mailimap_flag_list* list = mailimap_flag_list_new_empty();
  if (flags & MessageFlagSeen) mailimap_flag_list_add(list, mailimap_flag_new_seen());
  if (flags & MessageFlagAnswered) mailimap_flag_list_add(list, mailimap_flag_new_answered());
  if (flags & MessageFlagFlagged) mailimap_flag_list_add(list, mailimap_flag_new_flagged());
  if (flags & MessageFlagDeleted) mailimap_flag_list_add(list, mailimap_flag_new_deleted());
  if (flags & MessageFlagDraft) mailimap_flag_list_add(list, mailimap_flag_new_draft());
  if (flags & MessageFlagMDNSent) mailimap_flag_list_add(list, mailimap_flag_new_flag_keyword(strdup("$MDNSent")));
  if (flags & MessageFlagForwarded) mailimap_flag_list_add(list, mailimap_flag_new_flag_keyword(strdup("$Forwarded")));
  if (flags & MessageFlagSubmitPending) {
    mailimap_flag_list_add(list, mailimap_flag_new_flag_keyword(strdup("$SubmitPending")));
  }
  if (flags & MessageFlagSubmitted) mailimap_flag_list_add(list, mailimap_flag_new_flag_keyword(strdup("$Submitted")));
  return list;
}

// The reverse of toFlagList. Only MAILIMAP_FLAG_FETCH_OTHER entries carry a flag, so the other
// fetch kind (\Recent) is skipped. Keywords match without regard to case, and unknown keywords and
// extensions add nothing.
int flagsOf(clist* flagFetchList) {
  int flags = MessageFlagNone;
  for (clistiter* it = firstOf(flagFetchList); it != nullptr; it = clist_next(it)) {
    auto* fetched = static_cast<struct mailimap_flag_fetch*>(clist_content(it));
    if (fetched->fl_type != MAILIMAP_FLAG_FETCH_OTHER || fetched->fl_flag == nullptr) continue;
    const struct mailimap_flag* flag = fetched->fl_flag;
    switch (flag->fl_type) {
      case MAILIMAP_FLAG_SEEN: flags |= MessageFlagSeen; break;
      case MAILIMAP_FLAG_ANSWERED: flags |= MessageFlagAnswered; break;
      case MAILIMAP_FLAG_FLAGGED: flags |= MessageFlagFlagged; break;
      case MAILIMAP_FLAG_DELETED: flags |= MessageFlagDeleted; break;
      case MAILIMAP_FLAG_DRAFT: flags |= MessageFlagDraft; break;
      case MAILIMAP_FLAG_KEYWORD:
        if (::strcasecmp(flag->fl_data.fl_keyword, "$MDNSent") == 0) flags |= MessageFlagMDNSent;
        if (::strcasecmp(flag->fl_data.fl_keyword, "$Forwarded") == 0) flags |= MessageFlagForwarded;
        if (::strcasecmp(flag->fl_data.fl_keyword, "$SubmitPending") == 0) flags |= MessageFlagSubmitPending;
        if (::strcasecmp(flag->fl_data.fl_keyword, "$Submitted") == 0) flags |= MessageFlagSubmitted;
        break;
      default: break;
    }
  }
  return flags;
}

// Turns INTERNALDATE into seconds since the epoch in UTC. timegm reads the fields as if they were
// UTC, and the zone's offset is then subtracted.
time_t toTime(const struct mailimap_date_time* date) {
  struct tm parts {};
  parts.tm_year = date->dt_year - 1900;
  parts.tm_mon = date->dt_month - 1;
  parts.tm_mday = date->dt_day;
  parts.tm_hour = date->dt_hour;
  parts.tm_min = date->dt_min;
  parts.tm_sec = date->dt_sec;
  const int zone = date->dt_zone;  // +hhmm
  const int sign = zone < 0 ? -1 : 1;
  // The offset is worked out on the zone's magnitude and the sign applied at the end. For example,
  // zone -130 gives magnitude 130, so 1*3600 + 30*60 = 5400 and the offset is -5400. Local 10:00
  // at -01:30 therefore becomes 11:30 UTC.
  const int offset = sign * ((sign * zone) / 100 * 3600 + (sign * zone) % 100 * 60);
  return ::timegm(&parts) - offset;
}

// Walks a libetpan message into msg: uid, flags, size, date and the body section's bytes.
void fillMessage(const struct mailimap_msg_att* att, IMAPMessage* msg, const char** body, size_t* bodyLength) {
  // *body points into att's own buffer and stays valid only until the answer is freed. A null body
  // skips that part. When several body sections arrive, the last one wins, so header-only fetches
  // use the same out-parameters for the header.
  msg->setSequenceNumber(att->att_number);
  for (clistiter* it = firstOf(att->att_list); it != nullptr; it = clist_next(it)) {
    auto* item = static_cast<struct mailimap_msg_att_item*>(clist_content(it));
    if (item->att_type == MAILIMAP_MSG_ATT_ITEM_DYNAMIC) {
      msg->setFlags(static_cast<MessageFlag>(flagsOf(item->att_data.att_dyn->att_list)));
      continue;
    }
    if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC) continue;
    const struct mailimap_msg_att_static* st = item->att_data.att_static;
    switch (st->att_type) {
      case MAILIMAP_MSG_ATT_UID: msg->setUid(st->att_data.att_uid); break;
      case MAILIMAP_MSG_ATT_RFC822_SIZE: msg->setSize(st->att_data.att_rfc822_size); break;
      case MAILIMAP_MSG_ATT_INTERNALDATE: msg->setInternalDate(toTime(st->att_data.att_internal_date)); break;
      case MAILIMAP_MSG_ATT_BODY_SECTION:
        // A NIL section (null bytes) leaves the out-parameters as they were.
        if (body != nullptr && st->att_data.att_body_section->sec_body_part != nullptr) {
          *body = st->att_data.att_body_section->sec_body_part;
          *bodyLength = st->att_data.att_body_section->sec_length;
        }
        break;
      default: break;
    }
  }
}

// The fetched body as data whose bytes are libetpan's own buffer, taken rather than copied: a message
// is read where it was received by the parser and the file writer. The answer no longer holds them, so
// freeing it leaves them alone; they go with the data, freed as libetpan frees that field.
Data* takeBody(const struct mailimap_msg_att* att) {
  // Takes the first body section whose bytes are present and returns null when there is none. It
  // has to run before the answer is freed.
  for (clistiter* it = firstOf(att->att_list); it != nullptr; it = clist_next(it)) {
    auto* item = static_cast<struct mailimap_msg_att_item*>(clist_content(it));
    if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC) continue;
    struct mailimap_msg_att_static* st = item->att_data.att_static;
    if (st->att_type != MAILIMAP_MSG_ATT_BODY_SECTION || st->att_data.att_body_section->sec_body_part == nullptr) {
      continue;
    }
    struct mailimap_msg_att_body_section* section = st->att_data.att_body_section;
    // std::exchange nulls the field, so freeing the answer later passes over these bytes, and they
    // are freed once, with the Data.
    return Data::dataTakingBytes(std::exchange(section->sec_body_part, nullptr), section->sec_length,
                                 mailimap_nstring_free);
  }
  return nullptr;
}

// Whether the last tagged response carries the TRYCREATE code or the NONEXISTENT atom. mapError's
// default branch uses it to report a missing folder.
bool responseSaysNoFolder(mailimap* imap) {
  const struct mailimap_response_info* info = imap->imap_response_info;
  if (info == nullptr) return false;
  if (info->rsp_trycreate) return true;
  return info->rsp_atom != nullptr && ::strcasecmp(info->rsp_atom, "NONEXISTENT") == 0;
}

// Expands the COPYUID or MOVEUID source and destination sets into uid lists and pairs them by
// position. For example, source 10:12 and destination 100:102 give 10→100, 11→101 and 12→102. It
// returns null when either set is missing.
HashMap* mappingOf(struct mailimap_set* source, struct mailimap_set* destination) {
  if (source == nullptr || destination == nullptr) return nullptr;
  std::vector<uint32_t> from;
  std::vector<uint32_t> to;
  for (auto [set, out] : {std::make_pair(source, &from), std::make_pair(destination, &to)}) {
    for (clistiter* it = firstOf(set->set_list); it != nullptr; it = clist_next(it)) {
      auto* item = static_cast<struct mailimap_set_item*>(clist_content(it));
      // "12:10" is the range "10:12".
      const uint64_t first = std::min(item->set_first, item->set_last);
      const uint64_t last = std::max(item->set_first, item->set_last);
      // Each list stops at 1,000,000 uids, which bounds memory for huge ranges. When the cap makes
      // the two sizes differ, no mapping is returned.
      for (uint64_t uid = first; uid <= last && out->size() < 1000000; ++uid) {
        out->push_back(static_cast<uint32_t>(uid));
      }
    }
  }
  // Sets of different sizes cannot be paired: better no mapping than a wrong one.
  if (from.size() != to.size()) return nullptr;
  HashMap* mapping = HashMap::hashMap();
  for (size_t i = 0; i < from.size() && i < to.size(); ++i) {
    mapping->setObjectForKey(Value::valueWithUnsignedIntValue(from[i]), Value::valueWithUnsignedIntValue(to[i]));
  }
  return mapping;
}

// Uids asked for; an open end counts up to the folder's next uid.
unsigned int countOf(const IndexSet* uids, uint32_t uidNext) {
  // For example, the ranges 1:5 and 10:* with uidNext 20 count 5 + (19 - 10 + 1) = 15. When
  // uidNext is not past the left bound, an open range counts as one. The result only serves as the
  // progress maximum.
  uint64_t total = 0;
  for (const Range& range : uids != nullptr ? uids->allRanges() : std::vector<Range>()) {
    const uint64_t left = RangeLeftBound(range);
    uint64_t right = RangeRightBound(range);
    // An open end stands for every uid up to uidNext - 1, the highest uid the last SELECT allowed
    // for.
    if (right >= UINT32_MAX) right = uidNext > left ? uidNext - 1 : left;
    total += right - left + 1;
  }
  // The sum is kept in 64 bits and clamped, so many large ranges cannot wrap the count around.
  return total > UINT32_MAX ? UINT32_MAX : static_cast<unsigned int>(total);
}

// libetpan quotes names as they are: a line break would end the command and start one of the
// caller's choosing, and a NUL would cut the name short (and act on another folder).
bool isSafeArgument(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

// Folder names go through the same CR, LF and NUL check as any other argument before they are put
// into a command.
bool isSafeFolder(const String* folder) { return isSafeArgument(textOf(folder)); }

// The fields asked for with HEADER.FIELDS when IMAPMessagesRequestKindHeaders is set.
const char* const kStandardHeaders[] = {"Date", "Subject", "From", "Sender", "Reply-To", "To", "Cc", "Bcc",
                                        "Message-ID", "References", "In-Reply-To", "Content-Type"};

}  // namespace

// Running state shared by all slices of one fetch. count keeps growing across slices, so progress
// runs from 1 up to maximum (from countOf) instead of restarting for each slice.
struct IMAPSession::FetchContext {
  IMAPSession* session;
  IMAPProgressCallback* callback;
  Array* messages;
  unsigned int count;
  unsigned int maximum;
};

// dropConnection lets the core call disconnect() on this session. The eventfd is non-blocking, so
// the drain loop in idle() ends once the counter is empty.
IMAPSession::IMAPSession() : Session(143) {
  mCore->literals = true;
  mCore->dropConnection = [this] { disconnect(); };
  mIdleInterrupt = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// disconnect() logs out before the handle goes. The eventfd is closed only if its creation
// succeeded.
IMAPSession::~IMAPSession() {
  disconnect();
  releaseObject(mClientIdentity);
  if (mIdleInterrupt >= 0) ::close(mIdleInterrupt);
}

void IMAPSession::setClientIdentity(IMAPIdentity* identity) { replaceObject(mClientIdentity, identity); }

// Requires a handle and a stream, and libetpan's state must be neither DISCONNECTED nor LOGOUT.
bool IMAPSession::isConnected() const {
  return mImap != nullptr && mImap->imap_stream != nullptr && mImap->imap_state != MAILIMAP_STATE_DISCONNECTED &&
         mImap->imap_state != MAILIMAP_STATE_LOGOUT;
}

// The line most recently kept by rememberResponse, a raw exchange or an IDLE completion.
String* IMAPSession::getLastResponse() const { return String::stringWithStdString(mCore->lastResponse); }

// Copies libetpan's text of the last response. When libetpan holds none, the previous line stays.
void IMAPSession::rememberResponse() {
  if (mImap != nullptr && mImap->imap_response != nullptr) mCore->lastResponse = mImap->imap_response;
}

int IMAPSession::nextTag() { return ++mRawTag; }

// Running it twice does no harm: without a handle it returns at once. LOGOUT is sent only on a
// live, uncancelled stream, so a cancelled call does not wait for the server. The core is detached
// before mailimap_free. The selection and capabilities are cleared so the next connection reads
// both again.
void IMAPSession::disconnect() {
  SessionCore::Call call(*mCore, nullptr);
  if (mImap == nullptr) return;
  if (isConnected() && !net::isCancelled(mImap->imap_stream)) mailimap_logout(mImap);
  mCore->detach();
  mailimap_free(mImap);
  mImap = nullptr;
  mLoggedIn = false;
  mSelectedFolder.clear();
  mCapabilities.clear();
}

// The response is kept first because the disconnect in several branches frees mImap. Stream, fatal
// and refused errors become ErrorConnection; parse errors become ErrorParse; memory errors give
// the fallback. All three disconnect. Any other failure (NO, BAD) gives ErrorNonExistantFolder
// when the response code says the folder is missing, and the fallback otherwise.
int IMAPSession::mapError(int etpanError, int fallback) {
  if (mImap != nullptr) rememberResponse();
  switch (etpanError) {
    case MAILIMAP_NO_ERROR:
    case MAILIMAP_NO_ERROR_AUTHENTICATED:
    case MAILIMAP_NO_ERROR_NON_AUTHENTICATED:
      return ErrorNone;
    case MAILIMAP_ERROR_STREAM:
    case MAILIMAP_ERROR_FATAL:
    case MAILIMAP_ERROR_CONNECTION_REFUSED:
      disconnect();
      return ErrorConnection;
    case MAILIMAP_ERROR_PARSE:
      mCore->reportParseError("unreadable IMAP answer");
      disconnect();  // the stream's position in the answer is unknown now
      return ErrorParse;
    case MAILIMAP_ERROR_MEMORY:
      disconnect();  // an answer too large to hold was left half read
      return fallback;
    default:
      if (mImap != nullptr && responseSaysNoFolder(mImap)) return ErrorNonExistantFolder;
      return fallback;
  }
}

// For example, "AUTH=PLAIN" is looked up as "PLAIN" in kAuthNames and inserts
// IMAPCapabilityAuthPlain. An unknown name inserts nothing, and since the set keeps each value
// once, a repeated one changes nothing.
void IMAPSession::addCapability(const char* name) {
  if (::strncasecmp(name, "AUTH=", 5) == 0) {
    for (const CapabilityName& entry : kAuthNames) {
      if (::strcasecmp(name + 5, entry.name) == 0) mCapabilities.insert(entry.capability);
    }
    return;
  }
  for (const CapabilityName& entry : kCapabilityNames) {
    if (::strcasecmp(name, entry.name) == 0) mCapabilities.insert(entry.capability);
  }
}

// Uses libetpan's cached list (from the greeting or the login answer) when there is one and
// askServer is false, and sends a raw CAPABILITY otherwise. A stream failure disconnects; a tagged
// answer other than OK gives ErrorCapability.
int IMAPSession::readCapabilities(bool askServer) {
  const struct mailimap_capability_data* data =
      mImap->imap_connection_info != nullptr ? mImap->imap_connection_info->imap_capability : nullptr;
  // The cached list replaces the set entirely rather than adding to it.
  if (data != nullptr && !askServer) {
    mCapabilities.clear();
    for (clistiter* it = firstOf(data->cap_list); it != nullptr; it = clist_next(it)) {
      auto* cap = static_cast<struct mailimap_capability*>(clist_content(it));
      if (cap->cap_type == MAILIMAP_CAPABILITY_AUTH_TYPE) {
        // libetpan hands over the mechanism name without its prefix. It is put back so that
        // addCapability routes it through kAuthNames.
        addCapability(("AUTH=" + std::string(cap->cap_data.cap_auth_type)).c_str());
      } else {
        addCapability(cap->cap_data.cap_name);
      }
    }
    return ErrorNone;
  }
  // Asked over the raw stream: libetpan's own CAPABILITY crashes on an answer without the data line.
  mailstream* stream = mImap->imap_stream;
  const std::string tag = "K" + std::to_string(nextTag());
  std::string line;
  bool ok = mCore->writeLine(stream, tag + " CAPABILITY", false);
  // The old set is set aside, so the answer's atoms fill an empty set.
  std::set<int> previous;
  previous.swap(mCapabilities);
  bool answered = false;
  while (ok && (ok = mCore->readLine(stream, line))) {
    if (line.rfind("* CAPABILITY ", 0) == 0) {
      answered = true;
      // 13 is the length of "* CAPABILITY ". For example, "* CAPABILITY IMAP4rev1 IDLE" yields
      // "IMAP4rev1", which is ignored, and "IDLE". A doubled space gives an empty word, which the
      // end > at check skips.
      std::size_t at = 13;
      while (at < line.size()) {
        const std::size_t end = std::min(line.find(' ', at), line.size());
        if (end > at) addCapability(line.substr(at, end - at).c_str());
        at = end + 1;
      }
    } else if (line.rfind(tag + " ", 0) == 0) {
      mCore->lastResponse = line;
      break;
    }
  }
  if (!ok) {
    disconnect();
    return ErrorConnection;
  }
  // Without a data line the old set comes back, so a bare tagged OK does not erase what was known.
  if (!answered) mCapabilities.swap(previous);
  // The line started with the tag and a space, so the two characters after them are the status.
  // "K3 OK done" gives ErrorNone.
  return line.compare(tag.size() + 1, 2, "OK") == 0 ? ErrorNone : ErrorCapability;
}

// Returns at once when connected. Otherwise it clears any stale state, opens the stream through
// the core, reads the greeting and the capabilities it came with, and for STARTTLS requires that
// capability, sends the command, upgrades the stream and asks for the capabilities once more.
int IMAPSession::connectIfNeeded() {
  if (isConnected()) return ErrorNone;
  disconnect();
  mailstream* stream = nullptr;
  int error = mCore->openStream(&stream);
  if (error != ErrorNone) return error;
  mImap = mailimap_new(0, nullptr);
  // The timeout is set before the greeting is read, so a silent server cannot hold the connect
  // forever.
  mailimap_set_timeout(mImap, mCore->timeout);
  mCore->attach(stream);
  const int r = mailimap_connect(mImap, stream);
  if (r != MAILIMAP_NO_ERROR_AUTHENTICATED && r != MAILIMAP_NO_ERROR_NON_AUTHENTICATED) {
    rememberResponse();
    // The stream is closed here only when the handle never took it, so it is closed exactly once.
    if (mImap->imap_stream == nullptr) mailstream_close(stream);  // not taken over
    disconnect();
    return ErrorConnection;
  }
  rememberResponse();
  error = readCapabilities(false);
  if (error != ErrorNone) return error;
  if (mCore->connectionType == ConnectionTypeStartTLS) {
    if (!hasCapability(IMAPCapabilityStartTLS)) {
      disconnect();
      return ErrorStartTLSNotAvailable;
    }
    if (mailimap_starttls(mImap) != MAILIMAP_NO_ERROR) {
      rememberResponse();
      disconnect();
      return ErrorStartTLSNotAvailable;
    }
    error = mCore->startTLS(mImap->imap_stream);
    if (error != ErrorNone) {
      disconnect();
      return error;
    }
    // What the server said before TLS cannot be trusted: ask again.
    return readCapabilities(true);
  }
  return ErrorNone;
}

// Public entry point; the outcome reaches the caller only through setError.
void IMAPSession::connect(ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  setError(error, connectIfNeeded());
}

// A raw AUTHENTICATE exchange. It expects a continuation line carrying the challenge, sends the
// computed answer (or "*", which aborts the SASL exchange), skips untagged lines and takes the
// next line as the completion.
int IMAPSession::authenticateCramSM9() {
  mailstream* stream = mImap->imap_stream;
  const std::string tag = "S" + std::to_string(nextTag());
  if (!mCore->writeLine(stream, tag + " AUTHENTICATE DIS-CRAM-SM9", false)) return ErrorConnection;
  std::string line;
  if (!mCore->readLine(stream, line)) return ErrorConnection;
  mCore->lastResponse = line;
  if (line.rfind("+", 0) != 0) return ErrorAuthentication;
  std::string answer;
  // For example, "+ abc" gives the challenge "abc", and a bare "+" gives an empty one.
  const std::string challenge = line.size() > 2 ? line.substr(2) : std::string();
  const bool answered = answerCramSM9(mCore->cramSM9, mCore->user, challenge, answer);
  if (!mCore->writeLine(stream, answered ? answer : std::string("*"), true)) return ErrorConnection;
  for (;;) {
    if (!mCore->readLine(stream, line)) return ErrorConnection;
    if (line.rfind("* ", 0) == 0) continue;
    mCore->lastResponse = line;
    break;
  }
  // Success needs both a computed answer and a line beginning "<tag> OK ". Anything else is
  // ErrorAuthentication.
  if (!answered || line.compare(0, tag.size() + 4, tag + " OK ") != 0) return ErrorAuthentication;
  mImap->imap_state = MAILIMAP_STATE_AUTHENTICATED;  // libetpan did not see this exchange
  return ErrorNone;
}

// Already authenticated or selected counts as logged in. Otherwise the method is DIS-CRAM-SM9 when
// the choice is left open, the core allows it and the server offers it; then a SASL mechanism when
// saslMechanismName names one; then plain LOGIN.
int IMAPSession::login() {
  int error = connectIfNeeded();
  if (error != ErrorNone) return error;
  if (mLoggedIn || mImap->imap_state == MAILIMAP_STATE_AUTHENTICATED ||
      mImap->imap_state == MAILIMAP_STATE_SELECTED) {
    mLoggedIn = true;
    return ErrorNone;
  }
  const AuthType type = mCore->authType;
  // Forget the capabilities stated before the login, so that those of the login's answer (if any) show.
  if (mImap->imap_connection_info != nullptr && mImap->imap_connection_info->imap_capability != nullptr) {
    mailimap_capability_data_free(mImap->imap_connection_info->imap_capability);
    mImap->imap_connection_info->imap_capability = nullptr;
  }
  int r;
  {
    PrivateWrites privacy(mImap->imap_stream);
    if (type == AuthTypeChoose && mCore->choosesCramSM9() && hasCapability(IMAPCapabilityAuthDisCramSM9)) {
      error = authenticateCramSM9();
      // The raw result is translated into libetpan codes, so one error path serves every method. A
      // connection failure becomes a stream error, which makes mapError disconnect.
      r = error == ErrorNone ? MAILIMAP_NO_ERROR : MAILIMAP_ERROR_LOGIN;
      if (error == ErrorConnection) r = MAILIMAP_ERROR_STREAM;
    } else if (const char* mechanism = saslMechanismName(type)) {
      const std::string local = net::localAddress(mImap->imap_stream);
      const std::string remote = net::remoteAddress(mImap->imap_stream);
      // The user name serves both as the login and as the authentication name; no realm is given.
      r = mailimap_authenticate(mImap, mechanism, mCore->host.c_str(), local.c_str(), remote.c_str(),
                                mCore->user.c_str(), mCore->user.c_str(), mCore->password.c_str(), nullptr);
    } else {
      r = mailimap_login(mImap, mCore->user.c_str(), mCore->password.c_str());
    }
  }
  if (r != MAILIMAP_NO_ERROR) {
    rememberResponse();
    error = mapError(r, ErrorAuthentication);
    // Every failure except a lost stream or an unreadable answer is reported as
    // ErrorAuthentication, whatever mapError's fallback turned it into.
    return error == ErrorConnection || error == ErrorParse ? error : ErrorAuthentication;
  }
  rememberResponse();
  mLoggedIn = true;
  // The capabilities change with the login (MOVE, UIDPLUS, ...): take them from the answer or ask.
  return readCapabilities(false);
}

void IMAPSession::loginIfNeeded(ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  setError(error, login());
}

// Expects a logged-in handle. SELECT is skipped when the same name is still selected. The name is
// cleared before SELECT, so a failed SELECT leaves no folder recorded. Failures other than
// connection and parse errors become ErrorNonExistantFolder.
int IMAPSession::selectIfNeeded(String* folder) {
  const std::string name = textOf(folder);
  if (name.empty()) return ErrorNonExistantFolder;
  if (!isSafeArgument(name)) return ErrorInvalidArgument;
  if (mSelectedFolder == name && mImap->imap_state == MAILIMAP_STATE_SELECTED) return ErrorNone;
  mSelectedFolder.clear();
  const int r = mailimap_select(mImap, name.c_str());
  if (r != MAILIMAP_NO_ERROR) {
    const int error = mapError(r, ErrorNonExistantFolder);
    return error == ErrorConnection || error == ErrorParse ? error : ErrorNonExistantFolder;
  }
  rememberResponse();
  mSelectedFolder = name;
  return ErrorNone;
}

// Logs in first, because SELECT needs an authenticated session.
int IMAPSession::loginAndSelect(String* folder) {
  const int error = login();
  return error != ErrorNone ? error : selectIfNeeded(folder);
}

// Does not connect. Without a connection it reports ErrorConnection directly.
void IMAPSession::noop(ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  if (!isConnected()) {
    setError(error, ErrorConnection);
    return;
  }
  const int r = mailimap_noop(mImap);
  setError(error, mapError(r, ErrorNoop));
}

// Always asks the server rather than the cache. Each capability's enum value becomes one index of
// the returned set.
IndexSet* IMAPSession::capability(ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  int result = connectIfNeeded();
  if (result == ErrorNone) result = readCapabilities(true);
  setError(error, result);
  if (result != ErrorNone) return nullptr;
  IndexSet* set = IndexSet::indexSet();
  for (int capability : mCapabilities) set->addIndex(static_cast<uint64_t>(capability));
  return call.keep(set);
}

// Every name and value is checked before anything is sent, so one bad pair rejects the whole
// request. Pairs the server answers with NIL are left out of the returned identity.
IMAPIdentity* IMAPSession::identity(IMAPIdentity* clientIdentity, ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  int result = ErrorNone;
  for (const auto& entry : clientIdentity != nullptr ? clientIdentity->allInfo()
                                                      : std::vector<std::pair<std::string, std::string>>()) {
    if (!isSafeArgument(entry.first) || !isSafeArgument(entry.second)) result = ErrorInvalidArgument;
  }
  if (result == ErrorNone) result = connectIfNeeded();
  if (result != ErrorNone) {
    setError(error, result);
    return nullptr;
  }
  struct mailimap_id_params_list* params = mailimap_id_params_list_new_empty();
  if (clientIdentity != nullptr) {
    for (const auto& entry : clientIdentity->allInfo()) {
      mailimap_id_params_list_add_name_value(params, strdup(entry.first.c_str()), strdup(entry.second.c_str()));
    }
  }
  struct mailimap_id_params_list* answer = nullptr;
  const int r = mailimap_id(mImap, params, &answer);
  // libetpan frees parameter texts as its parser's strings, which plain heap texts are not: free ours here.
  for (clistiter* it = firstOf(params->idpa_list); it != nullptr; it = clist_next(it)) {
    auto* param = static_cast<struct mailimap_id_param*>(clist_content(it));
    free(param->idpa_name);
    free(param->idpa_value);
    param->idpa_name = nullptr;
    param->idpa_value = nullptr;
  }
  mailimap_id_params_list_free(params);
  result = mapError(r, ErrorIdentity);
  setError(error, result);
  // When the ID failed, any answer is still freed.
  if (result != ErrorNone || answer == nullptr) {
    if (answer != nullptr) mailimap_id_params_list_free(answer);
    return nullptr;
  }
  auto* server = new IMAPIdentity;
  for (clistiter* it = firstOf(answer->idpa_list); it != nullptr; it = clist_next(it)) {
    auto* param = static_cast<struct mailimap_id_param*>(clist_content(it));
    if (param->idpa_name != nullptr && param->idpa_value != nullptr) {
      server->setInfoForKey(param->idpa_name, String::stringWithUTF8Characters(param->idpa_value));
    }
  }
  mailimap_id_params_list_free(answer);
  return call.keep(autoreleased(server));
}

// LIST "" "*" names every folder. Several server names share one flag (Flagged and Starred, All
// and AllMail, Junk and Spam, NonExistent with Noselect), and INBOX is recognised by its name as
// well.
Array* IMAPSession::fetchAllFolders(ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  int result = login();
  if (result != ErrorNone) {
    setError(error, result);
    return nullptr;
  }
  clist* list = nullptr;
  const int r = mailimap_list(mImap, "", "*", &list);
  result = mapError(r, ErrorFetch);
  setError(error, result);
  if (result != ErrorNone) {
    if (list != nullptr) mailimap_list_result_free(list);
    return nullptr;
  }
  static const struct {
    const char* name;
    int flag;
  } kFolderFlags[] = {
      {"\\Marked", IMAPFolderFlagMarked},
      {"\\Unmarked", IMAPFolderFlagUnmarked},
      {"\\Noselect", IMAPFolderFlagNoSelect},
      {"\\NonExistent", IMAPFolderFlagNoSelect},
      {"\\Noinferiors", IMAPFolderFlagNoInferiors},
      {"\\Inbox", IMAPFolderFlagInbox},
      {"\\Sent", IMAPFolderFlagSentMail},
      {"\\Flagged", IMAPFolderFlagStarred},
      {"\\Starred", IMAPFolderFlagStarred},
      {"\\All", IMAPFolderFlagAllMail},
      {"\\AllMail", IMAPFolderFlagAllMail},
      {"\\Trash", IMAPFolderFlagTrash},
      {"\\Drafts", IMAPFolderFlagDrafts},
      {"\\Junk", IMAPFolderFlagSpam},
      {"\\Spam", IMAPFolderFlagSpam},
      {"\\Important", IMAPFolderFlagImportant},
      {"\\Archive", IMAPFolderFlagArchive},
  };
  Array* folders = Array::array();
  for (clistiter* it = firstOf(list); it != nullptr; it = clist_next(it)) {
    auto* entry = static_cast<struct mailimap_mailbox_list*>(clist_content(it));
    int flags = IMAPFolderFlagNone;
    if (entry->mb_flag != nullptr) {
      switch (entry->mb_flag->mbf_sflag) {
        case MAILIMAP_MBX_LIST_SFLAG_MARKED: flags |= IMAPFolderFlagMarked; break;
        case MAILIMAP_MBX_LIST_SFLAG_NOSELECT: flags |= IMAPFolderFlagNoSelect; break;
        case MAILIMAP_MBX_LIST_SFLAG_UNMARKED: flags |= IMAPFolderFlagUnmarked; break;
        default: break;
      }
      for (clistiter* f = firstOf(entry->mb_flag->mbf_oflags); f != nullptr; f = clist_next(f)) {
        auto* oflag = static_cast<struct mailimap_mbx_list_oflag*>(clist_content(f));
        if (oflag->of_type == MAILIMAP_MBX_LIST_OFLAG_NOINFERIORS) {
          flags |= IMAPFolderFlagNoInferiors;
        } else if (oflag->of_flag_ext != nullptr) {
          for (const auto& known : kFolderFlags) {
            // libetpan gives extension flags without the backslash, so the table's names are
            // compared from their second character: "Junk" matches "\Junk".
            if (::strcasecmp(oflag->of_flag_ext, known.name + 1) == 0) flags |= known.flag;
          }
        }
      }
    }
    if (entry->mb_name != nullptr && ::strcasecmp(entry->mb_name, "INBOX") == 0) flags |= IMAPFolderFlagInbox;
    // The reference from new is released once the folder is in the array.
    auto* folder = new IMAPFolder;
    folder->setPath(String::stringWithUTF8Characters(entry->mb_name != nullptr ? entry->mb_name : ""));
    folder->setDelimiter(entry->mb_delimiter);
    folder->setFlags(static_cast<IMAPFolderFlag>(flags));
    folders->addObject(folder);
    folder->release();
  }
  mailimap_list_result_free(list);
  return call.keep(folders);
}

// Sends STATUS without selecting the folder. An attribute the server leaves out keeps the answer's
// default value.
IMAPFolderStatus* IMAPSession::folderStatus(String* folder, ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  int result = isSafeFolder(folder) ? login() : ErrorInvalidArgument;
  if (result != ErrorNone) {
    setError(error, result);
    return nullptr;
  }
  struct mailimap_status_att_list* attributes = mailimap_status_att_list_new_empty();
  for (int attribute : {MAILIMAP_STATUS_ATT_MESSAGES, MAILIMAP_STATUS_ATT_RECENT, MAILIMAP_STATUS_ATT_UIDNEXT,
                        MAILIMAP_STATUS_ATT_UIDVALIDITY, MAILIMAP_STATUS_ATT_UNSEEN}) {
    mailimap_status_att_list_add(attributes, attribute);
  }
  struct mailimap_mailbox_data_status* status = nullptr;
  const int r = mailimap_status(mImap, textOf(folder).c_str(), attributes, &status);
  mailimap_status_att_list_free(attributes);
  result = mapError(r, ErrorNonExistantFolder);
  setError(error, result);
  if (result != ErrorNone || status == nullptr) {
    if (status != nullptr) mailimap_mailbox_data_status_free(status);
    return nullptr;
  }
  auto* answer = new IMAPFolderStatus;
  for (clistiter* it = firstOf(status->st_info_list); it != nullptr; it = clist_next(it)) {
    auto* info = static_cast<struct mailimap_status_info*>(clist_content(it));
    switch (info->st_att) {
      case MAILIMAP_STATUS_ATT_MESSAGES: answer->setMessageCount(info->st_value); break;
      case MAILIMAP_STATUS_ATT_RECENT: answer->setRecentCount(info->st_value); break;
      case MAILIMAP_STATUS_ATT_UIDNEXT: answer->setUidNext(info->st_value); break;
      case MAILIMAP_STATUS_ATT_UIDVALIDITY: answer->setUidValidity(info->st_value); break;
      case MAILIMAP_STATUS_ATT_UNSEEN: answer->setUnseenCount(info->st_value); break;
      default: break;
    }
  }
  mailimap_mailbox_data_status_free(status);
  return call.keep(autoreleased(answer));
}

// A folder name that fails the check is rejected before any connection is made.
void IMAPSession::createFolder(String* folder, ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  int result = isSafeFolder(folder) ? login() : ErrorInvalidArgument;
  if (result == ErrorNone) result = mapError(mailimap_create(mImap, textOf(folder).c_str()), ErrorCreate);
  setError(error, result);
}

// Both names are checked before the login.
void IMAPSession::renameFolder(String* folder, String* otherName, ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  int result = isSafeFolder(folder) && isSafeFolder(otherName) ? login() : ErrorInvalidArgument;
  if (result == ErrorNone) {
    // A selected folder cannot be renamed safely under our feet: forget the selection.
    if (mSelectedFolder == textOf(folder)) mSelectedFolder.clear();
    result = mapError(mailimap_rename(mImap, textOf(folder).c_str(), textOf(otherName).c_str()), ErrorRename);
  }
  setError(error, result);
}

// A selected folder that is deleted stops being recorded as selected.
void IMAPSession::deleteFolder(String* folder, ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  int result = isSafeFolder(folder) ? login() : ErrorInvalidArgument;
  if (result == ErrorNone) {
    if (mSelectedFolder == textOf(folder)) mSelectedFolder.clear();
    result = mapError(mailimap_delete(mImap, textOf(folder).c_str()), ErrorDelete);
  }
  setError(error, result);
}

// createdUID is set to 0 first, so it stays 0 on any failure and when the server lacks UIDPLUS,
// because only the UIDPLUS variant reads APPENDUID. Progress is reported once, as complete, after
// success.
void IMAPSession::appendMessage(String* folder, Data* messageData, MessageFlag flags,
                                IMAPProgressCallback* progressCallback, uint32_t* createdUID, ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  if (createdUID != nullptr) *createdUID = 0;
  if (messageData == nullptr || !isSafeFolder(folder)) {
    setError(error, ErrorInvalidArgument);
    return;
  }
  int result = login();
  if (result != ErrorNone) {
    setError(error, result);
    return;
  }
  struct mailimap_flag_list* flagList = toFlagList(flags);
  int r;
  uint32_t uidValidity = 0;
  uint32_t uid = 0;
  if (hasCapability(IMAPCapabilityUIDPlus)) {
    r = mailimap_uidplus_append(mImap, textOf(folder).c_str(), flagList, nullptr, messageData->bytes(),
                                messageData->length(), &uidValidity, &uid);
  } else {
    r = mailimap_append(mImap, textOf(folder).c_str(), flagList, nullptr, messageData->bytes(), messageData->length());
  }
  mailimap_flag_list_free(flagList);
  result = mapError(r, ErrorAppend);
  if (result == ErrorNone) {
    if (createdUID != nullptr) *createdUID = uid;
    if (progressCallback != nullptr) {
      progressCallback->bodyProgress(this, messageData->length(), messageData->length());
    }
  }
  setError(error, result);
}

// Only the destination needs the name check here; the source is checked by selectIfNeeded. The
// mapping comes from COPYUID and stays null without UIDPLUS or on failure.
void IMAPSession::copyMessages(String* folder, IndexSet* uidSet, String* destFolder, HashMap** mapping,
                               ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  if (mapping != nullptr) *mapping = nullptr;
  int result = isSafeFolder(destFolder) ? loginAndSelect(folder) : ErrorInvalidArgument;
  if (result != ErrorNone) {
    setError(error, result);
    return;
  }
  struct mailimap_set* set = toImapSet(uidSet);
  int r;
  if (hasCapability(IMAPCapabilityUIDPlus)) {
    uint32_t uidValidity = 0;
    struct mailimap_set* source = nullptr;
    struct mailimap_set* destination = nullptr;
    r = mailimap_uidplus_uid_copy(mImap, set, textOf(destFolder).c_str(), &uidValidity, &source, &destination);
    if (r == MAILIMAP_NO_ERROR && mapping != nullptr) *mapping = mappingOf(source, destination);
    if (source != nullptr) mailimap_set_free(source);
    if (destination != nullptr) mailimap_set_free(destination);
  } else {
    r = mailimap_uid_copy(mImap, set, textOf(destFolder).c_str());
  }
  mailimap_set_free(set);
  setError(error, mapError(r, ErrorCopy));
}

// Without UIDPLUS, a plain EXPUNGE removes every \Deleted message in the folder, including ones
// outside uids.
int IMAPSession::expungeUIDs(IndexSet* uids) {
  int r;
  if (hasCapability(IMAPCapabilityUIDPlus)) {
    struct mailimap_set* set = toImapSet(uids);
    r = mailimap_uid_expunge(mImap, set);
    mailimap_set_free(set);
  } else {
    r = mailimap_expunge(mImap);
  }
  return mapError(r, ErrorExpunge);
}

// With MOVE the server moves the messages itself, and MOVEUID gives the mapping. Without MOVE the
// messages are copied, flagged \Deleted and expunged, each step only after the one before it has
// succeeded.
void IMAPSession::moveMessages(String* folder, IndexSet* uidSet, String* destFolder, HashMap** mapping,
                               ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  if (mapping != nullptr) *mapping = nullptr;
  int result = isSafeFolder(destFolder) ? loginAndSelect(folder) : ErrorInvalidArgument;
  if (result != ErrorNone) {
    setError(error, result);
    return;
  }
  if (!hasCapability(IMAPCapabilityMove)) {
    // The source is flagged and expunged only after a copy known to have succeeded.
    ErrorCode copied = ErrorNone;
    copyMessages(folder, uidSet, destFolder, mapping, &copied);
    if (copied != ErrorNone) {
      setError(error, copied);
      return;
    }
    ErrorCode stored = ErrorNone;
    storeFlagsByUID(folder, uidSet, IMAPStoreFlagsRequestKindAdd, MessageFlagDeleted, &stored);
    // A store error is reported; otherwise the expunge's result is.
    setError(error, stored != ErrorNone ? stored : expungeUIDs(uidSet));
    return;
  }
  struct mailimap_set* set = toImapSet(uidSet);
  uint32_t uidValidity = 0;
  struct mailimap_set* source = nullptr;
  struct mailimap_set* destination = nullptr;
  const int r = mailimap_uidplus_uid_move(mImap, set, textOf(destFolder).c_str(), &uidValidity, &source, &destination);
  if (r == MAILIMAP_NO_ERROR && mapping != nullptr) *mapping = mappingOf(source, destination);
  if (source != nullptr) mailimap_set_free(source);
  if (destination != nullptr) mailimap_set_free(destination);
  mailimap_set_free(set);
  setError(error, mapError(r, ErrorCopy));
}

// Removes every message flagged \Deleted in the folder.
void IMAPSession::expunge(String* folder, ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  int result = loginAndSelect(folder);
  if (result == ErrorNone) result = mapError(mailimap_expunge(mImap), ErrorExpunge);
  setError(error, result);
}

// An empty header name is rejected, but an empty value is allowed. The search result lists uids as
// pointers to 32-bit values.
IndexSet* IMAPSession::uidSearchHeader(String* folder, String* headerName, String* value, ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  if (headerName == nullptr || value == nullptr || headerName->utf8().empty()) {
    setError(error, ErrorInvalidArgument);
    return nullptr;
  }
  int result = loginAndSelect(folder);
  if (result != ErrorNone) {
    setError(error, result);
    return nullptr;
  }
  // The key owns its two texts and frees them with itself.
  struct mailimap_search_key* key =
      mailimap_search_key_new_header(::strdup(headerName->UTF8Characters()), ::strdup(value->UTF8Characters()));
  clist* found = nullptr;
  result = mapError(mailimap_uid_search(mImap, nullptr, key, &found), ErrorFetch);
  mailimap_search_key_free(key);
  if (result != ErrorNone) {
    setError(error, result);
    return nullptr;
  }
  IndexSet* uids = IndexSet::indexSet();
  for (clistiter* it = clist_begin(found); it != nullptr; it = clist_next(it)) {
    uids->addIndex(*static_cast<uint32_t*>(clist_content(it)));
  }
  mailimap_search_result_free(found);
  setError(error, ErrorNone);
  return uids;
}

// A null or empty set is rejected, so the plain EXPUNGE fallback never runs for a request that
// named no message.
void IMAPSession::expungeUIDs(String* folder, IndexSet* uids, ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  int result = uids != nullptr && uids->count() != 0 ? loginAndSelect(folder) : ErrorInvalidArgument;
  if (result == ErrorNone) result = expungeUIDs(uids);
  setError(error, result);
}

// Taken from the last SELECT's answer; 0 when nothing is selected.
uint32_t IMAPSession::selectedFolderUIDValidity() const {
  if (mImap == nullptr || mSelectedFolder.empty() || mImap->imap_selection_info == nullptr) return 0;
  return mImap->imap_selection_info->sel_uidvalidity;
}

// Sends one UID FETCH. It fills an IMAPMessage per answer, puts any section bytes (the header
// here) into a Data before the answer is freed, and reports progress once per message. It returns
// libetpan's code.
int IMAPSession::fetchSlice(IndexSet* uids, struct mailimap_fetch_type* fetchType, FetchContext& context) {
  struct mailimap_set* set = toImapSet(uids);
  clist* answer = nullptr;
  const int r = mailimap_uid_fetch(mImap, set, fetchType, &answer);
  mailimap_set_free(set);
  // A refused FETCH (NO, BAD) leaves `answer` pointing at a list libetpan has freed already.
  if (r != MAILIMAP_NO_ERROR) return r;
  for (clistiter* it = firstOf(answer); it != nullptr; it = clist_next(it)) {
    auto* att = static_cast<struct mailimap_msg_att*>(clist_content(it));
    auto* message = new IMAPMessage;
    const char* header = nullptr;
    size_t headerLength = 0;
    fillMessage(att, message, &header, &headerLength);
    if (header != nullptr) {
      Data* data = new Data(header, headerLength);
      message->setHeaderData(data);
      data->release();
    }
    context.messages->addObject(message);
    ++context.count;
    if (context.callback != nullptr) context.callback->itemsProgress(this, context.count, context.maximum, message);
    message->release();
  }
  if (answer != nullptr) mailimap_fetch_list_free(answer);
  return r;
}

Array* IMAPSession::fetchMessagesByUID(String* folder, IMAPMessagesRequestKind requestKind, IndexSet* uids,
                                       IMAPProgressCallback* progressCallback, ErrorCode* error) {
  return fetchMessagesByUIDWithExtraHeaders(folder, requestKind, uids, progressCallback, nullptr, error);
}

// Builds the fetch attributes: UID always; FLAGS; RFC822.SIZE with any header or size request;
// INTERNALDATE; and either the whole header or HEADER.FIELDS made of the standard list, Subject,
// and the extra headers.
Array* IMAPSession::fetchMessagesByUIDWithExtraHeaders(String* folder, IMAPMessagesRequestKind requestKind,
                                                       IndexSet* uids, IMAPProgressCallback* progressCallback,
                                                       Array* extraHeaders, ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  int result = loginAndSelect(folder);
  for (unsigned int i = 0; result == ErrorNone && extraHeaders != nullptr && i < extraHeaders->count(); ++i) {
    if (!isSafeArgument(textOf(extraHeaders->at<String>(i)))) result = ErrorInvalidArgument;
  }
  if (result != ErrorNone) {
    setError(error, result);
    return nullptr;
  }
  struct mailimap_fetch_type* fetchType = mailimap_fetch_type_new_fetch_att_list_empty();
  mailimap_fetch_type_new_fetch_att_list_add(fetchType, mailimap_fetch_att_new_uid());
  if (requestKind & IMAPMessagesRequestKindFlags) {
    mailimap_fetch_type_new_fetch_att_list_add(fetchType, mailimap_fetch_att_new_flags());
  }
  const bool wantsHeader = (requestKind & (IMAPMessagesRequestKindHeaders | IMAPMessagesRequestKindFullHeaders |
                                           IMAPMessagesRequestKindHeaderSubject | IMAPMessagesRequestKindExtraHeaders)) != 0;
  if (wantsHeader || (requestKind & IMAPMessagesRequestKindSize)) {
    mailimap_fetch_type_new_fetch_att_list_add(fetchType, mailimap_fetch_att_new_rfc822_size());
  }
  if (requestKind & IMAPMessagesRequestKindInternalDate) {
    mailimap_fetch_type_new_fetch_att_list_add(fetchType, mailimap_fetch_att_new_internaldate());
  }
  if (requestKind & IMAPMessagesRequestKindFullHeaders) {
    mailimap_fetch_type_new_fetch_att_list_add(
        fetchType, mailimap_fetch_att_new_body_peek_section(mailimap_section_new_header()));
  } else if (wantsHeader) {
    clist* names = clist_new();
    if (requestKind & IMAPMessagesRequestKindHeaders) {
      for (const char* name : kStandardHeaders) clist_append(names, strdup(name));
    } else if (requestKind & IMAPMessagesRequestKindHeaderSubject) {
      clist_append(names, strdup("Subject"));
    }
    for (unsigned int i = 0; extraHeaders != nullptr && i < extraHeaders->count(); ++i) {
      clist_append(names, strdup(extraHeaders->at<String>(i)->UTF8Characters()));
    }
    // IMAP needs at least one field name, so a request that named none falls back to Subject.
    if (clist_isempty(names)) clist_append(names, strdup("Subject"));
    mailimap_fetch_type_new_fetch_att_list_add(
        fetchType,
        mailimap_fetch_att_new_body_peek_section(mailimap_section_new_header_fields(mailimap_header_list_new(names))));
  }

  // libetpan keeps a whole answer in memory until the command ends: ask in slices of at most
  // kFetchSlice uids so that a large folder never sits in memory twice.
  Array* messages = Array::array();
  // The highest uid known from SELECT, or 0 when libetpan has no selection info.
  const uint32_t uidNext = mImap->imap_selection_info != nullptr ? mImap->imap_selection_info->sel_uidnext : 0;
  FetchContext context{this, progressCallback, messages, 0, countOf(uids, uidNext)};
  int r = MAILIMAP_NO_ERROR;
  const std::vector<Range> ranges = uids != nullptr ? uids->allRanges() : std::vector<Range>();
  for (auto it = ranges.begin(); it != ranges.end() && r == MAILIMAP_NO_ERROR; ++it) {
    const uint64_t left = RangeLeftBound(*it);
    const bool open = RangeRightBound(*it) >= UINT32_MAX;
    // For example, "500:*" with uidNext 2600 ends at 2599.
    const uint64_t right = open ? (uidNext > left ? uidNext - 1 : left) : RangeRightBound(*it);
    // The bound stops the loop before first passes the largest 32-bit uid.
    for (uint64_t first = left; r == MAILIMAP_NO_ERROR && first <= UINT32_MAX; first += kFetchSlice) {
      // Tracing 500:* with right 2599: the slices are 500:1499, then 1500:2499, then 2500:*,
      // because 2500 + 1000 passes 2599 and the open end is kept. For a closed range the last
      // slice would be 2500:2599.
      const bool final = first + kFetchSlice > right;
      // The last slice of "n:*" stays open so that messages added since SELECT are not missed.
      const Range slice = !final ? RangeMake(first, kFetchSlice - 1)
                                 : (open ? RangeMake(first, UINT64_MAX) : RangeMake(first, right - first));
      r = fetchSlice(IndexSet::indexSetWithRange(slice), fetchType, context);
      if (final) break;
    }
  }
  mailimap_fetch_type_free(fetchType);
  result = mapError(r, ErrorFetch);
  setError(error, result);
  // After a failed slice, messages from earlier slices are dropped and the result is null.
  return call.keep(result == ErrorNone ? messages : nullptr);
}

// Static trampoline that libetpan calls with the session as its context. mBodyProgress is set only
// for the length of fetchMessageByUID.
void IMAPSession::bodyProgressHandler(size_t current, size_t maximum, void* context) {
  auto* session = static_cast<IMAPSession*>(context);
  if (session->mBodyProgress != nullptr) {
    session->mBodyProgress->bodyProgress(session, static_cast<unsigned int>(current),
                                         static_cast<unsigned int>(maximum));
  }
}

// Installs the progress callback around the fetch only. Only an entry with the asked uid and a
// body counts, so unasked FETCH responses are passed over.
Data* IMAPSession::fetchMessageByUID(String* folder, uint32_t uid, IMAPProgressCallback* progressCallback,
                                     ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  int result = loginAndSelect(folder);
  if (result != ErrorNone) {
    setError(error, result);
    return nullptr;
  }
  struct mailimap_fetch_type* fetchType = uidAndWholeBodyFetch();
  struct mailimap_set* set = mailimap_set_new_single(uid);
  mBodyProgress = progressCallback;
  mailimap_set_progress_callback(mImap, &IMAPSession::bodyProgressHandler, nullptr, this);
  clist* answer = nullptr;
  const int r = mailimap_uid_fetch(mImap, set, fetchType, &answer);
  // The callback is removed before mBodyProgress is cleared, so later commands never reach this
  // session's handler.
  if (mImap != nullptr) mailimap_set_progress_callback(mImap, nullptr, nullptr, nullptr);
  mBodyProgress = nullptr;
  mailimap_set_free(set);
  mailimap_fetch_type_free(fetchType);
  result = mapError(r, ErrorFetch);
  // A refused FETCH (NO, BAD) leaves `answer` pointing at a list libetpan has freed already.
  if (r != MAILIMAP_NO_ERROR) answer = nullptr;
  Data* data = nullptr;
  if (result == ErrorNone && answer != nullptr) {
    for (clistiter* it = firstOf(answer); it != nullptr && data == nullptr; it = clist_next(it)) {
      auto* att = static_cast<struct mailimap_msg_att*>(clist_content(it));
      IMAPMessage* probe = new IMAPMessage;
      const char* body = nullptr;
      size_t length = 0;
      fillMessage(att, probe, &body, &length);
      if (probe->uid() == uid && body != nullptr) data = takeBody(att);
      probe->release();
    }
  }
  if (answer != nullptr) mailimap_fetch_list_free(answer);
  setError(error, result);
  return call.keep(data);
}

// One UID FETCH for all the bodies. Each uid asked for and answered maps to its body as Data; when
// nothing matches, the map is empty.
HashMap* IMAPSession::fetchMessagesByUIDs(String* folder, IndexSet* uids, ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  int result = loginAndSelect(folder);
  if (result != ErrorNone) {
    setError(error, result);
    return nullptr;
  }
  struct mailimap_fetch_type* fetchType = uidAndWholeBodyFetch();
  struct mailimap_set* set = toImapSet(uids);
  clist* answer = nullptr;
  const int r = mailimap_uid_fetch(mImap, set, fetchType, &answer);
  mailimap_set_free(set);
  mailimap_fetch_type_free(fetchType);
  result = mapError(r, ErrorFetch);
  // A refused FETCH (NO, BAD) leaves `answer` pointing at a list libetpan has freed already.
  if (r != MAILIMAP_NO_ERROR) answer = nullptr;
  HashMap* bodies = nullptr;
  if (result == ErrorNone) {
    bodies = HashMap::hashMap();
    for (clistiter* it = answer != nullptr ? firstOf(answer) : nullptr; it != nullptr; it = clist_next(it)) {
      auto* att = static_cast<struct mailimap_msg_att*>(clist_content(it));
      IMAPMessage* probe = new IMAPMessage;
      const char* body = nullptr;
      size_t length = 0;
      fillMessage(att, probe, &body, &length);
      // Only what was asked for: a server may add unasked FETCH responses (flag changes).
      if (probe->uid() != 0 && body != nullptr && uids->containsIndex(probe->uid())) {
        bodies->setObjectForKey(Value::valueWithUnsignedIntValue(probe->uid()), takeBody(att));
      }
      probe->release();
    }
  }
  if (answer != nullptr) mailimap_fetch_list_free(answer);
  setError(error, result);
  return call.keep(bodies);
}

// The .SILENT forms keep the server from answering with a FETCH for each message. Any kind other
// than Add or Remove replaces all of the messages' flags.
void IMAPSession::storeFlagsByUID(String* folder, IndexSet* uids, IMAPStoreFlagsRequestKind kind, MessageFlag flags,
                                  ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  int result = loginAndSelect(folder);
  if (result != ErrorNone) {
    setError(error, result);
    return;
  }
  struct mailimap_flag_list* flagList = toFlagList(flags);
  struct mailimap_store_att_flags* store = nullptr;
  switch (kind) {
    case IMAPStoreFlagsRequestKindAdd: store = mailimap_store_att_flags_new_add_flags_silent(flagList); break;
    case IMAPStoreFlagsRequestKindRemove: store = mailimap_store_att_flags_new_remove_flags_silent(flagList); break;
    default: store = mailimap_store_att_flags_new_set_flags_silent(flagList); break;
  }
  struct mailimap_set* set = toImapSet(uids);
  const int r = mailimap_uid_store(mImap, set, store);
  mailimap_set_free(set);
  mailimap_store_att_flags_free(store);
  setError(error, mapError(r, ErrorStore));
}

// Selects, requires IDLE, checks for mail past lastKnownUID, waits through imapidle, then drains
// the interrupt counter.
void IMAPSession::idle(String* folder, uint32_t lastKnownUID, ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  int result = loginAndSelect(folder);
  if (result != ErrorNone) {
    setError(error, result);
    return;
  }
  if (!hasCapability(IMAPCapabilityIdle)) {
    setError(error, ErrorIdle);
    return;
  }
  if (lastKnownUID > 0) {
    // The server may answer the check from its view before an update and announce the new message
    // (EXISTS) only after the answer, where the wait would never hear of it again: an announcement
    // among the answer's lines counts as new mail too.
    mImap->imap_selection_info->sel_has_exists = 0;
    // "n:*" also matches the highest uid when that is below n, which is why each uid is compared
    // with lastKnownUID afterwards. A failed fetch has already set the error.
    Array* newer = fetchMessagesByUID(folder, IMAPMessagesRequestKindUid,
                                      IndexSet::indexSetWithRange(RangeMake(lastKnownUID + 1ULL, UINT64_MAX)),
                                      nullptr, error);
    if (newer == nullptr) return;
    for (unsigned int i = 0; i < newer->count(); ++i) {
      if (newer->at<IMAPMessage>(i)->uid() > lastKnownUID) return;  // something new already: no wait
    }
    if (mImap->imap_selection_info->sel_has_exists) return;
  }
  // The wait ends after 1740 seconds or when the eventfd becomes readable.
  const imapidle::Wait wait{"I" + std::to_string(nextTag()), mIdleInterrupt, kIdleLimitSeconds};
  result = imapidle::waitForChange(*mCore, mImap->imap_stream, wait);
  uint64_t drained = 0;
  // Reading empties the eventfd counter, and the non-blocking read then fails, ending the loop. An
  // interrupt that came late would otherwise end the next wait at once.
  while (::read(mIdleInterrupt, &drained, sizeof drained) > 0) {
  }
  // After these errors the stream's position inside the exchange is unknown, so the connection is
  // dropped.
  if (result == ErrorConnection || result == ErrorParse) disconnect();  // the stream's place is unknown
  setError(error, result);
}

// Adds one to the eventfd counter, which makes it readable for the wait. An interrupt written
// while no wait runs stays counted and ends the next wait as soon as it begins.
void IMAPSession::interruptIdle() {
  const uint64_t one = 1;
  (void)!::write(mIdleInterrupt, &one, sizeof one);
}

// Only connects, without logging in. It skips untagged lines and returns the first other line,
// whether a completion or a continuation. The result is ErrorNone whatever that line's status is,
// and only a stream failure disconnects.
String* IMAPSession::customCommand(String* command, ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  std::string line;
  if (!frameCustomCommand(textOf(command), line)) {
    setError(error, ErrorInvalidArgument);
    return nullptr;
  }
  int result = connectIfNeeded();
  if (result != ErrorNone) {
    setError(error, result);
    return nullptr;
  }
  mailstream* stream = mImap->imap_stream;
  const std::string tag = "C" + std::to_string(nextTag());
  std::string reply;
  bool ok = mCore->writeLine(stream, tag + " " + line, true);
  while (ok) {
    ok = mCore->readLine(stream, reply);
    // Any line not starting with "* " ends the read.
    if (ok && reply.rfind("* ", 0) != 0) break;
  }
  if (!ok) {
    disconnect();
    setError(error, ErrorConnection);
    return nullptr;
  }
  mCore->lastResponse = reply;
  setError(error, ErrorNone);
  return call.keep(String::stringWithStdString(reply));
}

}  // namespace mailcore
