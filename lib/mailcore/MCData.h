#pragma once
// A byte buffer.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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
  // Takes the bytes, allocated by another library, without copying them: they are read where they lie
  // and handed to release when the data goes. A large message fetched is parsed and written this way.
  using ReleaseBytes = void (*)(char*);
  static Data* dataTakingBytes(char* bytes, size_t length, ReleaseBytes release);
  // Null when the file cannot be read.
  static Data* dataWithContentsOfFile(const String* path);

  const char* bytes() const { return mTaken ? mTaken.get() : mBytes.data(); }
  unsigned int length() const { return static_cast<unsigned int>(mTaken ? mTakenLength : mBytes.size()); }
  std::string_view view() const { return {bytes(), length()}; }
  // Taken bytes are copied into a string the first time one is asked for: read them through view().
  const std::string& str() const;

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
  Data(char* bytes, size_t length, ReleaseBytes release);
  // Makes the bytes the data's own string before they are changed.
  void ownBytes();

  mutable std::string mBytes;
  std::unique_ptr<char, ReleaseBytes> mTaken{nullptr, nullptr};
  size_t mTakenLength = 0;
  mutable std::once_flag mTakenCopied;
};

}  // namespace mailcore
