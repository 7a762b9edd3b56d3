#pragma once
// Immutable-looking, appendable UTF-8 text.

#include <string>

#include "mailcore/MCObject.h"

namespace mailcore {

class Array;
class Data;

class String : public Object {
 public:
  String();
  explicit String(const char* utf8);
  explicit String(std::string utf8);

  static String* string();
  static String* stringWithUTF8Characters(const char* utf8);
  static String* stringWithUTF8Bytes(const char* bytes, size_t length);
  static String* stringWithStdString(std::string utf8);
  // One shared string per text for the life of the process (for constants, see MCSTR).
  static String* uniquedStringWithUTF8Characters(const char* utf8);
  static String* stringWithUTF8Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
  // The bytes converted from charset (null or empty: UTF-8, or GB18030 when not valid UTF-8).
  static String* stringWithData(const Data* data, const char* charset = nullptr);
  // A new random UUID, "8-4-4-4-12" upper-case hex.
  static String* uuidString();
  // Decodes RFC 2047 encoded words (and 8-bit text in UTF-8 or GB18030) into UTF-8.
  static String* stringByDecodingMIMEHeaderValue(const char* phrase);

  const char* UTF8Characters() const { return mText.c_str(); }
  const std::string& utf8() const { return mText; }
  // Characters (Unicode code points).
  unsigned int length() const;
  bool isEmpty() const { return mText.empty(); }

  void appendString(const String* other);
  void appendUTF8Characters(const char* utf8);
  void appendUTF8Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void setString(const String* other);

  int compare(const String* other) const;
  int caseInsensitiveCompare(const String* other) const;
  bool isEqualCaseInsensitive(const String* other) const;
  bool hasPrefix(const String* prefix) const;
  bool hasSuffix(const String* suffix) const;

  String* lowercaseString() const;
  String* uppercaseString() const;
  String* lastPathComponent() const;
  String* pathExtension() const;
  String* stringByAppendingString(const String* other) const;
  String* stripWhitespace() const;
  Array* componentsSeparatedByString(const String* separator) const;
  // &, <, >, " escaped; line breaks as <br/>.
  String* htmlEncodedString() const;
  // The text that an HTML document shows, tags and scripts removed, entities decoded.
  String* flattenHTML() const;
  // IMAP folder names (RFC 3501 modified UTF-7) from and to UTF-8.
  String* mUTF7EncodedString() const;
  String* mUTF7DecodedString() const;
  Data* dataUsingEncoding(const char* charset = "utf-8") const;

  String* description() const override;
  bool isEqual(const Object* other) const override;
  unsigned int hash() const override;
  Object* copy() const override;

 private:
  std::string mText;
};

}  // namespace mailcore

// A shared constant string: MCSTR("INBOX").
#define MCSTR(literal) mailcore::String::uniquedStringWithUTF8Characters("" literal "")
