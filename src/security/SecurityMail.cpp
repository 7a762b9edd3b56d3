// Protected mail: the envelope configuration, encryption and signing of message files, decryption
// and verification of received mail, and the signature of the identity-based server log-in.
#include <cstdlib>
#include <cstring>

#include "ferrix/ferrix.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"
#include "security/SecurityState.h"
#include "security/SecurityTool.h"

using security_state::state;

namespace {

// The folder used when no style is set, when the style name is refused, and for any template file
// that the style folder lacks.
constexpr char kDefaultFolder[] = "./config/default-envelope/";

// The two folders that getTemplatePath chooses between. templateFolders computes them once per
// process.
struct TemplateFolders {
  std::string style;
  std::string fallback;
};

// The style comes from the environment; anything but a plain name falls back to the default style.
const TemplateFolders& templateFolders() {
  // The lambda runs only on the first call, as the initializer of a function-local static. A later
  // change to PLIMO_STYLE is not seen until the process restarts.
  static const TemplateFolders folders = [] {
    const char* style = std::getenv("PLIMO_STYLE");
    std::string name = style != nullptr && *style != '\0' ? style : "default";
    // A name with a slash or ".." could point outside ./config, so it is replaced by "default".
    // For example, "dark" gives "./config/dark-envelope/", while "../x" gives the default folder.
    if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) name = "default";
    return TemplateFolders{"./config/" + name + "-envelope/", kDefaultFolder};
  }();
  return folders;
}

}  // namespace

// Builds one "name=value\r\n" line of the engine's template text. A file value is prefixed with
// the style folder when that folder holds the file, and with the default folder otherwise. For
// example, with a "dark" style lacking evp.jpg, ("PLIMO_INLINERES_FILE1", "evp.jpg", true) gives
// "PLIMO_INLINERES_FILE1=./config/default-envelope/evp.jpg\r\n". A value that is not a file is
// written as it is.
std::string SecurityTool::getTemplatePath(const std::string& name, const std::string& value, bool isFile) {
  std::string resolved = value;
  if (isFile) {
    const TemplateFolders& folders = templateFolders();
    // When the style is the default itself, no file check is made.
    const bool inStyle = folders.style == folders.fallback || FileUtil::fileExists(folders.style + value);
    resolved = (inStyle ? folders.style : folders.fallback) + value;
  }
  return name + "=" + resolved + "\r\n";
}

// operationFlag packs two digits: the tens pick the operation (0, 1 or 2) and the units the
// variant (zero or not). For example, 21 gives operation 2, variant 1. Any other operation leaves
// config.flags as MailFileConfig sets it.
MailFileConfig SecurityTool::getEncryptSignMailFileConfigBy(int operationFlag, int mode) {
  const int operation = operationFlag / 10;
  const int variant = operationFlag % 10;
  MailFileConfig config;
  if (operation == 0) {
    config.flags = variant == 0 ? 0 : (mode == 0 ? 0x10000002u : 0x2000002u);
  } else if (operation == 1) {
    config.flags = variant == 0 ? 0x10000003u : 0x10000004u;
  } else if (operation == 2) {
    if (mode == 1 || mode == 2) {
      config.flags = variant == 0 ? 0x2000003u : 0x2000007u;
    } else {
      config.flags = variant == 0 ? 0 : 4;
    }
  }
  // Only operation 2 in mode 2 uses the two halves of the body template; every other case uses the
  // single template file.
  const bool separate = operation == 2 && mode == 2;
  if (separate) {
    config.text = getTemplatePath("PD_BODY_TEMPLATE_FILE_START", "pd.html_part0", true) +
                  getTemplatePath("PD_BODY_TEMPLATE_FILE_END", "pd.html_part1", true);
  } else {
    config.text = getTemplatePath("KUV_XML_TEMPLATE_FILE", "kuv.template", true);
  }
  // These three lines follow the template lines in every case.
  config.text += getTemplatePath("PLIMO_BODY_FILE", "body.html", true) +
                 getTemplatePath("PLIMO_INLINERES_FILE1", "evp.jpg", true) +
                 getTemplatePath("PLIMO_INLINERES_IDENTITY1", "<000101c8d800$4560b728$_CDOSYS2.0>", false);
  return config;
}

// A missing or empty value gives 0. atoi also turns text that is not a number into 0, and any mode
// above 0 is logged as the separate mode.
int SecurityTool::getCurrentEncryptMode() {
  const std::string line = StrUtil::trim(FileUtil::readEncMode());
  if (line.empty()) {
    LOG_ERROR("加密配置文件未找到，默认使用0");
    return 0;
  }
  const int mode = std::atoi(line.c_str());
  LOG_INFO("当前加密模式为:%s(%d)", mode <= 0 ? "标准" : "分离", mode);
  return mode;
}

namespace {

// Makes one attempt and returns init_engine's code when it is not 0, otherwise the engine's code
// (1 on success). A non-zero variant with a named sender uses the Ex call, which is given the
// sender; every other case calls without one.
int encryptOnce(const std::string& source, const std::string& target, int operationFlag, const std::string& sender) {
  const int setup = SecurityTool::init_engine();
  if (setup != 0) return setup;
  const MailFileConfig config =
      SecurityTool::getEncryptSignMailFileConfigBy(operationFlag, SecurityTool::getCurrentEncryptMode());
  const int handle = state().handle.load();
  LOG_DEBUG("start call EncryptSignMailFile ");
  int r;
  if (operationFlag % 10 != 0 && !sender.empty()) {
    r = EncryptSignMailFileEx(handle, sender.c_str(), source.c_str(), config.flags, target.c_str(), config.text.c_str(),
                              static_cast<unsigned>(config.text.size()));
  } else {
    r = EncryptSignMailFile(handle, source.c_str(), config.flags, target.c_str(), config.text.c_str(),
                            static_cast<unsigned>(config.text.size()));
  }
  LOG_DEBUG("EncryptSignMailFile return %d", r);
  return r;
}

}  // namespace

int SecurityTool::encryMailFile(const std::string& source, const std::string& target, int operationFlag,
                                const std::string& sender) {
  int r = encryptOnce(source, target, operationFlag, sender);
  // There is no second attempt after success (1), after a failed setup, when keys are not on USB
  // keys (keyStorage 2), when automatic switching is off, or when no sender is named.
  if (r == 1 || r == kSetupFailed || state().keyStorage.load() != 2 || !usbAutoSwitch() || sender.empty()) return r;
  // The sender's key may be on another USB key: switch to it once, with its stored PIN.
  if (!getUsbKeyPin(sender).empty()) return switchUsbKey(sender) ? encryptOnce(source, target, operationFlag, sender) : r;
  // With no stored PIN there is no switch. A missing signing key is then reported as kNoUsbKeyPin,
  // and other errors pass through unchanged.
  return r == FERRIX_E_NO_SIGNING_KEY ? kNoUsbKeyPin : r;
}

// On success out takes the engine's buffers directly instead of copies (serviceAllocated false).
// The signers go into out.second and the recipients into out.third.
int SecurityTool::decryMailMemNoCopy(const char* text, std::size_t length, EngineBuffer& out,
                                     const std::string& identity) {
  ScopeTimer timer("SecurityTool::decryMailMemNoCopy");
  const int setup = init_engine();
  if (setup != 0) return setup;
  // Clearing out first leaves it empty when the arguments are refused just below.
  out.clear();
  // The engine takes a 32-bit length, so longer input is refused rather than cut short.
  if (text == nullptr || length > UINT32_MAX) return kInvalidArgument;
  unsigned char* data = nullptr;
  unsigned int size = 0;
  char* signers = nullptr;
  char* recipients = nullptr;
  const int r = DecryptSignMailStringEx(state().handle.load(), text, static_cast<unsigned>(length), &data, &size,
                                        &signers, &recipients);
  out.serviceAllocated = false;
  out.data = data;
  out.size = data != nullptr ? size : 0;
  out.second = signers;
  out.third = recipients;
  // On failure the decrypted data is released at once, while the signer and recipient texts stay
  // in out.
  if (r != 1 && out.data != nullptr) {
    FreeEngineMemory(out.data);
    out.data = nullptr;
    out.size = 0;
  }
  // The recipient's key may be on another USB key: switch once and try again, without a further switch.
  if (r != 1 && state().keyStorage.load() == 2 && !identity.empty() && usbAutoSwitch() && switchUsbKey(identity)) {
    // The empty identity ends the recursion: the second call cannot switch again, so there is at
    // most one retry.
    return decryMailMemNoCopy(text, length, out, std::string());
  }
  return r;
}

// Signs the text with the identity's key and returns in out the Base64 of "hex
// signature+identity". The engine is called twice: first with a null buffer to learn the size,
// then to fill the buffer.
int SecurityTool::CryptSignDatas(const char* text, const std::string& identity, EngineBuffer& out) {
  LOG_DEBUG("%s(), input:%s, userPhone:%s", "SecurityTool::CryptSignDatas", text != nullptr ? text : "",
            identity.c_str());
  if (text == nullptr) return -1;
  const int setup = init_engine();
  if (setup != 0) return setup;
  if (!security_state::textFits(identity)) return kInvalidArgument;
  const int handle = state().handle.load();
  const auto* data = reinterpret_cast<const unsigned char*>(text);
  const auto length = static_cast<unsigned>(std::strlen(text));
  unsigned int size = 0;
  int r = CryptSignDataEx(handle, identity.c_str(), data, length, nullptr, &size);
  // A size query that succeeds but reports zero bytes becomes FERRIX_E_CRYPTO.
  if (r != 1 || size == 0) return r == 1 ? FERRIX_E_CRYPTO : r;
  std::string signature(identity.size() + 1 + size, '\0');
  r = CryptSignDataEx(handle, identity.c_str(), data, length, reinterpret_cast<unsigned char*>(&signature[0]), &size);
  if (r != 1) return r;
  const std::string signed_ = StrUtil::toHex(signature.data(), size) + "+" + identity;
  // Base64 takes 4 bytes for every 3. The 3/2 factor plus 4 covers that with room to spare: 100
  // bytes get 154 for an encoding of 136.
  if (!out.allocate(signed_.size() * 3 / 2 + 4)) return -2;
  // The encoder is given one byte more than out.size, because allocate keeps room for a
  // terminating zero.
  unsigned int encoded = out.size + 1;
  r = SMBase64Encode(reinterpret_cast<const unsigned char*>(signed_.data()), static_cast<unsigned>(signed_.size()),
                     reinterpret_cast<char*>(out.data), &encoded);
  // On failure out.size is 0, but out keeps its allocation.
  out.size = r == 1 ? encoded : 0;
  return r;
}
