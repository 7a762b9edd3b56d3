#pragma once
// The key server: the key generation centre of the identity-based system, on 127.0.0.1. It derives
// each identity's SM2 key pair from its master secret, keeps its users (server password verifiers,
// membership status, pending codes) in the folder it is given, and answers the engine's line protocol.
// Mail it would send (verification codes, invitations, password resets) is written as message files
// into "<folder>/outbox". Used as a program (ferrix-keyserver) and in-process by tests.
//
// Requests (words percent-encoded, identities upper-cased by the server) and their "+OK" words:
//   PARAMS                          -> system-id [key-server]
//   IRL                             -> revoked identities
//   STATUS id                       -> membership status (0 active, 2 pending, 3 disabled ...)
//   PUBKEY id                       -> the 65-byte public point in hex (any identity)
//   GETKEY id password              -> key record sealed under the password, Base64
//   REGISTER id password request-id -> (mails a verification code)
//   ACTIVATE id password code       -> sealed key record, as GETKEY
//   TWOFACTOR id password type client-id -> masked contact (mails a one-time code)
//   TOKEN id password code type     -> download token (one use)
//   GETKEYTOKEN id token            -> key record sealed under the token
//   PASSWD id old new, FORGET id extra (-> 1, mails a reset code), INVITE id (mails an invitation)
// Errors: 20020 unknown user, 20021 wrong password, 20022 not active, 20023 wrong code, 20024 bad
// token, 20025 already registered, 20026 bad request, 20027 refused (test control), 20028 disabled.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ferrix {

struct KeyServerOptions {
  std::string folder;
  std::uint16_t port = 0;          // 0: any free port
  std::string advertisedKeyServer;  // what PARAMS names as key server; empty: this server
  int keyValidityDays = 365;
};

class KeyServer {
 public:
  explicit KeyServer(KeyServerOptions options);
  ~KeyServer();
  KeyServer(const KeyServer&) = delete;
  KeyServer& operator=(const KeyServer&) = delete;

  // Loads or creates the state and starts listening; false with a reason when it cannot.
  bool start(std::string& error);
  void stop();
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Test controls: answer a verb with "-ERR code", or hold its connection without an answer until stop.
  void refuse(const std::string& verb, int code);
  void stall(const std::string& verb);
  void clearControls();
  // The latest requests (at most kKeptRequests), one line each, with PINs, passwords, tokens and
  // one-time codes masked and each line cut at kMaxLoggedRequest bytes. With a folder they also go to
  // "requests.log" (mode 0600), which starts afresh beside one older "requests.log.1" once it passes
  // kMaxRequestLogBytes.
  std::vector<std::string> requestLog() const;
  static constexpr std::size_t kKeptRequests = 1000;
  static constexpr std::size_t kMaxLoggedRequest = 512;
  static constexpr long kMaxRequestLogBytes = 1 << 20;
  // Longer request lines are refused unread: no request of the protocol comes near it.
  static constexpr std::size_t kMaxRequestLength = 16 * 1024;
  // The last code sent to an identity (registration, second factor or reset), empty when none.
  std::string lastCode(const std::string& identity) const;
  void setStatus(const std::string& identity, int status);
  void revoke(const std::string& identity);

  // Handles one request line and gives the reply line (without CR LF); public for the protocol tests.
  std::string handle(const std::string& line);

  // For the authentication-server role (AuthServer.h, KeyServerAuth.cpp): whether the identity is a
  // user with this server password; the identity's key record sealed under a secret (Base64, as
  // PrivateContentToDevice takes it); the identity's SM2 scalar; a one-time code mailed to the
  // identity's outbox (empty for an unknown user) and its one check.
  bool passwordIsRight(const std::string& identity, const std::string& password);
  std::string sealedKeyFor(const std::string& identity, const std::string& secret);
  std::vector<unsigned char> scalarOf(const std::string& identity) const;
  std::string mailOneTimeCode(const std::string& identity);
  bool oneTimeCodeMatches(const std::string& identity, const std::string& code);

 private:
  struct User {
    int status = 2;
    std::string salt;      // hex
    std::string verifier;  // hex PBKDF2-HMAC-SM3 of the server password
    std::string code;      // pending registration or reset code
    std::string factor;    // pending second-factor code
  };

  void acceptLoop();
  // After an accept failure: true to go on (at once, or after a pause when descriptors ran out).
  bool acceptMayGoOn(int error);
  void serve(int fd);
  void rememberRequestLocked(const std::string& entry);
  void logRequestLocked(const std::string& entry);
  void appendToRequestFileLocked(const std::string& entry);
  bool loadState(std::string& error);
  bool saveUsersLocked();
  std::string reply(const std::vector<std::string>& request);
  std::string sealedKey(const std::string& identity, const std::string& secret);
  bool passwordMatches(const User& user, const std::string& password) const;
  void setPassword(User& user, const std::string& password) const;
  std::string newCode();
  void writeMail(const std::string& identity, const std::string& subject, const std::string& code,
                 const std::string& body);
  std::string systemId() const;

  KeyServerOptions options_;
  std::uint16_t port_ = 0;
  int listenFd_ = -1;
  std::thread acceptThread_;

  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  int activeWorkers_ = 0;
  std::vector<unsigned char> master_;
  std::map<std::string, User> users_;
  std::map<std::string, std::string> tokens_;  // token -> identity, one use each
  std::set<std::string> revoked_;
  std::map<std::string, int> refused_;
  std::set<std::string> stalled_;
  std::deque<std::string> log_;
  std::map<std::string, std::string> lastCodes_;
  unsigned mailCounter_ = 0;
};

}  // namespace ferrix
