// The scripted mail gates of the end-to-end tests, for a Python test: IMAP, POP3 and SMTP gates in
// front of a running Dovecot and SMTP sink, whose enhanced authentication and DIS-CRAM-SM9 are
// answered by the key server program and its authentication-server role.
//   plimo_gates --imap PORT --pop3 PORT --smtp PORT --key-server-port PORT --auth-port PORT
//               --transcripts FOLDER [--user ADDRESS=PASSWORD]... [--pop3-user-pass no]
// With "--pop3-user-pass no" the POP3 gate neither offers nor takes USER and PASS.
// Prints the gates' ports as one JSON line. Each line read from standard input writes the gates'
// transcripts (the client lines each gate received, one a line) to "imap.txt", "pop3.txt" and
// "smtp.txt" in the folder and is answered with the line "written"; the program ends once its
// standard input closes.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "ferrix/KeyFile.h"
#include "support/gates/MailGates.h"

namespace {

struct Options {
  std::map<std::string, std::uint16_t> ports;  // by option name
  std::string transcripts;
  std::map<std::string, std::string> passwords;
  bool pop3UserPass = true;
};

bool parsePort(const std::string& text, std::uint16_t& port) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value <= 0 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--transcripts") {
      options.transcripts = value;
    } else if (name == "--pop3-user-pass") {
      if (value != "yes" && value != "no") return false;
      options.pop3UserPass = value == "yes";
    } else if (name == "--user") {
      const std::size_t equals = value.find('=');
      if (equals == std::string::npos) return false;
      options.passwords[value.substr(0, equals)] = value.substr(equals + 1);
    } else if (!parsePort(value, options.ports[name])) {
      return false;
    }
  }
  if (argc % 2 != 1 || options.transcripts.empty()) return false;
  for (const char* needed : {"--imap", "--pop3", "--smtp", "--key-server-port", "--auth-port"}) {
    if (options.ports.count(needed) == 0) return false;
  }
  return options.ports.size() == 5;
}

bool writeTranscript(const std::filesystem::path& path, const authtest::MailGate& gate) {
  std::string text;
  for (const std::string& line : gate.transcript()) text += line + "\n";
  return ferrix::writeFileAtomic(path.string(), text);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::cerr << "usage: plimo_gates --imap PORT --pop3 PORT --smtp PORT --key-server-port PORT --auth-port PORT"
                 " --transcripts FOLDER [--user ADDRESS=PASSWORD]... [--pop3-user-pass no]\n";
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const auto authority =
      std::make_shared<authtest::RemoteAuthority>(options.ports["--auth-port"], options.ports["--key-server-port"]);
  const auto serving = testpeers::LineServer::Serving::Concurrently;
  const std::map<std::string, std::unique_ptr<authtest::MailGate>> gates = [&] {
    std::map<std::string, std::unique_ptr<authtest::MailGate>> made;
    made["imap"] = std::make_unique<authtest::MailGate>(authtest::GateKind::Imap, authority, options.ports["--imap"],
                                                        options.passwords, serving);
    made["pop3"] = std::make_unique<authtest::MailGate>(authtest::GateKind::Pop3, authority, options.ports["--pop3"],
                                                        options.passwords, serving);
    made["smtp"] = std::make_unique<authtest::MailGate>(authtest::GateKind::Smtp, authority, options.ports["--smtp"],
                                                        options.passwords, serving);
    if (!options.pop3UserPass) made["pop3"]->refuseUserAndPass();
    return made;
  }();
  std::cout << "{\"imap\": " << gates.at("imap")->port() << ", \"pop3\": " << gates.at("pop3")->port()
            << ", \"smtp\": " << gates.at("smtp")->port() << "}" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    bool written = true;
    for (const auto& [name, gate] : gates) {
      written = writeTranscript(std::filesystem::path(options.transcripts) / (name + ".txt"), *gate) && written;
    }
    std::cout << (written ? "written" : "not written") << std::endl;
  }
  return 0;
}
