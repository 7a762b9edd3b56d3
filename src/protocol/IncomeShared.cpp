/*
 * Turns an account's stored receive settings into the values a receiving session uses, and session
 * failures into progress events for the user. ReceiveSettings::copyFrom gathers the settings
 * through connectionTypeOf, authTypeOf, settingsTooLong and smEnhancedBits and keeps its own
 * copies; reloadFrom repeats that, first re-reading an SM certificate account's conf rows from the
 * database. errorEvent and interruptedEvent choose an event's text, type and code; reportError and
 * reportInterrupted pass it to the callback when there is one and log it.
 */
#include "protocol/IncomeShared.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "database/DBManager.h"
#include "mailcore/MCConstants.h"
#include "mailcore/session/MCSessionTypes.h"
#include "runtime/AbstractCallback.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"

namespace income_shared {

// income_ssl 1 and 3 both give TLS; copyFrom tells 3 apart through m_smCert, and only 1 sets
// m_tls.
int connectionTypeOf(int incomeSsl) {
  switch (incomeSsl) {
    case 0: return mailcore::ConnectionTypeClear;
    case 1: return mailcore::ConnectionTypeTLS;
    case 2: return mailcore::ConnectionTypeStartTLS;
    case 3: return mailcore::ConnectionTypeTLS;
    default: return 0;
  }
}

// Zero and the single-bit values 1 through 512 pass through unchanged; a combination such as 6, or
// any other value, becomes kAuthChoose.
int authTypeOf(int incomeAuth) {
  switch (incomeAuth) {
    case 0: case 1: case 2: case 4: case 8: case 16: case 32: case 64: case 128: case 256: case 512:
      return incomeAuth;
    default:
      return kAuthChoose;
  }
}

int smEnhancedBits(const AccountRecord& account) {
  const std::string text = account.getConf("SM_ENHANCED", account.smEnhanced);
  if (text.empty()) return 0;
  char* end = nullptr;
  // Only text that parses to its end counts: "6" gives 6, while "6x" and "" give 0; leading blanks
  // and a minus sign are taken as strtol takes them.
  const long value = std::strtol(text.c_str(), &end, 10);
  return end != nullptr && *end == '\0' ? static_cast<int>(value) : 0;
}

bool settingsTooLong(const AccountRecord& account) {
  const bool tooLong = account.income_host.size() > kMaxHost || account.email.size() > kMaxText ||
                       account.account.size() > kMaxText || account.password.size() > kMaxText;
  if (tooLong) {
    LOG_ERROR("account %d: host, address, login name or password too long; the account cannot log in", account.id);
  }
  return tooLong;
}

bool smCertUsable(const std::string& certPath, const std::string& keyPath, const std::string& keyPassword) {
  if (!certPath.empty() && !keyPath.empty() && FileUtil::fileExists(certPath) && FileUtil::fileExists(keyPath) &&
      !keyPassword.empty()) {
    return true;
  }
  LOG_ERROR("SM certificate settings unusable: cert=%s key=%s password %s", certPath.c_str(), keyPath.c_str(),
            keyPassword.empty() ? "empty" : "set");
  return false;
}

bool offers(const std::vector<int>& offered, int capability) {
  return std::find(offered.begin(), offered.end(), capability) != offered.end();
}

// The preference order wins: with order {A, B} and both offered, A is returned until its type bit
// is set in `tried`, and then B is returned.
int firstUntriedType(std::initializer_list<AuthChoice> order, const std::vector<int>& offered, int tried) {
  for (const AuthChoice& choice : order) {
    if (offers(offered, choice.capability) && (tried & choice.type) == 0) return choice.type;
  }
  return -1;
}

void ReceiveSettings::copyFrom(const AccountRecord& account, int enhancedBit) {
  m_accountId = account.id;
  m_settingsTooLong = settingsTooLong(account);
  m_host = account.income_host;
  m_port = static_cast<unsigned>(account.income_port);
  m_tls = account.income_ssl == 1;
  m_connectionType = connectionTypeOf(account.income_ssl);
  m_authType = authTypeOf(account.income_auth);
  m_email = account.email;
  m_userName = account.account;
  m_password = account.password;
  m_fetchSet = account.getFetchSet();
  m_maxFetchNum = account.getMaxFetchNum();
  // The protocol's own bit decides: with SM_ENHANCED "6", IMAP's bit 4 gives true and POP3's bit 1
  // gives false.
  m_enhanced = (smEnhancedBits(account) & enhancedBit) != 0;
  m_smCert = account.income_ssl == 3;
  // For other connection kinds the certificate fields are cleared, so a switch away from SM
  // certificates leaves no old paths behind; m_triedAuthTypes is left as it is.
  if (m_smCert) {
    m_certPath = account.getConf("SM_CERT_PATH", account.smCertPath);
    m_keyPath = account.getConf("SM_CERT_KEY", account.smCertKey);
    m_keyPassword = account.getConf("SM_KEY_PWD", account.smKeyPwd);
  } else {
    m_certPath.clear();
    m_keyPath.clear();
    m_keyPassword.clear();
  }
}

int ReceiveSettings::reloadFrom(const AccountRecord* live, DBManager* db, int enhancedBit) {
  if (live == nullptr) return -1;
  if (live->income_ssl == 3 && db != nullptr) {
    std::vector<AccountConfRecord> confs;
    // If the query fails, the live record's own conf rows are used below as they stand; either way
    // the result is 0.
    if (db->queryAccountConf(live->id, confs) == 0) {
      AccountRecord copy = *live;
      copy.confs = std::move(confs);
      copyFrom(copy, enhancedBit);
      return 0;
    }
  }
  copyFrom(*live, enhancedBit);
  return 0;
}

ProgressEvent errorEvent(unsigned code, const std::string& lastResponse) {
  ProgressEvent event(kProgressFailed2, 0, 0);
  switch (code) {
    case mailcore::ErrorConnection: event.text = "连接服务器失败，请检查帐号设置!"; break;
    case mailcore::ErrorCertificate: event.text = "服务器证书非法!"; break;
    case mailcore::ErrorAuthentication: event.text = "认证失败!" + lastResponse; break;
    case kNoPrivateKey:
      // A missing private key is the only case that changes the event type, to kProgressFailed3.
      event.type = kProgressFailed3;
      event.text = "需要先加载私钥!";
      break;
    case kSmCertUnusable: event.text = "国密证书参数无效!"; break;
    default: {
      char text[128];
      std::snprintf(text, sizeof text, " error code = %d", static_cast<int>(code));
      event.text = text;
      // An unlisted code goes into both the text and `current`: code 7 gives " error code = 7"
      // with current 7.
      event.current = static_cast<int>(code);
    }
  }
  return event;
}

}  // namespace income_shared

namespace income_shared {

ProgressEvent storeFailedEvent(const std::string& failure) {
  ProgressEvent event(kProgressFailed1, kStoreFailed, 0);
  event.text = failure;
  return event;
}

void reportError(AbstractCallback* callback, unsigned code, const std::string& lastResponse) {
  const ProgressEvent event = errorEvent(code, lastResponse);
  // The log line is written whether or not a callback is given.
  if (callback != nullptr) callback->notify(event);
  LOG_ERROR("errmessage:%s response=%s", event.text.c_str(), lastResponse.c_str());
}

ProgressEvent interruptedEvent(unsigned code, bool timedOut, const std::string& lastResponse) {
  // Only a connection error gets the lost or timed-out texts here, and unlike errorEvent this
  // event carries the code in `current`.
  if (code != mailcore::ErrorConnection) return errorEvent(code, lastResponse);
  ProgressEvent event(kProgressFailed2, static_cast<int>(code), 0);
  event.text = timedOut ? kTimedOutText : kConnectionLostText;
  return event;
}

void reportInterrupted(AbstractCallback* callback, unsigned code, bool timedOut, const std::string& lastResponse) {
  const ProgressEvent event = interruptedEvent(code, timedOut, lastResponse);
  if (callback != nullptr) callback->notify(event);
  LOG_ERROR("receive cut short: %s (code %u) response=%s", event.text.c_str(), code, lastResponse.c_str());
}

}  // namespace income_shared
