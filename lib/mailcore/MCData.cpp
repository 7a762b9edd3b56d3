/*
 * Data keeps its bytes either in its own string or in a buffer taken from another library along
 * with a release function, and view() reads whichever one is live. The first str() call copies
 * taken bytes into the string once. Every change calls ownBytes first, which copies the bytes and
 * then releases the taken buffer. Files, Base64 and charset text go in and out through the charset
 * helpers and String.
 */
#include "mailcore/MCData.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "mailcore/MCCharset.h"
#include "mailcore/MCConstants.h"
#include "mailcore/MCString.h"

namespace mailcore {

Data::Data() = default;
// A null pointer gives empty data, whatever length says.
Data::Data(const char* bytes, size_t length) : mBytes(bytes != nullptr ? std::string(bytes, length) : std::string()) {}
Data::Data(std::string bytes) : mBytes(std::move(bytes)) {}
// A null taken pointer keeps the length at 0, so view() is empty.
Data::Data(char* bytes, size_t length, ReleaseBytes release)
    : mTaken(bytes, release), mTakenLength(bytes != nullptr ? length : 0) {}

Data* Data::data() { return autoreleased(new Data()); }

Data* Data::dataWithBytes(const char* bytes, unsigned int length) { return autoreleased(new Data(bytes, length)); }

Data* Data::dataWithStdString(std::string bytes) { return autoreleased(new Data(std::move(bytes))); }

Data* Data::dataTakingBytes(char* bytes, size_t length, ReleaseBytes release) {
  return autoreleased(new Data(bytes, length, release));
}

const std::string& Data::str() const {
  // call_once makes concurrent const readers copy only once; mBytes is mutable for this.
  if (mTaken) std::call_once(mTakenCopied, [this] { mBytes.assign(mTaken.get(), mTakenLength); });
  return mBytes;
}

void Data::ownBytes() {
  if (!mTaken) return;
  // The copy must come before reset, which hands the buffer to its release function.
  str();
  mTaken.reset();
  mTakenLength = 0;
}

Data* Data::dataWithContentsOfFile(const String* path) {
  if (path == nullptr) return nullptr;
  std::ifstream in(path->utf8(), std::ios::binary);
  if (!in) return nullptr;
  std::ostringstream content;
  content << in.rdbuf();
  // Only a hard read error fails, so an empty file gives empty data rather than null.
  if (in.bad()) return nullptr;
  return dataWithStdString(content.str());
}

void Data::appendBytes(const char* bytes, unsigned int length) {
  ownBytes();
  if (bytes != nullptr) mBytes.append(bytes, length);
}

void Data::appendData(const Data* other) {
  ownBytes();
  if (other != nullptr) mBytes += other->view();
}

void Data::setBytes(const char* bytes, unsigned int length) {
  // Taken bytes are dropped without a copy because they are replaced anyway.
  mTaken.reset();
  mTakenLength = 0;
  mBytes.assign(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
}

String* Data::base64String() const { return String::stringWithStdString(charset::encodeBase64(view())); }

Data* Data::dataWithBase64String(const String* text) {
  if (text == nullptr) return nullptr;
  return dataWithStdString(charset::decodeBase64(text->utf8()));
}

String* Data::stringWithCharset(const char* charsetName) const { return String::stringWithData(this, charsetName); }

int Data::writeToFile(const String* path) const {
  if (path == nullptr) return ErrorFile;
  // O_TRUNC overwrites an existing file, and mode 0600 applies only when the file is created.
  const int fd = ::open(path->UTF8Characters(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return ErrorFile;
  size_t written = 0;
  const std::string_view all = view();
  while (written < all.size()) {
    const ssize_t rc = ::write(fd, all.data() + written, all.size() - written);
    if (rc < 0 && errno == EINTR) continue;
    // A return of 0 counts as failure, so the loop cannot spin without progress.
    if (rc <= 0) {
      ::close(fd);
      return ErrorFile;
    }
    written += static_cast<size_t>(rc);
  }
  return ::close(fd) == 0 ? ErrorNone : ErrorFile;
}

String* Data::description() const {
  return String::stringWithUTF8Format("<mailcore::Data: %u bytes>", length());
}

bool Data::isEqual(const Object* other) const {
  const auto* data = dynamic_cast<const Data*>(other);
  return data != nullptr && data->view() == view();
}

// The hash is computed from view(), as isEqual compares, so equal data hash alike.
unsigned int Data::hash() const { return static_cast<unsigned int>(std::hash<std::string_view>()(view())); }

// The copy always owns its bytes, even when this data holds taken ones.
Object* Data::copy() const { return new Data(std::string(view())); }

}  // namespace mailcore
