#pragma once
// The exchanges of the authentication library with its server: second factor (XTFA), binding (XBIND
// with the key download XGETKEY), verification (XAUTH and XRESP, on a connection of its own or on the
// caller's, the latter with the device registration XGETENCID and XREPORTDID), the request lines for
// callers that carry the exchange themselves, and the automatic log-in of device keys.

#include <openssl/ssl.h>

#include <string>

namespace plimoauth {

// Room the request builders need: an XAUTH or XRESP line, and an XREPORTDID line (its Base64 report
// is at most kReportTextSize bytes).
constexpr std::size_t kRequestLineSize = 1024;
constexpr std::size_t kReportTextSize = 4096;
constexpr std::size_t kBindRequestLineSize = kReportTextSize + 128;
// The server's encryption identity is an engine identity: at most this long.
constexpr std::size_t kMaxEncryptionTextLength = 255;

int startXTFA(const std::string& user, const std::string& code);
int startBind(const std::string& code, const std::string& user, const std::string& extra, bool force,
              bool overTls);
int startVerify(const std::string& user, std::string& serverText);
int startVerifyWithFd(SSL* ssl, int fd, const std::string& user);

int authRequestLine(const std::string& user, std::string& line);
int responseDataLine(const std::string& user, const std::string& text, std::string& line);
int bindRequestLine(const std::string& user, const std::string& encryptionText, std::string& line);

// Logs in the keys of the devices marked for it; a key that does not log in is logged and kept.
void autoLoginDeviceKeys();

}  // namespace plimoauth
