#pragma once
// An SMTP sink (python3-aiosmtpd, run by /usr/bin/python3) on 127.0.0.1 at a free port: AUTH PLAIN and
// LOGIN for alice, optional STARTTLS or implicit TLS with the test certificates; every message it accepts
// is stored in a Maildir with X-MailFrom and X-RcptTo headers added in front.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/peers/PeerProcess.h"
#include "support/peers/TestPki.h"
#include "support/TestSupport.h"

namespace testpeers {

class SmtpSinkPeer {
 public:
  enum class Tls { None, StartTls, Implicit };
  // Hold: DATA is answered with 354 and then nothing more is read; no message is ever stored, and
  // each DATA held adds a line to heldLog().
  enum class Data { Store, Hold };

  explicit SmtpSinkPeer(Tls tls = Tls::None, Data data = Data::Store);
  ~SmtpSinkPeer();
  SmtpSinkPeer(const SmtpSinkPeer&) = delete;
  SmtpSinkPeer& operator=(const SmtpSinkPeer&) = delete;

  std::uint16_t port() const { return port_; }
  static const char* host() { return "127.0.0.1"; }
  const TestPki& pki() const { return *pki_; }

  // The stored messages, oldest first.
  std::vector<std::string> messages() const;
  // The Maildir that holds them (its "new" folder), for a test in another process.
  std::string maildir() const;
  // One line for each DATA a holding sink held.
  std::string heldLog() const { return maildir() + ".held"; }

 private:
  static constexpr int kStartAttempts = 5;
  testsupport::TempDir dir_;
  std::unique_ptr<TestPki> pki_;
  std::uint16_t port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace testpeers
