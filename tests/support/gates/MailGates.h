#pragma once
// Scripted mail gates: IMAP, POP3 and SMTP front ends that speak the enhanced authentication (each
// X-word answered with one line from the authentication server's verifier) and DIS-CRAM-SM9 (checked
// as the engine's signature of the user), keep a transcript, and then log in to the real Dovecot or
// SMTP sink and relay both ways, so that whole receives and sends run through them.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ferrix/AuthServer.h"
#include "support/gates/GateAuthority.h"
#include "support/peers/LineServer.h"

namespace authtest {

enum class GateKind { Imap, Pop3, Smtp };

class MailGate {
 public:
  // upstreamPort: Dovecot's IMAP or POP3 port, or the sink's SMTP port; passwords: the upstream
  // password of each user the gate lets in. The verifier answers in this process.
  MailGate(GateKind kind, ferrix::AuthVerifier& verifier, std::uint16_t upstreamPort,
           std::map<std::string, std::string> passwords);
  // Any authority (the key server program's role, for a gate in front of a whole service); with
  // concurrent connections, since a service holds several sessions open at once.
  MailGate(GateKind kind, std::shared_ptr<GateAuthority> authority, std::uint16_t upstreamPort,
           std::map<std::string, std::string> passwords, testpeers::LineServer::Serving serving);
  std::uint16_t port() const { return server_->port(); }
  // The client's lines up to the relay.
  std::vector<std::string> transcript() const { return server_->received(); }
  // The first words of the transcript's lines (the command words; for IMAP after the tag).
  std::vector<std::string> commandWords() const;
  // Answers the X-word with this line instead of asking the verifier.
  void overrideReply(const std::string& verb, const std::string& line);
  // A POP3 gate that neither offers nor takes USER and PASS: DIS-CRAM-SM9 is the only way in, as it
  // is at the IMAP gate.
  void refuseUserAndPass() { userAndPass_ = false; }

 private:
  void serve(testpeers::LineConnection& connection);
  // One line for an X-word, as the carrier expects it.
  std::string enhancedReply(const std::string& tag, const std::string& line, GateAuthority::Conversation& conversation);
  // The DIS-CRAM-SM9 exchange: the user it proved, empty when it failed.
  std::string cramSm9(testpeers::LineConnection& connection, const std::string& prompt);
  // Logs in upstream; the connected socket or -1.
  int upstreamLogin(const std::string& user);
  void relay(testpeers::LineConnection& connection, int upstream);

  GateKind kind_;
  std::shared_ptr<GateAuthority> authority_;
  std::uint16_t upstreamPort_;
  std::map<std::string, std::string> passwords_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> overrides_;
  std::atomic<bool> userAndPass_{true};
  std::unique_ptr<testpeers::LineServer> server_;
};

}  // namespace authtest
