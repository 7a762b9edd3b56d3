/*
 * Runs a line-based authentication service over plain TCP and, optionally, TLS. An accept thread
 * polls a stop pipe and the listening sockets and starts one worker thread per connection. Each
 * worker sends a greeting, reads CR LF lines, logs them to a transcript and answers each through
 * AuthVerifier::handle, which keeps per-connection Conversation state. The verifier binds devices
 * by an HMAC-SHA1 digest of the client id (XBIND, XREPORTDID), issues challenges (XAUTH), checks
 * answers by HMAC or SM2 signature (XRESP), and allows one XGETKEY after each accepted XBIND or
 * XRESP. The devices and controls sit under the verifier's mutex, and the open sockets, workers
 * and transcript sit under the server's.
 */
#include "ferrix/AuthServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>

#include "ferrix/KeyServer.h"
#include "ferrix/SmCrypto.h"
#include "zolpex/zolpex.h"

namespace ferrix {

namespace {

// Set in acceptLoop as both the receive and send time-out of every accepted socket, so a silent
// peer makes readLine fail after 30 s and its worker ends.
constexpr int kIdleTimeoutSeconds = 30;
// Sent as XAUTH's second word in place of a device digest; every client id bound to the user then
// becomes a candidate.
const char kNeedGetMobile[] = "NEEDGETMOBILE";

std::string okLine(const std::string& words = std::string()) { return words.empty() ? "+OK" : "+OK " + words; }
std::string errLine(int code, const std::string& text) { return "-ERR " + std::to_string(code) + " " + text; }

// Splits on single spaces and keeps empty words: "A  B" gives {"A", "", "B"} and "" gives {""}.
// The result therefore always has a first word, and handle rejects any empty one.
std::vector<std::string> wordsOf(const std::string& line) {
  std::vector<std::string> words;
  std::size_t start = 0;
  for (;;) {
    const std::size_t blank = line.find(' ', start);
    words.push_back(line.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
    if (blank == std::string::npos) return words;
    start = blank + 1;
  }
}

// Digests are compared with sameText, which is case-sensitive, so a client must send them in this
// upper-case form.
std::string upperHex(const unsigned char* data, std::size_t length) {
  std::string hex = toHex(data, length);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

// Returns an empty string if HMAC fails. An empty key is passed as a pointer to a zero byte with
// length 0, so HMAC never receives a null key pointer.
std::string hmacHex(const EVP_MD* md, const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  static const unsigned char kNoKey = 0;
  if (HMAC(md, key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data()),
           static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
           &length) == nullptr) {
    return std::string();
  }
  return upperHex(out, length);
}

// Strings of different lengths fail at once; otherwise the bytes are compared in constant time.
bool sameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && equalConstantTime(reinterpret_cast<const unsigned char*>(a.data()),
                                                   reinterpret_cast<const unsigned char*>(b.data()), a.size());
}

// Maps the names in order to modes 1 to 5; an unknown or empty name falls back to mode 1.
int modeOfName(const std::string& name) {
  static const char* const kNames[] = {"NULL_HMAC_SHA1", "NULL_HMAC_SHA256", "SM9_HMAC_SHA1", "SM9_HMAC_SHA256",
                                       "SM9_HMAC_UKEYSHA256"};
  for (int i = 0; i < 5; ++i) {
    if (name == kNames[i]) return i + 1;
  }
  return 1;
}

// The text a mode's answer is made from.
std::string modeText(int mode, const std::string& challenge, const std::string& clientId) {
  // The challenge is the HMAC key and the client id is the data. For example, mode 5 keeps 32 of
  // the 64 hex digits of HMAC-SHA256. In modes 3 to 5, xresp checks a signature over this text
  // instead of comparing the answer with it.
  switch (mode) {
    case 1:
    case 3:
      return hmacHex(EVP_sha1(), challenge, clientId);
    case 2:
    case 4:
      return hmacHex(EVP_sha256(), challenge, clientId);
    case 5:
      return hmacHex(EVP_sha256(), challenge, clientId).substr(0, 32);
    default:
      return std::string();
  }
}

}  // namespace

AuthVerifier::AuthVerifier(KeyServer& keys, std::string bindKey, std::string encryptionIdentity)
    : keys_(keys), bindKey_(std::move(bindKey)), encryptionIdentity_(std::move(encryptionIdentity)) {}

// Controls are copied in and out under the lock, so callers work on a snapshot. handle reads it
// once per line, while serve reads it once per connection.
void AuthVerifier::setControls(const AuthControls& controls) {
  std::lock_guard<std::mutex> lock(mutex_);
  controls_ = controls;
}

AuthControls AuthVerifier::controls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return controls_;
}

// This digest is both the key of devices_ and the value XAUTH accepts as a device reference.
std::string AuthVerifier::bindDigest(const std::string& text) const { return hmacHex(EVP_sha1(), bindKey_, text); }

std::vector<std::string> AuthVerifier::devicesOf(const std::string& user) const {
  const std::string id = normalizeIdentity(user);
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> clientIds;
  for (const auto& entry : devices_) {
    if (entry.second.user == id) clientIds.push_back(entry.second.clientId);
  }
  return clientIds;
}

// Entries are keyed by the digest, so binding the same client id again replaces its owner, while
// one user may hold several client ids.
void AuthVerifier::recordDevice(const std::string& user, const std::string& clientId) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_[bindDigest(clientId)] = Device{normalizeIdentity(user), clientId};
}

// The empty-word check runs before dispatch, so a doubled, leading or trailing space, or an empty
// line, is malformed.
std::string AuthVerifier::handle(Conversation& conversation, const std::string& line) {
  const std::vector<std::string> words = wordsOf(line);
  const std::string& verb = words[0];
  for (const std::string& word : words) {
    if (word.empty()) return errLine(kAuthBadRequest, "malformed request");
  }
  const AuthControls controls = this->controls();
  // refuseWithCodeOne stops only these four verbs; XAUTH, XGETKEY and XGETENCID still answer.
  const bool final = verb == "XRESP" || verb == "XBIND" || verb == "XTFA" || verb == "XREPORTDID";
  if (controls.refuseWithCodeOne && final) return errLine(1, "refused");
  if (verb == "XTFA") return xtfa(words);
  if (verb == "XBIND") return xbind(conversation, words);
  if (verb == "XGETKEY") return xgetkey(conversation);
  if (verb == "XAUTH") return xauth(conversation, words);
  // When refuseWith220 is set, the answer is not examined and the pending challenge stays in the
  // conversation.
  if (verb == "XRESP") return controls.refuseWith220 ? errLine(220, "denied") : xresp(conversation, words);
  if (verb == "XGETENCID") return okLine(encryptionIdentity_);
  if (verb == "XREPORTDID") return xreportdid(words);
  return errLine(kAuthBadRequest, "unknown command");
}

// With two words, the key server mails a one-time code, and an empty result means an unknown user.
// With three words, the given code is checked. Neither case touches the conversation.
std::string AuthVerifier::xtfa(const std::vector<std::string>& words) {
  if (words.size() < 2 || words.size() > 3) return errLine(kAuthBadRequest, "XTFA user [code]");
  if (words.size() == 2) {
    return keys_.mailOneTimeCode(words[1]).empty() ? errLine(20020, "unknown user") : okLine();
  }
  return keys_.oneTimeCodeMatches(words[1], words[2]) ? okLine() : errLine(20023, "wrong code");
}

std::string AuthVerifier::xbind(Conversation& conversation, const std::vector<std::string>& words) {
  if (words.size() < 5 || words.size() > 6) return errLine(kAuthBadRequest, "XBIND user code clientid digest [extra]");
  const std::string& user = words[1];
  const std::string& clientId = words[3];
  // The digest is checked before the password, so a request with both wrong reports only the
  // digest.
  if (!sameText(bindDigest(clientId), words[4])) return errLine(kAuthBadDigest, "digest does not match");
  if (!keys_.passwordIsRight(user, words[2])) return errLine(20021, "wrong code");
  recordDevice(user, clientId);
  conversation.mayGetKey = true;
  conversation.keyUser = user;
  conversation.keyClientId = clientId;
  return okLine();
}

// The flag is cleared before the key is sealed, so each grant yields one key. The key is sealed
// for the bind digest of the client id that was proved.
std::string AuthVerifier::xgetkey(Conversation& conversation) {
  if (!conversation.mayGetKey) return errLine(kAuthNotAllowed, "no accepted XBIND or XRESP");
  conversation.mayGetKey = false;
  return okLine(keys_.sealedKeyFor(conversation.keyUser, bindDigest(conversation.keyClientId)));
}

std::string AuthVerifier::xauth(Conversation& conversation, const std::vector<std::string>& words) {
  if (words.size() != 3) return errLine(kAuthBadRequest, "XAUTH user digest");
  const AuthControls controls = this->controls();
  // This return comes before the reset below, so the existing conversation is kept.
  if (controls.endlessDeviceUnknown) return errLine(kAuthDeviceUnknown, "device unknown");
  // Resets the conversation, dropping any earlier challenge and any unused key permission.
  conversation = Conversation();
  const std::string& user = words[1];
  std::string offered = controls.offeredMode;
  if (words[2] == kNeedGetMobile) {
    conversation.clientIds = devicesOf(user);
    if (conversation.clientIds.empty()) return errLine(kAuthDeviceUnknown, "no bound device");
    // Without a key on the device only the client id can be proved.
    const int asked = controls.offerMode ? modeOfName(offered) : 4;
    if (asked != 1 && asked != 2) offered = "NULL_HMAC_SHA256";
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    // The second word must be a digest in devices_ whose owner equals the normalized user. The
    // lock covers only this lookup.
    const auto found = devices_.find(words[2]);
    if (found == devices_.end() || found->second.user != normalizeIdentity(user)) {
      return errLine(kAuthDeviceUnknown, "device unknown");
    }
    conversation.clientIds.push_back(found->second.clientId);
  }
  conversation.user = user;
  conversation.challenge = toHex(randomBytes(16));
  // With no mode named, the mode is 4 (an SM2 signature over HMAC-SHA256) and the reply holds the
  // challenge only; otherwise it is "+OK <challenge> <mode name>".
  const bool namesMode = controls.offerMode || words[2] == kNeedGetMobile;
  conversation.mode = namesMode ? modeOfName(offered) : 4;
  return okLine(conversation.challenge + (namesMode ? " " + offered : std::string()));
}

// Derives the user's SM2 key from the key server's scalar and takes its public point. It then
// checks the base64 signature over the SM3 digest of text. The public key object is destroyed on
// every path after it is created.
bool AuthVerifier::signatureMatches(const std::string& identity, const std::string& text,
                                    const std::string& base64) const {
  Bytes signature;
  if (!base64Decode(base64.data(), base64.size(), signature) || signature.empty()) return false;
  const Pkey key = sm2KeyFromScalar(keys_.scalarOf(identity));
  Bytes point;
  if (!key || !sm2PublicPoint(key.get(), point)) return false;
  const Bytes digest = sm3(text);
  ZolpexPubKey* publicKey = nullptr;
  if (CreateSM2PubKeyObjectFromMem(&publicKey, point.data(), static_cast<unsigned>(point.size()), 0) != ZOLPEX_OK) {
    return false;
  }
  int verdict = 0;
  const int checked = GMCryptVerifySignData(publicKey, ZOLPEX_ALG_SM3, digest.data(), static_cast<unsigned>(digest.size()),
                                            signature.data(), static_cast<unsigned>(signature.size()), &verdict);
  DestroyPubKeyObject(publicKey);
  return checked == ZOLPEX_OK && verdict == 1;
}

std::string AuthVerifier::xresp(Conversation& conversation, const std::vector<std::string>& words) {
  if (words.size() != 2 || conversation.challenge.empty()) return errLine(kAuthAnswerRefused, "answer refused");
  const std::string& answer = words[1];
  const int mode = conversation.mode;
  std::string proved;
  // The first client id whose check passes is the one proved. Modes 1 and 2 need the exact HMAC
  // text, and higher modes need "user:<base64 signature>" over it.
  for (const std::string& clientId : conversation.clientIds) {
    const std::string text = modeText(mode, conversation.challenge, clientId);
    if (mode <= 2) {
      if (sameText(text, answer)) proved = clientId;
    } else {
      const std::string prefix = conversation.user + ":";
      if (answer.rfind(prefix, 0) == 0 && signatureMatches(conversation.user, text, answer.substr(prefix.size()))) {
        proved = clientId;
      }
    }
    if (!proved.empty()) break;
  }
  // A challenge answers once.
  conversation.challenge.clear();
  if (proved.empty()) return errLine(kAuthAnswerRefused, "answer refused");
  conversation.mayGetKey = true;
  conversation.keyUser = conversation.user;
  conversation.keyClientId = proved;
  return okLine();
}

// The report is base64 of SM2 ciphertext for the encryption identity's key. Decrypted, it must
// read "clientId digest", where digest is that client id's bind digest. The client id is then
// bound to words[1] without any password check.
std::string AuthVerifier::xreportdid(const std::vector<std::string>& words) {
  if (words.size() != 3) return errLine(kAuthBadRequest, "XREPORTDID user report");
  Bytes encrypted;
  Bytes plain;
  const Pkey key = sm2KeyFromScalar(keys_.scalarOf(encryptionIdentity_));
  if (!base64Decode(words[2].data(), words[2].size(), encrypted) || !key ||
      !sm2Decrypt(key.get(), encrypted.data(), encrypted.size(), plain)) {
    return errLine(kAuthBadReport, "report cannot be read");
  }
  const std::vector<std::string> report = wordsOf(std::string(plain.begin(), plain.end()));
  if (report.size() != 2 || report[0].empty() || !sameText(bindDigest(report[0]), report[1])) {
    return errLine(kAuthBadReport, "report does not check");
  }
  recordDevice(words[1], report[0]);
  return okLine();
}

// The answer decodes to "<hex signature>+<user>". The last '+' splits it, so the signature part
// may itself contain '+'. The signature is verified over the raw challenge bytes with the
// normalized user as SM2 identity.
bool AuthVerifier::checkCramSm9(const std::string& user, const std::string& challenge,
                                const std::string& answer) const {
  Bytes decoded;
  if (!base64Decode(answer.data(), answer.size(), decoded)) return false;
  const std::string text(decoded.begin(), decoded.end());
  const std::size_t plus = text.rfind('+');
  if (plus == std::string::npos || text.substr(plus + 1) != user) return false;
  Bytes signature;
  if (!fromHex(text.substr(0, plus), signature)) return false;
  const Pkey key = sm2KeyFromScalar(keys_.scalarOf(user));
  return key && sm2Verify(key.get(), normalizeIdentity(user), reinterpret_cast<const unsigned char*>(challenge.data()),
                          challenge.size(), signature.data(), signature.size());
}

// ---- The server on sockets ----------------------------------------------------------------------

struct AuthServer::Tls {
  SSL_CTX* context = nullptr;
  ~Tls() {
    if (context != nullptr) SSL_CTX_free(context);
  }
};

namespace {

// One connection, plain or TLS.
class Link {
 public:
  Link(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // Loops over partial writes and retries EINTR on plain sockets. MSG_NOSIGNAL turns a closed peer
  // into an error instead of SIGPIPE. Any SSL_write result of 0 or less ends the send.
  bool send(const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
      const int wrote = ssl_ != nullptr ? SSL_write(ssl_, text.data() + sent, static_cast<int>(text.size() - sent))
                                        : static_cast<int>(::send(fd_, text.data() + sent, text.size() - sent,
                                                                  MSG_NOSIGNAL));
      if (wrote < 0 && ssl_ == nullptr && errno == EINTR) continue;
      if (wrote <= 0) return false;
      sent += static_cast<std::size_t>(wrote);
    }
    return true;
  }
  // One line without CR LF; false at the end, on a time-out or when the line is too long.
  bool readLine(std::string& line) {
    // Reads byte by byte, so nothing past the newline is consumed. A CR anywhere in the line is
    // dropped. A line of kMaxRequestLength + 1 characters fails, and a final line without LF is
    // lost.
    line.clear();
    for (;;) {
      char c;
      const int got = ssl_ != nullptr ? SSL_read(ssl_, &c, 1) : static_cast<int>(::recv(fd_, &c, 1, 0));
      if (got < 0 && ssl_ == nullptr && errno == EINTR) continue;
      if (got <= 0) return false;
      if (c == '\n') break;
      if (c != '\r') line += c;
      if (line.size() > AuthServer::kMaxRequestLength) return false;
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Returns the socket or -1 with error set, closing the socket on failure. getsockname reports the
// real port in bound, which matters when port 0 lets the kernel choose.
int listenOn(const std::string& host, std::uint16_t port, std::uint16_t& bound, std::string& error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    error = "not an IPv4 address: " + host;
    ::close(fd);
    return -1;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error = "bind " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  bound = ntohs(address.sin_port);
  return fd;
}

}  // namespace

AuthServer::AuthServer(KeyServer& keys, AuthServerOptions options)
    : options_(std::move(options)), verifier_(keys, options_.bindKey, options_.encryptionIdentity) {}

AuthServer::~AuthServer() { stop(); }

bool AuthServer::start(std::string& error) {
  if (options_.bindKey.empty()) {
    error = "no bind key";
    return false;
  }
  if (options_.tls) {
    tls_ = std::make_unique<Tls>();
    tls_->context = SSL_CTX_new(TLS_server_method());
    if (tls_->context == nullptr ||
        SSL_CTX_use_certificate_chain_file(tls_->context, options_.certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_->context, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      error = "TLS certificate " + options_.certificateFile + " or key " + options_.keyFile + " not usable";
      return false;
    }
    tlsListenFd_ = listenOn(options_.address, options_.tlsPort, tlsPort_, error);
    if (tlsListenFd_ < 0) return false;
  }
  listenFd_ = listenOn(options_.address, options_.port, port_, error);
  // The stop pipe must exist before the thread starts, because acceptLoop polls its read end.
  if (listenFd_ < 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0) return false;
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

// stopping_ is set and the accept loop is woken and joined, so no new worker can appear. Open
// sockets are then shut down so blocked reads return. Workers are joined outside the lock, because
// each one takes mutex_ to remove its socket.
void AuthServer::stop() {
  if (!acceptThread_.joinable()) return;
  stopping_ = true;
  (void)!::write(stopPipe_[1], "x", 1);
  acceptThread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
  // Each descriptor is reset to -1 so it is never closed twice.
  for (int* fd : {&listenFd_, &tlsListenFd_, &stopPipe_[0], &stopPipe_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

std::vector<std::string> AuthServer::transcript() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transcript_;
}

void AuthServer::acceptLoop() {
  for (;;) {
    pollfd entries[3] = {{stopPipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}, {tlsListenFd_, POLLIN, 0}};
    // Without TLS, only the stop pipe and the plain listener are polled.
    const int ready = ::poll(entries, tlsListenFd_ >= 0 ? 3 : 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // A byte on the stop pipe, or any poll error other than EINTR, ends the loop.
    if (ready < 0 || (entries[0].revents & POLLIN) != 0) return;
    for (int i = 1; i < 3; ++i) {
      if ((entries[i].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(entries[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const timeval idle{kIdleTimeoutSeconds, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
      // The socket is recorded and its worker added under one lock, so stop's shutdown and swap
      // see both.
      std::lock_guard<std::mutex> lock(mutex_);
      openFds_.insert(fd);
      // Entry 2 is the TLS listener.
      workers_.emplace_back([this, fd, overTls = i == 2] { serve(fd, overTls); });
    }
  }
}

void AuthServer::serve(int fd, bool overTls) {
  SSL* ssl = nullptr;
  if (overTls) {
    ssl = SSL_new(tls_->context);
    if (ssl != nullptr) {
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ssl = nullptr;
      }
    }
  }
  // If SSL_new or the handshake fails on a TLS connection, no conversation runs, but the socket is
  // still closed and removed below.
  if (!overTls || ssl != nullptr) {
    Link link(fd, ssl);
    const AuthControls controls = verifier_.controls();
    const std::string lineEnd = controls.crOnlyLineEnds ? "\r" : "\r\n";
    // In silent mode, lines are read and ignored without any reply until the peer closes, the read
    // times out or the server stops.
    if (controls.silentGreeting) {
      std::string ignored;
      while (!stopping_ && link.readLine(ignored)) {
      }
    } else if (link.send(okLine("authentication server ready") + lineEnd) && !controls.closeAfterGreeting) {
      AuthVerifier::Conversation conversation;
      std::string line;
      // stopping_ is only checked between lines; a worker blocked in a read is released by stop's
      // shutdown.
      while (!stopping_ && link.readLine(line)) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          transcript_.push_back(line);
        }
        if (!link.send(verifier_.handle(conversation, line) + lineEnd)) break;
      }
    }
  }
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  // The socket is removed and closed under the lock, so stop never shuts down a descriptor number
  // that was already closed and reused.
  std::lock_guard<std::mutex> lock(mutex_);
  openFds_.erase(fd);
  ::close(fd);
}

}  // namespace ferrix
