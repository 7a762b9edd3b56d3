// Session set-up of the IMAP receiving protocol: settings, log-in, probe, login test and the user
// texts of session errors.

#include "protocol/imap/ImapProtocol.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <algorithm>

#include "database/DBManager.h"
#include "mailcore/MCString.h"
#include "mailcore/MCIndexSet.h"
#include "protocol/IncomeShared.h"
#include "protocol/imap/ImapAuthHooks.h"
#include "protocol/imap/ImapText.h"
#include "runtime/AbstractCallback.h"
#include "runtime/Logger.h"
#include "store/AccountManager.h"
#include "store/CFolderManager.h"

using mailcore::ErrorCode;
using mailcore::IMAPSession;
using mailcore::String;

namespace {

// Bit tested against income_shared::smEnhancedBits(account) in LoginTest and handed to copyFrom
// and reloadFrom; when it is set, log-ins run imap_auth::authRequest on the connection first.
constexpr int kEnhancedImapBit = 4;
// An m_authType of this value makes LoginTest ask the server's capabilities and try mechanisms in
// turn. After a successful loginChoosingCramSm9 it is stored in income_auth.
constexpr int kAuthChoose = 1024;
// Connection timeout of the login-test session only. Ordinary sessions keep the library's default
// timeout.
constexpr int kTestTimeoutSeconds = 10;
// Kept short because DetectiveHost may wait through up to four failed connects before giving up.
constexpr int kProbeTimeoutSeconds = 1;

using imaptext::str;

// Atomic so setClockForTesting and now() may run on different threads; null means the wall clock.
std::atomic<ImapProtocol::Clock> g_clock{nullptr};

}  // namespace

int toMailcoreConnectionType(int incomeSsl) { return income_shared::connectionTypeOf(incomeSsl); }

int toMailcoreAuthType(int incomeAuth) { return income_shared::authTypeOf(incomeAuth); }

// Identity sent with the IMAP ID command; ordinary sessions get it in makeSession, the test
// session after it connects.
mailcore::IMAPIdentity* makeClientIdentity() {
  return mailcore::IMAPIdentity::identityWithVendor("Tuvo tech", "Plimo", "2.0");
}

// Converts a UTF-8 folder name to the modified UTF-7 used on the wire, keeping the input when
// encoding yields null. The std::string is built before the pool drains the autoreleased strings.
std::string imapServerName(const std::string& utf8Name) {
  mailcore::AutoreleasePool pool;
  String* encoded = str(utf8Name)->mUTF7EncodedString();
  return encoded != nullptr ? encoded->UTF8Characters() : utf8Name;
}

// Inverse of imapServerName: undecodable names are shown as they came from the server.
std::string imapDisplayName(const std::string& serverName) {
  mailcore::AutoreleasePool pool;
  String* decoded = str(serverName)->mUTF7DecodedString();
  return decoded != nullptr ? decoded->UTF8Characters() : serverName;
}

void ImapProtocol::setClockForTesting(Clock clock) { g_clock = clock; }

// Seconds since the epoch, or whatever an installed test clock returns.
long ImapProtocol::now() {
  const Clock clock = g_clock.load();
  return clock != nullptr ? clock() : static_cast<long>(std::time(nullptr));
}

// m_accounts stays null for a record without a folder manager; liveAccount, folderManager and
// loadAccount then all yield null.
ImapProtocol::ImapProtocol(const AccountRecord& account) {
  m_accounts = account.folderManager != nullptr ? account.folderManager->accountManager() : nullptr;
  copySettings(account);
}

ImapProtocol::~ImapProtocol() {
  if (m_session) m_session->disconnect();
}

void ImapProtocol::copySettings(const AccountRecord& account) { copyFrom(account, kEnhancedImapBit); }

const AccountRecord* ImapProtocol::liveAccount() const {
  return m_accounts != nullptr ? m_accounts->getAccountById(m_accountId) : nullptr;
}

// A record that has vanished and one marked deleted both count as gone, so no error is shown for
// either.
bool ImapProtocol::accountGone() const {
  const AccountRecord* account = liveAccount();
  return account == nullptr || account->isshow == AccountManager::kDeletedShow;
}

CFolderManager* ImapProtocol::folderManager() const {
  const AccountRecord* account = liveAccount();
  return account != nullptr ? account->folderManager : nullptr;
}

std::shared_ptr<CFolder> ImapProtocol::findFolder(int folderId) const {
  CFolderManager* manager = folderManager();
  if (manager == nullptr) return nullptr;
  // Folder id 0 stands for the inbox, looked up by name rather than by id.
  return folderId == 0 ? manager->folder(std::string("INBOX")) : manager->folder(folderId);
}

std::shared_ptr<CFolder> ImapProtocol::findFolder(const std::string& name) const {
  CFolderManager* manager = folderManager();
  // An empty name returns null without asking the manager.
  return manager != nullptr && !name.empty() ? manager->folder(name) : nullptr;
}

// Re-reads the settings from the live record. Without an account manager, reloadFrom is given null
// for both record and database.
int ImapProtocol::loadAccount() {
  return reloadFrom(m_accounts != nullptr ? m_accounts->getAccountById(m_accountId) : nullptr,
                    m_accounts != nullptr ? m_accounts->db() : nullptr, kEnhancedImapBit);
}

// Does nothing until initSession has made a session. Otherwise it reconfigures that session in
// place.
void ImapProtocol::updateSession() {
  if (!m_session) return;
  // Callers (the session pool's refresh, a receive's retry) may hold no pool of their own.
  mailcore::AutoreleasePool pool;
  // Dropping the connection first makes the next call reconnect with the new settings.
  m_session->disconnect();
  // Must run before the setters below, which read the members it refreshes.
  loadAccount();
  m_session->setHostname(str(m_host));
  m_session->setPort(m_port);
  m_session->setUsername(str(m_userName));
  m_session->setPassword(str(m_password));
  m_session->setConnectionType(static_cast<mailcore::ConnectionType>(m_connectionType));
  m_session->setAuthType(static_cast<mailcore::AuthType>(m_authType));
  m_session->setCheckCertificateEnabled(true);
}

int ImapProtocol::checkSmCert(const std::string& certPath, const std::string& keyPath,
                              const std::string& keyPassword, IMAPSession* session) {
  // An unusable certificate leaves the session untouched and reports kSmCertUnusable.
  if (!income_shared::smCertUsable(certPath, keyPath, keyPassword)) return kSmCertUnusable;
  session->setSmSslParam(str(certPath), str(keyPath), str(keyPassword));
  return 0;
}

// made is set as soon as the session exists, even if a later step fails, so the caller must adopt
// it. The test variant gets a short timeout but no auth type, DIS-CRAM-SM9 hooks or client
// identity; LoginTest supplies those itself.
int ImapProtocol::makeSession(IMAPSession*& made, bool forTest) {
  made = nullptr;
  if (m_settingsTooLong) return kSettingTooLong;
  auto* session = new IMAPSession;
  made = session;
  session->setHostname(str(m_host));
  session->setPort(m_port);
  session->setUsername(str(m_userName));
  session->setPassword(str(m_password));
  session->setConnectionType(static_cast<mailcore::ConnectionType>(m_connectionType));
  if (forTest) {
    session->setTimeout(kTestTimeoutSeconds);
  } else {
    session->setAuthType(static_cast<mailcore::AuthType>(m_authType));
    // The session lives on and logs in again after reconnecting: the marker file that switches
    // DIS-CRAM-SM9 off is looked for by the gate at each log-in, not once here.
    if (mailcore::AuthCramSM9Callback callback = imap_auth::cramSm9Callback()) {
      session->set_auth_cram_sm9_callback(callback);
      session->set_auth_cram_sm9_gate(imap_auth::cramSm9Gate());
    }
  }
  session->setCheckCertificateEnabled(true);
  if (m_logger != nullptr) session->setConnectionLogger(m_logger);
  if (m_smCert) {
    const int result = checkSmCert(m_certPath, m_keyPath, m_keyPassword, session);
    if (result != 0) return result;
  }
  if (!forTest) session->setClientIdentity(makeClientIdentity());
  return 0;
}

// Returns 0 when m_session is logged in and usable, otherwise the error of the step that failed.
// The made session is adopted into m_session even when makeSession fails, so the Ref owns it.
int ImapProtocol::initSession() {
  mailcore::AutoreleasePool pool;
  bool fresh = false;
  if (!m_session) {
    IMAPSession* made = nullptr;
    const int result = makeSession(made, false);
    if (made != nullptr) m_session = mailcore::Ref<IMAPSession>(made);
    if (result != 0) return result;
    fresh = true;
  }
  ErrorCode error = mailcore::ErrorNone;
  // A connection left open by a refused log-in answers NOOP too: only a logged-in one is ready.
  if (m_session->isLoggedIn()) {
    m_session->noop(&error);
    if (error == mailcore::ErrorNone) return 0;
  }
  // Enhanced auth and the log-in below both start from a fresh connection.
  m_session->disconnect();
  if (m_enhanced) {
    const int result = imap_auth::authRequest(m_email, m_session.get(), 2);
    LOG_INFO("authRequest return %u ", static_cast<unsigned>(result));
    if (result != 0) {
      // A refused device or a key not loaded is told like a refused log-in: a receive would end
      // without a word otherwise.
      if (fresh) {
        const unsigned code = static_cast<unsigned>(result);
        sendErrorMessage(&code);
      }
      return result;
    }
  }
  // ID failures are ignored. The command is sent before the log-in and again after a successful
  // one.
  ErrorCode ignored = mailcore::ErrorNone;
  m_session->identity(m_session->clientIdentity(), &ignored);
  error = mailcore::ErrorNone;
  m_session->loginIfNeeded(&error);
  if (error == mailcore::ErrorNone) {
    m_session->identity(m_session->clientIdentity(), &ignored);
    return 0;
  }
  // Every log-in failure is the result (a certificate error is no ready session); the front end
  // hears of it only for a session made here.
  if (fresh) {
    const unsigned code = static_cast<unsigned>(error);
    sendErrorMessage(&code);
  }
  return error;
}

int ImapProtocol::DetectiveHost(AccountRecord& account) {
  const std::size_t at = m_email.find('@');
  if (at == std::string::npos) return 1;
  const std::string domain = m_email.substr(at + 1);
  mailcore::AutoreleasePool pool;
  mailcore::Ref<IMAPSession> probe(new IMAPSession);
  const struct {
    unsigned port;
    int type;
  } tries[] = {{993, mailcore::ConnectionTypeTLS}, {143, mailcore::ConnectionTypeClear}};
  for (const std::string& host : {"imap." + domain, domain}) {
    for (const auto& attempt : tries) {
      probe->disconnect();
      probe->setHostname(str(host));
      probe->setPort(attempt.port);
      probe->setConnectionType(static_cast<mailcore::ConnectionType>(attempt.type));
      probe->setCheckCertificateEnabled(true);
      probe->setTimeout(kProbeTimeoutSeconds);
      ErrorCode error = mailcore::ErrorNone;
      probe->connect(&error);
      if (error == mailcore::ErrorNone) {
        LOG_DEBUG("connection ok! host=%s, port=%d, connectionType=%d", host.c_str(), attempt.port, attempt.type);
        // Only a successful probe writes to the record; income_ssl becomes 1 for TLS and 0 for
        // clear.
        account.income_server = 2;
        account.income_host = host;
        account.income_port = static_cast<int>(attempt.port);
        account.income_ssl = attempt.type == mailcore::ConnectionTypeTLS ? 1 : 0;
        probe->disconnect();
        return 0;
      }
      LOG_DEBUG("connection fail! host=%s, port=%u, connectionType=%u", host.c_str(), attempt.port,
                static_cast<unsigned>(attempt.type));
    }
  }
  probe->disconnect();
  return 2;
}

// Always reports failure and leaves the record alone.
int ImapProtocol::DetectiveHost2(AccountRecord& /*account*/) { return 1; }

// Order matters: connect, optional enhanced auth, ID, then log-in. On success income_auth holds
// the working type, and m_session keeps the test session.
int ImapProtocol::LoginTest(AccountRecord& account, bool offerCramSm9) {
  mailcore::AutoreleasePool pool;
  IMAPSession* made = nullptr;
  // Restored right after makeSession, so only the test session skips the account's own certificate
  // settings.
  const bool smCert = m_smCert;
  m_smCert = false;  // the test takes the certificate settings from the record below
  int result = makeSession(made, true);
  m_smCert = smCert;
  // Adopts the session even when makeSession failed, so it is released on every return.
  mailcore::Ref<IMAPSession> test(made);
  if (result != 0) return result;
  if (account.income_ssl == 3) {
    result = checkSmCert(account.getConf("SM_CERT_PATH", account.smCertPath),
                         account.getConf("SM_CERT_KEY", account.smCertKey),
                         account.getConf("SM_KEY_PWD", account.smKeyPwd), test.get());
    if (result != 0) return result;
  }
  if (offerCramSm9) {
    if (mailcore::AuthCramSM9Callback callback = imap_auth::cramSm9Callback()) {
      test->set_auth_cram_sm9_callback(callback);
    }
  }
  ErrorCode error = mailcore::ErrorNone;
  test->connect(&error);
  if (error != mailcore::ErrorNone) {
    LOG_ERROR("connection fail! host=%s, port=%u, connectionType=%u", m_host.c_str(), m_port, m_tls ? 1u : 0u);
    m_session = test;  // its last response tells the user why
    return error;
  }
  // Kept in m_session, so getLastResponse can read this session's replies.
  m_session = test;
  const int enhanced = income_shared::smEnhancedBits(account);
  LOG_INFO("imap enhance %d", enhanced);
  if ((enhanced & kEnhancedImapBit) != 0) {
    result = imap_auth::authRequest(m_email, m_session.get(), 2);
    if (result != 0) return result;
  }
  m_session->setClientIdentity(makeClientIdentity());
  ErrorCode ignored = mailcore::ErrorNone;
  m_session->identity(m_session->clientIdentity(), &ignored);

  if (m_authType == kAuthChoose) {
    mailcore::IndexSet* offered = m_session->capability(&error);
    if (error != mailcore::ErrorNone || offered == nullptr) return mailcore::ErrorAuthentication;
    std::vector<int> capabilities;
    // Each range covers location through location+length inclusive. A range at 5 with length 2
    // yields 5, 6 and 7.
    for (const mailcore::Range& range : offered->allRanges()) {
      for (uint64_t i = 0; i <= range.length; ++i) capabilities.push_back(static_cast<int>(range.location + i));
    }
    bool cramSm9WantedKey = false;
    // DIS-CRAM-SM9 goes first. Success or a lost connection ends the test; any other refusal falls
    // through to the SASL loop.
    if (offerCramSm9 && income_shared::offers(capabilities, mailcore::IMAPCapabilityAuthDisCramSM9)) {
      const int cramSm9 = loginChoosingCramSm9(account);
      if (cramSm9 == mailcore::ErrorNone || cramSm9 == mailcore::ErrorConnection) return cramSm9;
      // Remembered so that a later refused type-0 log-in is reported as a missing key.
      cramSm9WantedKey = !imap_auth::keyReady(m_email);
    }
    // chooseAuthType consults m_triedAuthTypes, which gathers each failed type as OR'd bits. The
    // loop ends once no offered type is left untried.
    while (chooseAuthType(capabilities) == 1) {
      m_session->setAuthType(static_cast<mailcore::AuthType>(m_authType));
      error = mailcore::ErrorNone;
      m_session->loginIfNeeded(&error);
      if (error == mailcore::ErrorNone) {
        account.income_auth = m_authType;
        return 0;
      }
      LOG_ERROR("login fail! m_userName=%s, m_authType=%u", m_userName.c_str(), static_cast<unsigned>(m_authType));
      if (error == mailcore::ErrorConnection) return error;
      // Type 0 is tried only when the server offers no other mechanism: beside an unanswered
      // DIS-CRAM-SM9 its refusal says that the identity's key is missing, not that the password is wrong.
      if (m_authType == 0) return cramSm9WantedKey ? imap_auth::kNoPrivateKey : mailcore::ErrorAuthentication;
      m_triedAuthTypes |= m_authType;
    }
    return mailcore::ErrorAuthentication;
  }
  // Fixed type: every log-in error, a lost connection included, is returned as
  // ErrorAuthentication.
  m_session->setAuthType(static_cast<mailcore::AuthType>(m_authType));
  m_session->loginIfNeeded(&error);
  if (error != mailcore::ErrorNone) return mailcore::ErrorAuthentication;
  LOG_DEBUG("auth success");
  account.income_auth = m_authType;
  return 0;
}

int ImapProtocol::loginChoosingCramSm9(AccountRecord& account) {
  // DIS-CRAM-SM9 is in none of the SASL choices below: a server that takes nothing else could never
  // be added. The library's own choice answers it; the account then keeps choosing.
  m_session->setAuthType(mailcore::AuthTypeChoose);
  ErrorCode error = mailcore::ErrorNone;
  m_session->loginIfNeeded(&error);
  if (error == mailcore::ErrorNone) {
    account.income_auth = kAuthChoose;
    return 0;
  }
  LOG_ERROR("login fail! m_userName=%s, m_authType=%u", m_userName.c_str(), static_cast<unsigned>(kAuthChoose));
  return error;
}

// Returns 1 with m_authType set to the next type to try, or 0 when none is left. The
// capability/type pairs go to firstUntriedType in this order.
int ImapProtocol::chooseAuthType(const std::vector<int>& capabilities) {
  const int type = income_shared::firstUntriedType(
      {
          {mailcore::IMAPCapabilityAuthGSSAPI, mailcore::AuthTypeSASLGSSAPI},
          {mailcore::IMAPCapabilityAuthCRAMMD5, mailcore::AuthTypeSASLCRAMMD5},
          {mailcore::IMAPCapabilityAuthDigestMD5, mailcore::AuthTypeSASLDIGESTMD5},
          {mailcore::IMAPCapabilityAuthPlain, mailcore::AuthTypeSASLPlain},
          {mailcore::IMAPCapabilityAuthKerberosV4, mailcore::AuthTypeSASLKerberosV4},
          {mailcore::IMAPCapabilityAuthNTLM, mailcore::AuthTypeSASLNTLM},
          {mailcore::IMAPCapabilityAuthLogin, mailcore::AuthTypeSASLLogin},
      },
      capabilities, m_triedAuthTypes);
  if (type >= 0) {
    m_authType = type;
    return 1;
  }
  // Plain type 0 is a fallback only while nothing has been tried yet. After it fails, LoginTest
  // returns instead of looping.
  if (m_triedAuthTypes == 0) {
    m_authType = 0;
    return 1;
  }
  return 0;
}

// Empty when there is no session or the server gave no response.
std::string ImapProtocol::getLastResponse() {
  if (!m_session) return "";
  mailcore::AutoreleasePool pool;
  String* response = m_session->getLastResponse();
  return response != nullptr ? response->UTF8Characters() : "";
}

// Nothing is reported for a deleted account, but a record that cannot be found still gets a
// report. m_errorReported stops reportReceiveFailure from reporting the same failure a second
// time.
int ImapProtocol::sendErrorMessage(const unsigned* code) {
  const AccountRecord* account = liveAccount();
  if (account != nullptr && account->isshow == AccountManager::kDeletedShow) return 0;
  income_shared::reportError(callback(), *code, getLastResponse());
  m_errorReported = true;
  return 0;
}

void ImapProtocol::reportReceiveFailure(int result) {
  // -1 is a folder or account that is not there (or an empty listing): nothing the server cut short.
  if (result <= 0 || m_errorReported || accountGone()) return;
  // Lets the front end tell a timeout apart from a failure the server reported.
  const bool timedOut = m_session && m_session->lastCallTimedOut();
  income_shared::reportInterrupted(callback(), static_cast<unsigned>(result), timedOut, getLastResponse());
  m_errorReported = true;
}

// Does nothing; both values of stop are ignored.
void ImapProtocol::cancel(bool /*stop*/) {}

void ImapProtocol::setConnectionLogger(mailcore::ConnectionLogger* logger) {
  // Stored so sessions made later by makeSession also log through it.
  m_logger = logger;
  if (m_session) m_session->setConnectionLogger(logger);
}

// *count is written only on success. A missing status without an error code gives -1.
int ImapProtocol::GetInboxCount(int* count) {
  const int ready = initSession();
  if (ready != 0) return ready;
  mailcore::AutoreleasePool pool;
  ErrorCode error = mailcore::ErrorNone;
  mailcore::IMAPFolderStatus* status = m_session->folderStatus(str("INBOX"), &error);
  if (error != mailcore::ErrorNone || status == nullptr) return error != mailcore::ErrorNone ? error : -1;
  *count = static_cast<int>(status->messageCount());
  return 0;
}
