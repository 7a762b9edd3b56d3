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
constexpr const char kDefaultKeyServer[] = "127.0.0.1:7210";
constexpr const char kDefaultExchangeServer[] = "127.0.0.1";

std::string joined(const char* const* pieces, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += pieces[i];
  return text;
}

std::array<unsigned char, 8> firstEightBytes(const std::string& text) {
  std::array<unsigned char, 8> key{};
  std::copy_n(text.begin(), std::min<std::size_t>(text.size(), key.size()), key.begin());
  return key;
}

std::map<std::string, std::string> readSettings(const std::string& path) {
  std::map<std::string, std::string> settings;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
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
  keys.desKey_ = firstEightBytes(keys.textKey_);
  keys.calendarKey_ = joined(kCalendarKeyPieces, std::size(kCalendarKeyPieces));
  keys.storeKey_ = joined(kStoreKeyPieces, std::size(kStoreKeyPieces));
  keys.clientId_ = joined(kClientIdPieces, std::size(kClientIdPieces));
  keys.clientSecret_ = joined(kClientSecretPieces, std::size(kClientSecretPieces));
  keys.keyServer_ = kDefaultKeyServer;
  keys.exchangeServer_ = kDefaultExchangeServer;
  return keys;
}

BuiltinKeys BuiltinKeys::fromFile(const std::string& path) {
  BuiltinKeys keys = defaults();
  const std::map<std::string, std::string> settings = readSettings(path);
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
  const auto des = settings.find("des_key");
  keys.desKey_ = firstEightBytes(des != settings.end() && !des->second.empty() ? des->second : keys.textKey_);
  return keys;
}

const BuiltinKeys& BuiltinKeys::getInstance() {
  static const BuiltinKeys keys = fromFile(FileUtil::getModuleDir() + "/config/keys.conf");
  return keys;
}
