/*
 * Implements the PrivateKeyManager handlers by passing request fields to SecurityTool, or straight
 * to the engine's C functions, and putting the returned code into the answer. Handlers that check
 * their texts first answer kInvalidArgument for a text that is too long or holds a zero byte.
 * After a download or password change reports 1, the PIN is written into the matching account's
 * settings through PrivateKeyAccounts. Only when that write succeeds is the engine set up again
 * and the change logged. Each body runs through guarded, so handlers fill the answer and return
 * nothing.
 */
#include "rpc/SecurityManagerServiceImpl.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ferrix/ferrix.h"
#include "rpc/PrivateKeyAccounts.h"
#include "rpc/RpcExceptionGuard.h"
#include "runtime/CryptUtil.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"
#include "runtime/SysUtil.h"
#include "security/EngineBuffer.h"
#include "security/SecurityTool.h"

namespace {

// isReg answers 1 for this address without asking the engine.
constexpr char kSpecialAccount[] = "BUILTIN_SPECIAL_ACCOUNT_0";
// The account setting under which storeAccountPin keeps the PIN.
constexpr char kPinSetting[] = "SM_LOCAL_PRIVATE_KEY";
// The code GetPrivateKey sends when SecurityTool cannot list the keys.
constexpr int kKeyListFailed = 205001;

// The body returns void; returning normally gives an OK status, and the whole body runs inside
// RpcExceptionGuard with the call's context.
template <class Body>
grpc::Status guarded(const grpc::ServerContextBase* context, Body&& body) {
  return RpcExceptionGuard(context, [&] {
    body();
    return grpc::Status::OK;
  });
}

// The engine takes addresses, passwords and PINs in 256-byte fields.
bool allFit(std::initializer_list<const std::string*> texts) {
  // An embedded zero byte would end the text early where it is handed on as a C string. An empty
  // list passes.
  for (const std::string* text : texts) {
    if (text->size() > static_cast<std::size_t>(SecurityTool::kMaxTextLength) ||
        text->find('\0') != std::string::npos) {
      return false;
    }
  }
  return true;
}

std::string upperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Keeps the PIN for the account of that address, in the form the account manager reads back when it
// loads the accounts (XOR with the machine identifier, Base64). Nothing when no account has it.
bool storeAccountPin(const std::string& email, const std::string& pin) {
  const std::shared_ptr<PrivateKeyAccounts> accounts = PrivateKeyAccounts::current();
  // With no accounts object installed, nothing is stored, and the caller then neither restarts the
  // engine nor logs.
  if (!accounts) return false;
  return accounts->setAccountConf(email, kPinSetting, CryptUtil::xorBase64(pin, SysUtil::getCpuId(), true));
}

// The text of a bridge buffer, without the terminating zero that some results count.
std::string bufferText(const EngineBuffer& buffer) {
  // "abc\0\0" gives "abc".
  std::string text = buffer.dataString();
  const std::size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

bool parseSlot(const std::string& text, int& slot) {
  if (text.empty()) return false;
  char* end = nullptr;
  // errno is cleared so that an ERANGE left by an earlier call cannot reject this text.
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  // Trailing characters are rejected ("2a" fails), while strtol's own leading blanks and sign pass
  // (" 2" gives 2, "-3" gives -3). The INT range check matters where long is wider than int.
  if (*end != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
  slot = static_cast<int>(value);
  return true;
}

// For the rpcs that call the engine directly: an address the engine can take and an engine that is
// set up; otherwise the answer's code says why not.
bool engineReadyFor(const std::string& email, GRPC::PrivtKeyResponseResult* response) {
  if (!allFit({&email})) {
    response->set_code(SecurityTool::kInvalidArgument);
    return false;
  }
  // The engine is set up on every call. Any non-zero result becomes the answer's code and stops
  // the rpc.
  const int setup = SecurityTool::init_engine();
  if (setup != 0) response->set_code(setup);
  return setup == 0;
}

}  // namespace

grpc::Status SecurityManagerServiceImpl::GetPrivateKey(Context* context, const Info*, Result* response) {
  return guarded(context, [&] {
    std::string list;
    if (SecurityTool::getPrivateKeyList(list) == 0) {
      response->set_code(0);
      response->set_msg("success");
      // The list is converted from the ANSI code page to UTF-8 before it is sent.
      response->set_global_attr_str(StrUtil::ansiToUtf8(list));
    } else {
      response->set_code(kKeyListFailed);
      response->set_msg("帐户保存失败...");
    }
  });
}

grpc::Status SecurityManagerServiceImpl::RegisterPrivateKey(Context* context, const Info* request, Result* response) {
  // The address and password go to the engine unchecked; the engine's result is the whole answer.
  return guarded(context, [&] { response->set_code(SecurityTool::registerMailId(request->email(), request->pass())); });
}

grpc::Status SecurityManagerServiceImpl::DownloadPrivateKey(Context* context, const Info* request, Result* response) {
  return guarded(context, [&] {
    const std::string& email = request->email();
    const std::string& pass = request->pass();
    // new_pass is checked although only its emptiness is used: empty picks DownloadKey, anything
    // else picks initAndDownloadKey with the same email and pass.
    if (!allFit({&email, &pass, &request->new_pass()})) {
      response->set_code(SecurityTool::kInvalidArgument);
      return;
    }
    const int r = request->new_pass().empty() ? SecurityTool::DownloadKey(email, pass)
                                              : SecurityTool::initAndDownloadKey(email, pass);
    response->set_code(r);
    // The password just used is what gets stored as the account's PIN.
    if (r != 1 || !storeAccountPin(email, pass)) return;
    SecurityTool::init_engine();
    LOG_INFO("%s update local private key pin code ok!", email.c_str());
  });
}

grpc::Status SecurityManagerServiceImpl::ModifyPrivateKeyPwd(Context* context, const Info* request, Result* response) {
  return guarded(context, [&] {
    const std::string& email = request->email();
    const std::string& newPass = request->new_pass();
    // No length check here. On success the new password becomes the stored PIN.
    const int r = SecurityTool::modifyKeyPassword(email, request->pass(), newPass);
    response->set_code(r);
    if (r != 1 || !storeAccountPin(email, newPass)) return;
    SecurityTool::init_engine();
    LOG_INFO("%s ModifyPrivateKeyPwd update local private key pin code ok!", email.c_str());
  });
}

grpc::Status SecurityManagerServiceImpl::DeletePrivateKey(Context* context, const Info* request, Result* response) {
  return guarded(context, [&] {
    // The address is uppercased before both the length check and the deletion. msg says "success"
    // whatever code was returned.
    const std::string email = upperAscii(request->email());
    response->set_code(allFit({&email}) ? SecurityTool::deleteKeyById(email) : SecurityTool::kInvalidArgument);
    response->set_msg("success");
  });
}

grpc::Status SecurityManagerServiceImpl::BindingPhone(Context* context, const GRPC::BindingPhoneParams*, Result*) {
  // The answer is left at its defaults.
  return RpcExceptionGuard(context, [] { return grpc::Status::OK; });
}

grpc::Status SecurityManagerServiceImpl::GetVerifyCode(Context* context, const Info* request, Result* response) {
  return guarded(context, [&] {
    EngineBuffer answer;
    const int r = SecurityTool::GetVerifyCode(request->email(), request->pass(), request->region(), answer);
    const std::string text = bufferText(answer);
    // Success (1) is reported as code 0 with the buffer text unchanged. Other results keep their
    // code, and the text is converted from ANSI to UTF-8.
    if (r == 1) {
      response->set_code(0);
      response->set_msg(text);
      LOG_DEBUG("vcode phone num : %s", text.c_str());
    } else {
      response->set_code(r);
      response->set_msg(StrUtil::ansiToUtf8(text));
    }
  });
}

grpc::Status SecurityManagerServiceImpl::SaveEncryptGlobalAttr(Context* context, const GRPC::EncryptGlobalAttrInfo* request,
                                                              Result* response) {
  return guarded(context, [&] {
    SetupValues values;
    values.m_UseIBC = request->m_useibc();
    values.m_IBCAddress = request->m_ibcaddress();
    values.m_UseIBCWithParam = request->m_useibcwithparam();
    values.m_IBCAddressWithParam = request->m_ibcaddresswithparam();
    values.m_UseCrossDomain = request->m_usecrossdomain();
    values.m_ExchangeServerIP = request->m_exchangeserverip();
    values.m_ExchangeServerPort = request->m_exchangeserverport();
    values.m_ExchangeServerSSLPort = request->m_exchangeserversslport();
    values.m_UseDefaultIBCServer = request->m_usedefaultibcserver();
    values.m_DefaultIBCServer = request->m_defaultibcserver();
    values.m_VerifyCertType = request->m_verifycerttype();
    values.m_IBCKey = request->m_ibckey();
    // The request's enhanced field fills the SOAP timeout.
    values.m_SOAPTimeout = request->enhanced();
    // result starts at 1, and the answer carries whatever SetGlobalAttr leaves in it.
    int result = 1;
    SecurityTool::SetGlobalAttr(values, result);
    response->set_code(result);
    response->set_msg("success");
  });
}

grpc::Status SecurityManagerServiceImpl::GetEncryptGlobalAttr(Context* context, const GRPC::EncryptGlobalAttrInfo*,
                                                             Result* response) {
  return guarded(context, [&] {
    std::string text;
    response->set_code(SecurityTool::GetGlobalAttr(text));
    response->set_msg("success");
    // The attribute text is sent without code-page conversion, unlike GetPrivateKey's list.
    response->set_global_attr_str(text);
  });
}

grpc::Status SecurityManagerServiceImpl::getKeyStorage(Context* context, const GRPC::NullParam*, Result* response) {
  return guarded(context, [&] { response->set_code(SecurityTool::getKeyStorage()); });
}

grpc::Status SecurityManagerServiceImpl::getDeviceInfo(Context* context, const Info* request, Result* response) {
  return guarded(context, [&] {
    std::string text;
    // When the address is rejected, the answer's msg stays empty.
    response->set_code(allFit({&request->email()}) ? SecurityTool::getDeviceInfo(text, request->email())
                                                    : SecurityTool::kInvalidArgument);
    response->set_msg(text);
  });
}

grpc::Status SecurityManagerServiceImpl::destoryHandler(Context* context, const GRPC::NullParam*, Result* response) {
  return guarded(context, [&] { response->set_code(SecurityTool::destroyEngine()); });
}

grpc::Status SecurityManagerServiceImpl::loginUSB(Context* context, const Info* request, Result* response) {
  return guarded(context, [&] {
    int slot = 1;
    // store_type names the slot in decimal. "3" gives slot 3, while "" or "x" is logged and falls
    // back to slot 1.
    if (!parseSlot(request->store_type(), slot)) {
      LOG_ERROR("loginUSB. slotString:%s", request->store_type().c_str());
      slot = 1;
    }
    int count = 0;
    response->set_code(SecurityTool::loginUSB(request->email(), request->pass(), count, slot));
    // The count the engine writes back is sent as decimal text in msg.
    response->set_msg(std::to_string(count));
  });
}

grpc::Status SecurityManagerServiceImpl::ChangeUSBKeyPassword(Context* context, const Info* request, Result* response) {
  // Both passwords go to the engine unchecked.
  return guarded(
      context, [&] { response->set_code(SecurityTool::changeUSBKeyPassword(request->pass(), request->new_pass())); });
}

grpc::Status SecurityManagerServiceImpl::isUserExist(Context* context, const Info* request, Result* response) {
  return guarded(context, [&] {
    const int r = allFit({&request->email()}) ? SecurityTool::isUserExists(request->email())
                                               : SecurityTool::kInvalidArgument;
    LOG_INFO("%s() return %d", "SecurityManagerServiceImpl::isUserExist", r);
    response->set_code(r);
  });
}

grpc::Status SecurityManagerServiceImpl::isReg(Context* context, const Info* request, Result* response) {
  return guarded(context, [&] {
    // Compared byte for byte, with no case change.
    if (request->email() == kSpecialAccount) {
      response->set_code(1);
      return;
    }
    // An exception from isReg is logged and sent as code -1 instead of leaving the body.
    try {
      response->set_code(SecurityTool::isReg());
    } catch (...) {
      LOG_FATAL("SecurityTool::isReg err");
      response->set_code(-1);
    }
  });
}

grpc::Status SecurityManagerServiceImpl::forgetPwd(Context* context, const Info* request, Result* response) {
  return guarded(context, [&] {
    if (!engineReadyFor(request->email(), response)) return;
    int result = 0;
    // The engine's own result (1) means the call ran; the code then comes from the out-parameter.
    // Any other value is sent as it is.
    const int r = ForgetPassword(SecurityTool::getEngineHandle(), request->email().c_str(), "", &result);
    response->set_code(r == 1 ? result : r);
  });
}

grpc::Status SecurityManagerServiceImpl::inviteMail(Context* context, const Info* request, Result* response) {
  return guarded(context, [&] {
    if (!engineReadyFor(request->email(), response)) return;
    // The buffer is zero-filled, so the copied address, whose length allFit bounded in
    // engineReadyFor, is followed by zeros.
    char address[FERRIX_TEXT_SIZE] = {};
    std::memcpy(address, request->email().data(), request->email().size());
    response->set_code(InviteRegister(SecurityTool::getEngineHandle(), address));
  });
}
