#pragma once
// A byte buffer.

#include <string>

#include "mailcore/MCObject.h"

namespace mailcore {

class String;

class Data : public Object {
 public:
  Data();
  Data(const char* bytes, size_t length);
  explicit Data(std::string bytes);

  static Data* data();
  // Copies the bytes.
  static Data* dataWithBytes(const char* bytes, unsigned int length);
  static Data* dataWithStdString(std::string bytes);
  // Null when the file cannot be read.
  static Data* dataWithContentsOfFile(const String* path);

  const char* bytes() const { return mBytes.data(); }
  unsigned int length() const { return static_cast<unsigned int>(mBytes.size()); }
  const std::string& str() const { return mBytes; }

  void appendBytes(const char* bytes, unsigned int length);
  void appendData(const Data* other);
  void setBytes(const char* bytes, unsigned int length);

  String* base64String() const;
  // Null when the text holds no Base64.
  static Data* dataWithBase64String(const String* text);
  // The bytes as text of the given charset (see String::stringWithData).
  String* stringWithCharset(const char* charset) const;
  // Writes the bytes to path (created with mode 0600 when new). ErrorNone or ErrorFile.
  int writeToFile(const String* path) const;

  String* description() const override;
  bool isEqual(const Object* other) const override;
  unsigned int hash() const override;
  Object* copy() const override;

 private:
  std::string mBytes;
};

}  // namespace mailcore
