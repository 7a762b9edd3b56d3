/*
 * Runs the machinery the three sessions share: per-call limits, the stream a cancel may reach,
 * logging, and line I/O for exchanges libetpan does not carry. Every public session call opens a
 * Call, and the outermost one resets the bounds that endpoint() hands to the stream. openStream
 * installs the traffic and free hooks, the session attaches the stream so that cancel() can reach
 * it under mStreamMutex, and streamFreed forgets it if libetpan frees it first.
 */
#include "mailcore/session/MCSessionCore.h"

#include <vector>

#include "mailcore/MCData.h"
#include "mailcore/MCString.h"

namespace mailcore {

SessionCore::SessionCore(void* owner, unsigned int defaultPort)
    : port(defaultPort), mOwner(owner), mLineBuffer(mmap_string_new("")) {}

SessionCore::~SessionCore() { mmap_string_free(mLineBuffer); }

void SessionCore::setLogger(ConnectionLogger* logger) { mLogger = logger; }

net::Endpoint SessionCore::endpoint() {
  net::Endpoint result;
  result.host = host;
  result.port = port;
  result.timeoutSeconds = timeout;
  result.checkCertificate = checkCertificate;
  result.clientCertificate = certificatePath;
  result.clientKey = keyPath;
  result.clientKeyPassword = keyPassword;
  // The stream gets a pointer to mBounds, so the limits a Call sets and the overran flag it reads
  // are the ones the stream's I/O uses.
  mBounds.literals = literals;
  result.bounds = &mBounds;
  return result;
}

SessionCore::Call::Call(SessionCore& core, ErrorCode* error)
    : mCore(core), mError(error), mOutermost(core.mCallDepth++ == 0) {
  if (!mOutermost) return;
  mCore.mBounds.overran = false;
  mCore.mBounds.timedOut = false;
  mCore.mBounds.maxMessage = mCore.maximumMessageSize > 0 ? mCore.maximumMessageSize : kDefaultMaximumMessageSize;
  mCore.restartDeadline();
}

SessionCore::Call::~Call() {
  if (mOutermost) {
    // An overrun fails the call with ErrorConnection whatever the inner code set, after dropping
    // the connection when the session supplied a way to.
    if (mCore.mBounds.overran) {
      if (mCore.dropConnection) mCore.dropConnection();
      setError(mError, ErrorConnection);
    }
    mCore.mLastCallTimedOut = mCore.mBounds.timedOut;
    mCore.mBounds.overran = false;
    mCore.mBounds.timedOut = false;
    mCore.mBounds.deadline = std::chrono::steady_clock::time_point::max();
  }
  --mCore.mCallDepth;
}

void SessionCore::restartDeadline() {
  // A setting of 0 or less means 600 s, so the deadline becomes now plus 600 seconds.
  const time_t seconds = callDeadline > 0 ? callDeadline : kDefaultCallDeadline;
  mBounds.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

int SessionCore::openStream(mailstream** result) {
  const int error = net::open(endpoint(), connectionType == ConnectionTypeTLS, result);
  if (error == ErrorNone) {
    // The hooks are installed only after a successful open.
    net::setTrafficSink(*result, &SessionCore::traffic, this);
    net::setFreeHook(*result, &SessionCore::streamFreed, this);
  }
  return error;
}

// The protocol library may free the stream inside any call (a failed greeting, QUIT, LOGOUT): forget it
// under the lock then, so that a cancel from another thread never reaches a freed stream.
void SessionCore::streamFreed(void* context, mailstream_low* low) {
  auto* core = static_cast<SessionCore*>(context);
  std::lock_guard<std::mutex> lock(core->mStreamMutex);
  // The low-level pointers are compared, so freeing a stream other than the attached one leaves
  // mStream alone.
  if (core->mStream != nullptr && mailstream_get_low(core->mStream) == low) core->mStream = nullptr;
}

int SessionCore::startTLS(mailstream* stream) { return net::startTLS(stream, endpoint()); }

void SessionCore::attach(mailstream* stream) {
  std::lock_guard<std::mutex> lock(mStreamMutex);
  mStream = stream;
}

void SessionCore::detach() {
  std::lock_guard<std::mutex> lock(mStreamMutex);
  mStream = nullptr;
}

void SessionCore::cancel() {
  // The flag is set before the lock is taken, so a send that has no stream yet still sees the
  // cancel.
  mCancelRequested = true;
  std::lock_guard<std::mutex> lock(mStreamMutex);
  net::cancel(mStream);
}

void SessionCore::traffic(void* context, net::Traffic kind, const char* bytes, std::size_t length) {
  auto* core = static_cast<SessionCore*>(context);
  if (core->mLogger == nullptr) return;
  Data* data = nullptr;
  // A private write is logged with null data, so its bytes never reach the logger; the cast relies
  // on net::Traffic and ConnectionLogType sharing their numbering.
  if (bytes != nullptr && kind != net::Traffic::SentPrivate) {
    data = new Data(bytes, length);
  }
  core->mLogger->log(core->mOwner, static_cast<ConnectionLogType>(kind), data);
  if (data != nullptr) data->release();
}

void SessionCore::reportParseError(const char* what) {
  if (mLogger == nullptr) return;
  Data* data = new Data(what, std::char_traits<char>::length(what));
  mLogger->log(mOwner, ConnectionLogTypeErrorParse, data);
  data->release();
}

bool SessionCore::writeLine(mailstream* stream, const std::string& line, bool secret) {
  if (stream == nullptr) return false;
  PrivateWrites privacy(secret ? stream : nullptr);
  const std::string framed = line + "\r\n";
  return net::writeAll(stream, framed.data(), framed.size());
}

bool SessionCore::readLine(mailstream* stream, std::string& line) {
  if (stream == nullptr) return false;
  const char* text = mailstream_read_line_remove_eol(stream, mLineBuffer);
  if (text == nullptr) return false;
  line.assign(mLineBuffer->str, mLineBuffer->len);
  return true;
}

std::string textOf(const String* value) { return value != nullptr ? value->utf8() : std::string(); }

const char* saslMechanismName(AuthType type) {
  switch (type) {
    case AuthTypeSASLCRAMMD5: return "CRAM-MD5";
    case AuthTypeSASLPlain: return "PLAIN";
    case AuthTypeSASLGSSAPI: return "GSSAPI";
    case AuthTypeSASLDIGESTMD5: return "DIGEST-MD5";
    case AuthTypeSASLLogin: return "LOGIN";
    case AuthTypeSASLSRP: return "SRP";
    case AuthTypeSASLNTLM: return "NTLM";
    case AuthTypeSASLKerberosV4: return "KERBEROS_V4";
    default: return nullptr;
  }
}

bool frameCustomCommand(const std::string& command, std::string& line) {
  line = command;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line.find_first_of("\r\n") == std::string::npos && !line.empty();
}

int SessionCore::authenticateCramSM9(mailstream* stream, const std::string& challengePrefix,
                                     const std::string& successPrefix) {
  if (!writeLine(stream, "AUTH DIS-CRAM-SM9", false)) return ErrorConnection;
  std::string line;
  if (!readLine(stream, line)) return ErrorConnection;
  lastResponse = line;
  if (line.rfind(challengePrefix, 0) != 0) return ErrorAuthentication;
  std::string answer;
  // The challenge is the text after the prefix: with the prefix "+ ", the line "+ abc" gives
  // "abc".
  const bool answered = answerCramSM9(cramSM9, user, line.substr(challengePrefix.size()), answer);
  // When the callback refused, "*" is sent so that the server still ends the exchange; its last
  // line is read all the same, and the result is ErrorAuthentication.
  if (!writeLine(stream, answered ? answer : std::string("*"), true)) return ErrorConnection;
  if (!readLine(stream, line)) return ErrorConnection;
  lastResponse = line;
  return answered && line.rfind(successPrefix, 0) == 0 ? ErrorNone : ErrorAuthentication;
}

bool answerCramSM9(AuthCramSM9Callback callback, const std::string& user, const std::string& challenge,
                   std::string& answer) {
  if (callback == nullptr || challenge.empty()) return false;
  // The buffer holds 8192 bytes; length goes in as that capacity and comes back as the answer's
  // length.
  std::vector<char> output(8192, '\0');
  unsigned int length = static_cast<unsigned int>(output.size());
  if (callback(user.c_str(), challenge.c_str(), static_cast<unsigned int>(challenge.size()), output.data(),
               &length) != 1 ||
      length > output.size()) {
    return false;
  }
  answer.assign(output.data(), length);
  // An answer containing CR or LF is refused, since writeLine sends exactly one line.
  return answer.find_first_of("\r\n") == std::string::npos;
}

}  // namespace mailcore
