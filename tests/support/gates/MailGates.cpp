/*
 * Runs a test mail gate in front of a real IMAP, POP3 or SMTP server. For each client connection,
 * serve() opens an authority conversation, greets in the protocol's form, and answers capability
 * and X-word lines. It accepts DIS-CRAM-SM9 or, on POP3 when allowed, USER and PASS. Once a user
 * is proved and found in the password map, upstreamLogin logs in upstream and relay() copies bytes
 * both ways until a side ends, the stop descriptor fires or 30 s pass idle. The test may change
 * overrides and the POP3 USER/PASS switch while connections are served.
 */
#include "support/gates/MailGates.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ferrix/SmCrypto.h"
#include "support/gates/GateSockets.h"

namespace authtest {

namespace {

// With no space, find gives npos and the whole line is returned.
std::string firstWord(const std::string& line) { return line.substr(0, line.find(' ')); }

// Reads one byte per recv so that nothing past the line end is taken from the socket, leaving
// every unused byte for the relay. CR is dropped; end of stream, an error or the 10 s receive
// limit give false.
bool readUpstreamLine(int fd, std::string& line) {
  line.clear();
  char c;
  while (::recv(fd, &c, 1, 0) == 1) {
    if (c == '\n') return true;
    if (c != '\r') line += c;
  }
  return false;
}

// Reads lines until one starts with the prefix (and the line after it is not a continuation).
bool readUntil(int fd, const std::string& prefix) {
  std::string line;
  while (readUpstreamLine(fd, line)) {
    if (line.rfind(prefix, 0) == 0) return true;
    // An IMAP NO for tag a1, a POP3 -ERR or an SMTP 535 ends the wait at once as a failed login.
    if (line.rfind("-ERR", 0) == 0 || line.rfind("a1 NO", 0) == 0 || line.rfind("535", 0) == 0) return false;
  }
  return false;
}

// Moves what `from` has to `to`; false when `from` ended or failed.
bool pass(int from, int to, short events, char* chunk, std::size_t size) {
  // No events on this socket means there is nothing to move this round.
  if (events == 0) return true;
  const ssize_t n = ::recv(from, chunk, size, MSG_DONTWAIT);
  // Nothing ready on the non-blocking read is not an end; n == 0 (peer closed) or a failed forward
  // is.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  return n > 0 && sendText(to, std::string(chunk, static_cast<std::size_t>(n)));
}

}  // namespace

MailGate::MailGate(GateKind kind, ferrix::AuthVerifier& verifier, std::uint16_t upstreamPort,
                   std::map<std::string, std::string> passwords)
    : MailGate(kind, std::make_shared<LocalAuthority>(verifier), upstreamPort, std::move(passwords),
               testpeers::LineServer::Serving::OneAtATime) {}

MailGate::MailGate(GateKind kind, std::shared_ptr<GateAuthority> authority, std::uint16_t upstreamPort,
                   std::map<std::string, std::string> passwords, testpeers::LineServer::Serving serving)
    : kind_(kind), authority_(std::move(authority)), upstreamPort_(upstreamPort), passwords_(std::move(passwords)) {
  // server_ is the last member, so it is destroyed before every member that serve() reads; the
  // callback captures this.
  server_ = std::make_unique<testpeers::LineServer>([this](testpeers::LineConnection& c) { serve(c); }, 0, serving);
}

std::vector<std::string> MailGate::commandWords() const {
  std::vector<std::string> words;
  for (const std::string& line : transcript()) {
    // For IMAP the tag is skipped first: "a1 LOGIN x y" gives "LOGIN".
    words.push_back(kind_ == GateKind::Imap ? firstWord(line.substr(line.find(' ') + 1)) : firstWord(line));
  }
  return words;
}

void MailGate::overrideReply(const std::string& verb, const std::string& line) {
  // Locked because serving threads read overrides_ while the test changes it.
  std::lock_guard<std::mutex> lock(mutex_);
  overrides_[verb] = line;
}

std::string MailGate::enhancedReply(const std::string& tag, const std::string& line,
                                    GateAuthority::Conversation& conversation) {
  const std::string verb = firstWord(line);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = overrides_.find(verb);
    // An override replaces the conversation entirely: the authority sees no line and its state
    // does not advance.
    if (found != overrides_.end()) return found->second;
  }
  // Called outside the lock, so a slow remote authority does not hold up overrideReply.
  const std::string reply = conversation.handle(line);
  // IMAP answers an accepted XRESP in its own tagged form; everything else goes out as it is.
  if (kind_ == GateKind::Imap && verb == "XRESP" && reply.rfind("+OK", 0) == 0) return tag + " OK XRESP done";
  return reply;
}

std::string MailGate::cramSm9(testpeers::LineConnection& connection, const std::string& prompt) {
  // 32 hex digits of fresh randomness plus "@gate" make a new challenge on every attempt; it goes
  // out Base64-encoded after the prompt.
  const std::string challenge = ferrix::toHex(ferrix::randomBytes(16)) + "@gate";
  if (!connection.send(prompt + ferrix::base64Encode(reinterpret_cast<const unsigned char*>(challenge.data()),
                                                     challenge.size()) + "\r\n")) {
    return std::string();
  }
  std::string answer;
  if (!connection.readLine(answer)) return std::string();
  ferrix::Bytes decoded;
  if (!ferrix::base64Decode(answer.data(), answer.size(), decoded)) return std::string();
  const std::string text(decoded.begin(), decoded.end());
  // The user is whatever follows the last '+' in the decoded answer; the authority then decides
  // whether the signature before it belongs to that user.
  const std::string user = text.substr(text.rfind('+') + 1);
  return authority_->checkCramSm9(user, challenge, answer) ? user : std::string();
}

int MailGate::upstreamLogin(const std::string& user) {
  // Only users with an upstream password get through, and others fail before any connection is
  // made.
  const auto password = passwords_.find(user);
  if (password == passwords_.end()) return -1;
  const int fd = connectLoopback(upstreamPort_);
  if (fd < 0) return -1;
  bool ok = false;
  switch (kind_) {
    case GateKind::Imap:
      // Waits for the greeting, then logs in with the fixed tag a1, which the a1 NO check in
      // readUntil depends on.
      ok = readUntil(fd, "* OK") && sendText(fd, "a1 LOGIN \"" + user + "\" \"" + password->second + "\"\r\n") &&
           readUntil(fd, "a1 OK");
      break;
    case GateKind::Pop3:
      ok = readUntil(fd, "+OK") && sendText(fd, "USER " + user + "\r\n") && readUntil(fd, "+OK") &&
           sendText(fd, "PASS " + password->second + "\r\n") && readUntil(fd, "+OK");
      break;
    case GateKind::Smtp: {
      // AUTH PLAIN payload: NUL, user, NUL, password, then Base64.
      const std::string plain = std::string(1, '\0') + user + std::string(1, '\0') + password->second;
      // "250 " with a space matches only the last EHLO line, so the multi-line reply is read to
      // its end before AUTH is sent.
      ok = readUntil(fd, "220") && sendText(fd, "EHLO gate\r\n") && readUntil(fd, "250 ") &&
           sendText(fd, "AUTH PLAIN " +
                            ferrix::base64Encode(reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) +
                            "\r\n") &&
           readUntil(fd, "235");
      break;
    }
  }
  // Every failed step closes the socket here; the caller owns the socket only on success.
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void MailGate::relay(testpeers::LineConnection& connection, int upstream) {
  const int client = connection.fd();
  // Lines the client sent after its login and that the connection already buffered would otherwise
  // be lost, so they go upstream first.
  std::string pending = connection.takeBuffered();
  if (!pending.empty()) sendText(upstream, pending);
  char chunk[16384];
  for (;;) {
    pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {connection.stopFd(), POLLIN, 0}};
    // Ends on a poll error, on 30 s with no activity on any descriptor, or on any event on the
    // stop descriptor.
    if (::poll(fds, 3, 30000) <= 0 || fds[2].revents != 0) break;
    if (!pass(client, upstream, fds[0].revents, chunk, sizeof chunk) ||
        !pass(upstream, client, fds[1].revents, chunk, sizeof chunk)) {
      break;
    }
  }
  ::close(upstream);
}

void MailGate::serve(testpeers::LineConnection& connection) {
  // One conversation per connection, so each client's challenge stays with that client's own
  // XRESP.
  const std::unique_ptr<GateAuthority::Conversation> conversation = authority_->open();
  const char* greeting = kind_ == GateKind::Imap   ? "* OK [CAPABILITY IMAP4rev1 AUTH=DIS-CRAM-SM9] gate ready\r\n"
                         : kind_ == GateKind::Pop3 ? "+OK gate ready\r\n"
                                                   : "220 gate ESMTP\r\n";
  if (!connection.send(greeting)) return;
  std::string line;
  std::string popUser;
  while (connection.readLine(line)) {
    std::string tag;
    std::string command = line;
    // IMAP lines carry a tag; the command is the rest of the line, or empty when the line is only
    // a tag.
    if (kind_ == GateKind::Imap) {
      tag = firstWord(line);
      command = line.size() > tag.size() ? line.substr(tag.size() + 1) : std::string();
    }
    const std::string verb = firstWord(command);
    std::string upperVerb = verb;
    for (char& c : upperVerb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string user;
    // X-words are matched case-sensitively on the verb as sent; every other verb is compared in
    // upper case.
    if (!verb.empty() && verb[0] == 'X') {
      if (!connection.send(enhancedReply(tag, command, *conversation) + "\r\n")) return;
      continue;
    }
    if (upperVerb == "CAPABILITY") {
      connection.send("* CAPABILITY IMAP4rev1 AUTH=DIS-CRAM-SM9\r\n" + tag + " OK done\r\n");
      continue;
    }
    // USER and PASS count only at a POP3 gate that has not been told to refuse them.
    const bool userAndPass = kind_ == GateKind::Pop3 && userAndPass_;
    if (upperVerb == "CAPA") {
      connection.send(std::string("+OK\r\nSASL DIS-CRAM-SM9\r\n") + (userAndPass ? "USER\r\n" : "") + ".\r\n");
      continue;
    }
    if (upperVerb == "EHLO") {
      connection.send("250-gate\r\n250-AUTH DIS-CRAM-SM9 PLAIN\r\n250 8BITMIME\r\n");
      continue;
    }
    if (upperVerb == "LOGOUT" || upperVerb == "QUIT") {
      connection.send(kind_ == GateKind::Imap ? "* BYE\r\n" + tag + " OK bye\r\n"
                                              : kind_ == GateKind::Pop3 ? "+OK bye\r\n" : "221 bye\r\n");
      return;
    }
    // The AUTH lines must match exactly, mechanism name included.
    if (command == "AUTHENTICATE DIS-CRAM-SM9" || command == "AUTH DIS-CRAM-SM9") {
      user = cramSm9(connection, kind_ == GateKind::Smtp ? "334 " : "+ ");
    } else if (upperVerb == "USER" && userAndPass) {
      // substr(5) skips "USER ". popUser is kept across lines, so PASS is checked against the last
      // USER given on this connection.
      popUser = command.substr(5);
      connection.send("+OK\r\n");
      continue;
    } else if (upperVerb == "PASS" && userAndPass) {
      const auto password = passwords_.find(popUser);
      // A wrong or unknown password leaves user empty, which leads to the failure reply below.
      if (password != passwords_.end() && password->second == command.substr(5)) user = popUser;
    } else {
      connection.send(kind_ == GateKind::Imap ? tag + " BAD not before login\r\n"
                      : kind_ == GateKind::Pop3 ? "-ERR not before login\r\n" : "530 log in first\r\n");
      continue;
    }
    // A failed proof or upstream login sends the failure line and keeps the connection open for
    // another try.
    const int upstream = user.empty() ? -1 : upstreamLogin(user);
    if (upstream < 0) {
      connection.send(kind_ == GateKind::Imap ? tag + " NO authentication failed\r\n"
                      : kind_ == GateKind::Pop3 ? "-ERR authentication failed\r\n" : "535 authentication failed\r\n");
      continue;
    }
    connection.send(kind_ == GateKind::Imap ? tag + " OK logged in\r\n"
                    : kind_ == GateKind::Pop3 ? "+OK logged in\r\n" : "235 authenticated\r\n");
    // serve returns when the relay ends, and no more lines of this connection are handled.
    relay(connection, upstream);
    return;
  }
}

}  // namespace authtest
