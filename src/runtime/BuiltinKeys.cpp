/*
 * Builds the process's key set in three layers. defaults() joins compiled-in pieces into each
 * value. fromFile() starts from those and replaces whatever a non-empty setting in the file names.
 * getInstance() does that once, on first call, for keys.conf in the module directory. The DES key
 * is derived last in fromFile, so it follows an overridden text key unless des_key itself is set.
 * Hex keys go through a strict parser that keeps the default on any malformed value.
 */
#include "runtime/BuiltinKeys.h"

#include <algorithm>
#include <fstream>
#include <map>

#include "runtime/FileUtil.h"

namespace {

// The defaults. The text key is five pieces of seven characters; the digest key four of eight.
constexpr const char* kTextKeyPieces[] = {"tolsimc", "qarvenb", "yudfeoh", "r#w!k@p", "zanlkix"};
constexpr const char* kDigestKeyPieces[] = {"5e1f0c9a", "b37d4e28", "91ac6f05", "d2e8b7c4"};
// calendars.db written earlier opens only with this exact text: never change it.
constexpr const char* kCalendarKeyPieces[] = {"8c3a71e4", "02f95db6", "e7146a3f", "b95c08d2"};
// The special account's mail-file key: five pieces of seven characters.
constexpr const char* kStoreKeyPieces[] = {"Kv7qNw2", "xR4mTz9", "pL3cYh8", "dF6sGb1", "jW5eUa0"};
constexpr const char* kClientIdPieces[] = {"pl1m0C1i", "eNt7Xq4Z"};
constexpr const char* kClientSecretPieces[] = {"s3cR7vQ9", "mK2wL8dN", "4hT6yB1c", "Z0fJ5gPa"};
// The server authentication's keys: servers and stored device keys depend on them, never change them.
constexpr const char* kBindKeyPieces[] = {"k7", "Qz"};
constexpr const char* kAuthClientKeyPieces[] = {"3fa81c", "5e0b97", "d24c6e", "18a0f3", "7b9d52", "c4"};
constexpr const char* kDevicePinKeyPieces[] = {"91e4b7", "0c3d58", "a26f1e", "84b9c0", "5d7a36", "e2"};
constexpr const char kDefaultKeyServer[] = "127.0.0.1:7210";
constexpr const char kDefaultExchangeServer[] = "127.0.0.1";

// Concatenates the pieces in order. Count comes from std::size of the array, so adding or removing
// a piece needs no other change.
std::string joined(const char* const* pieces, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += pieces[i];
  return text;
}

// Copies min(size, 8) bytes and leaves the rest zero. For example, "abc" gives a, b, c and five
// zero bytes, while a 35-character text keeps only its first 8.
std::array<unsigned char, 8> firstEightBytes(const std::string& text) {
  std::array<unsigned char, 8> key{};
  std::copy_n(text.begin(), std::min<std::size_t>(text.size(), key.size()), key.begin());
  return key;
}

// 32 hexadecimal digits as 16 bytes; false (key unchanged) for anything else.
bool sixteenBytesFromHex(const std::string& text, std::array<unsigned char, 16>& key) {
  // Exactly 32 digits: 31 or 33 are rejected with the caller's key untouched.
  if (text.size() != 32) return false;
  // Decodes into a scratch array, so a bad digit halfway through leaves the caller's key whole.
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < 32; ++i) {
    const char c = text[i];
    int value = 0;
    if (c >= '0' && c <= '9') {
      value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      value = c - 'A' + 10;
    } else {
      return false;
    }
    // Each pair of digits builds one byte, the first giving the high nibble. For "3f": 0*16+3 = 3,
    // then 3*16+15 = 63.
    bytes[i / 2] = static_cast<unsigned char>(bytes[i / 2] * 16 + value);
  }
  key = bytes;
  return true;
}

// A missing or unreadable file yields an empty map, because getline fails at once. The name is
// everything before the first '=' and the value everything after it, so values may contain '='.
// Nothing is trimmed: "text_key = x" stores the name "text_key " and matches no setting. A later
// line with the same name overwrites an earlier one.
std::map<std::string, std::string> readSettings(const std::string& path) {
  std::map<std::string, std::string> settings;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // Strips one trailing CR so CRLF files give the same values as LF files.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    settings[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return settings;
}

}  // namespace

BuiltinKeys BuiltinKeys::defaults() {
  BuiltinKeys keys;
  keys.textKey_ = joined(kTextKeyPieces, std::size(kTextKeyPieces));
  keys.digestKey_ = joined(kDigestKeyPieces, std::size(kDigestKeyPieces));
  // Derived from the text key, so both defaults stay tied together.
  keys.desKey_ = firstEightBytes(keys.textKey_);
  keys.calendarKey_ = joined(kCalendarKeyPieces, std::size(kCalendarKeyPieces));
  keys.storeKey_ = joined(kStoreKeyPieces, std::size(kStoreKeyPieces));
  keys.clientId_ = joined(kClientIdPieces, std::size(kClientIdPieces));
  keys.clientSecret_ = joined(kClientSecretPieces, std::size(kClientSecretPieces));
  keys.keyServer_ = kDefaultKeyServer;
  keys.exchangeServer_ = kDefaultExchangeServer;
  keys.bindKey_ = joined(kBindKeyPieces, std::size(kBindKeyPieces));
  sixteenBytesFromHex(joined(kAuthClientKeyPieces, std::size(kAuthClientKeyPieces)), keys.authClientKey_);
  sixteenBytesFromHex(joined(kDevicePinKeyPieces, std::size(kDevicePinKeyPieces)), keys.devicePinKey_);
  return keys;
}

BuiltinKeys BuiltinKeys::fromFile(const std::string& path) {
  BuiltinKeys keys = defaults();
  const std::map<std::string, std::string> settings = readSettings(path);
  // An empty value counts as absent and the default stays; every string setting below follows the
  // same rule.
  if (const auto text = settings.find("text_key"); text != settings.end() && !text->second.empty()) {
    keys.textKey_ = text->second;
  }
  if (const auto digest = settings.find("digest_key");
      digest != settings.end() && !digest->second.empty()) {
    keys.digestKey_ = digest->second;
  }
  const auto override = [&settings](const char* name, std::string& value) {
    const auto found = settings.find(name);
    if (found != settings.end() && !found->second.empty()) value = found->second;
  };
  override("calendar_key", keys.calendarKey_);
  override("store_key", keys.storeKey_);
  override("client_id", keys.clientId_);
  override("client_secret", keys.clientSecret_);
  override("key_server", keys.keyServer_);
  override("exchange_server", keys.exchangeServer_);
  override("bind_key", keys.bindKey_);
  // No empty-value test is needed here: an empty or malformed value fails the length or digit
  // check and the default stays.
  if (const auto found = settings.find("auth_client_key"); found != settings.end()) {
    sixteenBytesFromHex(found->second, keys.authClientKey_);
  }
  if (const auto found = settings.find("device_pin_key"); found != settings.end()) {
    sixteenBytesFromHex(found->second, keys.devicePinKey_);
  }
  const auto des = settings.find("des_key");
  // Computed after the text key is settled, so a file that sets only text_key also changes the DES
  // key. A des_key longer than 8 bytes is cut to 8; a shorter one is zero-filled.
  keys.desKey_ = firstEightBytes(des != settings.end() && !des->second.empty() ? des->second : keys.textKey_);
  return keys;
}

const BuiltinKeys& BuiltinKeys::getInstance() {
  // Read from beside the executable rather than the working directory, and only once per process,
  // so later edits to the file take effect only after a restart. C++ initialises a function-local
  // static exactly once even when first calls race.
  static const BuiltinKeys keys = fromFile(FileUtil::getModuleDir() + "/config/keys.conf");
  return keys;
}
