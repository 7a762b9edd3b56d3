/*
 * Sends one message over SMTP, using a session built lazily from the account's outgoing settings.
 * sendMail runs the steps in order: initSession creates and connects the session (with the
 * enhanced authentication request when configured), then login, transmit and disconnect, and each
 * step's failure is sent as a progress event. cancel may come from another thread: it sets
 * m_cancel, which the steps check between calls, and it schedules a delayed cancel of the
 * transmission. cancel, session() and the destructor read or change m_session under
 * m_sessionMutex. DetectiveHost2 probes common host and port pairs to fill in an account's
 * outgoing settings.
 */
#include "protocol/smtp/SmtpProtocol.h"

#include <chrono>
#include <thread>
#include <utility>

#include "mailcore/MCData.h"
#include "mailcore/MCString.h"
#include "protocol/ProtocolFactories.h"
#include "protocol/auth/AuthExt.h"
#include "protocol/smtp/CSMTPProgressCallback.h"
#include "protocol/smtp/SmtpSessionRegistry.h"
#include "runtime/AbstractCallback.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/ProgressEvent.h"
#include "runtime/SysUtil.h"
#include "runtime/ThreadPool.h"

namespace {

constexpr const char* kDebugMarker = "DEBUG_SMTP";
// How long the STARTTLS probe of the account wizard waits for a silent server.
constexpr int kProbeTimeoutSeconds = 5;

mailcore::String* utf8(const std::string& text) { return mailcore::String::stringWithStdString(text); }

}  // namespace

SmtpProtocol::SmtpProtocol(const AccountRecord& account) { init(account); }

SmtpProtocol::~SmtpProtocol() {
  std::lock_guard<std::mutex> lock(m_sessionMutex);
  if (m_session) {
    m_session->disconnect();
    // The session may outlive this object in a cancel job that shares it, so it is detached from
    // the logger that m_logger owns before that logger is destroyed.
    m_session->setConnectionLogger(nullptr);
  }
}

int SmtpProtocol::toMailcoreAuthType(int outcomeAuth) {
  // Only 0 or exactly one bit from 1 to 512 passes through unchanged. A combination such as 6
  // becomes AuthTypeChoose.
  if (outcomeAuth == 0) return 0;
  for (int bit = 1; bit <= 512; bit <<= 1) {
    if (outcomeAuth == bit) return bit;
  }
  return mailcore::AuthTypeChoose;
}

int SmtpProtocol::toConnectionType(int outcomeSsl) {
  switch (outcomeSsl) {
    case 0: return mailcore::ConnectionTypeClear;
    case 1: return mailcore::ConnectionTypeTLS;
    case 2: return mailcore::ConnectionTypeStartTLS;
    // 3 also connects with TLS, and it is the value that makes init load the certificate settings.
    case 3: return mailcore::ConnectionTypeTLS;
    default: return 0;
  }
}

void SmtpProtocol::init(const AccountRecord& account) {
  m_host = account.outcome_host;
  m_port = account.outcome_port;
  m_connectionType = toConnectionType(account.outcome_ssl);
  m_authType = toMailcoreAuthType(account.outcome_auth);
  m_email = account.email;
  m_userName = account.account;
  m_password = account.password;
  m_enhanced = auth_ext::enhancedFor<auth_ext::SmtpCarrier>(account.getConf("SM_ENHANCED", "0"));
  m_smCert = account.outcome_ssl == 3;
  // The certificate, key and password are read only for outgoing SSL setting 3.
  m_certPath = m_smCert ? account.getConf("SM_CERT_PATH", "") : "";
  m_keyPath = m_smCert ? account.getConf("SM_CERT_KEY", "") : "";
  m_keyPassword = m_smCert ? account.getConf("SM_KEY_PWD", "") : "";
  m_timeout = 30;
  m_callback = nullptr;
  m_cancel = false;
  LOG_DEBUG("AccountInfo.outcome_ssl:%d", account.outcome_ssl);
}

mailcore::SMTPSession* SmtpProtocol::session() const {
  // The lock covers only reading the pointer; the raw pointer returned is used after the lock has
  // been released.
  std::lock_guard<std::mutex> lock(m_sessionMutex);
  return m_session.get();
}

void SmtpProtocol::notifyEvent(int type, const std::string& text, int current, int total) {
  if (m_callback == nullptr) return;
  ProgressEvent event(type, current, total);
  event.text = text;
  m_callback->notify(event);
}

void SmtpProtocol::notifyText(const char* text) { notifyEvent(kProgressStart, text, 0, 0); }

void SmtpProtocol::notifyCancelled() {
  LOG_INFO("send cancelled by the user (session id %d)", m_sessionId);
  notifyEvent(kProgressStepFailed, kCancelText, 0, 0);
}

std::string SmtpProtocol::lastResponse() const {
  mailcore::SMTPSession* smtp = session();
  if (smtp == nullptr) return std::string();
  mailcore::String* response = smtp->lastSMTPResponse();
  return response != nullptr ? response->utf8() : std::string();
}

int SmtpProtocol::createSession() {
  mailcore::Ref<mailcore::SMTPSession> smtp(new mailcore::SMTPSession());
  smtp->setHostname(utf8(m_host));
  smtp->setPort(static_cast<unsigned>(m_port));
  smtp->setConnectionType(static_cast<mailcore::ConnectionType>(m_connectionType));
  smtp->setCheckCertificateEnabled(true);
  smtp->setTimeout(m_timeout);
  auth_ext::registerCramSm9(smtp.get());
  // The marker is looked up by a relative name, so it is found in the current working directory.
  if (FileUtil::fileExists(kDebugMarker)) {
    m_logger = std::make_unique<MailCoreLogger>("SMTP");
    smtp->setConnectionLogger(m_logger.get());
  }
  smtp->setUsername(utf8(m_userName));
  smtp->setPassword(utf8(m_password));
  smtp->setAuthType(static_cast<mailcore::AuthType>(m_authType));
  {
    // The session is published under the lock before the certificate checks, so cancel can reach
    // it from then on.
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    m_session = smtp;
  }
  if (!m_smCert) return 0;
  if (!FileUtil::fileExists(m_certPath)) {
    LOG_ERROR("SM certificate file %s is missing", m_certPath.c_str());
    return kSmCertMissing;
  }
  if (!FileUtil::fileExists(m_keyPath) || m_keyPassword.empty()) {
    LOG_ERROR("SM certificate key %s is missing or has no password", m_keyPath.c_str());
    return kSmCertMissing;
  }
  smtp->setSmSslParam(utf8(m_certPath), utf8(m_keyPath), utf8(m_keyPassword));
  return 0;
}

int SmtpProtocol::initSession() {
  // The session is created once and then reused by later calls.
  if (session() == nullptr) {
    const int created = createSession();
    if (created != 0) return created;
  }
  // The cancel is checked after creation and before connecting, and it is reported as a cancel,
  // not as a failure.
  if (m_cancel) {
    LOG_INFO("init smtp session stop, cancel:%d", m_cancel.load() ? 1 : 0);
    notifyCancelled();
    return kCancelled;
  }
  mailcore::ErrorCode error = mailcore::ErrorNone;
  m_session->connect(&error);
  if (error != mailcore::ErrorNone) {
    LOG_ERROR("connect ErrorCode=%u host=%s port=%d response=%s", static_cast<unsigned>(error), m_host.c_str(),
              m_port, lastResponse().c_str());
    return error;
  }
  // With enhanced authentication, its result is returned unchanged, whether zero or not.
  if (m_enhanced) {
    const int result = authRequest();
    LOG_INFO("authRequest return %u ", static_cast<unsigned>(result));
    return result;
  }
  return 0;
}

int SmtpProtocol::authRequest() { return auth_ext::authRequest<auth_ext::SmtpCarrier>(m_email, m_session.get()); }

int SmtpProtocol::transmit(mailcore::Data* message) {
  std::unique_ptr<CSMTPProgressCallback> progress;
  // Byte-count events are produced only when there is a receiver for them.
  if (m_callback != nullptr) progress = std::make_unique<CSMTPProgressCallback>(m_callback);
  notifyText("正在发送...");
  if (m_cancel) return kCancelled;
  mailcore::ErrorCode error = mailcore::ErrorNone;
  try {
    m_session->sendMessage(message, progress.get(), &error);
  } catch (...) {
    LOG_ERROR("sendMessage Exception!");
    // Any exception from sending is returned as kSendException.
    error = static_cast<mailcore::ErrorCode>(kSendException);
  }
  return error;
}

int SmtpProtocol::sendMail(mailcore::Data* message) {
  LOG_INFO("entering...");
  mailcore::AutoreleasePool pool;
  if (message == nullptr) return -1;

  notifyText("开始连接服务器...");
  int result = initSession();
  // initSession has already reported this cancel.
  if (result == kCancelled) return kCancelled;
  if (result != 0 && m_cancel) {  // the cancel broke the connection off
    notifyCancelled();
    return kCancelled;
  }
  if (result == kKeyNotReady) {
    notifyEvent(kProgressItem, "", -2002, -2002);
    return kKeyNotReady;
  }
  if (result != 0) {
    LOG_ERROR("initSession fail! r=%u", static_cast<unsigned>(result));
    notifyEvent(kProgressStepFailed, lastResponse(), result, result);
    return result;
  }
  // A cancel between connecting and logging in still closes the connection.
  if (m_cancel) {
    notifyCancelled();
    m_session->disconnect();
    return kCancelled;
  }

  notifyText("开始登录服务器...");
  mailcore::ErrorCode loginError = mailcore::ErrorNone;
  m_session->loginIfNeeded(&loginError);
  if (loginError != mailcore::ErrorNone) {
    if (m_cancel) {
      notifyCancelled();
      return kCancelled;
    }
    const std::string response = lastResponse();
    LOG_ERROR("smtp login fail error code = %d! AuthType=%u email=%s, response=%s", static_cast<int>(loginError),
              static_cast<unsigned>(m_session->authType()), m_email.c_str(), response.c_str());
    notifyEvent(kProgressStepFailed, response, loginError, loginError);
    if (!response.empty()) LOG_ERROR("lastSMTPResponse:%s", response.c_str());
    return loginError;
  }

  result = transmit(message);
  if (result != 0 && m_cancel) {
    // A transmission the cancel broke off (or never began) is not sent, whatever the library says.
    notifyCancelled();
    result = kCancelled;
  } else if (result != 0) {
    LOG_ERROR("sendMail Fail errocode = %d! response=%s", result, lastResponse().c_str());
    // The failed event carries the error code as current and the message's length as total.
    notifyEvent(kProgressStepFailed, lastResponse(), result, static_cast<int>(message->length()));
  } else {
    LOG_INFO("sendMail OK!");
    notifyEvent(kProgressTransfer, "", 100, 100);
  }
  // Every transmission outcome, whether sent, failed or cancelled, ends the connection.
  m_session->disconnect();
  return result;
}

int SmtpProtocol::cancel() {
  // The flag is set first, so the steps sendMail has not reached yet stop. The scheduled job waits
  // kCancelDelayMs before cancelling the transmission. Returns 0 in every case.
  m_cancel = true;
  std::lock_guard<std::mutex> lock(m_sessionMutex);
  if (!m_session) {
    LOG_DEBUG("cancel session is null");
    return 0;
  }
  if (m_sessionId != 0) {
    // The job keeps only the id: by the time it runs the send may have ended and its sender gone.
    const int id = m_sessionId;
    ThreadPool::getInstance()->commit([id] {
      std::this_thread::sleep_for(std::chrono::milliseconds(kCancelDelayMs));
      SmtpSessionRegistry::getInstance()->cancelTransmission(id);
    });
  } else {
    // An unregistered sender cannot be looked up again: the job shares the session instead.
    mailcore::Ref<mailcore::SMTPSession> shared = m_session;
    ThreadPool::getInstance()->commit([shared] {
      std::this_thread::sleep_for(std::chrono::milliseconds(kCancelDelayMs));
      shared->cancelMessageSending();
    });
  }
  return 0;
}

// Takes the lock so the cancel cannot race with the session being replaced or released.
void SmtpProtocol::cancelTransmission() {
  std::lock_guard<std::mutex> lock(m_sessionMutex);
  if (m_session) m_session->cancelMessageSending();
}

bool SmtpProtocol::offersStartTls(const std::string& host, int port) {
  mailcore::AutoreleasePool pool;
  mailcore::Ref<mailcore::SMTPSession> probe(new mailcore::SMTPSession());
  probe->setHostname(utf8(host));
  probe->setPort(static_cast<unsigned>(port));
  probe->setConnectionType(mailcore::ConnectionTypeStartTLS);
  // Only whether the server offers STARTTLS is asked; the account's own session checks the
  // certificate when it logs in.
  probe->setCheckCertificateEnabled(false);
  probe->setTimeout(kProbeTimeoutSeconds);
  mailcore::ErrorCode error = mailcore::ErrorNone;
  probe->connect(&error);
  probe->disconnect();
  // A certificate error still means the server accepted STARTTLS and began a TLS handshake, so it
  // counts as offered.
  return error == mailcore::ErrorNone || error == mailcore::ErrorCertificate;
}

bool SmtpProtocol::DetectiveHost2(AccountRecord& account) {
  // Without an '@' in the address, the account is left unchanged and false is returned.
  const std::size_t at = m_email.find('@');
  if (at == std::string::npos) return false;
  const std::string domain = m_email.substr(at + 1);
  struct Candidate {
    int port;
    int connectionType;
  };
  const Candidate candidates[] = {{25, mailcore::ConnectionTypeClear}, {465, mailcore::ConnectionTypeTLS}};
  for (const char* prefix : {"smtp", ""}) {
    const std::string host = *prefix != '\0' ? std::string(prefix) + "." + domain : domain;
    for (const Candidate& candidate : candidates) {
      // The record keeps the host and port tried; only the test build connects elsewhere.
      const protocol_factories::ProbeEndpoint real = protocol_factories::probeEndpoint(host, candidate.port);
      if (SysUtil::tcpConnectTest(real.host, real.port) != 0) {
        LOG_DEBUG("connection fail! host=%s, port=%u, connectionType=%u", host.c_str(),
                  static_cast<unsigned>(candidate.port), static_cast<unsigned>(candidate.connectionType));
        continue;
      }
      LOG_DEBUG("connection ok! host=%s, port=%u, connectionType=%u", host.c_str(),
                static_cast<unsigned>(candidate.port), static_cast<unsigned>(candidate.connectionType));
      account.outcome_host = host;
      account.outcome_port = candidate.port;
      if (candidate.connectionType != mailcore::ConnectionTypeClear) {
        account.outcome_ssl = 1;
      } else {
        // A clear port that offers STARTTLS is used with it: the login must not cross in clear.
        account.outcome_ssl = offersStartTls(real.host, real.port) ? 2 : 0;
      }
      return true;
    }
  }
  return false;
}
