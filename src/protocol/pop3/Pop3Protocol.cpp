// Session set-up, probes and the login test of the POP3 protocol; the receive and the deletion are in
// Pop3Receive.cpp.

#include "protocol/pop3/Pop3Protocol.h"

#include <strings.h>

#include <algorithm>
#include <chrono>

#include "database/DBManager.h"
#include "mailcore/MCIndexSet.h"
#include "mailcore/MCString.h"
#include "protocol/IncomeShared.h"
#include "protocol/ProtocolFactories.h"
#include "protocol/auth/AuthExt.h"
#include "runtime/AbstractCallback.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/SysUtil.h"
#include "store/AccountManager.h"
#include "store/CFolderManager.h"

using mailcore::ErrorCode;
using mailcore::POPSession;
using mailcore::String;

namespace {

// The POP3 bit of the account's enhanced-authentication mask: copyFrom and reloadFrom take it, and
// LoginTest tests smEnhancedBits against it.
constexpr int kEnhancedPop3Bit = 1;
// makeSession gives sessions to the own POP3 host 60 s and every other session 30 s.
constexpr int kOwnHostTimeoutSeconds = 60;
constexpr int kTimeoutSeconds = 30;
// Each probe connection waits only 1 s, so DetectiveHost's sweep of three hosts times two ports
// stays short.
constexpr int kProbeTimeoutSeconds = 1;
// DetectiveHost2 repeats a TCP test up to this many times per endpoint, but only while each
// failure comes back faster than kQuickFailureMs.
constexpr int kTcpTestAttempts = 10;
constexpr long kQuickFailureMs = 100;

String* str(const std::string& text) { return String::stringWithStdString(text); }

// Allocated and never destroyed, so it stays usable during static destruction at exit; it guards
// ownHost().
std::mutex& staticMutex() {
  static std::mutex* mutex = new std::mutex;  // lives until the process ends
  return *mutex;
}
// Read and written only under staticMutex(), by setOwnPop3Host and ownPop3Host.
std::string& ownHost() {
  static std::string* host = new std::string;
  return *host;
}
// Where a probe of (host, port) really connects: the test build sends probes to loopback servers.
std::pair<std::string, unsigned> realEndpoint(const std::string& host, unsigned port) {
  const protocol_factories::ProbeEndpoint endpoint = protocol_factories::probeEndpoint(host, static_cast<int>(port));
  return {endpoint.host, static_cast<unsigned>(endpoint.port)};
}

// One port and connection type to probe; kProbeTries puts TLS on 995 before clear on 110, so each
// host is tried encrypted first.
struct ProbeTry {
  unsigned port;
  int type;
};
const ProbeTry kProbeTries[] = {{995, mailcore::ConnectionTypeTLS}, {110, mailcore::ConnectionTypeClear}};

// The probes' host names for an address, in the order they are tried; empty without "@".
std::vector<std::string> probeHosts(const std::string& email) {
  const std::size_t at = email.find('@');
  if (at == std::string::npos) return {};
  const std::string domain = email.substr(at + 1);
  return {"pop3." + domain, "pop." + domain, domain};
}

}  // namespace

void Pop3Protocol::setOwnPop3Host(const std::string& host) {
  std::lock_guard<std::mutex> lock(staticMutex());
  ownHost() = host;
}

std::string Pop3Protocol::ownPop3Host() {
  std::lock_guard<std::mutex> lock(staticMutex());
  return ownHost();
}

// The own host is set before the factory is registered, so every Pop3Protocol the factory makes
// sees it in makeSession.
void registerPop3Transport(const std::string& ownPop3Host) {
  Pop3Protocol::setOwnPop3Host(ownPop3Host);
  protocol_factories::registerIncomeProtocol(1, [](const AccountRecord& account) -> std::unique_ptr<IncomeProtocol> {
    return std::make_unique<Pop3Protocol>(account);
  });
}

// Without a folder manager m_accounts stays null, and then liveAccount, folderManager and inbox
// all return null.
Pop3Protocol::Pop3Protocol(const AccountRecord& account) {
  m_accounts = account.folderManager != nullptr ? account.folderManager->accountManager() : nullptr;
  copySettings(account);
}

Pop3Protocol::~Pop3Protocol() { disconnect(); }

void Pop3Protocol::copySettings(const AccountRecord& account) { copyFrom(account, kEnhancedPop3Bit); }

// The account is looked up by id on each call instead of being kept, so a deleted or changed
// account shows at once.
const AccountRecord* Pop3Protocol::liveAccount() const {
  return m_accounts != nullptr ? m_accounts->getAccountById(m_accountId) : nullptr;
}

bool Pop3Protocol::accountGone() const {
  const AccountRecord* account = liveAccount();
  return account == nullptr || account->isshow == income_shared::kDeletedShow;
}

CFolderManager* Pop3Protocol::folderManager() const {
  const AccountRecord* account = liveAccount();
  return account != nullptr ? account->folderManager : nullptr;
}

std::shared_ptr<CFolder> Pop3Protocol::inbox() const {
  CFolderManager* manager = folderManager();
  return manager != nullptr ? manager->folder(std::string("inbox")) : nullptr;
}

// Without an account manager reloadFrom gets a null account and a null database.
int Pop3Protocol::loadAccount() {
  return reloadFrom(m_accounts != nullptr ? m_accounts->getAccountById(m_accountId) : nullptr,
                    m_accounts != nullptr ? m_accounts->db() : nullptr, kEnhancedPop3Bit);
}

// Taken under m_sessionMutex because cancel() reads m_session from other threads.
void Pop3Protocol::replaceSession(const mailcore::Ref<POPSession>& session) {
  std::lock_guard<std::mutex> lock(m_sessionMutex);
  m_session = session;
}

// Only the connection closes; m_session stays, so getLastResponse can still read the server's last
// answer.
void Pop3Protocol::disconnect() {
  if (m_session) m_session->disconnect();
}

// Does nothing before a session exists; otherwise the same session object takes the reloaded
// settings.
void Pop3Protocol::updateSession() {
  if (!m_session) return;
  m_session->disconnect();
  loadAccount();
  applySettings(m_session.get());
}

void Pop3Protocol::applySettings(POPSession* session) const {
  session->setHostname(str(m_host));
  session->setPort(m_port);
  session->setUsername(str(m_userName));
  session->setPassword(str(m_password));
  session->setConnectionType(static_cast<mailcore::ConnectionType>(m_connectionType));
  session->setAuthType(static_cast<mailcore::AuthType>(m_authType));
  session->setCheckCertificateEnabled(true);
}

void Pop3Protocol::setConnectionLogger(mailcore::ConnectionLogger* logger) {
  m_logger = logger;
  if (m_session) m_session->setConnectionLogger(logger);
}

// made is filled before the certificate check, so after a kSmCertUnusable refusal the caller still
// gets the session; a too-long setting returns before any session is made.
int Pop3Protocol::makeSession(mailcore::Ref<POPSession>& made) {
  if (m_settingsTooLong) return income_shared::kSettingTooLong;
  made = mailcore::Ref<POPSession>(new POPSession);
  POPSession* session = made.get();
  applySettings(session);
  auth_ext::registerCramSm9(session);
  const std::string own = ownPop3Host();
  // The comparison ignores case, and an empty own host matches no server.
  const bool ownHostSession = !own.empty() && ::strcasecmp(own.c_str(), m_host.c_str()) == 0;
  session->setTimeout(ownHostSession ? kOwnHostTimeoutSeconds : kTimeoutSeconds);
  if (m_logger != nullptr) session->setConnectionLogger(m_logger);
  if (m_smCert) {
    if (!income_shared::smCertUsable(m_certPath, m_keyPath, m_keyPassword)) return income_shared::kSmCertUnusable;
    session->setSmSslParam(str(m_certPath), str(m_keyPath), str(m_keyPassword));
  }
  return 0;
}

// The session is made once and kept even when makeSession refuses; a nonzero session status
// returns 0 at once, with no new log-in.
int Pop3Protocol::initSession() {
  mailcore::AutoreleasePool pool;
  if (!m_session) {
    mailcore::Ref<POPSession> made;
    const int result = makeSession(made);
    if (made) replaceSession(made);
    if (result != 0) return result;
  }
  if (m_session->getSessionStatus() != 0) return 0;
  m_session->disconnect();
  // With enhanced authentication on, a nonzero result ends the set-up before any log-in is tried.
  if (m_enhanced) {
    const int result = authRequest();
    LOG_INFO("authRequest return %u ", static_cast<unsigned>(result));
    if (result != 0) return result;
  }
  ErrorCode error = mailcore::ErrorNone;
  m_session->loginIfNeeded(&error);
  // Every failure to log in is the result: a session that is not logged in cannot receive.
  return error;
}

// Works on m_session, so it needs a session made first, as initSession and LoginTest do.
int Pop3Protocol::authRequest() { return auth_ext::authRequest<auth_ext::Pop3Carrier>(m_email, m_session.get()); }

// code must not be null; nothing is reported for an account marked deleted, and the result is
// always 0.
int Pop3Protocol::sendErrorMessage(const unsigned* code) {
  const AccountRecord* account = liveAccount();
  if (account != nullptr && account->isshow == income_shared::kDeletedShow) return 0;
  income_shared::reportError(callback(), *code, getLastResponse());
  return 0;
}

// The string is copied out before the pool releases the library's autoreleased response; the
// result is "" without a session or a response.
std::string Pop3Protocol::getLastResponse() {
  if (!m_session) return "";
  mailcore::AutoreleasePool pool;
  String* response = m_session->getLastResponse();
  return response != nullptr ? response->UTF8Characters() : "";
}

// The flag is set before the lock is taken; cancel(false) only clears it and leaves any transfer
// alone.
void Pop3Protocol::cancel(bool stop) {
  m_cancel = stop;
  if (!stop) return;
  std::lock_guard<std::mutex> lock(m_sessionMutex);
  if (!m_session) return;
  LOG_INFO("!!!!!!!!!!!!!!!!!!!!stop some fetch proc!!!!!!!!!!!!!!!!!!!!");
  // A download under way is cut off; what it read is not stored (the next receive gets it again).
  m_session->cancelTransfer();
}

// Always returns 1, and sends a failed progress event (0 of 100) when a callback is set.
int Pop3Protocol::checkCancel() {
  LOG_INFO("cancel flag is set proc will return!");
  if (callback() != nullptr) callback()->notify(ProgressEvent(kProgressFailed1, 0, 100));
  return 1;
}

// messages starts at 0, so on failure *count receives 0.
int Pop3Protocol::GetInboxCount(int* count) {
  unsigned messages = 0;
  unsigned size = 0;
  const int result = GetInboxCount(&messages, &size);
  if (count != nullptr) *count = static_cast<int>(messages);
  return result;
}

// On failure the outputs are left untouched and the set-up's or STAT's error is returned.
int Pop3Protocol::GetInboxCount(unsigned* count, unsigned* size) {
  mailcore::AutoreleasePool pool;
  const int ready = initSession();
  if (ready != 0) return ready;
  ErrorCode error = mailcore::ErrorNone;
  unsigned messages = 0;
  unsigned bytes = 0;
  m_session->stat(&messages, &bytes, &error);
  // The connection closes before the error is checked, so it is never kept open after STAT; the
  // session object stays for getLastResponse.
  disconnect();
  if (error != mailcore::ErrorNone) {
    LOG_ERROR("STAT failed: %u, response=%s, email=%s", static_cast<unsigned>(error), getLastResponse().c_str(),
              m_email.c_str());
    return error;
  }
  if (count != nullptr) *count = messages;
  if (size != nullptr) *size = bytes;
  return 0;
}

// ---- probes ----

int Pop3Protocol::probedSecurity(const std::string& realHost, unsigned realPort, unsigned port, bool tls) {
  // Result: 1 for a TLS probe, 0 for a clear port other than 110, and for 110 either 2 (STARTTLS)
  // or 0.
  if (tls) return 1;
  if (port != 110) return 0;
  // A clear port that offers STLS is used with STARTTLS, so the account never logs in unprotected.
  mailcore::AutoreleasePool pool;
  // A separate short-lived session, so m_session and the caller's probe are left alone.
  mailcore::Ref<POPSession> probe(new POPSession);
  probe->setHostname(str(realHost));
  probe->setPort(realPort);
  probe->setConnectionType(mailcore::ConnectionTypeClear);
  probe->setTimeout(kProbeTimeoutSeconds);
  ErrorCode error = mailcore::ErrorNone;
  // A failed CAPA counts as no STLS, so port 110 then gives 0.
  mailcore::IndexSet* offered = probe->capa(&error);
  const bool stls = error == mailcore::ErrorNone && offered != nullptr &&
                    offered->containsIndex(static_cast<uint64_t>(mailcore::POPCapabilitySTLS));
  probe->disconnect();
  return stls ? 2 : 0;
}

// The record keeps the probed host name, while the security probe goes to the real endpoint;
// income_server 1 is the kind registerPop3Transport registers.
void Pop3Protocol::recordFound(AccountRecord& account, const std::string& host, unsigned port, bool tls,
                               const std::pair<std::string, unsigned>& real) {
  account.income_server = 1;
  account.income_host = host;
  account.income_port = static_cast<int>(port);
  account.income_ssl = probedSecurity(real.first, real.second, port, tls);
}

// Returns 1 without "@", 2 when nothing answered; the first endpoint that connects wins, in the
// order of probeHosts and kProbeTries.
int Pop3Protocol::DetectiveHost(AccountRecord& account) {
  const std::vector<std::string> hosts = probeHosts(m_email);
  if (hosts.empty()) return 1;
  mailcore::AutoreleasePool pool;
  mailcore::Ref<POPSession> probe(new POPSession);
  for (const std::string& host : hosts) {
    for (const ProbeTry& attempt : kProbeTries) {
      const auto real = realEndpoint(host, attempt.port);
      // The one probe session is reused, so any connection left by the previous endpoint is closed
      // before it is set up again.
      probe->disconnect();
      probe->setHostname(str(real.first));
      probe->setPort(real.second);
      probe->setConnectionType(static_cast<mailcore::ConnectionType>(attempt.type));
      probe->setCheckCertificateEnabled(true);
      probe->setTimeout(kProbeTimeoutSeconds);
      ErrorCode error = mailcore::ErrorNone;
      probe->connect(&error);
      if (error == mailcore::ErrorNone) {
        LOG_DEBUG("connection ok! host=%s, port=%d, connectionType=%d", host.c_str(), attempt.port, attempt.type);
        probe->disconnect();
        recordFound(account, host, attempt.port, attempt.type == mailcore::ConnectionTypeTLS, real);
        return 0;
      }
      LOG_DEBUG("connection fail! host=%s, port=%u, connectionType=%u", host.c_str(), attempt.port,
                static_cast<unsigned>(attempt.type));
    }
  }
  probe->disconnect();
  return 2;
}

// Tests bare TCP reachability instead of a POP3 session; unlike DetectiveHost, it returns 1 both
// without "@" and when nothing answered.
int Pop3Protocol::DetectiveHost2(AccountRecord& account) {
  const std::vector<std::string> hosts = probeHosts(m_email);
  if (hosts.empty()) return 1;
  for (const std::string& host : hosts) {
    for (const ProbeTry& attempt : kProbeTries) {
      std::pair<std::string, unsigned> real;
      bool connected = false;
      // A failure in 20 ms is tried again; one in 150 ms ends this endpoint; ten quick failures
      // give up.
      for (int i = 0; i < kTcpTestAttempts && !connected; ++i) {
        real = realEndpoint(host, attempt.port);
        const auto start = std::chrono::steady_clock::now();
        connected = SysUtil::tcpConnectTest(real.first, static_cast<int>(real.second)) == 0;
        const long cost = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        LOG_INFO("connect_test cost %d", static_cast<int>(cost));
        // A quick refusal may be a passing hiccup; a slow one means nobody is there.
        if (!connected && cost >= kQuickFailureMs) break;
      }
      if (!connected) {
        LOG_INFO("connection fail! host=%s, port=%u, connectionType=%u", host.c_str(), attempt.port,
                 static_cast<unsigned>(attempt.type));
        continue;
      }
      LOG_INFO("connection ok! host=%s, port=%d, connectionType=%d", host.c_str(), attempt.port, attempt.type);
      // The security is still probed, so a clear port 110 costs one more CAPA connection.
      recordFound(account, host, attempt.port, attempt.type == mailcore::ConnectionTypeTLS, real);
      return 0;
    }
  }
  return 1;
}

// ---- login test ----

int Pop3Protocol::checkLogin(AccountRecord& account, int authType, bool disconnectAfter) {
  // On success the tried auth type is written into the record; on failure the connection is always
  // closed.
  m_session->setAuthType(static_cast<mailcore::AuthType>(authType));
  ErrorCode error = mailcore::ErrorNone;
  m_session->checkAccount(&error);
  if (error == mailcore::ErrorNone) {
    LOG_DEBUG("auth success");
    account.income_auth = authType;
    if (disconnectAfter) m_session->disconnect();
    return 0;
  }
  LOG_ERROR("login fail! m_userName=%s, error=%u, m_authType=%u, response=%s", m_userName.c_str(),
            static_cast<unsigned>(error), static_cast<unsigned>(authType), getLastResponse().c_str());
  // The next try starts on a fresh connection: servers may end one after a refused log-in.
  m_session->disconnect();
  return error;
}

// Builds its own session from the settings rather than through makeSession, so it always waits 30
// s and reads the SM certificate from the record; the session replaces m_session for later calls.
int Pop3Protocol::LoginTest(AccountRecord& account, bool offerCramSm9) {
  mailcore::AutoreleasePool pool;
  if (m_settingsTooLong) return income_shared::kSettingTooLong;
  mailcore::Ref<POPSession> test(new POPSession);
  test->setHostname(str(m_host));
  test->setPort(m_port);
  test->setConnectionType(static_cast<mailcore::ConnectionType>(m_connectionType));
  test->setCheckCertificateEnabled(true);
  test->setUsername(str(m_userName));
  test->setPassword(str(m_password));
  test->setTimeout(kTimeoutSeconds);
  if (m_logger != nullptr) test->setConnectionLogger(m_logger);
  // With income_ssl 3 the certificate, key and password come through getConf, with the record's
  // own fields passed as the second argument.
  if (account.income_ssl == 3) {
    const std::string cert = account.getConf("SM_CERT_PATH", account.smCertPath);
    const std::string key = account.getConf("SM_CERT_KEY", account.smCertKey);
    const std::string password = account.getConf("SM_KEY_PWD", account.smKeyPwd);
    if (!income_shared::smCertUsable(cert, key, password)) return income_shared::kSmCertUnusable;
    test->setSmSslParam(str(cert), str(key), str(password));
  }
  // The flag only decides whether DIS-CRAM-SM9 may answer a challenge: the test always logs in, so a
  // wrong password is refused here and not at the first receive.
  if (offerCramSm9) test->set_auth_cram_sm9_callback(auth_ext::auth_cram_sm9_proc);
  ErrorCode error = mailcore::ErrorNone;
  test->connect(&error);
  replaceSession(test);  // also after a failure: its last response tells the user why
  if (error != mailcore::ErrorNone) {
    LOG_ERROR("connection fail! error:%d host=%s, port=%u, connectionType=%u", static_cast<int>(error),
              m_host.c_str(), m_port, static_cast<unsigned>(m_connectionType));
    return error;
  }
  // The enhanced check follows the record's mask, not m_enhanced.
  if ((income_shared::smEnhancedBits(account) & kEnhancedPop3Bit) != 0) {
    const int result = authRequest();
    if (result != 0) return result;
  }
  // A fixed auth type gets exactly one try.
  if (m_authType != income_shared::kAuthChoose) return checkLogin(account, m_authType, true);

  // A failed CAPA leaves capabilities empty, and chooseAuthType then falls back to the USER
  // log-in.
  mailcore::IndexSet* offered = m_session->capa(&error);
  std::vector<int> capabilities;
  if (error == mailcore::ErrorNone && offered != nullptr) {
    for (const mailcore::Range& range : offered->allRanges()) {
      // The loop includes range.length, so a range at 3 with length 2 yields 3, 4 and 5.
      for (uint64_t i = 0; i <= range.length; ++i) capabilities.push_back(static_cast<int>(range.location + i));
    }
  }
  // The first try lets the library choose the mechanism.
  int result = checkLogin(account, income_shared::kAuthChoose, true);
  if (result == 0) return 0;
  // The library's choice answered DIS-CRAM-SM9 when the server offered it.
  const bool cramSm9WantedKey = result == mailcore::ErrorAuthentication && offerCramSm9 &&
                                income_shared::offers(capabilities, mailcore::POPCapabilitySASLDisCramSM9) &&
                                !auth_ext::keyReady(m_email);
  // Each refused type is OR-ed into m_triedAuthTypes, and chooseAuthType passes that mask to
  // firstUntriedType; type 0 ends the loop.
  while (chooseAuthType(capabilities) == 1) {
    result = checkLogin(account, m_authType, true);
    if (result == 0) return 0;
    if (m_authType == 0) {
      // Type 0 is tried only when the server offers no other mechanism: beside an unanswered
      // DIS-CRAM-SM9 its refusal says that the identity's key is missing, not that the password is wrong.
      if (cramSm9WantedKey && result == mailcore::ErrorAuthentication) result = income_shared::kNoPrivateKey;
      break;
    }
    m_triedAuthTypes |= m_authType;
  }
  // The last attempt's error is returned, or kNoPrivateKey in the case above.
  m_session->disconnect();
  return result;
}

// Preference order: LOGIN, GSSAPI, CRAM-MD5, DIGEST-MD5, PLAIN, Kerberos V4, NTLM; the first the
// server offers whose type is not in m_triedAuthTypes is picked.
int Pop3Protocol::chooseAuthType(const std::vector<int>& capabilities) {
  const int type = income_shared::firstUntriedType(
      {
          {mailcore::POPCapabilitySASLLogin, mailcore::AuthTypeSASLLogin},
          {mailcore::POPCapabilitySASLGSSAPI, mailcore::AuthTypeSASLGSSAPI},
          {mailcore::POPCapabilitySASLCRAMMD5, mailcore::AuthTypeSASLCRAMMD5},
          {mailcore::POPCapabilitySASLDIGESTMD5, mailcore::AuthTypeSASLDIGESTMD5},
          {mailcore::POPCapabilitySASLPlain, mailcore::AuthTypeSASLPlain},
          {mailcore::POPCapabilitySASLKerberosV4, mailcore::AuthTypeSASLKerberosV4},
          {mailcore::POPCapabilitySASLNTLM, mailcore::AuthTypeSASLNTLM},
      },
      capabilities, m_triedAuthTypes);
  if (type >= 0) {
    m_authType = type;
    return 1;
  }
  // Without a mechanism left: the USER log-in, when the server offers it or nothing was tried yet.
  if (income_shared::offers(capabilities, mailcore::POPCapabilityUser) || m_triedAuthTypes == 0) {
    m_authType = 0;
    return 1;
  }
  return 0;
}
