#pragma once
// The installation's built-in secrets, kept in one place and read once per process.
//
// Each has a built-in default; an installation may replace any of them in the file
// "config/keys.conf" beside the executable: "name=value" lines (the value runs to the end of the
// line, CR LF allowed), "#" comments. Names: "text_key" (35 characters; AES-128 uses its first 16
// bytes), "digest_key" (32 lower-case hexadecimal digits), "des_key" (8 bytes; when absent, the
// first 8 bytes of the text key, zero-filled), "calendar_key" (32 lower-case hexadecimal digits,
// the page-cipher key of calendars.db), "store_key" (35 characters: the mail-file key of the
// built-in special account), "client_id" (16 letters and digits) and "client_secret" (32 letters and
// digits: the second-factor service's client credentials), and the three keys of the server
// authentication: "bind_key" (4 characters), "auth_client_key" and "device_pin_key" (16 bytes each,
// written as 32 hexadecimal digits). Stored data depends on these values: an
// installation that changes one can no longer read what was written under the old one.
//
// Beside them, two settings that are not secret: "key_server" (the key server's address) and
// "exchange_server" (the parameter-exchange host), the defaults of the engine's "setup.ini".
//
// The secret values: never log, show or store them.

#include <array>
#include <string>

class BuiltinKeys {
 public:
  // The process's keys, read on first use from the installation's file (or the defaults).
  static const BuiltinKeys& getInstance();
  // Keys from `path`, with the defaults for whatever the file does not set (or when it is missing).
  static BuiltinKeys fromFile(const std::string& path);
  // The defaults alone.
  static BuiltinKeys defaults();

  const std::string& textKey() const { return textKey_; }
  const std::string& digestKey() const { return digestKey_; }
  const std::array<unsigned char, 8>& desKey() const { return desKey_; }
  const std::string& calendarKey() const { return calendarKey_; }
  const std::string& storeKey() const { return storeKey_; }
  const std::string& clientId() const { return clientId_; }
  const std::string& clientSecret() const { return clientSecret_; }
  const std::string& keyServer() const { return keyServer_; }
  const std::string& exchangeServer() const { return exchangeServer_; }
  const std::string& bindKey() const { return bindKey_; }
  // 16 bytes each.
  const std::array<unsigned char, 16>& authClientKey() const { return authClientKey_; }
  const std::array<unsigned char, 16>& devicePinKey() const { return devicePinKey_; }

 private:
  BuiltinKeys() = default;
  std::string textKey_;
  std::string digestKey_;
  std::array<unsigned char, 8> desKey_{};
  std::string calendarKey_;
  std::string storeKey_;
  std::string clientId_;
  std::string clientSecret_;
  std::string keyServer_;
  std::string exchangeServer_;
  std::string bindKey_;
  std::array<unsigned char, 16> authClientKey_{};
  std::array<unsigned char, 16> devicePinKey_{};
};
