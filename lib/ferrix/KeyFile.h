#pragma once
// Identity private keys at rest and on the wire: a key record sealed under a secret (the PIN, the
// server password or a download token) with PBKDF2-HMAC-SM3, SM4-CTR and an HMAC-SM3 tag, and the
// armoured key file "private.se" that holds one sealed record.

#include "ferrix/SmCrypto.h"

#include <cstdint>
#include <string>

namespace ferrix {

struct KeyRecord {
  std::string identity;  // normalized
  std::string issuer;    // the key server's system id
  std::int64_t notBefore = 0;  // seconds since 1970
  std::int64_t notAfter = 0;
  Bytes scalar;  // the SM2 private scalar, 32 bytes

  ~KeyRecord();
  KeyRecord() = default;
  KeyRecord(const KeyRecord&) = default;
  KeyRecord& operator=(const KeyRecord&) = default;
};

enum class UnsealResult { Ok, Damaged, WrongSecret };

constexpr unsigned kDefaultSealIterations = 20000;

// The sealed bytes of the record; empty when the crypto library fails.
Bytes sealKeyRecord(const KeyRecord& record, const std::string& secret, unsigned iterations = kDefaultSealIterations);
UnsealResult unsealKeyRecord(const Bytes& sealed, const std::string& secret, KeyRecord& record);
// The same sealing for any clear text (a device's set of keys); `text` is wiped by the caller.
Bytes sealText(const std::string& text, const std::string& secret, unsigned iterations = kDefaultSealIterations);
UnsealResult unsealText(const Bytes& sealed, const std::string& secret, std::string& text);
// A record's clear text form; the caller wipes it.
std::string serializeKeyRecord(const KeyRecord& record);
bool parseKeyRecord(const std::string& text, KeyRecord& record);

extern const char kKeyFileBegin[];
extern const char kKeyFileEnd[];

std::string armourKeyFile(const Bytes& sealed);
// The sealed bytes between the armour lines; false when either line is missing or the body is not Base64.
bool dearmourKeyFile(const std::string& text, Bytes& sealed);

// "<folder>/PrivateFiles/<IDENTITY>" and its "private.se".
std::string keyFolderOf(const std::string& keyRoot, const std::string& normalizedIdentity);
std::string keyFileOf(const std::string& keyRoot, const std::string& normalizedIdentity);

// Writes to a fresh temporary name in the same folder (0600), syncs (unless told not to) and renames
// over the target, so a killed writer leaves the old file or the new one.
bool writeFileAtomic(const std::string& path, const std::string& data, bool sync = true);
bool readWholeFile(const std::string& path, std::string& data);
// Creates every missing folder of the path with mode 0700.
bool makeDirs(const std::string& path);

}  // namespace ferrix
