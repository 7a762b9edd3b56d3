// The engine's texts for its result codes (GetErrorMsgData).
#include "ferrix/EngineMemory.h"
#include "ferrix/ferrix.h"

#include "ferrix/KeyFile.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

namespace {

// Built-in texts keyed by result code. Codes missing from both this table and the overrides give a
// null result.
const std::map<int, std::string>& texts() {
  static const std::map<int, std::string> table = {
      {FERRIX_OK, "成功"},
      {FERRIX_E_NO_SIGNING_KEY, "没有可用的私钥，请先登陆"},
      {FERRIX_E_NOT_STORE_FORMAT, "数据不是加密存储格式"},
      {FERRIX_E_WRONG_PIN, "私钥密码错误，登陆失败"},
      {FERRIX_E_UNKNOWN_USER, "密钥服务器上不存在该用户"},
      {20021, "密钥服务器密码错误"},
      {20022, "用户尚未激活"},
      {20023, "验证码错误或已过期"},
      {20024, "令牌无效或已过期"},
      {20025, "用户已注册"},
      {20026, "请求格式错误"},
      {20027, "密钥服务器拒绝了请求"},
      {20028, "用户已被停用"},
      {FERRIX_E_INVALID_ARGUMENT, "参数错误"},
      {FERRIX_E_BAD_HANDLE, "引擎句柄无效"},
      {FERRIX_E_BUFFER_TOO_SMALL, "缓冲区太小"},
      {FERRIX_E_BAD_BASE64, "Base64 数据格式错误"},
      {FERRIX_E_NO_MEMORY, "内存不足"},
      {FERRIX_E_NO_KEY_SERVER, "未配置密钥服务器"},
      {FERRIX_E_CONNECT, "无法连接密钥服务器"},
      {FERRIX_E_TIMEOUT, "密钥服务器响应超时"},
      {FERRIX_E_PROTOCOL, "密钥服务器应答格式错误"},
      {FERRIX_E_NOT_LOGGED_IN, "私钥未登陆"},
      {FERRIX_E_KEY_EXPIRED, "私钥已过期"},
      {FERRIX_E_NO_SUCH_KEY, "本地没有该用户的私钥"},
      {FERRIX_E_KEY_FILE_DAMAGED, "私钥文件已损坏"},
      {FERRIX_E_FILE_IO, "文件读写失败"},
      {FERRIX_E_INTEGRITY, "数据完整性校验失败：密钥错误或数据已损坏"},
      {FERRIX_E_DECRYPT, "解密失败"},
      {FERRIX_E_UNKNOWN_ALGORITHM, "不支持的算法"},
      {FERRIX_E_REVOKED, "该用户的密钥已被撤销"},
      {FERRIX_E_CRYPTO, "密码运算失败"},
      {FERRIX_E_NO_KEY_FOLDER, "未设置私钥目录"},
      {FERRIX_E_IDENTITY_MISMATCH, "私钥与用户标识不符"},
      {FERRIX_E_NOT_SUPPORTED, "不支持的操作"},
      {FERRIX_E_KEY_FILE_REFUSED, "私钥文件或其目录不是本用户的、是符号链接或他人可写，未使用"},
  };
  return table;
}

// Texts from the file named by SetErrorMsgFileName, which take precedence over the built-in ones.
struct Overrides {
  std::mutex mutex;
  std::map<int, std::string> texts;
};

Overrides& overrides() {
  static Overrides instance;
  return instance;
}

}  // namespace

// Texts loaded from a file are checked before the built-in ones. Either result is a new block that
// the caller releases with FreeEngineMemory.
extern "C" FERRIX_API char* GetErrorMsgData(int code, int selector) {
  (void)selector;  // one language
  {
    Overrides& o = overrides();
    std::lock_guard<std::mutex> lock(o.mutex);
    const auto found = o.texts.find(code);
    if (found != o.texts.end()) return ferrix::engineStrdup(found->second);
  }
  const auto found = texts().find(code);
  return found != texts().end() ? ferrix::engineStrdup(found->second) : nullptr;
}

// The file holds lines "code=text" in UTF-8; other lines are skipped.
extern "C" FERRIX_API int SetErrorMsgFileName(const char* path) {
  // A file that cannot be read leaves the earlier overrides in place.
  if (path == nullptr || path[0] == '\0') return FERRIX_E_INVALID_ARGUMENT;
  std::string content;
  if (!ferrix::readWholeFile(path, content)) return FERRIX_E_FILE_IO;
  std::map<int, std::string> loaded;
  std::istringstream in(content);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    char* end = nullptr;
    const long code = std::strtol(line.c_str(), &end, 10);
    // The number must end exactly at the "=". "12=x" is used, "12a=x" is skipped, and leading
    // spaces are accepted because strtol skips them.
    if (end != line.c_str() + eq) continue;
    // A repeated code keeps its last text, and "12=" sets an empty text.
    loaded[static_cast<int>(code)] = line.substr(eq + 1);
  }
  Overrides& o = overrides();
  std::lock_guard<std::mutex> lock(o.mutex);
  // The new file replaces all earlier overrides rather than merging with them.
  o.texts = std::move(loaded);
  return FERRIX_OK;
}
