#pragma once
// The installation's built-in secrets, kept in one place and read once per process.
//
// Each has a built-in default; an installation may replace any of them in the file
// "config/keys.conf" beside the executable: "name=value" lines (the value runs to the end of the
// line, CR LF allowed), "#" comments. Names: "text_key" (35 characters; AES-128 uses its first 16
// bytes), "digest_key" (32 lower-case hexadecimal digits), "des_key" (8 bytes; when absent, the
// first 8 bytes of the text key, zero-filled), "calendar_key" (32 lower-case hexadecimal digits,
// the page-cipher key of calendars.db). Stored data depends on these values: an
// installation that changes one can no longer read what was written under the old one.
//
// The values are secrets: never log, show or store them.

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

 private:
  BuiltinKeys() = default;
  std::string textKey_;
  std::string digestKey_;
  std::array<unsigned char, 8> desKey_{};
  std::string calendarKey_;
};
