#pragma once
// What every receiving protocol does the same way: the mapping of an account's receive settings to
// the session's, the limits of those settings, the bits of "SM_ENHANCED", the SM certificate check
// and the user texts of session errors.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "database/DBRecords.h"
#include "runtime/ProgressEvent.h"

class AbstractCallback;
class DBManager;

namespace income_shared {

// Longest accepted settings (bytes); longer ones are refused, never cut.
inline constexpr std::size_t kMaxHost = 51;
inline constexpr std::size_t kMaxText = 99;
// Results beside the library's codes.
inline constexpr int kNoPrivateKey = 49;
inline constexpr int kSmCertUnusable = 51;
inline constexpr int kSettingTooLong = 52;
// A received mail could not be stored here (its file or its row was not written).
inline constexpr int kStoreFailed = 53;
// The account's isshow once it is deleted: it gets no more error events.
inline constexpr int kDeletedShow = 222;
// The authentication type that means: choose from what the server offers.
inline constexpr int kAuthChoose = 1024;

// The account's "income_ssl" as the session's connection type (0 for an unknown value).
int connectionTypeOf(int incomeSsl);
// The account's "income_auth" as the session's authentication type (kAuthChoose for an unknown one).
int authTypeOf(int incomeAuth);
// "SM_ENHANCED" as a decimal number; 0 when unset or not a number.
int smEnhancedBits(const AccountRecord& account);
// True (and logged) when the host, address, login name or password would not fit.
bool settingsTooLong(const AccountRecord& account);
// Both SM certificate files exist and the key password is set (a refusal is logged).
bool smCertUsable(const std::string& certPath, const std::string& keyPath, const std::string& keyPassword);

// One step of a protocol's order of authentication types: the server's capability that offers it.
struct AuthChoice {
  int capability;
  int type;
};
// The type of the first choice the server offers (`offered`: its capabilities) that is not in the
// bit set `tried`; -1 when none is left.
int firstUntriedType(std::initializer_list<AuthChoice> order, const std::vector<int>& offered, int tried);
bool offers(const std::vector<int>& offered, int capability);

// An account's receive settings as a receiving protocol keeps them: copied, never referenced, so a
// running operation is not changed under it by a save of the account.
struct ReceiveSettings {
  // Copies the settings; `enhancedBit` is the protocol's bit of "SM_ENHANCED".
  void copyFrom(const AccountRecord& account, int enhancedBit);
  // Copies them again from the live record (null when the account is gone: -1); for an SM
  // certificate account its settings are read from main.db first. 0.
  int reloadFrom(const AccountRecord* live, DBManager* db, int enhancedBit);

  int m_accountId = 0;
  std::string m_host;
  unsigned m_port = 0;
  bool m_tls = false;
  int m_connectionType = 0;
  int m_authType = 0;
  int m_triedAuthTypes = 0;  // the login test's tried types; never copied
  std::string m_email;
  std::string m_userName;
  std::string m_password;
  bool m_enhanced = false;
  bool m_smCert = false;
  std::string m_certPath;
  std::string m_keyPath;
  std::string m_keyPassword;
  bool m_settingsTooLong = false;
  int m_fetchSet = 4;
  int m_maxFetchNum = 0;
};

// The event that tells the user about a session error code; `lastResponse` is the server's last
// answer (shown after an authentication failure).
ProgressEvent errorEvent(unsigned code, const std::string& lastResponse);
// Sends that event to `callback` (when there is one) and logs it with the server's response.
void reportError(AbstractCallback* callback, unsigned code, const std::string& lastResponse);
// The event that tells the user a received mail was not stored here: the failed write's call, path
// and reason (code kStoreFailed in `current`).
ProgressEvent storeFailedEvent(const std::string& failure);

// Texts of a receive that the server cut short after it had begun: the connection was lost, or the
// server stayed silent past the time-out.
inline constexpr const char* kConnectionLostText = "与服务器的连接中断，邮件未收取完整!";
inline constexpr const char* kTimedOutText = "服务器响应超时，邮件未收取完整!";
// The event that ends a receive the server cut short: a lost connection or a time-out says so (with
// the code in current); any other code is told as errorEvent tells it.
ProgressEvent interruptedEvent(unsigned code, bool timedOut, const std::string& lastResponse);
// Sends that event to `callback` (when there is one) and logs it.
void reportInterrupted(AbstractCallback* callback, unsigned code, bool timedOut, const std::string& lastResponse);

}  // namespace income_shared
