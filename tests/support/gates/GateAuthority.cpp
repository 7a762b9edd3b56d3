/*
 * Supplies the two kinds of gate authority. The local one passes each request line to an
 * in-process AuthVerifier together with per-connection state. The remote one keeps one socket per
 * client connection to the key server's authentication role, and checks DIS-CRAM-SM9 answers
 * itself with the user's SM2 public key fetched by PUBKEY. A gate opens one conversation per
 * client connection and sends every X-word line through it, and the challenge state lives in that
 * conversation.
 */
#include "support/gates/GateAuthority.h"

#include <unistd.h>

#include <vector>

#include "ferrix/AuthServer.h"
#include "ferrix/SmCrypto.h"
#include "ferrix/Wire.h"
#include "support/gates/GateSockets.h"

namespace authtest {

namespace {

// Limit for each send, read and PUBKEY exchange with the key server, in milliseconds.
constexpr int kAuthorityTimeoutMs = 10000;

class LocalConversation : public GateAuthority::Conversation {
 public:
  explicit LocalConversation(ferrix::AuthVerifier& verifier) : verifier_(verifier) {}
  std::string handle(const std::string& line) override { return verifier_.handle(state_, line); }

 private:
  ferrix::AuthVerifier& verifier_;
  // Per-connection state that the verifier reads and updates, so a challenge from XAUTH is still
  // there for the XRESP that follows.
  ferrix::AuthVerifier::Conversation state_;
};

// One connection to the key server program's authentication role, opened with the client's
// connection so that the challenge of an XAUTH and its XRESP meet on the same one.
class RemoteConversation : public GateAuthority::Conversation {
 public:
  // Connects, then requires a greeting line starting with "+OK" within the time limit; any other
  // outcome closes the socket and leaves fd_ at -1.
  explicit RemoteConversation(std::uint16_t port) : fd_(connectLoopback(port)) {
    std::string greeting;
    if (fd_ >= 0 && (ferrix::readLine(fd_, greeting, kAuthorityTimeoutMs) != ferrix::IoStatus::Ok ||
                     greeting.rfind("+OK", 0) != 0)) {
      closeLink();
    }
  }
  ~RemoteConversation() override { closeLink(); }
  RemoteConversation(const RemoteConversation&) = delete;
  RemoteConversation& operator=(const RemoteConversation&) = delete;

  std::string handle(const std::string& line) override {
    std::string reply;
    // Once fd_ is -1, after a missing greeting or an earlier failure, every call answers with the
    // -ERR line without touching the network.
    if (fd_ < 0 || ferrix::sendAll(fd_, line + "\r\n", kAuthorityTimeoutMs) != ferrix::IoStatus::Ok ||
        ferrix::readLine(fd_, reply, kAuthorityTimeoutMs) != ferrix::IoStatus::Ok) {
      // Closing on failure keeps a stream in an unknown state from being used for later lines.
      closeLink();
      return "-ERR " + std::to_string(ferrix::kAuthBadRequest) + " authentication server unreachable";
    }
    return reply;
  }

 private:
  void closeLink() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// The signature and the user an answer carries; false when it is not of that form or not the user's.
bool splitCramAnswer(const std::string& user, const std::string& answer, ferrix::Bytes& signature) {
  ferrix::Bytes decoded;
  // Example: the Base64 of "3045ab+alice" decodes to that text. The last '+' splits it, "alice"
  // must equal user exactly, and "3045ab" must be valid hex to fill signature.
  if (!ferrix::base64Decode(answer.data(), answer.size(), decoded)) return false;
  const std::string text(decoded.begin(), decoded.end());
  const std::size_t plus = text.rfind('+');
  return plus != std::string::npos && text.substr(plus + 1) == user && ferrix::fromHex(text.substr(0, plus), signature);
}

}  // namespace

std::unique_ptr<GateAuthority::Conversation> LocalAuthority::open() {
  return std::make_unique<LocalConversation>(verifier_);
}

bool LocalAuthority::checkCramSm9(const std::string& user, const std::string& challenge, const std::string& answer) {
  return verifier_.checkCramSm9(user, challenge, answer);
}

std::unique_ptr<GateAuthority::Conversation> RemoteAuthority::open() {
  return std::make_unique<RemoteConversation>(authPort_);
}

bool RemoteAuthority::checkCramSm9(const std::string& user, const std::string& challenge, const std::string& answer) {
  ferrix::Bytes signature;
  if (!splitCramAnswer(user, answer, signature)) return false;
  ferrix::Reply reply;
  ferrix::Bytes point;
  // A failed exchange, a non-OK reply, an empty reply or a first word that is not hex each make
  // the check false.
  if (ferrix::exchange({"127.0.0.1", keyServerPort_}, {"PUBKEY", user}, kAuthorityTimeoutMs, reply) !=
          ferrix::WireStatus::Ok ||
      !reply.ok || reply.words.empty() || !ferrix::fromHex(reply.words[0], point)) {
    return false;
  }
  const ferrix::Pkey key = ferrix::sm2PublicKeyFromPoint(point);
  // A null key, from a point that did not form a public key, fails. Otherwise the signature must
  // verify over the raw challenge bytes, with the normalized user as distinguishing id.
  return key && ferrix::sm2Verify(key.get(), ferrix::normalizeIdentity(user),
                                  reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(),
                                  signature.data(), signature.size());
}

}  // namespace authtest
