/*
 * Runs the client side of the server's line protocol. Each start function validates the user and
 * takes a settings snapshot from the AuthContext singleton. Except startVerifyWithFd, each then
 * opens a socket that Connection closes on every return, reads and discards the greeting, and maps
 * replies through checkResponse. startBind and startVerify download and store a key (XGETKEY) when
 * the engine lacks the user, then record the user as bound on success. startVerifyWithFd uses the
 * caller's connection and, on two device-unknown codes, registers the device with an encrypted
 * report before retrying. The RequestLine builders only produce lines, without any network I/O.
 */
#include "protocol/auth/AuthExchanges.h"

#include <memory>
#include <vector>

#include "protocol/auth/AuthContext.h"
#include "protocol/auth/AuthDigests.h"
#include "protocol/auth/AuthEngine.h"
#include "protocol/auth/AuthLine.h"
#include "protocol/auth/AuthReply.h"
#include "protocol/auth/AuthResponse.h"

namespace plimoauth {

namespace {

// The two -ERR codes on which startVerifyWithFd registers the device and sends XAUTH again; it
// returns any other code unchanged.
constexpr int kDeviceUnknown = 5549;
constexpr int kDeviceUnknownToo = 5531;
// A verification on the caller's connection registers the device at most this often.
constexpr int kMaxRegistrations = 2;

const char kCrLf[] = "\r\n";

// rfind starting at position 0 can only match at the start, so this tests for a prefix without
// scanning the rest of the text.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A user the request lines can carry: -2009 for an empty or unsafe one, -221 for a too long one.
int checkUser(const std::string& user) {
  if (!isSafeWord(user)) return kErrMissingArgument;
  return user.size() > kMaxUserLength ? kErrUserTooLong : kAuthOk;
}

// A socket closed when the exchange ends.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  // Closing in the destructor covers every early return in the exchanges; copying is deleted so
  // that only one object closes the descriptor.
  ~Connection() { closeSocket(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// For example, user "alice" with digest "D1" gives "XAUTH alice D1" followed by CR LF.
std::string xauthLine(const std::string& user, const std::string& digest) {
  return "XAUTH " + user + " " + digest + kCrLf;
}

std::string answerLine(const std::string& user, const std::string& challenge, int mode, const AuthSettings& settings,
                       const AuthEngine& engine) {
  return "XRESP " + computeResponse(challenge, user, mode, settings.clientId, engine) + kCrLf;
}

// The key is stored under the initial password bindHmac(clientId), clientId becomes the current
// user, and the password is then changed to makeDevicePin(clientId). That is the password
// autoLoginDeviceKeys later logs in with. A failed store stops here with the engine's result; the
// result of makeCurrent is ignored.
int storeKeyToDevice(const std::string& keyText, const std::string& clientId, const AuthEngine& engine) {
  if (!engine.deviceLoggedIn()) engine.loginDevice();
  const std::string initialPassword = bindHmac(clientId);
  const int stored = engine.storeKey(keyText, initialPassword);
  if (stored != 1) return stored;
  engine.makeCurrent(clientId);
  return engine.changePassword(initialPassword, makeDevicePin(clientId));
}

// Runs on the same channel right after an accepted XBIND or XRESP. A send failure returns the
// send's code, and a non-OK reply goes through checkResponse. The key is the second
// space-separated word of the reply.
int doGetKey(const LineChannel& channel, const std::string& clientId, const AuthEngine& engine) {
  const int sent = channel.sendLine(std::string("XGETKEY") + kCrLf);
  if (sent != 0) return sent;
  const std::string reply = channel.readReply();
  if (!isOkResponse(reply, kReplyLibrary)) return checkResponse(reply);
  std::string text = reply;
  std::vector<std::string> words;
  splitString(" ", text, words);
  // "+OK" without a key stores nothing: the device still holds no key, so the download failed.
  if (words.size() < 2 || words[1].empty()) return kErrNoReply;
  return storeKeyToDevice(words[1], clientId, engine);
}

// The device report for the server's encryption identity, in Base64; the failing engine result else.
int deviceReport(const std::string& user, const std::string& encryptionText, const AuthSettings& settings,
                 const AuthEngine& engine, std::string& report) {
  // The plaintext is the client id, a space, and its bind digest. It is encrypted for the server's
  // identity and then Base64 encoded, both within kReportTextSize.
  const std::string text = settings.clientId + " " + bindHmac(settings.clientId);
  std::vector<unsigned char> encrypted;
  const int exported = engine.exportData(user, encryptionText, text, encrypted, kReportTextSize);
  if (exported != 1) return exported;
  const int encoded = AuthEngine::base64Encode(encrypted, report, kReportTextSize);
  if (encoded != 1) return encoded;
  return report.empty() ? kErrNoReply : kAuthOk;
}

}  // namespace

// The code is optional, but a non-empty one must pass the same word check as the user. The
// greeting is read and ignored, and a failed send maps to kErrNoConnection.
int startXTFA(const std::string& user, const std::string& code) {
  const int checked = checkUser(user);
  if (checked != kAuthOk) return checked;
  if (!code.empty() && !isSafeWord(code)) return kErrMissingArgument;
  const AuthSettings settings = AuthContext::getInstance().snapshot();
  Connection connection(connectServer(settings.host, settings.port));
  if (!connection.valid()) return kErrNoConnection;
  const LineChannel channel{nullptr, connection.fd(), settings.timeoutSeconds};
  channel.readReply();
  const std::string line = "XTFA " + user + (code.empty() ? "" : " " + code) + kCrLf;
  if (channel.sendLine(line) != 0) return kErrNoConnection;
  return checkResponse(channel.readReply());
}

int startBind(const std::string& code, const std::string& user, const std::string& extra, bool force,
              bool overTls) {
  const int checked = checkUser(user);
  if (checked != kAuthOk) return checked;
  if (!isSafeWord(code) || (!extra.empty() && !isSafeWord(extra))) return kErrMissingArgument;
  AuthContext& context = AuthContext::getInstance();
  const AuthSettings settings = context.snapshot();
  const AuthEngine engine(context.engine());
  Connection connection(connectServer(settings.host, overTls ? settings.sslPort : settings.port));
  if (!connection.valid()) return kErrNoConnection;
  std::unique_ptr<TlsConnection> tls;
  if (overTls) {
    // A TLS failure returns its own result. tls is declared after connection, so it is destroyed
    // first and the session ends before the socket closes.
    const int opened = TlsConnection::open(connection.fd(), settings.host, settings.caFile, settings.timeoutSeconds, tls);
    if (opened != kAuthOk) return opened;
  }
  const LineChannel channel{tls ? tls->ssl() : nullptr, connection.fd(), settings.timeoutSeconds};
  channel.readReply();
  const std::string digest = bindHmac(settings.clientId);
  // An unanswered send shows as the missing reply that follows it.
  channel.sendLine("XBIND " + user + " " + code + " " + settings.clientId + " " + digest +
                   (extra.empty() ? "" : " " + extra) + kCrLf);
  int result = checkResponse(channel.readReply());
  // The key is downloaded when the caller forces it or the engine does not yet hold the user.
  if (result == kAuthOk && (force || !engine.userExists(user))) result = doGetKey(channel, settings.clientId, engine);
  if (result == kAuthOk) context.addBoundUser(user);
  return result;
}

int startVerify(const std::string& user, std::string& serverText) {
  AuthContext& context = AuthContext::getInstance();
  const AuthEngine engine(context.engine());
  // Runs before the user is even checked, and only when no identity is logged in, so verification
  // can use a key from an auto-login device.
  if (!engine.anyIdentityLoggedIn()) autoLoginDeviceKeys();
  const int checked = checkUser(user);
  if (checked != kAuthOk) return checked;
  const AuthSettings settings = context.snapshot();
  Connection connection(connectServer(settings.host, settings.port));
  if (!connection.valid()) return kErrNoConnection;
  const LineChannel channel{nullptr, connection.fd(), settings.timeoutSeconds};
  channel.readReply();
  const bool holdsKey = engine.userExists(user);
  // A device that already holds the user's key proves it with the bind digest; otherwise the
  // literal NEEDGETMOBILE is sent in its place.
  if (channel.sendLine(xauthLine(user, holdsKey ? bindHmac(settings.clientId) : "NEEDGETMOBILE")) != 0) {
    return kErrNoConnection;
  }
  const std::string reply = channel.readReply();
  int result;
  // On -ERR, the third token is handed back as the server's text and the reply's code becomes the
  // result. A reply that is neither -ERR nor +OK goes through checkResponse.
  if (startsWith(reply, "-ERR")) {
    serverText = getToken3(reply);
    result = getResponseCode(reply);
  } else if (!startsWith(reply, "+OK")) {
    result = checkResponse(reply);
  } else {
    if (channel.sendLine(answerLine(user, getChallenge(reply), getResponseMode(reply), settings, engine)) != 0) {
      return kErrNoConnection;
    }
    result = checkResponse(channel.readReply());
    if (result == kAuthOk && !engine.userExists(user)) result = doGetKey(channel, settings.clientId, engine);
  }
  if (result == kAuthOk) context.addBoundUser(user);
  return result;
}

int startVerifyWithFd(SSL* ssl, int fd, const std::string& user) {
  const int checked = checkUser(user);
  if (checked != kAuthOk) return checked;
  if (ssl == nullptr && fd < 0) return kErrNoConnection;
  AuthContext& context = AuthContext::getInstance();
  const AuthSettings settings = context.snapshot();
  const AuthEngine engine(context.engine());
  const LineChannel channel{ssl, fd, settings.timeoutSeconds};
  channel.readReply();
  // For example, if XAUTH gets the code 5549, the device is registered and registrations becomes
  // 1. If XAUTH again gets 5549 or 5531, a second accepted report makes it 2 and the loop ends
  // with kErrNoConnection.
  for (int registrations = 0;;) {
    if (channel.sendLine(xauthLine(user, bindHmac(settings.clientId))) != 0) return kErrNoConnection;
    const std::string reply = channel.readReply();
    if (startsWith(reply, "+OK")) {
      if (channel.sendLine(answerLine(user, getChallenge(reply), getResponseMode(reply), settings, engine)) != 0) {
        return kErrNoConnection;
      }
      return checkResponse(channel.readReply());
    }
    if (!startsWith(reply, "-ERR")) return checkResponse(reply);
    const int code = getResponseCode(reply);
    if (code != kDeviceUnknown && code != kDeviceUnknownToo) return code;
    // The send result is not checked; a lost request shows as an empty or unsafe token, which
    // returns kErrNoReply.
    channel.sendLine(std::string("XGETENCID") + kCrLf);
    const std::string encryptionText = getToken2(channel.readReply());
    if (!isSafeWord(encryptionText) || encryptionText.size() > kMaxEncryptionTextLength) return kErrNoReply;
    std::string report;
    const int made = deviceReport(user, encryptionText, settings, engine, report);
    if (made != kAuthOk) return made;
    channel.sendLine("XREPORTDID " + user + " " + report + kCrLf);
    const int reported = checkResponse(channel.readReply());
    if (reported != kAuthOk) return reported;
    // A server that keeps asking for the report after two accepted ones is not to be believed.
    if (++registrations == kMaxRegistrations) return kErrNoConnection;
  }
}

int authRequestLine(const std::string& user, std::string& line) {
  const int checked = checkUser(user);
  if (checked != kAuthOk) return checked;
  // Uses the client id held by the context and does no network I/O.
  line = xauthLine(user, bindHmac(AuthContext::getInstance().clientId()));
  return kAuthOk;
}

int responseDataLine(const std::string& user, const std::string& text, std::string& line) {
  const int checked = checkUser(user);
  if (checked != kAuthOk) return checked;
  const std::string challenge = getFirstToken(text);
  // The challenge is the first token of the text, and the whole text must stay under 512
  // characters (half of kRequestLineSize).
  if (!isSafeWord(challenge) || text.size() >= kRequestLineSize / 2) return kErrMissingArgument;
  AuthContext& context = AuthContext::getInstance();
  line = answerLine(user, challenge, getDataMode(text), context.snapshot(), AuthEngine(context.engine()));
  // The strict comparison leaves room for the terminating NUL when the line is copied into a
  // buffer of kRequestLineSize bytes.
  return line.size() < kRequestLineSize ? kAuthOk : kErrMissingArgument;
}

int bindRequestLine(const std::string& user, const std::string& encryptionText, std::string& line) {
  const int checked = checkUser(user);
  if (checked != kAuthOk) return checked;
  // Applies the same limits as startVerifyWithFd, but returns kErrMissingArgument because the text
  // comes from the caller.
  if (!isSafeWord(encryptionText) || encryptionText.size() > kMaxEncryptionTextLength) return kErrMissingArgument;
  AuthContext& context = AuthContext::getInstance();
  std::string report;
  const int made = deviceReport(user, encryptionText, context.snapshot(), AuthEngine(context.engine()), report);
  if (made != kAuthOk) return made;
  line = "XREPORTDID " + user + " " + report + kCrLf;
  return kAuthOk;
}

void autoLoginDeviceKeys() {
  AuthContext& context = AuthContext::getInstance();
  const AuthEngine engine(context.engine());
  // This is the same device PIN that storeKeyToDevice sets as a stored key's final password.
  const std::string password = makeDevicePin(context.clientId());
  for (const DeviceKeys& device : engine.deviceKeys()) {
    // Devices not marked for auto login are skipped, and none of their keys are tried.
    if (!device.autoLogin) continue;
    for (const std::string& name : device.keyNames) {
      const int loggedIn = engine.loginKey(name, password);
      // A device that is busy or locked refuses too: deleting the key would destroy it for good.
      if (loggedIn != 1) writeAuthLog("LoginLocalDeviceMulti " + name + " failed: " + std::to_string(loggedIn));
    }
  }
}

}  // namespace plimoauth
