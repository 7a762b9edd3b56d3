// The mail servers of the end-to-end tests, for a Python test: starts a private Dovecot and an SMTP
// sink (with "--slow-sink" also a sink that holds every DATA), prints their addresses and the sink's
// Maildir as one JSON line and stops them once its standard input closes (the test's end, or the test
// process's death). The input line "stop-dovecot" stops Dovecot (answered "stopped") until the line
// "start-dovecot" starts it again on the same ports (answered "started").
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "support/peers/DovecotPeer.h"
#include "support/peers/SmtpSinkPeer.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const bool slowSink = argc > 1 && std::string(argv[1]) == "--slow-sink";
  testpeers::DovecotPeer dovecot;
  testpeers::SmtpSinkPeer sink;
  std::unique_ptr<testpeers::SmtpSinkPeer> slow;
  if (slowSink) {
    slow = std::make_unique<testpeers::SmtpSinkPeer>(testpeers::SmtpSinkPeer::Tls::None,
                                                     testpeers::SmtpSinkPeer::Data::Hold);
  }
  std::cout << "{\"host\": \"" << testpeers::DovecotPeer::host() << "\", \"imap\": " << dovecot.imapPort()
            << ", \"imaps\": " << dovecot.imapsPort() << ", \"pop3\": " << dovecot.pop3Port()
            << ", \"pop3s\": " << dovecot.pop3sPort() << ", \"smtp\": " << sink.port()
            << ", \"smtp_maildir\": \"" << sink.maildir() << "\", \"smtp_slow\": " << (slow ? slow->port() : 0)
            << ", \"smtp_slow_held\": \"" << (slow ? slow->heldLog() : std::string()) << "\""
            << ", \"dovecot_dir\": \"" << dovecot.folder() << "\"}" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "stop-dovecot") continue;
    dovecot.restart([] {
      std::cout << "stopped" << std::endl;
      std::string next;
      while (std::getline(std::cin, next) && next != "start-dovecot") {
      }
    });
    std::cout << "started" << std::endl;
  }
  return 0;
}
