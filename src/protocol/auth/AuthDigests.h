#pragma once
// The digests by which the authentication library names the device and the user to its server (client
// id, bind digest, device PIN), the machine's client identity and the file-signature check.

#include <cstddef>
#include <string>

#include "protocol/auth/AuthSm3.h"

namespace plimoauth {

constexpr std::size_t kClientIdLength = 39;
constexpr std::size_t kBindDigestLength = 40;
constexpr std::size_t kDevicePinLength = 64;
// Signature files are read into an area of this size; longer files are cut.
constexpr std::size_t kMaxSignatureFileBytes = 512;
constexpr std::size_t kFileDigestPiece = 8096;

// One-shot HMAC through OpenSSL, upper-case hexadecimal (40 or 64 characters).
std::string hmacSha1Hex(const std::string& key, const std::string& data);
std::string hmacSha256Hex(const std::string& key, const std::string& data);

std::string bindHmac(const std::string& text);
std::string makeClientId(const std::string& text);
std::string makeDevicePin(const std::string& text);

// Processor vendor, "-", leaf 1's EDX and EAX, and leaf 3's EDX and ECX unless both are zero.
std::string getCpuFingerprint();
// The first 8 hexadecimal digits of the machine id as an unsigned decimal number; empty when unreadable.
std::string machineSerialText(const std::string& machineIdPath = "/etc/machine-id");
std::string getMachineClientId();

// 1, -1 when the file cannot be opened, or the failing zolpex result.
int sm3FileDigest(const std::string& path, unsigned char digest[32]);
// The verdict (1 valid), or the failing zolpex result.
int sm2VerifyDigest(const unsigned char* key, unsigned keyLength, const unsigned char digest[32],
                    const unsigned char* signature, unsigned signatureLength);
// As sm2VerifyDigest; -3 when the signature file is missing or empty, -1 when the data file is.
int sm2VerifyFile(const std::string& dataPath, const unsigned char* key, unsigned keyLength,
                  const std::string& signaturePath);

}  // namespace plimoauth
