#include "ferrix/KeyServer.h"

#include "ferrix/KeyFile.h"
#include "ferrix/SmCrypto.h"
#include "ferrix/Wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <sstream>

namespace ferrix {

namespace {

// The server's own error codes, passed through by the engine.
constexpr int kUnknownUser = 20020;
constexpr int kWrongPassword = 20021;
constexpr int kNotActive = 20022;
constexpr int kBadCode = 20023;
constexpr int kBadToken = 20024;
constexpr int kAlreadyRegistered = 20025;
constexpr int kBadRequest = 20026;
constexpr int kDisabled = 20028;

constexpr unsigned kVerifierIterations = 10000;
constexpr int kRequestTimeoutMs = 10000;
// Out of descriptors, accept fails until a connection ends; trying again at once would only spin.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

std::string ok(const std::vector<std::string>& words = {}) {
  return words.empty() ? "+OK" : "+OK " + joinWords(words);
}

std::string err(int code, const std::string& text) { return "-ERR " + std::to_string(code) + " " + percentEncode(text); }

// Which request words are secrets (PINs, passwords, tokens, verification and second-factor codes),
// by verb.
const std::map<std::string, std::set<std::size_t>>& secretWords() {
  static const std::map<std::string, std::set<std::size_t>> table = {
      {"GETKEY", {2}},    {"REGISTER", {2}},   {"ACTIVATE", {2, 3}}, {"TWOFACTOR", {2}},
      {"TOKEN", {2, 3}}, {"PASSWD", {2, 3}}, {"GETKEYTOKEN", {2}},
  };
  return table;
}

// A log line of bounded length: a request line may be up to kMaxRequestLength long.
std::string bounded(const std::string& text) {
  if (text.size() <= KeyServer::kMaxLoggedRequest) return text;
  return text.substr(0, KeyServer::kMaxLoggedRequest) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string maskedLine(const std::vector<std::string>& request) {
  std::vector<std::string> shown = request;
  const auto found = secretWords().find(request.empty() ? std::string() : request[0]);
  if (found != secretWords().end()) {
    for (std::size_t index : found->second) {
      if (index < shown.size()) shown[index] = "***";
    }
  }
  return bounded(joinWords(shown));
}

// One-time codes are secrets like the password verifiers: compared in constant time.
bool codeMatches(const std::string& expected, const std::string& given) {
  return !expected.empty() && expected.size() == given.size() &&
         equalConstantTime(reinterpret_cast<const unsigned char*>(expected.data()),
                           reinterpret_cast<const unsigned char*>(given.data()), given.size());
}

std::string maskedContact(const std::string& identity) {
  const auto at = identity.find('@');
  if (at == std::string::npos || at == 0) return "***";
  return identity.substr(0, 1) + "***" + identity.substr(at);
}

}  // namespace

KeyServer::KeyServer(KeyServerOptions options) : options_(std::move(options)) {}

KeyServer::~KeyServer() { stop(); }

bool KeyServer::start(std::string& error) {
  if (!loadState(error)) return false;
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    error = "socket failed";
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(options_.port);
  socklen_t length = sizeof address;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error = std::string("cannot listen on 127.0.0.1:") + std::to_string(options_.port) + ": " + std::strerror(errno);
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  port_ = ntohs(address.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void KeyServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || listenFd_ < 0) return;
    stopping_ = true;
  }
  stopped_.notify_all();  // an accept loop pausing for descriptors ends at once
  ::shutdown(listenFd_, SHUT_RDWR);  // wakes the accept call
  if (acceptThread_.joinable()) acceptThread_.join();
  ::close(listenFd_);
  std::unique_lock<std::mutex> lock(mutex_);
  stopped_.notify_all();
  stopped_.wait(lock, [this] { return activeWorkers_ == 0; });
}

void KeyServer::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (acceptMayGoOn(errno)) continue;
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++activeWorkers_;
    std::thread([this, fd] {
      serve(fd);
      ::close(fd);
      std::lock_guard<std::mutex> done(mutex_);
      --activeWorkers_;
      stopped_.notify_all();
    }).detach();
  }
}

bool KeyServer::acceptMayGoOn(int error) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) return false;
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      // The pending connection stays queued; it is taken once a descriptor is free again.
      std::fprintf(stderr, "ferrix-keyserver: accept failed: %s; trying again\n", std::strerror(error));
      stopped_.wait_for(lock, kAcceptRetryPause, [this] { return stopping_; });
      return !stopping_;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EOPNOTSUPP:
      return false;  // the listening socket itself is gone
    default:
      return true;  // interrupted, or an error of that one connection
  }
}

void KeyServer::serve(int fd) {
  std::string line;
  const IoStatus read = readLine(fd, line, kRequestTimeoutMs, kMaxRequestLength);
  if (read == IoStatus::TooLong) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      logRequestLocked("(request longer than " + std::to_string(kMaxRequestLength) + " bytes) -> -ERR " +
                       std::to_string(kBadRequest));
    }
    sendAll(fd, err(kBadRequest, "request too long") + "\r\n", kRequestTimeoutMs);
    return;
  }
  if (read != IoStatus::Ok) return;
  const std::string verb = line.substr(0, line.find(' '));
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stalled_.count(verb) != 0) {
      // Keeps the connection open without a word until the server stops.
      stopped_.wait(lock, [this] { return stopping_; });
      return;
    }
  }
  sendAll(fd, handle(line) + "\r\n", kRequestTimeoutMs);
}

std::string KeyServer::handle(const std::string& line) {
  std::vector<std::string> request;
  if (!splitWords(line, request) || request.empty() || request[0].empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    rememberRequestLocked("(malformed request)");
    return err(kBadRequest, "malformed request");
  }
  const std::string shown = maskedLine(request);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rememberRequestLocked(shown);
    const auto refused = refused_.find(request[0]);
    if (refused != refused_.end()) return err(refused->second, "refused");
  }
  const std::string answer = reply(request);
  // The request log survives the process for tests of the program; it holds no secret.
  const std::string outcome = answer.rfind("+OK", 0) == 0 ? "+OK" : answer.substr(0, answer.find(' ', 5));
  std::lock_guard<std::mutex> lock(mutex_);
  appendToRequestFileLocked(shown + " -> " + outcome);
  return answer;
}

void KeyServer::rememberRequestLocked(const std::string& entry) {
  log_.push_back(entry);
  if (log_.size() > kKeptRequests) log_.pop_front();
}

void KeyServer::logRequestLocked(const std::string& entry) {
  rememberRequestLocked(entry);
  appendToRequestFileLocked(entry);
}

void KeyServer::appendToRequestFileLocked(const std::string& entry) {
  if (options_.folder.empty()) return;
  const std::string path = options_.folder + "/requests.log";
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && info.st_size >= kMaxRequestLogBytes &&
      ::rename(path.c_str(), (path + ".1").c_str()) != 0) {
    std::fprintf(stderr, "ferrix-keyserver: rename %s: %s\n", path.c_str(), std::strerror(errno));
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "ferrix-keyserver: open %s: %s\n", path.c_str(), std::strerror(errno));
    return;
  }
  const std::string text = entry + "\n";
  if (::fchmod(fd, 0600) != 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::fprintf(stderr, "ferrix-keyserver: write %s: %s\n", path.c_str(), std::strerror(errno));
  }
  ::close(fd);
}

std::string KeyServer::reply(const std::vector<std::string>& request) {
  const std::string& verb = request[0];
  const auto argument = [&request](std::size_t index) {
    return index < request.size() ? request[index] : std::string();
  };
  if (verb == "PARAMS") return ok({systemId(), options_.advertisedKeyServer});
  if (verb == "IRL") {
    std::lock_guard<std::mutex> lock(mutex_);
    return ok(std::vector<std::string>(revoked_.begin(), revoked_.end()));
  }
  const std::string id = normalizeIdentity(argument(1));
  if (id.empty()) return err(kBadRequest, "identity missing");
  // Identities go into the header of the mails written below: no line break may add a header.
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7f) return err(kBadRequest, "identity not valid");
  }
  if (verb == "PUBKEY") {
    const Pkey key = sm2KeyFromScalar(sm2ScalarForIdentity(master_, id));
    Bytes point;
    if (!key || !sm2PublicPoint(key.get(), point)) return err(kBadRequest, "no key for this identity");
    return ok({toHex(point)});
  }
  if (verb == "INVITE") {
    std::lock_guard<std::mutex> lock(mutex_);
    writeMail(id, "Invitation to secure mail", "", "You are invited to register for secure mail.");
    return ok();
  }
  if (verb == "REGISTER") {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = users_.find(id);
    if (found != users_.end() && found->second.status == 0) return err(kAlreadyRegistered, "already registered");
    // A new registration must not bring a disabled user back.
    if (found != users_.end() && found->second.status == 3) return err(kDisabled, "user disabled");
    User& user = users_[id];
    user.status = 2;
    setPassword(user, argument(2));
    user.code = newCode();
    lastCodes_[id] = user.code;
    saveUsersLocked();
    writeMail(id, "Verify your identity", user.code, "Your verification code is " + user.code + ".");
    return ok();
  }

  std::unique_lock<std::mutex> lock(mutex_);
  const auto found = users_.find(id);
  if (verb == "GETKEYTOKEN") {
    const auto token = tokens_.find(argument(2));
    if (token == tokens_.end() || token->second != id) return err(kBadToken, "token not valid");
    tokens_.erase(token);
    lock.unlock();
    return ok({sealedKey(id, argument(2))});
  }
  if (found == users_.end()) return err(kUnknownUser, "unknown user");
  User& user = found->second;
  if (verb == "STATUS") return ok({std::to_string(user.status)});
  if (verb == "FORGET") {
    user.code = newCode();
    lastCodes_[id] = user.code;
    saveUsersLocked();
    writeMail(id, "Password reset", user.code, "Your password reset code is " + user.code + ".");
    return ok({"1"});
  }
  if (user.status == 3) return err(kDisabled, "user disabled");
  if (verb == "ACTIVATE") {
    if (!codeMatches(user.code, argument(3))) return err(kBadCode, "wrong verification code");
    if (!passwordMatches(user, argument(2))) return err(kWrongPassword, "wrong password");
    user.status = 0;
    user.code.clear();
    saveUsersLocked();
    lock.unlock();
    return ok({sealedKey(id, argument(2))});
  }
  if (!passwordMatches(user, argument(2))) return err(kWrongPassword, "wrong password");
  if (verb == "PASSWD") {
    setPassword(user, argument(3));
    saveUsersLocked();
    return ok();
  }
  if (verb == "TWOFACTOR") {
    user.factor = newCode();
    lastCodes_[id] = user.factor;
    writeMail(id, "Second-factor code", user.factor, "Your one-time code is " + user.factor + ".");
    return ok({maskedContact(id)});
  }
  if (verb == "TOKEN") {
    if (!codeMatches(user.factor, argument(3))) return err(kBadCode, "wrong code");
    user.factor.clear();
    const std::string token = toHex(randomBytes(24));
    tokens_[token] = id;
    return ok({token});
  }
  if (verb == "GETKEY") {
    if (user.status != 0) return err(kNotActive, "user not active");
    lock.unlock();
    return ok({sealedKey(id, argument(2))});
  }
  return err(kBadRequest, "unknown verb");
}

std::string KeyServer::sealedKey(const std::string& identity, const std::string& secret) {
  KeyRecord record;
  record.identity = identity;
  record.issuer = systemId();
  record.notBefore = static_cast<std::int64_t>(std::time(nullptr));
  record.notAfter = record.notBefore + std::int64_t{options_.keyValidityDays} * 86400;
  record.scalar = sm2ScalarForIdentity(master_, identity);
  const Bytes sealed = sealKeyRecord(record, secret);
  return base64Encode(sealed.data(), sealed.size());
}

bool KeyServer::passwordMatches(const User& user, const std::string& password) const {
  Bytes salt;
  Bytes expected;
  Bytes actual;
  if (!fromHex(user.salt, salt) || !fromHex(user.verifier, expected) ||
      !pbkdf2Sm3(password, salt, kVerifierIterations, kSm3Size, actual)) {
    return false;
  }
  return expected.size() == actual.size() && equalConstantTime(expected.data(), actual.data(), actual.size());
}

void KeyServer::setPassword(User& user, const std::string& password) const {
  const Bytes salt = randomBytes(16);
  Bytes verifier;
  pbkdf2Sm3(password, salt, kVerifierIterations, kSm3Size, verifier);
  user.salt = toHex(salt);
  user.verifier = toHex(verifier);
}

std::string KeyServer::newCode() {
  const Bytes random = randomBytes(4);
  std::uint32_t value = 0;
  for (unsigned char b : random) value = (value << 8) | b;
  char text[8];
  std::snprintf(text, sizeof text, "%06u", value % 1000000);
  return text;
}

void KeyServer::writeMail(const std::string& identity, const std::string& subject, const std::string& code,
                          const std::string& body) {
  if (options_.folder.empty()) return;
  const std::string outbox = options_.folder + "/outbox";
  if (!makeDirs(outbox)) return;
  char date[64];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &utc);
  std::string mail = "From: keyserver@localhost\r\nTo: " + identity + "\r\nSubject: " + subject + "\r\nDate: " + date +
                     "\r\n";
  if (!code.empty()) mail += "X-IBC-VeriCode: " + code + "\r\n";
  mail += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n" + body + "\r\n";
  // The numbering goes on after the mails of earlier runs instead of writing over them.
  std::string path;
  do {
    char name[32];
    std::snprintf(name, sizeof name, "/%06u.eml", ++mailCounter_);
    path = outbox + name;
  } while (::access(path.c_str(), F_OK) == 0);
  writeFileAtomic(path, mail);
}

std::string KeyServer::systemId() const {
  const Bytes digest = sm3(std::string("ferrix system id") + std::string(master_.begin(), master_.end()));
  return "KGC-" + toHex(digest).substr(0, 16);
}

bool KeyServer::loadState(std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (options_.folder.empty()) {  // in memory only
    master_ = randomBytes(32);
    return !master_.empty();
  }
  if (!makeDirs(options_.folder)) {
    error = "cannot create " + options_.folder;
    return false;
  }
  const std::string masterPath = options_.folder + "/master.key";
  std::string text;
  Bytes master;
  if (readWholeFile(masterPath, text)) {
    if (!fromHex(text.substr(0, text.find('\n')), master) || master.size() != 32) {
      error = masterPath + " is damaged";
      return false;
    }
  } else {
    master = randomBytes(32);
    if (master.empty() || !writeFileAtomic(masterPath, toHex(master) + "\n")) {
      error = "cannot write " + masterPath;
      return false;
    }
  }
  master_ = master;
  users_.clear();
  if (readWholeFile(options_.folder + "/users", text)) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> words;
      if (!splitWords(line, words) || words.size() < 5) continue;
      User& user = users_[words[0]];
      user.status = std::atoi(words[1].c_str());
      user.salt = words[2];
      user.verifier = words[3];
      user.code = words[4];
    }
  }
  if (readWholeFile(options_.folder + "/revoked", text)) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) revoked_.insert(normalizeIdentity(line));
    }
  }
  return true;
}

bool KeyServer::saveUsersLocked() {
  if (options_.folder.empty()) return true;
  std::string text;
  for (const auto& entry : users_) {
    text += joinWords({entry.first, std::to_string(entry.second.status), entry.second.salt, entry.second.verifier,
                       entry.second.code}) +
            "\n";
  }
  return writeFileAtomic(options_.folder + "/users", text);
}

void KeyServer::refuse(const std::string& verb, int code) {
  std::lock_guard<std::mutex> lock(mutex_);
  refused_[verb] = code;
}

void KeyServer::stall(const std::string& verb) {
  std::lock_guard<std::mutex> lock(mutex_);
  stalled_.insert(verb);
}

void KeyServer::clearControls() {
  std::lock_guard<std::mutex> lock(mutex_);
  refused_.clear();
  stalled_.clear();
}

std::vector<std::string> KeyServer::requestLog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<std::string>(log_.begin(), log_.end());
}

std::string KeyServer::lastCode(const std::string& identity) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = lastCodes_.find(normalizeIdentity(identity));
  return found != lastCodes_.end() ? found->second : std::string();
}

void KeyServer::setStatus(const std::string& identity, int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  users_[normalizeIdentity(identity)].status = status;
  saveUsersLocked();
}

void KeyServer::revoke(const std::string& identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  revoked_.insert(normalizeIdentity(identity));
}

}  // namespace ferrix
