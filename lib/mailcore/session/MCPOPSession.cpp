/*
 * Runs a POP3 client over libetpan's mailpop3 handle, with the connection, login and capability
 * state kept in mPop, mLoggedIn and mCapabilities and reset together by disconnect. Each public
 * call opens a SessionCore::Call and then goes through connectIfNeeded, which opens the stream,
 * reads the greeting and CAPA, and optionally upgrades with STLS, or through login, which builds
 * on it. Results from libetpan pass through mapError, which records the server's answer and drops
 * the connection on stream failures, so the next call reconnects. Message bodies are not read with
 * libetpan's RETR: fetchMessage sends RETR itself and reads line by line so it can report
 * progress.
 */
#include "mailcore/session/MCPOPSession.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <libetpan/libetpan.h>

#include "mailcore/MCArray.h"
#include "mailcore/MCData.h"
#include "mailcore/MCIndexSet.h"
#include "mailcore/MCString.h"
#include "mailcore/session/MCSessionCore.h"

namespace mailcore {
namespace {

// Pairs a keyword as the server writes it with the POPCapability it becomes; readCapabilities
// compares with strcasecmp, so "uidl" matches "UIDL".
struct CapaName {
  const char* name;
  POPCapability capability;
};

// Keywords taken from top-level CAPA lines; a keyword not listed here adds nothing, and the "SASL"
// line is looked up in kSaslNames instead.
const CapaName kCapaNames[] = {
    {"USER", POPCapabilityUser},       {"TOP", POPCapabilityTop},
    {"UIDL", POPCapabilityUIDL},       {"STLS", POPCapabilitySTLS},
    {"PIPELINING", POPCapabilityPipelining}, {"RESP-CODES", POPCapabilityRespCodes},
    {"EXPIRE", POPCapabilityExpire},   {"LOGIN-DELAY", POPCapabilityLoginDelay},
    {"IMPLEMENTATION", POPCapabilityImplementation},
};

// Cap on the buffer reserved before a body arrives: 32u << 20 is 33,554,432 bytes. A larger body
// still reads in full; the string just grows as lines are appended.
const std::size_t kMaxReserve = 32u << 20;

// Mechanism names searched among the parameters of a "SASL" CAPA line, e.g. "SASL PLAIN LOGIN"
// inserts POPCapabilitySASLPlain and POPCapabilitySASLLogin.
const CapaName kSaslNames[] = {
    {"ANONYMOUS", POPCapabilitySASLAnonymous}, {"CRAM-MD5", POPCapabilitySASLCRAMMD5},
    {"DIGEST-MD5", POPCapabilitySASLDIGESTMD5}, {"EXTERNAL", POPCapabilitySASLExternal},
    {"GSSAPI", POPCapabilitySASLGSSAPI},       {"KERBEROS_V4", POPCapabilitySASLKerberosV4},
    {"LOGIN", POPCapabilitySASLLogin},         {"NTLM", POPCapabilitySASLNTLM},
    {"OTP", POPCapabilitySASLOTP},             {"PLAIN", POPCapabilitySASLPlain},
    {"SKEY", POPCapabilitySASLSKey},           {"SRP", POPCapabilitySASLSRP},
    {"XOAUTH2", POPCapabilityXOAuth2},         {"DIS-CRAM-SM9", POPCapabilitySASLDisCramSM9},
};



}  // namespace

// 110 is the default port handed to Session; the hook lets the core tear down this session's
// connection through the same disconnect path.
POPSession::POPSession() : Session(110) {
  mCore->dropConnection = [this] { disconnect(); };
}

// Runs disconnect, so QUIT is sent while the stream is still usable and messages marked by DELE
// are removed by the server.
POPSession::~POPSession() { disconnect(); }


void POPSession::cancelTransfer() { mCore->cancel(); }

// Gives 1 only when the handle exists, has a stream, login has succeeded and the peer is still
// there; a session that is connected but not logged in gives 0.
int POPSession::getSessionStatus() const {
  return mPop != nullptr && mPop->pop3_stream != nullptr && mLoggedIn && !net::peerGone(mPop->pop3_stream) ? 1 : 0;
}

String* POPSession::getLastResponse() const { return String::stringWithStdString(mCore->lastResponse); }

// Copies libetpan's last answer into the core so getLastResponse still reports it after mPop is
// freed; a null answer leaves the previous text in place.
void POPSession::rememberResponse() {
  if (mPop != nullptr && mPop->pop3_response != nullptr) mCore->lastResponse = mPop->pop3_response;
}

// Returns at once when nothing is open, so repeated calls are harmless. QUIT is skipped on a
// cancelled stream; the handle is detached from the core before it is freed, and all three members
// are reset so the next connectIfNeeded starts from scratch.
void POPSession::disconnect() {
  SessionCore::Call call(*mCore, nullptr);
  if (mPop == nullptr) return;
  if (mPop->pop3_stream != nullptr && !net::isCancelled(mPop->pop3_stream)) mailpop3_quit(mPop);
  mCore->detach();
  mailpop3_free(mPop);
  mPop = nullptr;
  mLoggedIn = false;
  mCapabilities.clear();
}

// Records the answer first, before a disconnect below could free the handle. Stream and
// refused-connection codes disconnect, since the stream cannot be reused; authentication codes
// keep the connection open; any other code becomes the caller's fallback, e.g.
// ErrorFetchMessageList for LIST.
int POPSession::mapError(int etpanError, int fallback) {
  rememberResponse();
  switch (etpanError) {
    case MAILPOP3_NO_ERROR: return ErrorNone;
    case MAILPOP3_ERROR_STREAM:
    case MAILPOP3_ERROR_CONNECTION_REFUSED:
      disconnect();
      return ErrorConnection;
    case MAILPOP3_ERROR_BAD_USER:
    case MAILPOP3_ERROR_BAD_PASSWORD:
    case MAILPOP3_ERROR_DENIED:
    case MAILPOP3_ERROR_UNAUTHORIZED:
      return ErrorAuthentication;
    case MAILPOP3_ERROR_STLS_NOT_SUPPORTED: return ErrorStartTLSNotAvailable;
    default: return fallback;
  }
}

// Rebuilds the set from nothing; when CAPA fails the set stays empty and hasCapability answers
// false for every value.
void POPSession::readCapabilities() {
  mCapabilities.clear();
  clist* list = nullptr;
  if (mailpop3_capa(mPop, &list) != MAILPOP3_NO_ERROR) return;
  for (clistiter* it = firstOf(list); it != nullptr; it = clist_next(it)) {
    auto* capa = static_cast<struct mailpop3_capa*>(clist_content(it));
    // The SASL line's parameters are mechanism names rather than capabilities themselves; continue
    // skips the kCapaNames lookup for it.
    if (::strcasecmp(capa->cap_name, "SASL") == 0) {
      for (clistiter* p = firstOf(capa->cap_param); p != nullptr; p = clist_next(p)) {
        const char* mechanism = static_cast<const char*>(clist_content(p));
        for (const CapaName& entry : kSaslNames) {
          if (::strcasecmp(mechanism, entry.name) == 0) mCapabilities.insert(entry.capability);
        }
      }
      continue;
    }
    for (const CapaName& entry : kCapaNames) {
      if (::strcasecmp(capa->cap_name, entry.name) == 0) mCapabilities.insert(entry.capability);
    }
  }
  mailpop3_capa_resp_free(list);
}

// Reuses a live connection with no traffic; otherwise clears any leftover handle, opens a stream
// through the core, then creates the handle, sets its timeout and attaches the stream before
// mailpop3_connect reads the greeting.
int POPSession::connectIfNeeded() {
  if (mPop != nullptr && mPop->pop3_stream != nullptr && !net::peerGone(mPop->pop3_stream)) return ErrorNone;
  disconnect();
  mailstream* stream = nullptr;
  int error = mCore->openStream(&stream);
  if (error != ErrorNone) return error;
  mPop = mailpop3_new(0, nullptr);
  mailpop3_set_timeout(mPop, mCore->timeout);
  mCore->attach(stream);
  const int r = mailpop3_connect(mPop, stream);
  if (r != MAILPOP3_NO_ERROR) {
    rememberResponse();
    // If libetpan never took the stream into pop3_stream, it is closed here; once it holds it,
    // mailpop3_free in disconnect releases it with the handle.
    if (mPop->pop3_stream == nullptr) mailstream_close(stream);
    disconnect();
    return ErrorConnection;
  }
  rememberResponse();
  // Capabilities are read before any login so login can check for the SASL mechanism it may
  // choose.
  readCapabilities();
  // With STARTTLS the STLS command and then the TLS handshake run on the same stream; a failure of
  // either disconnects, so no login is ever sent in clear.
  if (mCore->connectionType == ConnectionTypeStartTLS) {
    if (mailpop3_stls(mPop) != MAILPOP3_NO_ERROR) {
      rememberResponse();
      disconnect();
      return ErrorStartTLSNotAvailable;
    }
    error = mCore->startTLS(mPop->pop3_stream);
    if (error != ErrorNone) {
      disconnect();
      return error;
    }
    readCapabilities();  // what was said before TLS cannot be trusted
  }
  return ErrorNone;
}

void POPSession::connect(ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  setError(error, connectIfNeeded());
}

int POPSession::authenticateCramSM9() {
  // "+ " is the continuation prefix and "+OK" the success prefix that the core's exchange looks
  // for.
  const int error = mCore->authenticateCramSM9(mPop->pop3_stream, "+ ", "+OK");
  // libetpan did not see this exchange: without its transaction state it refuses LIST, RETR and DELE.
  constexpr int kLibetpanTransactionState = 2;  // POP3_STATE_TRANSACTION, private to libetpan
  if (error == ErrorNone) mPop->pop3_state = kLibetpanTransactionState;
  return error;
}

// Connects first; an already logged-in session returns ErrorNone without traffic. CRAM-SM9 is used
// only under AuthTypeChoose when the core chooses it and CAPA listed it; otherwise a named SASL
// mechanism, otherwise USER then PASS, with PASS sent only after USER is accepted.
int POPSession::login() {
  int error = connectIfNeeded();
  if (error != ErrorNone || mLoggedIn) return error;
  const AuthType type = mCore->authType;
  int r;
  {
    // The PrivateWrites guard spans only the block that sends credentials and ends before any
    // error handling.
    PrivateWrites privacy(mPop->pop3_stream);
    if (type == AuthTypeChoose && mCore->choosesCramSM9() && hasCapability(POPCapabilitySASLDisCramSM9)) {
      error = authenticateCramSM9();
      // Turns the core's ErrorCode back into a libetpan code so the shared handling below applies:
      // ErrorConnection becomes a stream error, anything else a bad password.
      r = error == ErrorNone ? MAILPOP3_NO_ERROR
                             : (error == ErrorConnection ? MAILPOP3_ERROR_STREAM : MAILPOP3_ERROR_BAD_PASSWORD);
    } else if (const char* mechanism = saslMechanismName(type)) {
      const std::string local = net::localAddress(mPop->pop3_stream);
      const std::string remote = net::remoteAddress(mPop->pop3_stream);
      // The user name goes in as both the authentication and the authorization identity; the realm
      // is null.
      r = mailpop3_auth(mPop, mechanism, mCore->host.c_str(), local.c_str(), remote.c_str(), mCore->user.c_str(),
                        mCore->user.c_str(), mCore->password.c_str(), nullptr);
    } else {
      r = mailpop3_user(mPop, mCore->user.c_str());
      if (r == MAILPOP3_NO_ERROR) r = mailpop3_pass(mPop, mCore->password.c_str());
    }
  }
  // Any failure except a stream error is reported as ErrorAuthentication whatever its code, and
  // the connection stays open; only a stream error reaches mapError's disconnect.
  if (r != MAILPOP3_NO_ERROR && r != MAILPOP3_ERROR_STREAM) {
    rememberResponse();
    return ErrorAuthentication;
  }
  error = mapError(r, ErrorAuthentication);
  if (error == ErrorNone) mLoggedIn = true;
  return error;
}

void POPSession::checkAccount(ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  setError(error, login());
}

// Connects without logging in and re-reads CAPA, so a reused connection reports current values
// rather than those from when it was opened.
IndexSet* POPSession::capa(ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  const int result = connectIfNeeded();
  setError(error, result);
  if (result != ErrorNone) return nullptr;
  readCapabilities();
  IndexSet* set = IndexSet::indexSet();
  for (int capability : mCapabilities) set->addIndex(static_cast<uint64_t>(capability));
  return call.keep(set);
}

void POPSession::stat(unsigned int* count, unsigned int* size, ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  int result = login();
  if (result == ErrorNone) {
    struct mailpop3_stat_response* answer = nullptr;
    result = mapError(mailpop3_stat(mPop, &answer), ErrorFetchMessageList);
    if (result == ErrorNone && answer != nullptr) {
      if (count != nullptr) *count = answer->msgs_count;
      if (size != nullptr) *size = static_cast<unsigned int>(answer->msgs_size);
    }
    if (answer != nullptr) mailpop3_stat_resp_free(answer);
  }
  setError(error, result);
}

// Entries marked deleted in this session are skipped, and one without a UIDL leaves its uid unset.
// Each message is released after being added, so the array holds the only reference.
Array* POPSession::fetchMessages(ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  int result = login();
  if (result != ErrorNone) {
    setError(error, result);
    return nullptr;
  }
  carray* list = nullptr;
  result = mapError(mailpop3_list(mPop, &list), ErrorFetchMessageList);
  setError(error, result);
  if (result != ErrorNone || list == nullptr) return nullptr;
  Array* messages = Array::array();
  for (unsigned int i = 0; i < carray_count(list); ++i) {
    auto* info = static_cast<struct mailpop3_msg_info*>(carray_get(list, i));
    if (info == nullptr || info->msg_deleted) continue;
    auto* message = new POPMessageInfo;
    message->setIndex(info->msg_index);
    message->setSize(info->msg_size);
    if (info->msg_uidl != nullptr) message->setUid(String::stringWithUTF8Characters(info->msg_uidl));
    messages->addObject(message);
    message->release();
  }
  return call.keep(messages);  // the list itself belongs to the session
}

// Sends RETR itself instead of using mailpop3_retr so that each line can be reported. A failed
// write or read drops the connection; a reply that is not "+OK" gives ErrorFetch and keeps it.
Data* POPSession::fetchMessage(unsigned int index, POPProgressCallback* progressCallback, ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  int result = login();
  if (result != ErrorNone) {
    setError(error, result);
    return nullptr;
  }
  mailstream* stream = mPop->pop3_stream;
  std::string line;
  if (!mCore->writeLine(stream, "RETR " + std::to_string(index), false) || !mCore->readLine(stream, line)) {
    disconnect();
    setError(error, ErrorConnection);
    return nullptr;
  }
  mCore->lastResponse = line;
  if (line.rfind("+OK", 0) != 0) {
    setError(error, ErrorFetch);
    return nullptr;
  }
  // "+OK <size> octets" gives the total for the progress; without it the listing may know it.
  unsigned int total = static_cast<unsigned int>(std::strtoul(line.c_str() + 3, nullptr, 10));
  if (total == 0 && mPop->pop3_msg_tab != nullptr) {
    for (unsigned int i = 0; i < carray_count(mPop->pop3_msg_tab); ++i) {
      auto* info = static_cast<struct mailpop3_msg_info*>(carray_get(mPop->pop3_msg_tab, i));
      if (info != nullptr && info->msg_index == index) total = info->msg_size;
    }
  }
  Data* data = Data::data();
  std::string body;
  // The announced size is the server's word: reserve at most a modest part of it up front.
  body.reserve(std::min<std::size_t>(total, kMaxReserve) + 1024);
  net::beginBody(stream);
  for (;;) {
    if (!mCore->readLine(stream, line)) {
      disconnect();
      setError(error, ErrorConnection);
      return nullptr;
    }
    // A lone "." ends the multi-line answer and is not part of the message.
    if (line == ".") break;
    // "..From" becomes ".From"; a line with one leading dot that is not "." alone is kept as it
    // is.
    const std::size_t skip = line.rfind("..", 0) == 0 ? 1 : 0;  // dot-stuffing
    body.append(line, skip, std::string::npos);
    // readLine hands back lines without their terminator (the "." test relies on this), so CR LF
    // is put back for each one.
    body.append("\r\n");
    mCore->lastResponse.assign(line, skip, std::string::npos);
    if (progressCallback != nullptr) {
      // The count is of unstuffed bytes plus the restored CR LFs, so it need not end exactly at
      // total.
      progressCallback->bodyProgress(this, static_cast<unsigned int>(body.size()), total);
    }
  }
  net::endBody(stream);
  data->setBytes(body.data(), static_cast<unsigned int>(body.size()));
  setError(error, ErrorNone);
  return call.keep(data);
}

void POPSession::deleteMessage(unsigned int index, ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  int result = login();
  if (result == ErrorNone) result = mapError(mailpop3_dele(mPop, index), ErrorDeleteMessage);
  setError(error, result);
}

// The error is set to ErrorNone first, so a null or empty set reports success.
void POPSession::deleteMessages(IndexSet* indexes, ErrorCode* error) {
  SessionCore::Call call(*mCore, error);
  setError(error, ErrorNone);
  if (indexes == nullptr) return;
  for (const Range& range : indexes->allRanges()) {
    // Range bounds are inclusive: range 3 to 5 sends DELE 3, DELE 4, DELE 5; indices above
    // UINT32_MAX are not sent.
    for (uint64_t index = RangeLeftBound(range); index <= RangeRightBound(range) && index <= UINT32_MAX; ++index) {
      deleteMessage(static_cast<unsigned int>(index), error);
      // Stops at the first failure; earlier messages stay marked. With a null error the failure
      // cannot be seen here and the loop carries on through every index.
      if (error != nullptr && *error != ErrorNone) return;
    }
  }
}

// The command is checked and framed before connecting, so a rejected command opens no connection.
String* POPSession::customCommand(String* command, ErrorCode* error) {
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
  if (!mCore->writeLine(mPop->pop3_stream, line, true) || !mCore->readLine(mPop->pop3_stream, reply)) {
    disconnect();
    setError(error, ErrorConnection);
    return nullptr;
  }
  mCore->lastResponse = reply;
  setError(error, ErrorNone);
  return call.keep(String::stringWithStdString(reply));
}

void POPSession::customCommand(ErrorCode* error, String* command, String** reply) {
  String* answer = customCommand(command, error);
  if (reply != nullptr) *reply = answer != nullptr ? answer : String::string();
}

}  // namespace mailcore
