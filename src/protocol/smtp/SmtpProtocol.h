#pragma once
// Sends one message of one account over SMTP and reports each stage to the operation's callback.
// A sender lives for one operation; a send with progress is registered in SmtpSessionRegistry so
// that another thread can cancel it by its session id.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "database/DBRecords.h"
#include "mailcore/MCObject.h"
#include "mailcore/session/MCSMTPSession.h"
#include "protocol/OutcomeProtocol.h"
#include "protocol/smtp/MailCoreLogger.h"

class SmtpProtocol : public OutcomeProtocol {
 public:
  static constexpr const char* kCancelText = "用户取消发送!";
  // The enhanced authentication found the identity's key not ready.
  static constexpr int kKeyNotReady = 49;
  // The SM client certificate, its key or the key's password is missing.
  static constexpr int kSmCertMissing = 51;
  // An exception ended the transmission.
  static constexpr int kSendException = 30;
  // How long the cancel job waits before it breaks a transmission off: a send that reaches its
  // next check in that time ends cleanly on the flag instead.
  static constexpr int kCancelDelayMs = 2000;

  explicit SmtpProtocol(const AccountRecord& account);
  ~SmtpProtocol() override;
  SmtpProtocol(const SmtpProtocol&) = delete;
  SmtpProtocol& operator=(const SmtpProtocol&) = delete;

  void init(const AccountRecord& account);

  // Probes smtp.<domain> and <domain> on ports 25 and 465 and writes the first that answers into
  // `account`. Port 25 is recorded as STARTTLS when its greeting offers it.
  bool DetectiveHost2(AccountRecord& account);

  // Creates the session when there is none, connects, and runs the enhanced authentication when
  // the account asks for it: 0, kCancelled, or the failure code.
  int initSession();
  int sendMail(mailcore::Data* message) override;
  int cancel() override;
  void setCallback(AbstractCallback* callback) override { m_callback = callback; }
  int sessionId() const override { return m_sessionId; }

  // The enhanced authentication over this session.
  int authRequest();

  // Breaks off a running transmission; what the delayed cancel job calls on a sender that is
  // still registered.
  void cancelTransmission();

  // Whether the server at host and port greets and offers STARTTLS after EHLO.
  static bool offersStartTls(const std::string& host, int port);

  // 0 and each power of two up to 512 stay; anything else lets the session choose.
  static int toMailcoreAuthType(int outcomeAuth);
  // The library connection type of an account's outcome_ssl; 0 for an unknown value.
  static int toConnectionType(int outcomeSsl);

  const std::string& host() const { return m_host; }
  int port() const { return m_port; }
  int connectionType() const { return m_connectionType; }
  int authType() const { return m_authType; }
  bool cancelRequested() const override { return m_cancel.load(); }
  // The session (null before the first initSession); for tests and the registry.
  mailcore::SMTPSession* session() const;

 private:
  friend class SmtpSessionRegistry;

  void notifyText(const char* text);
  void notifyEvent(int type, const std::string& text, int current, int total);
  void notifyCancelled();
  std::string lastResponse() const;
  int createSession();
  int transmit(mailcore::Data* message);

  std::string m_host;
  int m_port = 25;
  int m_connectionType = mailcore::ConnectionTypeClear;
  int m_authType = 0;
  std::string m_email;
  std::string m_userName;
  std::string m_password;
  bool m_enhanced = false;
  bool m_smCert = false;
  std::string m_certPath;
  std::string m_keyPath;
  std::string m_keyPassword;
  int m_timeout = 30;
  AbstractCallback* m_callback = nullptr;
  int m_sessionId = 0;  // set by the registry

  // The sending thread creates the session while a cancelling thread may look at it.
  mutable std::mutex m_sessionMutex;
  mailcore::Ref<mailcore::SMTPSession> m_session;
  std::unique_ptr<MailCoreLogger> m_logger;
  std::atomic<bool> m_cancel{false};
};
