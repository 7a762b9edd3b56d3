// The exported face of the authentication library: C functions over the library's C++ operations.
#include "protocol/auth/plimoauth.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "ferrix/ferrix.h"
#include "protocol/auth/AuthContext.h"
#include "protocol/auth/AuthDigests.h"
#include "protocol/auth/AuthEngine.h"
#include "protocol/auth/AuthExchanges.h"
#include "protocol/auth/AuthLine.h"
#include "protocol/auth/AuthReply.h"

using plimoauth::AuthContext;

namespace {

// Null C strings become empty, so the checks downstream reject them as missing arguments instead
// of dereferencing null.
std::string textOf(const char* text) { return text != nullptr ? text : ""; }

// The TLS exchange's trusted authorities: the environment's file when given, else the system store.
void takeCaFileFromEnvironment() {
  // The variable is read on every startBindSSL call, so a change between calls takes effect on the
  // next bind.
  const char* file = std::getenv("PLIMO_AUTH_CA_FILE");
  AuthContext::getInstance().setCaFile(textOf(file));
}

int copyLine(const std::string& line, char* buffer, std::size_t size) {
  if (buffer == nullptr) return plimoauth::kErrMissingArgument;
  // The buffer must also hold the NUL. With a size of 1024, a 1023-character line is copied and a
  // 1024-character line is rejected.
  if (line.size() >= size) return plimoauth::kErrMissingArgument;
  std::memcpy(buffer, line.c_str(), line.size() + 1);
  return plimoauth::kAuthOk;
}

}  // namespace

extern "C" {

int initAuthentication(const char* configPath) {
  // A null or empty path is rejected before TLS is initialized or the current engine is touched.
  if (configPath == nullptr || *configPath == '\0') return plimoauth::kErrMissingArgument;
  plimoauth::initTlsOnce();
  SetGlobalAttribute(FERRIX_ATTR_KEY_FOLDER, configPath);
  AuthContext& context = AuthContext::getInstance();
  // Only an engine the library created, with a positive handle, is destroyed before a new one is
  // created and recorded as owned.
  if (context.ownsEngine() && context.engine() > 0) DestroyFerrix(context.engine());
  int handle = 0;
  CreateFerrix(&handle);
  context.setEngine(handle, true);
  return 0;
}

int initAuthenticationEx(int engineHandle) {
  plimoauth::initTlsOnce();
  AuthContext& context = AuthContext::getInstance();
  // An engine the library made itself is its own to release; a lent one stays the caller's.
  if (context.ownsEngine() && context.engine() > 0 && context.engine() != engineHandle) {
    DestroyFerrix(context.engine());
  }
  context.setEngine(engineHandle, false);
  return 1;
}

int setAuthServer(const char* host, const char* serverName, int number, int port, int sslPort) {
  return AuthContext::getInstance().setServer(textOf(host), textOf(serverName), number, port, sslPort);
}

int setAuthData(const char* user, const char* boundUsers) {
  return AuthContext::getInstance().setAuthData(textOf(user), textOf(boundUsers));
}

int setDefaultLocalPorts(int p1, int p2, int p3, int p4, int p5, int p6) {
  // Collecting the ports into an array lets one setLocalPorts call serve both the six-port and
  // eight-port forms.
  const int ports[] = {p1, p2, p3, p4, p5, p6};
  AuthContext::getInstance().setLocalPorts(ports, 6);
  return 1;
}

int setDefaultLocalPortsEx(int p1, int p2, int p3, int p4, int p5, int p6, int p7, int p8) {
  const int ports[] = {p1, p2, p3, p4, p5, p6, p7, p8};
  AuthContext::getInstance().setLocalPorts(ports, 8);
  return 1;
}

int getLocalPorts(int* p1, int* p2, int* p3, int* p4, int* p5, int* p6) {
  int* const places[] = {p1, p2, p3, p4, p5, p6};
  AuthContext::getInstance().localPorts(places, 6);
  return 1;
}

int getLocalPortsEx(int* p1, int* p2, int* p3, int* p4, int* p5, int* p6, int* p7, int* p8) {
  int* const places[] = {p1, p2, p3, p4, p5, p6, p7, p8};
  AuthContext::getInstance().localPorts(places, 8);
  return 1;
}

int setErrorMsgFileName(const char* path) { return SetErrorMsgFileName(path); }

int getErrorMsgData(int code, int selector, char* buffer, int length) {
  // The engine's string is freed after the copy, even when there is no buffer to copy into, and
  // the result is still 1.
  char* text = GetErrorMsgData(code, selector);
  if (text == nullptr) return plimoauth::kErrNoReply;
  if (buffer != nullptr && length > 0) {
    const std::size_t room = static_cast<std::size_t>(length) - 1;
    // The text is cut to length - 1 characters; for example, with a length of 5, "abcdefgh"
    // becomes "abcd" plus a NUL.
    const std::size_t size = std::min(std::strlen(text), room);
    std::memcpy(buffer, text, size);
    buffer[size] = '\0';
  }
  FreeEngineMemory(text);
  return 1;
}

int deleteVerifyUser(const char* user) {
  AuthContext& context = AuthContext::getInstance();
  // The user leaves the bound list before DeletePrivate runs, whatever that call returns.
  context.removeBoundUser(textOf(user));
  return DeletePrivate(context.engine(), textOf(user).c_str());
}

int loginNtls(void) { return 1; }
int disconnectNtls(void) { return 0; }
int getNtlsConnectedCount(void) {
  // The count comes from NTLSGetConnectedCount with 0 as its second argument.
  return plimoauth::AuthEngine(AuthContext::getInstance().engine()).connectedTunnels();
}
void setCheckCallBack(void* callback) { (void)callback; }

int startXTFA(const char* user, const char* code) { return plimoauth::startXTFA(textOf(user), textOf(code)); }

// Any nonzero force value forces the key download; this form binds over the plain port.
int startBind(const char* code, const char* user, const char* extra, int force) {
  return plimoauth::startBind(textOf(code), textOf(user), textOf(extra), force != 0, false);
}

int startBindSSL(const char* code, const char* user, const char* extra, int force) {
  // The CA file is read from the environment again before each TLS bind.
  takeCaFileFromEnvironment();
  return plimoauth::startBind(textOf(code), textOf(user), textOf(extra), force != 0, true);
}

int startVerify(const char* user, char* buffer, int length) {
  std::string serverText;
  const int result = plimoauth::startVerify(textOf(user), serverText);
  // The server text is copied only when it is non-empty and fits with its NUL; otherwise the
  // buffer is left as it was. For example, with a length of 16, a 15-character text is copied but
  // a 16-character text is not.
  if (buffer != nullptr && !serverText.empty() && length > 0 && serverText.size() < static_cast<std::size_t>(length)) {
    std::memcpy(buffer, serverText.c_str(), serverText.size() + 1);
  }
  return result;
}

int startVerify_withfd(struct ssl_st* ssl, int fd, const char* user) {
  return plimoauth::startVerifyWithFd(ssl, fd, textOf(user));
}

int get_authRequest(const char* user, char* buffer) {
  std::string line;
  const int result = plimoauth::authRequestLine(textOf(user), line);
  // The buffer must hold PLIMOAUTH_LINE_SIZE bytes, the limit copyLine enforces.
  return result != plimoauth::kAuthOk ? result : copyLine(line, buffer, PLIMOAUTH_LINE_SIZE);
}

int get_responseData(const char* user, const char* text, char* buffer) {
  std::string line;
  const int result = plimoauth::responseDataLine(textOf(user), textOf(text), line);
  return result != plimoauth::kAuthOk ? result : copyLine(line, buffer, PLIMOAUTH_LINE_SIZE);
}

int get_bindRequest(const char* user, char* encryptionText, char* buffer) {
  if (encryptionText == nullptr) return plimoauth::kErrMissingArgument;
  // This writes into the caller's string, cutting it at the first CR, so a reply line passed with
  // its CR LF still passes the word check.
  if (char* cr = std::strchr(encryptionText, '\r')) *cr = '\0';
  std::string line;
  const int result = plimoauth::bindRequestLine(textOf(user), encryptionText, line);
  return result != plimoauth::kAuthOk ? result : copyLine(line, buffer, PLIMOAUTH_BIND_LINE_SIZE);
}

void secauthsm3_hmac(const unsigned char* key, int keyLength, const unsigned char* data, int dataLength,
                     unsigned char* out) {
  if (out == nullptr) return;
  // A null pointer or a non-positive length is treated as empty input, not as an error.
  const std::size_t keySize = key != nullptr && keyLength > 0 ? static_cast<std::size_t>(keyLength) : 0;
  const std::size_t dataSize = data != nullptr && dataLength > 0 ? static_cast<std::size_t>(dataLength) : 0;
  const plimoauth::Sm3Digest digest = plimoauth::hmacSm3(key, keySize, data, dataSize);
  // out must have room for the full SM3 digest, digest.size() bytes.
  std::memcpy(out, digest.data(), digest.size());
}

bool sm2VerifyLite(const char* dataPath, const unsigned char* key, int keyLength, const char* signaturePath) {
  if (dataPath == nullptr || key == nullptr || keyLength <= 0 || signaturePath == nullptr) return false;
  // Only a verdict of 1 gives true; every other result gives false, including -1, -3 and any
  // failing zolpex result.
  return plimoauth::sm2VerifyFile(dataPath, key, static_cast<unsigned>(keyLength), signaturePath) == 1;
}

}  // extern "C"
