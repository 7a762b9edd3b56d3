// The engine's settings as the front end sees them, and the second-factor code request.
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>

#include "ferrix/ferrix.h"
#include "runtime/BuiltinKeys.h"
#include "runtime/IniFile.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"
#include "runtime/SysUtil.h"
#include "security/SecurityState.h"
#include "security/SecurityTool.h"

using security_state::kSetupSection;
using security_state::state;

namespace {

// Shown when the engine has no text for an error code.
constexpr char kNoErrorText[] = "发送短信失败，错误未知!";

using Field = std::string SetupValues::*;
// Pairs a setup.ini key with the SetupValues member that holds it. Reading, writing, checking and
// display all walk the same table.
struct NamedField {
  const char* key;
  Field field;
};

// The order in which SetGlobalAttr writes the values.
constexpr NamedField kWriteOrder[] = {
    {"m_UseIBC", &SetupValues::m_UseIBC},
    {"m_IBCAddress", &SetupValues::m_IBCAddress},
    {"m_UseIBCWithParam", &SetupValues::m_UseIBCWithParam},
    {"m_IBCAddressWithParam", &SetupValues::m_IBCAddressWithParam},
    {"m_UseCrossDomain", &SetupValues::m_UseCrossDomain},
    {"m_ExchangeServerIP", &SetupValues::m_ExchangeServerIP},
    {"m_ExchangeServerPort", &SetupValues::m_ExchangeServerPort},
    {"m_ExchangeServerSSLPort", &SetupValues::m_ExchangeServerSSLPort},
    {"m_VerifyCertType", &SetupValues::m_VerifyCertType},
    {"m_IBCKey", &SetupValues::m_IBCKey},
    {"m_DefaultIBCServer", &SetupValues::m_DefaultIBCServer},
    {"m_UseDefaultIBCServer", &SetupValues::m_UseDefaultIBCServer},
    {"m_SOAPTimeout", &SetupValues::m_SOAPTimeout},
};

// The JSON text the front end reads shows them in the same order but for the last two.
constexpr std::size_t kDisplayOrder[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 11};

// The values whose change forces a new parameter exchange (not m_IBCKey, not m_SOAPTimeout).
constexpr Field kForcing[] = {
    &SetupValues::m_UseIBC,           &SetupValues::m_IBCAddress,          &SetupValues::m_UseIBCWithParam,
    &SetupValues::m_IBCAddressWithParam, &SetupValues::m_UseCrossDomain,    &SetupValues::m_ExchangeServerIP,
    &SetupValues::m_ExchangeServerPort, &SetupValues::m_ExchangeServerSSLPort, &SetupValues::m_VerifyCertType,
    &SetupValues::m_UseDefaultIBCServer, &SetupValues::m_DefaultIBCServer,
};

// Accepts at most nine decimal digits, which keeps atoi within int range. The empty text also
// passes, and SetGlobalAttr reads it as 0.
bool isTimeout(const std::string& text) {
  if (text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A value that would split a line of the file, or a time-out that is not a number, is refused.
bool acceptable(const SetupValues& values) {
  // Each of the thirteen values is checked against the engine's text limit and for control bytes
  // such as CR or LF.
  for (const auto& named : kWriteOrder) {
    const std::string& value = values.*named.field;
    if (value.size() > static_cast<std::size_t>(SecurityTool::kMaxTextLength)) return false;
    for (char c : value) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
  }
  return isTimeout(values.m_SOAPTimeout);
}

// Puts the engine's text for the code, or the default text, into out as a zero-terminated string.
// If the allocation fails, out is not filled.
void fillError(int code, EngineBuffer& out) {
  std::string text = SecurityTool::getEngineErrorMsg(code);
  if (text.empty()) text = kNoErrorText;
  if (out.allocate(text.size() + 1)) std::memcpy(out.data, text.c_str(), text.size() + 1);
}

}  // namespace

// Each key is read from the setup section in table order.
SetupValues security_state::readSetupValues(const IniFile& ini) {
  SetupValues values;
  for (const auto& named : kWriteOrder) values.*named.field = ini.getValue(kSetupSection, named.key);
  return values;
}

// Checks the values, writes all of them to setup.ini, then hands them to the engine through
// setCorssAttr. result always ends equal to the return value.
int SecurityTool::SetGlobalAttr(const SetupValues& values, int& result) {
  result = 1;
  LOG_INFO("%s", "SecurityTool::SetGlobalAttr");
  if (!acceptable(values)) {
    LOG_ERROR("%s: a value is refused; setup.ini is unchanged", "SecurityTool::SetGlobalAttr");
    return result = kInvalidArgument;
  }
  IniFile ini(security_state::setupIniPath());
  const SetupValues current = security_state::readSetupValues(ini);
  // force becomes 1 when any value in kForcing differs from what the file held. A change only to
  // m_IBCKey or m_SOAPTimeout leaves it 0.
  int force = 0;
  for (Field field : kForcing) {
    if (current.*field != values.*field) force = 1;
  }
  LOG_DEBUG("%s force update :%d", "SecurityTool::SetGlobalAttr", force);
  // The file is saved before the engine is told. If the save fails, the method returns
  // kSetupFileIo and setCorssAttr is not called.
  for (const auto& named : kWriteOrder) ini.setValue(kSetupSection, named.key, values.*named.field);
  if (ini.save() != 0) return result = kSetupFileIo;
  // An empty time-out is passed as 0; acceptable has already ensured that any other time-out is
  // digits only.
  const int timeout = values.m_SOAPTimeout.empty() ? 0 : std::atoi(values.m_SOAPTimeout.c_str());
  result = setCorssAttr(values, security_state::userDataDir(), timeout, force);
  return result;
}

// writeDefaultSetupIni is called on the path before it is read. ordered_json keeps the keys in
// insertion order, so the text follows kDisplayOrder. The result is always 1.
int SecurityTool::GetGlobalAttr(std::string& out) {
  const std::string path = security_state::setupIniPath();
  writeDefaultSetupIni(path);
  IniFile ini(path);
  SetupValues values = security_state::readSetupValues(ini);
  // An absent time-out is shown as "0", the value SetGlobalAttr would use for it.
  if (values.m_SOAPTimeout.empty()) values.m_SOAPTimeout = "0";
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  for (std::size_t index : kDisplayOrder) json[kWriteOrder[index].key] = values.*kWriteOrder[index].field;
  // With the replace handler, invalid UTF-8 in a value becomes U+FFFD instead of making dump
  // throw.
  out = json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return 1;
}

int SecurityTool::GetVerifyCode(const std::string& identity, const std::string& pin, const std::string& server,
                                EngineBuffer& out) {
  out.clear();
  if (identity.empty() || pin.empty()) return kMissingArgument;
  if (!security_state::textFits(identity) || !security_state::textFits(pin)) return kInvalidArgument;
  IniFile ini(security_state::setupIniPath());
  const BuiltinKeys& builtin = BuiltinKeys::getInstance();
  std::string clientId = StrUtil::trim(builtin.clientId());
  std::string clientSecret = StrUtil::trim(builtin.clientSecret());
  const std::string fileId = ini.getValue(kSetupSection, "clientID");
  const std::string fileSecret = ini.getValue(kSetupSection, "clientSecret");
  if (!fileId.empty() && !fileSecret.empty()) {
    clientId = StrUtil::trim(fileId);
    clientSecret = StrUtil::trim(fileSecret);
  }
  const std::string keyServer = ini.getValue(kSetupSection, "m_IBCAddress");
  std::string address = server;
  if (address.empty() && !keyServer.empty()) address = "https://" + keyServer + ":443";
  if (address.empty()) return kMissingArgument;

  if (!clientId.empty()) SetGlobalAttribute(FERRIX_ATTR_CLIENT_ID, clientId.c_str());
  if (!clientSecret.empty()) SetGlobalAttribute(FERRIX_ATTR_CLIENT_SECRET, clientSecret.c_str());
  // The secret is wiped as soon as it has been handed to the engine.
  security_state::wipe(clientSecret);
  SetGlobalAttribute(FERRIX_ATTR_TOKEN_SERVER, address.c_str());
  SetEngineAttribute(state().handle.load(), FERRIX_ATTR_EXCHANGE_SSL_PORT, SysUtil::getCpuId().c_str());
  {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.dataMutex);
    // tokenServer is shared state, so it is written under dataMutex.
    s.tokenServer = address;
  }
  char* answer = nullptr;
  const int r = StartUnionTwoFactorEx(address.c_str(), identity.c_str(), pin.c_str(), 3, &answer);
  // On success out holds the engine's answer without a copy. On failure the answer is freed and
  // out gets the error text, while the engine's code is still returned.
  if (r == 1) {
    out.serviceAllocated = false;
    out.data = reinterpret_cast<unsigned char*>(answer);
    out.size = answer != nullptr ? static_cast<std::uint32_t>(std::strlen(answer)) : 0;
  } else {
    if (answer != nullptr) FreeEngineMemory(answer);
    fillError(r, out);
  }
  return r;
}

// Copies the engine's text so its buffer can be freed at once, then rewrites one spelling, "登陆" to
// "登录". Returns empty when the engine gives no text.
std::string SecurityTool::getEngineErrorMsg(int code) {
  char* text = GetErrorMsgData(code, 255);
  if (text == nullptr) return {};
  std::string message = text;
  FreeEngineMemory(text);
  StrUtil::replaceAll(message, "登陆", "登录");
  return message;
}
