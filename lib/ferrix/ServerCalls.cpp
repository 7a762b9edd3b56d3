// The C calls that ask the key server.
#include "ferrix/Engine.h"
#include "ferrix/EngineLog.h"
#include "ferrix/EngineMemory.h"
#include "ferrix/KeyFolder.h"
#include "ferrix/ServerCalls.h"
#include "ferrix/UsbKeys.h"
#include "ferrix/ferrix.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <sstream>

using namespace ferrix;

namespace ferrix {

namespace {


// True only when every pointer passes textArgument with its default limit, stopping at the first
// one that fails; an empty list gives true.
bool allText(std::initializer_list<const char*> texts) {
  for (const char* text : texts) {
    if (!textArgument(text)) return false;
  }
  return true;
}

// Reads the server configuration on each call, so every request uses the key server and timeout in
// effect at that moment.
int askKeyServer(const std::vector<std::string>& request, Reply& reply) {
  const ServerConfig config = engine().serverConfig();
  return askServer(config.keyServer, config.timeoutMs, request, reply);
}

// A whole decimal number that fits an int: a malformed answer must not read as status 0 ("active").
bool replyNumber(const Reply& reply, int& value) {
  // strtol on an empty string parses nothing and returns 0, which would read as a valid status, so
  // this case is refused first.
  if (reply.words.empty() || reply.words[0].empty()) return false;
  const std::string& text = reply.words[0];
  char* end = nullptr;
  // Cleared so that only an overflow in this conversion can leave ERANGE.
  errno = 0;
  const long number = std::strtol(text.c_str(), &end, 10);
  // The end must reach the terminator, so "12x" fails. The first-character test refuses a leading
  // space or '+', which strtol would skip or accept, so " 7" and "+7" fail while "-3" passes.
  // Where long is 64 bits, "4294967296" converts without ERANGE but exceeds INT_MAX.
  if (*end != '\0' || errno == ERANGE || number < INT_MIN || number > INT_MAX ||
      !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) {
    return false;
  }
  // Only a successful parse writes the output, so on failure the caller's value is unchanged.
  value = static_cast<int>(number);
  return true;
}

// The lines of the engine's file `name` in the key folder; false when it is missing or refused (named
// in the log): the server is asked again.
bool readLines(const std::string& keyFolder, const char* name, std::vector<std::string>& lines) {
  std::string text;
  // Both an unset key folder and a failed read fall through to the server.
  if (keyFolder.empty() || !readEngineFile(keyFolder, name, text)) return false;
  std::istringstream in(text);
  // The vector is cleared only after the read succeeds. getline keeps a last line that has no
  // newline and adds no empty line after a final newline.
  lines.clear();
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return true;
}

// A key the server sent, sealed under `secret`: checked, stored under the PIN and logged in.
int acceptKey(const std::string& identity, const Reply& reply, const std::string& secret, const std::string& pin) {
  // The steps run in order: open the key, check its identity, store it, then log in. A login is
  // installed only when the store succeeded. Callers pass either the PIN or the token as `secret`.
  KeyRecord record;
  // A key the engine cannot open with the secret it used is the server's fault, not the PIN's.
  if (reply.words.empty() || openHandedKey(reply.words[0], secret, record) != FERRIX_OK) return FERRIX_E_PROTOCOL;
  // A key for another identity is refused before anything is stored.
  if (record.identity != identity) return FERRIX_E_IDENTITY_MISMATCH;
  int r = engine().storeKey(record, pin);
  // A key stored on a USB key is usable while that key stays plugged.
  if (r == FERRIX_OK) r = engine().installLogin(record, false, true, openDeviceMark());
  // Any nonzero result from storing or installing is logged at Error level.
  engineLog(r == FERRIX_OK ? LogLevel::Info : LogLevel::Error, "key of %s downloaded: %d", identity.c_str(), r);
  return r;
}

}  // namespace

// On a cache miss the server is asked for the point as hex. On a hit no request is made. In both
// cases the point is converted to a key and cached again.
int publicKeyOf(const std::string& identity, Pkey& key) {
  const ServerConfig config = engine().serverConfig();
  // Keys differ between key servers (each has its own master secret): cache per server.
  const std::string cacheKey = config.keyServer + " " + identity;
  Bytes point;
  if (!engine().cachedPublicKey(cacheKey, point)) {
    Reply reply;
    const int r = askServer(config.keyServer, config.timeoutMs, {"PUBKEY", identity}, reply);
    if (r != FERRIX_OK) return r;
    if (reply.words.empty() || !fromHex(reply.words[0], point)) return FERRIX_E_PROTOCOL;
  }
  // The point is cached only after it converts to a key, so a point that fails to convert never
  // enters the cache.
  key = sm2PublicKeyFromPoint(point);
  if (!key) return FERRIX_E_PROTOCOL;
  engine().cachePublicKey(cacheKey, point);
  return FERRIX_OK;
}

}  // namespace ferrix

extern "C" {

// A zero `force` prefers the stored parameters file. That file needs at least two lines and a
// non-empty first line, though the second line may be empty. Any other case asks the exchange
// server.
FERRIX_API int ForceExchangeParameters(int force) {
  const ServerConfig config = engine().serverConfig();
  std::vector<std::string> stored;
  if (force == 0 && readLines(config.keyFolder, kParametersFileName, stored) &&
      stored.size() >= 2 && !stored[0].empty()) {
    engine().setParameters(stored[0], stored[1]);
    return FERRIX_OK;
  }
  // This check comes after the stored-file path, so stored parameters work even without an
  // exchange server.
  if (config.exchangeServer.empty()) return FERRIX_E_NO_KEY_SERVER;
  Reply reply;
  const int r = askServer(config.exchangeServer, config.timeoutMs, {"PARAMS"}, reply);
  if (r != FERRIX_OK) return r;
  if (reply.words.empty() || reply.words[0].empty()) return FERRIX_E_PROTOCOL;
  // The exchange server may name another key server; by default it is one itself.
  const std::string keyServer = reply.words.size() > 1 && !reply.words[1].empty() ? reply.words[1] : config.exchangeServer;
  engine().setParameters(reply.words[0], keyServer);
  if (!config.keyFolder.empty()) {
    // The two lines are written in the layout that readLines reads back. The result of the write
    // is not checked, and the call still returns FERRIX_OK.
    writeEngineFile(config.keyFolder, kParametersFileName, reply.words[0] + "\n" + keyServer + "\n");
  }
  return FERRIX_OK;
}

FERRIX_API int ForceGetIRLList(int force) {
  const ServerConfig config = engine().serverConfig();
  std::vector<std::string> identities;
  // An existing but empty file gives an empty revoked set without asking the server.
  if (force == 0 && readLines(config.keyFolder, kRevocationFileName, identities)) {
    engine().setRevoked({identities.begin(), identities.end()});
    return FERRIX_OK;
  }
  Reply reply;
  const int r = askServer(config.keyServer, config.timeoutMs, {"IRL"}, reply);
  if (r != FERRIX_OK) return r;
  std::string text;
  for (const std::string& id : reply.words) {
    // Identities are written already normalized, so the stored lines are used as they are when
    // read back. Empty words are skipped.
    if (!id.empty()) text += normalizeIdentity(id) + "\n";
  }
  // The set drops duplicates, while the file text keeps them.
  std::set<std::string> revoked;
  for (const std::string& id : reply.words) {
    if (!id.empty()) revoked.insert(normalizeIdentity(id));
  }
  engine().setRevoked(std::move(revoked));
  if (!config.keyFolder.empty()) writeEngineFile(config.keyFolder, kRevocationFileName, text);
  return FERRIX_OK;
}

FERRIX_API int SetDefaultIBCServerWithCrossDomain(const char* server, int crossDomain) {
  (void)crossDomain;
  // The server must be non-empty and pass textArgument with a limit of 1024.
  if (!textArgument(server, 1024) || server[0] == '\0') return FERRIX_E_INVALID_ARGUMENT;
  Reply reply;
  // A PARAMS request serves as a probe: the default changes only when the server answers it.
  const int r = askServer(server, engine().serverConfig().timeoutMs, {"PARAMS"}, reply);
  if (r == FERRIX_OK) engine().setDefaultKeyServer(server);
  return r;
}

FERRIX_API int GetMemberStatus(int handle, const char* identity, int* status) {
  std::string id;
  int r = checkCall(handle, identity, id);
  if (r != FERRIX_OK) return r;
  if (status == nullptr) return FERRIX_E_INVALID_ARGUMENT;
  Reply reply;
  r = askKeyServer({"STATUS", id}, reply);
  if (r != FERRIX_OK) return r;
  // `status` is written only when the reply holds a whole decimal number that fits an int.
  return replyNumber(reply, *status) ? FERRIX_OK : FERRIX_E_PROTOCOL;
}

// The PIN both opens the sealed key and protects the stored copy.
FERRIX_API int DownloadMailKey(int handle, const char* identity, const char* pin) {
  std::string id;
  int r = checkCall(handle, identity, id);
  if (r != FERRIX_OK) return r;
  if (!textArgument(pin)) return FERRIX_E_INVALID_ARGUMENT;
  // This check runs before the server is asked, so no key is fetched that could not be stored.
  if ((r = keyDestinationReady()) != FERRIX_OK) return r;
  Reply reply;
  r = askKeyServer({"GETKEY", id, pin}, reply);
  return r != FERRIX_OK ? r : acceptKey(id, reply, pin, pin);
}

FERRIX_API int GetUnionToken(const char* server, const char* identity, const char* pin, const char* code, int type,
                             char** token) {
  std::string id;
  int r = normalizeChecked(identity, id);
  if (r != FERRIX_OK) return r;
  // The output is set to null before the request, so the caller sees null on every failure after
  // this check.
  if (token == nullptr || !allText({pin, code}) || !textArgument(server, 1024)) return FERRIX_E_INVALID_ARGUMENT;
  *token = nullptr;
  Reply reply;
  r = askServer(server, engine().serverConfig().timeoutMs, {"TOKEN", id, pin, code, std::to_string(type)}, reply);
  if (r != FERRIX_OK) return r;
  if (reply.words.empty() || reply.words[0].empty()) return FERRIX_E_PROTOCOL;
  *token = engineStrdup(reply.words[0]);
  return *token != nullptr ? FERRIX_OK : FERRIX_E_NO_MEMORY;
}

FERRIX_API int DownloadPrivateKeyWithToken(int handle, const char* identity, const char* pin, const char* token,
                                           int flag) {
  (void)flag;
  std::string id;
  int r = checkCall(handle, identity, id);
  if (r != FERRIX_OK) return r;
  if (!allText({pin}) || !textArgument(token, 1024)) return FERRIX_E_INVALID_ARGUMENT;
  if ((r = keyDestinationReady()) != FERRIX_OK) return r;
  Reply reply;
  // The token server hands out the key; the download goes where the token came from.
  const std::string tokenServer = engine().global(FERRIX_ATTR_TOKEN_SERVER);
  const ServerConfig config = engine().serverConfig();
  r = askServer(tokenServer.empty() ? config.keyServer : tokenServer, config.timeoutMs, {"GETKEYTOKEN", id, token},
                reply);
  // The token opens the sealed key, and the PIN protects the stored copy.
  return r != FERRIX_OK ? r : acceptKey(id, reply, token, pin);
}

FERRIX_API int StartUnionTwoFactorEx(const char* server, const char* identity, const char* pin, int type,
                                     char** answer) {
  std::string id;
  int r = normalizeChecked(identity, id);
  if (r != FERRIX_OK) return r;
  if (answer == nullptr || !allText({pin}) || !textArgument(server, 1024)) return FERRIX_E_INVALID_ARGUMENT;
  *answer = nullptr;
  Reply reply;
  // `type` and the client id attribute are sent as text.
  r = askServer(server, engine().serverConfig().timeoutMs,
                {"TWOFACTOR", id, pin, std::to_string(type), engine().global(FERRIX_ATTR_CLIENT_ID)}, reply);
  if (r != FERRIX_OK) return r;
  *answer = engineStrdup(reply.words.empty() ? std::string() : reply.words[0]);
  return *answer != nullptr ? FERRIX_OK : FERRIX_E_NO_MEMORY;
}

FERRIX_API int RegisterMailIdEx(int handle, const char* identity, const char* pin, const char* requestId) {
  std::string id;
  const int r = checkCall(handle, identity, id);
  if (r != FERRIX_OK) return r;
  if (!allText({pin, requestId})) return FERRIX_E_INVALID_ARGUMENT;
  Reply reply;
  // Only the server's status is returned, and the reply content is not used.
  return askKeyServer({"REGISTER", id, pin, requestId}, reply);
}

FERRIX_API int ActiveIdentityAndDownloadEx(int handle, const char* identity, const char* pin, const char* code,
                                           int flag) {
  (void)flag;
  std::string id;
  int r = checkCall(handle, identity, id);
  if (r != FERRIX_OK) return r;
  if (!allText({pin, code})) return FERRIX_E_INVALID_ARGUMENT;
  if ((r = keyDestinationReady()) != FERRIX_OK) return r;
  Reply reply;
  r = askKeyServer({"ACTIVATE", id, pin, code}, reply);
  // The PIN opens the key the activation returns and also protects the stored copy.
  return r != FERRIX_OK ? r : acceptKey(id, reply, pin, pin);
}

FERRIX_API int ModifyServerPassword(int handle, const char* identity, const char* oldPin, const char* newPin) {
  std::string id;
  const int r = checkCall(handle, identity, id);
  if (r != FERRIX_OK) return r;
  if (!allText({oldPin, newPin})) return FERRIX_E_INVALID_ARGUMENT;
  Reply reply;
  // This call changes only the server-side password and stores nothing locally.
  return askKeyServer({"PASSWD", id, oldPin, newPin}, reply);
}

FERRIX_API int ForgetPassword(int handle, const char* identity, const char* extra, int* result) {
  std::string id;
  int r = checkCall(handle, identity, id);
  if (r != FERRIX_OK) return r;
  if (result == nullptr || !allText({extra})) return FERRIX_E_INVALID_ARGUMENT;
  Reply reply;
  r = askKeyServer({"FORGET", id, extra}, reply);
  if (r != FERRIX_OK) return r;
  // An empty reply counts as success, with `result` set to FERRIX_OK.
  if (reply.words.empty()) {
    *result = FERRIX_OK;
    return FERRIX_OK;
  }
  // A non-empty reply must hold a whole decimal number, or the call fails with FERRIX_E_PROTOCOL.
  return replyNumber(reply, *result) ? FERRIX_OK : FERRIX_E_PROTOCOL;
}

FERRIX_API int InviteRegister(int handle, const char* identity) {
  std::string id;
  const int r = checkCall(handle, identity, id);
  if (r != FERRIX_OK) return r;
  Reply reply;
  // Only the identity is sent, and only the server's status is returned.
  return askKeyServer({"INVITE", id}, reply);
}

}  // extern "C"
