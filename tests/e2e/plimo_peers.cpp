// The mail servers of the end-to-end tests, for a Python test: starts a private Dovecot and an SMTP
// sink, prints their addresses as one JSON line and stops both once its standard input closes (the
// test's end, or the test process's death).
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "support/peers/DovecotPeer.h"
#include "support/peers/SmtpSinkPeer.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  testpeers::DovecotPeer dovecot;
  testpeers::SmtpSinkPeer sink;
  std::cout << "{\"host\": \"" << testpeers::DovecotPeer::host() << "\", \"imap\": " << dovecot.imapPort()
            << ", \"imaps\": " << dovecot.imapsPort() << ", \"pop3\": " << dovecot.pop3Port()
            << ", \"pop3s\": " << dovecot.pop3sPort() << ", \"smtp\": " << sink.port() << ", \"dovecot_dir\": \""
            << dovecot.folder() << "\", \"smtp_maildir\": \"" << sink.maildir() << "\"}" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
