#pragma once
// Shared pieces of the session tests: the sessions they talk through, trust in the peers' test CA, a
// recording connection logger.

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mailcore/MCData.h"
#include "mailcore/MCObject.h"
#include "mailcore/MCString.h"
#include "mailcore/session/MCSessionTypes.h"
#include "support/peers/DovecotPeer.h"

namespace sessiontest {

inline mailcore::String* str(const std::string& text) { return mailcore::String::stringWithStdString(text); }

// A session (IMAPSession, POPSession or SMTPSession) to a test peer on 127.0.0.1, logging in as user,
// autoreleased into the running pool.
template <class Session>
Session* newSession(std::uint16_t port, mailcore::ConnectionType type = mailcore::ConnectionTypeClear,
                    const testpeers::PeerUser& user = testpeers::kAlice, time_t timeout = 10) {
  auto* session = new Session;
  session->setHostname(str(testpeers::DovecotPeer::host()));
  session->setPort(port);
  session->setConnectionType(type);
  session->setUsername(str(user.name));
  session->setPassword(str(user.password));
  session->setTimeout(timeout);
  return mailcore::autoreleased(session);
}

// Conversation pieces the scripted peers share (see support/peers/Conversation.h).
// IMAP: a greeting with capabilities, the login and a selected INBOX (uids up to 2); the logout.
inline const std::vector<std::string> kImapLogin = {"S: * OK [CAPABILITY IMAP4rev1 UIDPLUS] ready", "C: * LOGIN *",
                                                   "S: {tag} OK [CAPABILITY IMAP4rev1 UIDPLUS] logged in"};
inline const std::vector<std::string> kImapSelect = {"C: * SELECT INBOX", "S: * 2 EXISTS", "S: * OK [UIDNEXT 3] next",
                                                    "S: {tag} OK [READ-WRITE] selected"};
inline const std::vector<std::string> kImapLogout = {"C: * LOGOUT", "S: * BYE logging out", "S: {tag} OK done"};
// POP3: a greeting and CAPA offering USER; the USER/PASS login; QUIT.
inline const std::vector<std::string> kPopGreeting = {"S: +OK ready", "C: CAPA", "S: +OK", "S: USER", "S: ."};
inline const std::vector<std::string> kPopLogin = {"C: USER alice@example.test", "S: +OK", "C: PASS secret1",
                                                  "S: +OK logged in"};
inline const std::vector<std::string> kPopQuit = {"C: QUIT", "S: +OK bye"};
// SMTP: a greeting and EHLO without AUTH; one message from alice to bob, accepted; QUIT.
inline const std::vector<std::string> kSmtpGreeting = {"S: 220 ready", "C: EHLO *", "S: 250-here", "S: 250 8BITMIME"};
inline const std::vector<std::string> kSmtpToBob = {"C: MAIL FROM:<alice@example.test>", "S: 250 ok",
                                                   "C: RCPT TO:<bob@example.test>", "S: 250 ok"};
inline const std::vector<std::string> kSmtpData = {"C: DATA", "S: 354 go ahead", "C*: .", "S: 250 queued"};
inline const std::vector<std::string> kSmtpQuit = {"C: QUIT", "S: 221 bye"};

// OpenSSL's default trust store follows SSL_CERT_FILE: the sessions then trust exactly this CA.
inline void trustOnly(const std::string& caFile) { ::setenv("SSL_CERT_FILE", caFile.c_str(), 1); }

class RecordingLogger : public mailcore::ConnectionLogger {
 public:
  void log(void* sender, mailcore::ConnectionLogType type, mailcore::Data* buffer) override {
    (void)sender;
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.emplace_back(type, buffer != nullptr ? buffer->str() : std::string());
    if (buffer != nullptr) all_ += buffer->str();
  }
  std::string all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return all_;
  }
  int count(mailcore::ConnectionLogType type) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& entry : entries_) n += entry.first == type ? 1 : 0;
    return n;
  }
  // Everything of one kind, in order (what was sent, what was received).
  std::string text(mailcore::ConnectionLogType type) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string joined;
    for (const auto& entry : entries_) joined += entry.first == type ? entry.second : std::string();
    return joined;
  }
  // Private entries must come without data.
  bool privateEntriesAreEmpty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.first == mailcore::ConnectionLogTypeSentPrivate && !entry.second.empty()) return false;
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<mailcore::ConnectionLogType, std::string>> entries_;
  std::string all_;
};

}  // namespace sessiontest
