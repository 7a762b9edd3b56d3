#pragma once
// The key server's authentication-server role: binds users' identity keys to devices and proves, by
// challenge and answer, that a device holds them. Everything is checked with real cryptography against
// the key server's users and keys.
//
// Lines are words separated by single blanks, ended by CR LF; replies are "+OK ..." or "-ERR code text".
// A greeting "+OK" opens every connection; a connection carries any number of requests.
//   XTFA user [code]           no code: mails a one-time code; the right code: "+OK"
//   XBIND user code clientid digest [extra]
//                              code = the user's key-server password, digest = HMAC-SHA1(bind key,
//                              clientid); records the device
//   XGETKEY                    after an accepted XBIND or XRESP on the connection: "+OK" and the
//                              user's key record sealed under HMAC-SHA1(bind key, clientid)
//   XAUTH user digest|NEEDGETMOBILE
//                              "+OK challenge mode" for a device known by its digest (or, with
//                              NEEDGETMOBILE, for a user with a bound device, then modes 1 and 2 only);
//                              "-ERR 5549" for an unknown device
//   XRESP answer               modes 1/2: HMAC of the device's client id under the challenge; 3-5:
//                              "user:" + Base64 SM2 signature over the SM3 digest of the mode text;
//                              "+OK" or "-ERR 5501"
//   XGETENCID                  "+OK" and the server's encryption identity
//   XREPORTDID user report     the report (Base64, SM2-encrypted to the encryption identity) is
//                              "clientid digest"; records the device
//
// AuthVerifier holds the state and answers lines; AuthServer puts it on sockets (plain and TLS).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ferrix {

class KeyServer;

constexpr int kAuthDeviceUnknown = 5549;
constexpr int kAuthAnswerRefused = 5501;
constexpr int kAuthBadDigest = 5502;
constexpr int kAuthNotAllowed = 5503;
constexpr int kAuthBadReport = 5504;
constexpr int kAuthBadRequest = 5500;

// Test controls of the role.
struct AuthControls {
  bool offerMode = true;                    // false: XAUTH's "+OK" carries no mode word
  std::string offeredMode = "SM9_HMAC_SHA256";  // any text
  bool refuseWithCodeOne = false;           // XRESP, XBIND, XTFA and XREPORTDID answer "-ERR 1 refused"
  bool refuseWith220 = false;               // XRESP answers "-ERR 220 denied"
  bool endlessDeviceUnknown = false;        // XAUTH always answers "-ERR 5549"
  bool silentGreeting = false;              // no greeting; the connection stays open without a word
  bool closeAfterGreeting = false;
  bool crOnlyLineEnds = false;              // replies end with CR alone
};

class AuthVerifier {
 public:
  // The state of one connection.
  struct Conversation {
    std::string user;
    std::string challenge;
    int mode = 0;
    std::vector<std::string> clientIds;  // the devices an XRESP may prove
    bool mayGetKey = false;
    std::string keyUser;
    std::string keyClientId;
  };

  AuthVerifier(KeyServer& keys, std::string bindKey, std::string encryptionIdentity);

  // The one reply line (without its line end) to a request line.
  std::string handle(Conversation& conversation, const std::string& line);

  void setControls(const AuthControls& controls);
  AuthControls controls() const;
  // HMAC-SHA1 of the text under the bind key, upper-case hexadecimal.
  std::string bindDigest(const std::string& text) const;
  const std::string& encryptionIdentity() const { return encryptionIdentity_; }
  // Devices bound or reported so far (client ids of the user).
  std::vector<std::string> devicesOf(const std::string& user) const;

  // Whether the DIS-CRAM-SM9 answer (Base64 of hex signature, "+", user) is the user's signature over
  // the challenge, made with the user's identity as distinguishing id.
  bool checkCramSm9(const std::string& user, const std::string& challenge, const std::string& answer) const;

 private:
  struct Device {
    std::string user;  // normalized
    std::string clientId;
  };

  std::string xtfa(const std::vector<std::string>& words);
  std::string xbind(Conversation& conversation, const std::vector<std::string>& words);
  std::string xgetkey(Conversation& conversation);
  std::string xauth(Conversation& conversation, const std::vector<std::string>& words);
  std::string xresp(Conversation& conversation, const std::vector<std::string>& words);
  std::string xreportdid(const std::vector<std::string>& words);
  bool signatureMatches(const std::string& identity, const std::string& text, const std::string& base64) const;
  void recordDevice(const std::string& user, const std::string& clientId);

  KeyServer& keys_;
  const std::string bindKey_;
  const std::string encryptionIdentity_;
  mutable std::mutex mutex_;
  AuthControls controls_;
  std::map<std::string, Device> devices_;  // by bind digest
};

struct AuthServerOptions {
  std::string bindKey;
  std::string address = "127.0.0.1";  // a loopback address
  std::uint16_t port = 0;  // 0: any free port
  bool tls = false;
  std::uint16_t tlsPort = 0;
  std::string certificateFile;  // PEM, with the chain
  std::string keyFile;
  std::string encryptionIdentity = "authserver@keyserver.local";
};

class AuthServer {
 public:
  AuthServer(KeyServer& keys, AuthServerOptions options);
  ~AuthServer();
  AuthServer(const AuthServer&) = delete;
  AuthServer& operator=(const AuthServer&) = delete;

  bool start(std::string& error);
  void stop();
  std::uint16_t port() const { return port_; }
  std::uint16_t tlsPort() const { return tlsPort_; }
  AuthVerifier& verifier() { return verifier_; }
  // Every request line received, in order.
  std::vector<std::string> transcript() const;

  // The longest request line taken; a longer one ends the connection.
  static constexpr std::size_t kMaxRequestLength = 16 * 1024;

 private:
  struct Tls;
  void acceptLoop();
  void serve(int fd, bool overTls);

  AuthServerOptions options_;
  AuthVerifier verifier_;
  std::unique_ptr<Tls> tls_;
  int listenFd_ = -1;
  int tlsListenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::uint16_t tlsPort_ = 0;
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  std::set<int> openFds_;
  std::vector<std::thread> workers_;
  std::vector<std::string> transcript_;
  std::atomic<bool> stopping_{false};
};

}  // namespace ferrix
