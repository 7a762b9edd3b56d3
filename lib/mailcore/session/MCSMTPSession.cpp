/*
 * Sends mail over SMTP through libetpan's mailsmtp handle, whose lifetime, login state and last
 * EHLO reply live in mSmtp, mLoggedIn and mEhloText and are reset together by disconnect.
 * connectIfNeeded opens the stream and greets with EHLO (HELO when EHLO is not implemented),
 * optionally upgrading with STARTTLS and greeting again; login picks a mechanism from the request
 * or the server's offer. send checks the envelope, then runs MAIL, one RCPT per recipient, DATA
 * and the message text with progress reports, and decides whether the connection survives a
 * cancel. The two sendMessage forms differ only in where the envelope comes from: parsed from the
 * message's own header fields, or given by the caller, with repeats removed case-insensitively in
 * both.
 */
#include "mailcore/session/MCSMTPSession.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <libetpan/libetpan.h>

#include "mailcore/MCArray.h"
#include "mailcore/MCData.h"
#include "mailcore/MCString.h"
#include "mailcore/session/MCSessionCore.h"

namespace mailcore {
namespace {



// An envelope address goes into "MAIL FROM:<...>" and "RCPT TO:<...>" as it is: a line break or an
// angle bracket in it would let the message's text add commands or recipients.
bool isSafeEnvelopeAddress(const std::string& address) {
  // An empty address fails too; send turns an empty sender into ErrorNoSender before this check,
  // but an empty recipient gives ErrorInvalidArgument here.
  return !address.empty() && address.find_first_of("\r\n<>") == std::string::npos;
}

// Takes only the addr-spec; display names are dropped and a mailbox without an addr-spec adds
// nothing.
void addMailbox(const struct mailimf_mailbox* mailbox, std::vector<std::string>& out) {
  if (mailbox != nullptr && mailbox->mb_addr_spec != nullptr) out.emplace_back(mailbox->mb_addr_spec);
}

void addMailboxList(const struct mailimf_mailbox_list* list, std::vector<std::string>& out) {
  if (list == nullptr) return;
  for (clistiter* it = firstOf(list->mb_list); it != nullptr; it = clist_next(it)) {
    addMailbox(static_cast<struct mailimf_mailbox*>(clist_content(it)), out);
  }
}

// Groups are flattened into their member mailboxes; an empty group such as
// "undisclosed-recipients:;" adds nothing.
void addAddressList(const struct mailimf_address_list* list, std::vector<std::string>& out) {
  if (list == nullptr) return;
  for (clistiter* it = firstOf(list->ad_list); it != nullptr; it = clist_next(it)) {
    auto* address = static_cast<struct mailimf_address*>(clist_content(it));
    if (address->ad_type == MAILIMF_ADDRESS_MAILBOX) {
      addMailbox(address->ad_data.ad_mailbox, out);
    } else if (address->ad_type == MAILIMF_ADDRESS_GROUP && address->ad_data.ad_group != nullptr) {
      addMailboxList(address->ad_data.ad_group->grp_mb_list, out);
    }
  }
}

// The envelope of a complete message: From (else Sender), and To, Cc and Bcc without repeats.
void envelopeOf(const Data* message, std::string& from, std::vector<std::string>& recipients) {
  size_t index = 0;
  struct mailimf_fields* fields = nullptr;
  // A parse failure leaves from and recipients as they came in, empty from sendMessage, so send
  // reports ErrorNoSender. Only the header is parsed; the returned index is not used.
  if (mailimf_fields_parse(message->bytes(), message->length(), &index, &fields) != MAILIMF_NO_ERROR) return;
  std::vector<std::string> senders;
  std::vector<std::string> fallback;
  for (clistiter* it = firstOf(fields->fld_list); it != nullptr; it = clist_next(it)) {
    auto* field = static_cast<struct mailimf_field*>(clist_content(it));
    switch (field->fld_type) {
      case MAILIMF_FIELD_FROM: addMailboxList(field->fld_data.fld_from->frm_mb_list, senders); break;
      case MAILIMF_FIELD_SENDER: addMailbox(field->fld_data.fld_sender->snd_mb, fallback); break;
      case MAILIMF_FIELD_TO: addAddressList(field->fld_data.fld_to->to_addr_list, recipients); break;
      case MAILIMF_FIELD_CC: addAddressList(field->fld_data.fld_cc->cc_addr_list, recipients); break;
      case MAILIMF_FIELD_BCC: addAddressList(field->fld_data.fld_bcc->bcc_addr_list, recipients); break;
      default: break;
    }
  }
  mailimf_fields_free(fields);
  // From wins over Sender wherever each appears; with several From mailboxes the first one listed
  // is the sender. Repeated recipients are left for the caller's removeRepeats.
  if (!senders.empty()) {
    from = senders.front();
  } else if (!fallback.empty()) {
    from = fallback.front();
  }
}

// The message without its Bcc fields (and their folded lines): the envelope carries the blind copies,
// the text every recipient reads must not name them. Null when there is none to take out.
Data* withoutBcc(const Data* message) {
  // Walks the header line by line up to the first blank line. A line starting with "bcc:" in any
  // case begins skipping, and a continuation line, starting with a space or tab, follows the
  // choice made for its field. e.g. "To: a\r\nBcc: b,\r\n c\r\nSubject: x\r\n\r\nbody" becomes
  // "To: a\r\nSubject: x\r\n\r\nbody".
  const std::string_view text(message->bytes(), message->length());
  std::string kept;
  bool found = false;
  bool skipping = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(at, next - at);
    if (line == "\r\n" || line == "\n") break;  // the header ends here
    const bool continuation = line[0] == ' ' || line[0] == '\t';
    if (!continuation) skipping = line.size() >= 4 && ::strncasecmp(line.data(), "bcc:", 4) == 0;
    if (skipping) {
      found = true;
    } else {
      kept.append(line);
    }
    at = next;
  }
  // Null when nothing was removed, so the caller keeps the original Data without a copy.
  if (!found) return nullptr;
  // The blank line and the whole body are appended unchanged.
  kept.append(text.substr(at));
  return Data::dataWithStdString(kept);
}

// Compares case-insensitively and keeps the first spelling and the order: ["A@x", "a@x", "b@y"]
// becomes ["A@x", "b@y"].
void removeRepeats(std::vector<std::string>& addresses) {
  std::vector<std::string> unique;
  for (const std::string& address : addresses) {
    const bool seen = std::any_of(unique.begin(), unique.end(), [&](const std::string& other) {
      return ::strcasecmp(other.c_str(), address.c_str()) == 0;
    });
    if (!seen) unique.push_back(address);
  }
  addresses.swap(unique);
}

}  // namespace

// 25 is the default port handed to Session; the hook lets the core end this session's connection
// through disconnect.
SMTPSession::SMTPSession() : Session(25) {
  mCore->dropConnection = [this] { disconnect(); };
}

SMTPSession::~SMTPSession() { disconnect(); }


String* SMTPSession::lastSMTPResponse() const { return String::stringWithStdString(mCore->lastResponse); }

// Also records the numeric reply code, which is kept even when the answer text is null.
void SMTPSession::rememberResponse() {
  if (mSmtp == nullptr) return;
  if (mSmtp->response != nullptr) mCore->lastResponse = mSmtp->response;
  mLastCode = mSmtp->response_code;
}

// Plain case-insensitive substring search over the stored reply, so the keyword matches anywhere
// in the text, not only as a whole word; with no reply stored it is false.
bool SMTPSession::offers(const char* keyword) const {
  const std::size_t length = std::strlen(keyword);
  for (std::size_t at = 0; at + length <= mEhloText.size(); ++at) {
    if (::strncasecmp(mEhloText.c_str() + at, keyword, length) == 0) return true;
  }
  return false;
}

// Clearing mEhloText makes offers() false until the next greeting.
void SMTPSession::disconnect() {
  SessionCore::Call call(*mCore, nullptr);
  if (mSmtp == nullptr) return;
  if (mSmtp->stream != nullptr && !net::isCancelled(mSmtp->stream)) mailsmtp_quit(mSmtp);
  mCore->detach();
  mailsmtp_free(mSmtp);
  mSmtp = nullptr;
  mLoggedIn = false;
  mEhloText.clear();
}

// Service-not-available also disconnects, since the server is closing the channel. Storage codes
// map to ErrorStorageLimit and authentication codes to ErrorAuthentication; anything else becomes
// the fallback.
int SMTPSession::mapError(int etpanError, int fallback) {
  rememberResponse();
  switch (etpanError) {
    case MAILSMTP_NO_ERROR: return ErrorNone;
    case MAILSMTP_ERROR_STREAM:
    case MAILSMTP_ERROR_CONNECTION_REFUSED:
    case MAILSMTP_ERROR_SERVICE_NOT_AVAILABLE:
      disconnect();
      return ErrorConnection;
    case MAILSMTP_ERROR_AUTH_REQUIRED: return ErrorAuthenticationRequired;
    case MAILSMTP_ERROR_EXCEED_STORAGE_ALLOCATION:
    case MAILSMTP_ERROR_INSUFFICIENT_SYSTEM_STORAGE: return ErrorStorageLimit;
    case MAILSMTP_ERROR_AUTH_LOGIN:
    case MAILSMTP_ERROR_AUTH_AUTHENTICATION_FAILED:
    case MAILSMTP_ERROR_AUTH_NOT_SUPPORTED:
    case MAILSMTP_ERROR_AUTH_TOO_WEAK:
    case MAILSMTP_ERROR_AUTH_ENCRYPTION_REQUIRED: return ErrorAuthentication;
    default: return fallback;
  }
}

// Only a server that answers EHLO with "not implemented" gets HELO. The reply text is kept in
// mEhloText for offers(), and any failure not mapped otherwise counts as ErrorConnection.
int SMTPSession::greet() {
  int r = mailesmtp_ehlo(mSmtp);
  if (r == MAILSMTP_ERROR_NOT_IMPLEMENTED) r = mailsmtp_helo(mSmtp);
  rememberResponse();
  mEhloText = mCore->lastResponse;
  return mapError(r, ErrorConnection);
}

int SMTPSession::connectIfNeeded() {
  // A server that hung up on an idle connection gets a new one.
  if (mSmtp != nullptr && mSmtp->stream != nullptr && !net::peerGone(mSmtp->stream)) return ErrorNone;
  disconnect();
  mailstream* stream = nullptr;
  int error = mCore->openStream(&stream);
  if (error != ErrorNone) return error;
  // The handle is created only once the stream is open, and the stream is attached to the core
  // before mailsmtp_connect reads the greeting.
  mSmtp = mailsmtp_new(0, nullptr);
  mailsmtp_set_timeout(mSmtp, mCore->timeout);
  mCore->attach(stream);
  const int r = mailsmtp_connect(mSmtp, stream);
  if (r != MAILSMTP_NO_ERROR) {
    rememberResponse();
    disconnect();  // libetpan has closed the stream already
    return ErrorConnection;
  }
  error = greet();
  if (error != ErrorNone) return error;
  if (mCore->connectionType == ConnectionTypeStartTLS) {
    // The esmtp flags come from the EHLO reply; if STARTTLS was not offered or the command fails,
    // the session disconnects rather than carry on in clear.
    if (!(mSmtp->esmtp & MAILSMTP_ESMTP_STARTTLS) || mailesmtp_starttls(mSmtp) != MAILSMTP_NO_ERROR) {
      rememberResponse();
      disconnect();
      return ErrorStartTLSNotAvailable;
    }
    error = mCore->startTLS(mSmtp->stream);
    if (error != ErrorNone) {
      disconnect();
      return error;
    }
    error = greet();  // what was offered before TLS cannot be trusted
  }
  return error;
}

void SMTPSession::connect(ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  setError(error, connectIfNeeded());
}

int SMTPSession::authenticateCramSM9() {
  // "334 " is the SMTP continuation prefix and "235" the code for successful authentication.
  return mCore->authenticateCramSM9(mSmtp->stream, "334 ", "235");
}

int SMTPSession::login() {
  int error = connectIfNeeded();
  // An empty user name means no authentication: the connection is kept and ErrorNone returned, as
  // it is for a session that is already logged in.
  if (error != ErrorNone || mLoggedIn || mCore->user.empty()) return error;
  const AuthType type = mCore->authType;
  const char* mechanism = saslMechanismName(type);
  if (mechanism == nullptr) {
    // No mechanism named: take what the server offers (PLAIN, then LOGIN, then CRAM-MD5).
    if (mSmtp->auth & MAILSMTP_AUTH_PLAIN) {
      mechanism = "PLAIN";
    } else if (mSmtp->auth & MAILSMTP_AUTH_LOGIN) {
      mechanism = "LOGIN";
    } else if (mSmtp->auth & MAILSMTP_AUTH_CRAM_MD5) {
      mechanism = "CRAM-MD5";
    }
  }
  // CRAM-SM9 needs AuthTypeChoose, the core's choice and the keyword in the EHLO text, and takes
  // precedence over any mechanism chosen above.
  const bool cramSM9 = type == AuthTypeChoose && mCore->choosesCramSM9() && offers("DIS-CRAM-SM9");
  if (!cramSM9 && mechanism == nullptr) return ErrorNone;  // the server asks for no login
  int r;
  {
    PrivateWrites privacy(mSmtp->stream);
    if (cramSM9) {
      error = authenticateCramSM9();
      // Maps the core's ErrorCode back to libetpan codes, as the POP session does, so mapError
      // handles both paths alike.
      r = error == ErrorNone ? MAILSMTP_NO_ERROR
                             : (error == ErrorConnection ? MAILSMTP_ERROR_STREAM : MAILSMTP_ERROR_AUTH_LOGIN);
    } else {
      const std::string local = net::localAddress(mSmtp->stream);
      const std::string remote = net::remoteAddress(mSmtp->stream);
      r = mailesmtp_auth_sasl(mSmtp, mechanism, mCore->host.c_str(), local.c_str(), remote.c_str(),
                              mCore->user.c_str(), mCore->user.c_str(), mCore->password.c_str(), nullptr);
    }
  }
  error = mapError(r, ErrorAuthentication);
  // Any mapped failure other than a connection error is reported as an authentication failure,
  // e.g. ErrorAuthenticationRequired or ErrorStorageLimit becomes ErrorAuthentication.
  if (error != ErrorNone && error != ErrorConnection) error = ErrorAuthentication;
  if (error == ErrorNone) mLoggedIn = true;
  return error;
}

void SMTPSession::loginIfNeeded(ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  setError(error, login());
}

// Static trampoline for libetpan; context is the session registered in send. The counts are stored
// so send can tell afterwards whether the final report was made.
void SMTPSession::progressHandler(size_t current, size_t maximum, void* context) {
  auto* session = static_cast<SMTPSession*>(context);
  session->mProgressCurrent = current;
  session->mProgressTotal = maximum;
  if (session->mProgress != nullptr) {
    session->mProgress->bodyProgress(session, static_cast<unsigned int>(current), static_cast<unsigned int>(maximum));
  }
}

// Every argument check comes before any network traffic, in this order: null data, empty sender,
// no recipients, unsafe address.
int SMTPSession::send(const std::string& from, const std::vector<std::string>& recipients, Data* messageData,
                      SMTPProgressCallback* callback) {
  if (messageData == nullptr) return ErrorInvalidArgument;
  if (from.empty()) return ErrorNoSender;
  if (recipients.empty()) return ErrorNoRecipient;
  if (!isSafeEnvelopeAddress(from) ||
      !std::all_of(recipients.begin(), recipients.end(), isSafeEnvelopeAddress)) {
    return ErrorInvalidArgument;
  }
  // Cleared before connecting so that a cancel from before this call does not end it.
  mCore->clearCancel();
  int error = login();
  if (error != ErrorNone) return error;
  if (mCore->cancelRequested()) {  // cancelled while connecting
    disconnect();
    return ErrorSendMessage;
  }
  int r = mailsmtp_mail(mSmtp, from.c_str());
  if (r != MAILSMTP_NO_ERROR) return mapError(r, ErrorSendMessage);
  for (const std::string& recipient : recipients) {
    r = mailsmtp_rcpt(mSmtp, recipient.c_str());
    // One refused recipient aborts the whole send. RSET ends the open transaction so the
    // connection can be reused; mSmtp is checked because mapError may have disconnected.
    if (r != MAILSMTP_NO_ERROR) {
      error = mapError(r, ErrorSendMessage);
      if (mSmtp != nullptr) mailsmtp_reset(mSmtp);
      return error;
    }
  }
  // Filtering comes after RCPT, so blind copies taken from the original header still receive the
  // message while its text no longer names them.
  if (Data* filtered = withoutBcc(messageData)) messageData = filtered;
  r = mailsmtp_data(mSmtp);
  if (r != MAILSMTP_NO_ERROR) {
    error = mapError(r, ErrorSendMessage);
    if (mSmtp != nullptr) mailsmtp_reset(mSmtp);  // the refused DATA left the transaction open
    return error;
  }
  // The callback is held only for the body transfer and cleared once it is done.
  mProgress = callback;
  mProgressCurrent = 0;
  // Preset so that if libetpan never calls back, current 0 differs from total and the final report
  // below still runs.
  mProgressTotal = messageData->length();
  mailsmtp_set_progress_callback(mSmtp, &SMTPSession::progressHandler, this);
  r = mailsmtp_data_message(mSmtp, messageData->bytes(), messageData->length());
  // Unregistered right away so later commands on this connection report no progress.
  if (mSmtp != nullptr) mailsmtp_set_progress_callback(mSmtp, nullptr, nullptr);
  // libetpan reports whole buffers only: the last part and small messages get no call of their own.
  if (r == MAILSMTP_NO_ERROR && callback != nullptr && mProgressCurrent != mProgressTotal) {
    // e.g. a 500-byte message with no handler call gets a single report of (500, 500).
    callback->bodyProgress(this, static_cast<unsigned int>(mProgressTotal), static_cast<unsigned int>(mProgressTotal));
  }
  mProgress = nullptr;
  // Read before mapError, which may disconnect and null mSmtp.
  const bool cancelled = mSmtp != nullptr && net::isCancelled(mSmtp->stream);
  error = mapError(r, ErrorSendMessage);
  // A cancelled or broken transmission leaves the server mid-message: the connection cannot be reused.
  // A message the server has accepted went out, however late a cancel came.
  if (cancelled || error == ErrorConnection) {
    disconnect();
    // A message the server accepted gives ErrorNone even though the connection is dropped; a
    // failed one gives ErrorSendMessage rather than ErrorConnection.
    return r == MAILSMTP_NO_ERROR ? ErrorNone : ErrorSendMessage;
  }
  return error;
}

void SMTPSession::sendMessage(Data* messageData, SMTPProgressCallback* callback, ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  std::string from;
  std::vector<std::string> recipients;
  // With null data nothing is parsed and send returns ErrorInvalidArgument.
  if (messageData != nullptr) envelopeOf(messageData, from, recipients);
  removeRepeats(recipients);
  setError(error, send(from, recipients, messageData, callback));
}

void SMTPSession::sendMessage(String* from, Array* recipients, Data* messageData, SMTPProgressCallback* callback,
                              ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  std::vector<std::string> to;
  for (unsigned int i = 0; recipients != nullptr && i < recipients->count(); ++i) {
    // Each element is read as a String and sent as UTF-8; the array is not otherwise checked.
    to.push_back(recipients->at<String>(i)->utf8());
  }
  removeRepeats(to);
  setError(error, send(textOf(from), to, messageData, callback));
}

void SMTPSession::cancelMessageSending() { mCore->cancel(); }

// Framing is checked before connecting, so a rejected command opens no connection. Unlike POP,
// every continuation line is read and only the last is returned: "250-a", "250-b", "250 c" gives
// "250 c", and a line of three characters or fewer also ends the loop.
String* SMTPSession::customCommand(String* command, ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  std::string line;
  if (!frameCustomCommand(textOf(command), line)) {
    setError(error, ErrorInvalidArgument);
    return nullptr;
  }
  const int result = connectIfNeeded();
  if (result != ErrorNone) {
    setError(error, result);
    return nullptr;
  }
  std::string reply;
  bool ok = mCore->writeLine(mSmtp->stream, line, true);
  // A reply's last line has a blank (or nothing) after its three digits; "250-" lines continue it.
  while (ok && (ok = mCore->readLine(mSmtp->stream, reply)) && reply.size() > 3 && reply[3] == '-') {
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

void SMTPSession::customCommand(ErrorCode* error, String* command, String** reply) {
  String* answer = customCommand(command, error);
  if (reply != nullptr) *reply = answer != nullptr ? answer : String::string();
}

}  // namespace mailcore
