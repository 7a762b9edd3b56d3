/*
 * Keeps a device's keys in one file made of two parts built from the same records. The first part
 * is clear "key=" lines, each holding identity, issuer, notBefore and notAfter separated by tabs;
 * the second is an armoured block sealed under the PIN. The sealed text starts with
 * "device-keys=1" and holds one "record=" line per serialized key record, in Base64.
 * readDeviceIndex reads only as far as the armour marker; openDeviceKeys reads the whole file,
 * dearmours it, unseals it and parses the records. writeDeviceKeys rebuilds both parts, wipes the
 * clear text and replaces the file whole.
 */
#include "ferrix/DeviceKeys.h"

#include "platform/OwnedFd.h"
#include "platform/ReplacementFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>

#include <exception>
#include <mutex>
#include <algorithm>

namespace ferrix {

namespace {

constexpr char kDeviceKeysName[] = "keys.se";

constexpr char kIndexPrefix[] = "key=";
constexpr char kRecordPrefix[] = "record=";

void wipe(std::string& text) { OPENSSL_cleanse(text.data(), text.size()); }

// Needs exactly four tab-separated fields and a non-empty identity. For example,
// "alice\tca\t100\t200" gives notBefore 100 and notAfter 200. A date that std::stoll cannot read
// throws, and that throw becomes false.
bool parseIndexLine(const std::string& line, DeviceKeyEntry& entry) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  for (;;) {
    const auto tab = line.find('\t', at);
    // On the last field the tab is npos, so the length passed to substr is huge and substr takes
    // the rest of the line.
    fields.push_back(line.substr(at, tab - at));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  if (fields.size() != 4 || fields[0].empty()) return false;
  try {
    entry.identity = fields[0];
    entry.issuer = fields[1];
    entry.notBefore = std::stoll(fields[2]);
    entry.notAfter = std::stoll(fields[3]);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// The index and the start of the sealed part: one read for the usual few keys, more for many.
bool readFileStart(const std::string& path, std::string& text) {
  // Reads 4096-byte chunks until the armour marker appears. Reaching end of file without the
  // marker still returns true, and the caller checks for the marker. A read error returns false.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.clear();
  char buffer[4096];
  bool ok = true;
  while (text.find(kKeyFileBegin) == std::string::npos) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read cut short by a signal is retried, not taken as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string deviceKeysFile(const std::string& deviceFolder) { return deviceFolder + "/" + kDeviceKeysName; }

bool readDeviceIndex(const std::string& deviceFolder, std::vector<DeviceKeyEntry>& entries) {
  std::string text;
  if (!readFileStart(deviceKeysFile(deviceFolder), text)) return false;
  entries.clear();
  // The index lines come first, before the armoured keys.
  for (std::size_t at = 0; text.compare(at, sizeof kIndexPrefix - 1, kIndexPrefix) == 0;) {
    // A last line without a newline ends at the end of the text.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    DeviceKeyEntry entry;
    if (!parseIndexLine(text.substr(at + sizeof kIndexPrefix - 1, end - at - (sizeof kIndexPrefix - 1)), entry)) {
      return false;
    }
    entries.push_back(std::move(entry));
    at = end + 1;
  }
  // Listing needs no more than the index; the sealed part is checked when the key is opened.
  return text.find(kKeyFileBegin) != std::string::npos;
}

DeviceKeysResult openDeviceKeys(const std::string& deviceFolder, const std::string& pin,
                                std::vector<KeyRecord>& records) {
  std::string text;
  // Any failure to read the file, not only its absence, is reported as Missing.
  if (!readWholeFile(deviceKeysFile(deviceFolder), text)) return DeviceKeysResult::Missing;
  Bytes sealed;
  if (!dearmourKeyFile(text, sealed)) return DeviceKeysResult::Damaged;
  std::string clear;
  // unsealText tells a wrong PIN apart from damage, so a mistyped PIN is not reported as a broken
  // file.
  switch (unsealText(sealed, pin, clear)) {
    case UnsealResult::WrongSecret: return DeviceKeysResult::WrongPin;
    case UnsealResult::Damaged: return DeviceKeysResult::Damaged;
    case UnsealResult::Ok: break;
  }
  records.clear();
  bool ok = true;
  std::size_t at = 0;
  while (ok && at < clear.size()) {
    const std::size_t end = std::min(clear.find('\n', at), clear.size());
    // Lines without the "record=" prefix, such as the "device-keys=1" header, are skipped.
    if (clear.compare(at, sizeof kRecordPrefix - 1, kRecordPrefix) == 0) {
      const std::size_t body = at + sizeof kRecordPrefix - 1;
      Bytes decoded;
      KeyRecord record;
      ok = base64Decode(clear.data() + body, end - body, decoded);
      std::string recordText(decoded.begin(), decoded.end());
      // The decoded bytes are wiped once they are copied into recordText, which is itself wiped
      // after parsing.
      OPENSSL_cleanse(decoded.data(), decoded.size());
      ok = ok && parseKeyRecord(recordText, record);
      wipe(recordText);
      // One bad record stops the loop and makes the result Damaged. Records parsed before it stay
      // in the vector.
      if (ok) records.push_back(std::move(record));
    }
    at = end + 1;
  }
  wipe(clear);
  return ok ? DeviceKeysResult::Ok : DeviceKeysResult::Damaged;
}

bool writeDeviceKeys(const std::string& deviceFolder, const std::vector<KeyRecord>& records,
                     const std::string& pin) {
  std::string index;
  // The header line keeps the sealed text non-empty, so a device with no keys still carries a seal
  // that checks the PIN.
  std::string clear = "device-keys=1\n";
  for (const KeyRecord& record : records) {
    index += std::string(kIndexPrefix) + record.identity + "\t" + record.issuer + "\t" +
             std::to_string(record.notBefore) + "\t" + std::to_string(record.notAfter) + "\n";
    std::string recordText = serializeKeyRecord(record);
    std::string encoded = base64Encode(reinterpret_cast<const unsigned char*>(recordText.data()), recordText.size());
    clear.append(kRecordPrefix).append(encoded).append("\n");
    wipe(recordText);
    wipe(encoded);
  }
  const Bytes sealed = sealText(clear, pin);
  wipe(clear);
  // An empty seal means sealing failed, and nothing is written.
  if (sealed.empty()) return false;
  const std::string text = index + armourKeyFile(sealed);
  // The writers of this process take turns with its one temporary name. One killed before its rename
  // leaves a sealed copy of the keys under the PIN of then: the next write removes it once no process
  // of its number runs. Never destroyed: engine calls may come from threads that outlive static
  // destruction.
  static std::mutex& writing = *new std::mutex();
  const std::lock_guard<std::mutex> lock(writing);
  const platform::OwnedFd folder(::open(deviceFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return false;
  std::string why;
  // Temporaries left by writers that have died are removed before this write takes the process's
  // own temporary name.
  platform::removeDeadWritersTemporaries(folder.get(), deviceFolder, {kDeviceKeysName}, &why);
  platform::ReplacementFile file(folder.get(), deviceFolder, kDeviceKeysName, 0600, platform::TemporaryName::OfProcess);
  file.write(text.data(), text.size());
  // A commit result of zero means the file was replaced and synced. Otherwise errno carries the
  // file's error for the caller.
  if (file.commit(platform::Durability::Synced) == 0) return true;
  errno = file.error();
  return false;
}

}  // namespace ferrix
