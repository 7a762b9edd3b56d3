#include "ferrix/KeyFile.h"

#include "platform/ReplacementFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

namespace ferrix {

const char kKeyFileBegin[] = "-----BEGIN IBC PRIVATE KEY-----";
const char kKeyFileEnd[] = "-----END IBC PRIVATE KEY-----";

namespace {

constexpr char kSealMagic[4] = {'F', 'X', 'S', '1'};
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kHeaderSize = sizeof kSealMagic + 4 + kSaltSize + kIvSize;
constexpr std::size_t kTrailerSize = 2 * kSm3Size;  // keyed tag, then plain digest
// Fifty times the default: room to raise it, while a record (from a key server, say) that asks for
// more cannot keep a call busy for many seconds past the key server's time-out.
constexpr unsigned kMaxIterations = 1000000;

// Wipes derived keys and clear records when they go out of scope.
struct Wiped {
  Bytes bytes;
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Both directions work on plain strings that are wiped, never on stream buffers, which would leave
// copies of the scalar behind.
std::string serialize(const KeyRecord& record) {
  std::string scalar = toHex(record.scalar);
  const std::string notBefore = std::to_string(record.notBefore);
  const std::string notAfter = std::to_string(record.notAfter);
  std::string out;
  out.reserve(64 + record.identity.size() + record.issuer.size() + notBefore.size() + notAfter.size() +
              scalar.size());
  out.append("identity=").append(record.identity).append("\nissuer=").append(record.issuer);
  out.append("\nnot-before=").append(notBefore).append("\nnot-after=").append(notAfter);
  out.append("\nscalar=").append(scalar).append("\n");
  OPENSSL_cleanse(scalar.data(), scalar.size());
  return out;
}

bool parse(const std::string& text, KeyRecord& record) {
  int seen = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const auto eq = text.find('=', at);
    if (eq == std::string::npos || eq > end) return false;
    const std::string name = text.substr(at, eq - at);
    std::string value = text.substr(eq + 1, end - eq - 1);
    at = end + 1;
    bool ok = true;
    try {
      if (name == "identity") record.identity = value, seen |= 1;
      else if (name == "issuer") record.issuer = value, seen |= 2;
      else if (name == "not-before") record.notBefore = std::stoll(value), seen |= 4;
      else if (name == "not-after") record.notAfter = std::stoll(value), seen |= 8;
      else if (name == "scalar") {
        ok = fromHex(value, record.scalar) && record.scalar.size() == kSm2ScalarSize;
        seen |= 16;
      }
    } catch (const std::exception&) {
      ok = false;
    }
    OPENSSL_cleanse(value.data(), value.size());
    if (!ok) return false;
  }
  return seen == 31;
}

bool deriveKeys(const std::string& secret, const Bytes& salt, unsigned iterations, Wiped& keys) {
  return pbkdf2Sm3(secret, salt, iterations, kSm4KeySize + kSm3Size, keys.bytes);
}

Bytes macKeyOf(const Wiped& keys) { return Bytes(keys.bytes.begin() + kSm4KeySize, keys.bytes.end()); }

}  // namespace

KeyRecord::~KeyRecord() { OPENSSL_cleanse(scalar.data(), scalar.size()); }

Bytes sealKeyRecord(const KeyRecord& record, const std::string& secret, unsigned iterations) {
  std::string text = serialize(record);
  Bytes out = sealText(text, secret, iterations);
  OPENSSL_cleanse(text.data(), text.size());
  return out;
}

Bytes sealText(const std::string& text, const std::string& secret, unsigned iterations) {
  Wiped clear;
  clear.bytes.assign(text.begin(), text.end());
  Bytes out(kSealMagic, kSealMagic + sizeof kSealMagic);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(iterations >> shift));
  const Bytes salt = randomBytes(kSaltSize);
  const Bytes iv = randomBytes(kIvSize);
  if (salt.empty() || iv.empty()) return {};
  out.insert(out.end(), salt.begin(), salt.end());
  out.insert(out.end(), iv.begin(), iv.end());

  Wiped keys;
  if (!deriveKeys(secret, salt, iterations, keys)) return {};
  const std::size_t bodyAt = out.size();
  out.resize(bodyAt + clear.bytes.size());
  if (!sm4Ctr(keys.bytes.data(), iv.data(), clear.bytes.data(), clear.bytes.size(), out.data() + bodyAt)) return {};
  Wiped macKey{macKeyOf(keys)};
  const Bytes tag = hmacSm3(macKey.bytes, out.data(), out.size());
  out.insert(out.end(), tag.begin(), tag.end());
  const Bytes digest = sm3(out.data(), out.size());
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

UnsealResult unsealText(const Bytes& sealed, const std::string& secret, std::string& text) {
  if (sealed.size() < kHeaderSize + kTrailerSize || std::memcmp(sealed.data(), kSealMagic, sizeof kSealMagic) != 0) {
    return UnsealResult::Damaged;
  }
  // The plain digest tells a damaged file from a wrong secret; the keyed tag alone could not.
  const std::size_t digestAt = sealed.size() - kSm3Size;
  const Bytes digest = sm3(sealed.data(), digestAt);
  if (digest.empty() || !equalConstantTime(digest.data(), sealed.data() + digestAt, kSm3Size)) {
    return UnsealResult::Damaged;
  }
  unsigned iterations = 0;
  for (std::size_t i = 0; i < 4; ++i) iterations = (iterations << 8) | sealed[sizeof kSealMagic + i];
  if (iterations == 0 || iterations > kMaxIterations) return UnsealResult::Damaged;
  const Bytes salt(sealed.begin() + 8, sealed.begin() + 8 + kSaltSize);
  const unsigned char* iv = sealed.data() + 8 + kSaltSize;

  Wiped keys;
  if (!deriveKeys(secret, salt, iterations, keys)) return UnsealResult::Damaged;
  const std::size_t tagAt = digestAt - kSm3Size;
  Wiped macKey{macKeyOf(keys)};
  const Bytes tag = hmacSm3(macKey.bytes, sealed.data(), tagAt);
  if (tag.empty() || !equalConstantTime(tag.data(), sealed.data() + tagAt, kSm3Size)) {
    return UnsealResult::WrongSecret;
  }
  Wiped clear;
  clear.bytes.resize(tagAt - kHeaderSize);
  if (!sm4Ctr(keys.bytes.data(), iv, sealed.data() + kHeaderSize, clear.bytes.size(), clear.bytes.data())) {
    return UnsealResult::Damaged;
  }
  OPENSSL_cleanse(text.data(), text.size());
  text.assign(clear.bytes.begin(), clear.bytes.end());
  return UnsealResult::Ok;
}

UnsealResult unsealKeyRecord(const Bytes& sealed, const std::string& secret, KeyRecord& record) {
  std::string text;
  UnsealResult result = unsealText(sealed, secret, text);
  if (result == UnsealResult::Ok && !parse(text, record)) result = UnsealResult::Damaged;
  OPENSSL_cleanse(text.data(), text.size());
  return result;
}

std::string serializeKeyRecord(const KeyRecord& record) { return serialize(record); }

bool parseKeyRecord(const std::string& text, KeyRecord& record) { return parse(text, record); }

std::string armourKeyFile(const Bytes& sealed) {
  const std::string body = base64Encode(sealed.data(), sealed.size());
  std::string out = std::string(kKeyFileBegin) + "\n";
  for (std::size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  out += std::string(kKeyFileEnd) + "\n";
  return out;
}

bool dearmourKeyFile(const std::string& text, Bytes& sealed) {
  const auto begin = text.find(kKeyFileBegin);
  if (begin == std::string::npos) return false;
  const auto bodyAt = begin + std::strlen(kKeyFileBegin);
  const auto end = text.find(kKeyFileEnd, bodyAt);
  if (end == std::string::npos) return false;
  return base64Decode(text.data() + bodyAt, end - bodyAt, sealed) && !sealed.empty();
}

std::string keyFolderOf(const std::string& keyRoot, const std::string& normalizedIdentity) {
  return keyRoot + "/PrivateFiles/" + normalizedIdentity;
}

std::string keyFileOf(const std::string& keyRoot, const std::string& normalizedIdentity) {
  return keyFolderOf(keyRoot, normalizedIdentity) + "/private.se";
}

bool makeDirs(const std::string& path) {
  if (path.empty()) return false;
  std::string partial;
  std::size_t at = 0;
  while (at != std::string::npos) {
    at = path.find('/', at + 1);
    partial = path.substr(0, at);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool writeFileAtomic(const std::string& path, const std::string& data, bool sync) {
  platform::ReplacementFile file(AT_FDCWD, std::string(), path, 0600);
  file.write(data.data(), data.size());
  return file.commit(sync ? platform::Durability::Synced : platform::Durability::Unsynced) == 0;
}

bool readWholeFile(const std::string& path, std::string& data) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  data.clear();
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) data.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

}  // namespace ferrix
