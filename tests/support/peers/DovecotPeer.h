#pragma once
// A private Dovecot (IMAP and POP3; clear, STARTTLS and TLS) started for one test and stopped with it.
// Listens on 127.0.0.1 at free high ports; IMAP also on 127.0.0.2, where MOVE is not advertised and the
// server certificate does not name the address. Users come from a passwd file: alice and bob with plain
// passwords, "hashed" with a SHA512-CRYPT password (PLAIN and LOGIN work, CRAM-MD5 and DIGEST-MD5 fail).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "support/peers/PeerProcess.h"
#include "support/peers/TestPki.h"
#include "support/TestSupport.h"

namespace testpeers {

struct PeerUser {
  const char* name;
  const char* password;
};

inline constexpr PeerUser kAlice{"alice@example.test", "secret1"};
inline constexpr PeerUser kBob{"bob@example.test", "secret2"};
inline constexpr PeerUser kHashed{"hashed@example.test", "secret1"};

class DovecotPeer {
 public:
  DovecotPeer();  // writes the configuration and certificates, starts the server, waits until it listens
  ~DovecotPeer();
  DovecotPeer(const DovecotPeer&) = delete;
  DovecotPeer& operator=(const DovecotPeer&) = delete;

  std::uint16_t imapPort() const { return imapPort_; }    // clear and STARTTLS, 127.0.0.1 and 127.0.0.2
  std::uint16_t imapsPort() const { return imapsPort_; }  // implicit TLS
  std::uint16_t pop3Port() const { return pop3Port_; }
  std::uint16_t pop3sPort() const { return pop3sPort_; }
  static const char* host() { return "127.0.0.1"; }
  static const char* moveLessHost() { return "127.0.0.2"; }
  const TestPki& pki() const { return *pki_; }
  const std::string& folder() const { return dir_.path(); }

  // Adds or replaces a user with a plain password (the passwd file is read live).
  void addUser(const std::string& name, const std::string& password);

  // Puts one message into a user's Maildir folder ("" for INBOX, else a top-level folder name) as a
  // file, as a delivery would; flags are Maildir letters ("S" seen, "F" flagged). Dovecot indexes the
  // file at the next SELECT. Returns the file's path.
  std::string addMaildirMessage(const std::string& user, const std::string& folder, const std::string& raw,
                                const std::string& flags = "");
  // count generated messages of about messageSize bytes with subjects "Message <n>" (n from 1).
  void fillMaildir(const std::string& user, const std::string& folder, int count, std::size_t messageSize);

  // Stops the server, runs whileStopped, and starts it again on the same ports.
  void restart(const std::function<void()>& whileStopped);
  // Deletes what the server keeps beside a user's messages (uid lists, indexes): started again, it
  // numbers every folder anew under a new UIDVALIDITY. Only while the server is stopped.
  void forgetUids(const std::string& user);

  // The server's own log (logins, IDs).
  std::string log() const;

 private:
  std::string maildirPath(const std::string& user, const std::string& folder);
  void writeConfig();
  void writeUsers();
  // Starts the server and waits until it serves its ports; false when it ended at once and mayFail
  // (a port was taken meanwhile), else throws when it never served.
  bool start(bool mayFail);
  // The greeting of this instance, which no other server sends.
  std::string greeting() const;
  static constexpr int kStartAttempts = 5;

  testsupport::TempDir dir_;
  std::unique_ptr<TestPki> pki_;
  std::uint16_t imapPort_ = 0;
  std::uint16_t imapsPort_ = 0;
  std::uint16_t pop3Port_ = 0;
  std::uint16_t pop3sPort_ = 0;
  std::string extraUsers_;
  unsigned long fileCounter_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

// A plain test message with CR LF line ends.
std::string makeTestMessage(const std::string& subject, const std::string& from, const std::string& to,
                            std::size_t bodySize = 64, const std::string& extraHeaders = "");

}  // namespace testpeers
