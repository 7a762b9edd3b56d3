/*
 * Runs a private Dovecot server for tests in a temporary folder. The constructor creates the
 * folder layout, a test certificate, four distinct free loopback ports, a users file and a
 * configuration from a template. It then starts the server and waits until it hears the server's
 * own greeting, picking new ports when the server exits early. Helpers write Maildir folders and
 * messages straight to disk, owned by nobody, and can add users, drop the server's index files,
 * restart it and read its log. makeTestMessage builds the raw messages those helpers store.
 */
#include "support/peers/DovecotPeer.h"

#include <crypt.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testpeers {
namespace {

const char* const kConfig = R"(# Throwaway Dovecot for one test run.
base_dir = @DIR@/run
state_dir = @DIR@/state
instance_name = plimo-test-@IMAP@
login_greeting = @GREETING@
log_path = @DIR@/dovecot.log
protocols = imap pop3
listen = 127.0.0.1 127.0.0.2
ssl = yes
ssl_cert = <@DIR@/tls/server.crt
ssl_key = <@DIR@/tls/server.key
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = no
auth_mechanisms = plain login cram-md5 digest-md5
auth_verbose = yes
auth_failure_delay = 0
imap_id_log = *
mail_max_userip_connections = 40
# Keep-alives ("* OK Still here") reach a waiting IDLE every second rather than at some moment of every
# two minutes, so that a test sees them on cue.
imap_idle_notify_interval = 1 secs
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u @DIR@/users
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=@DIR@/mail/%u
}
mail_location = maildir:~/Maildir
first_valid_uid = 1
namespace inbox {
  inbox = yes
  separator = /
  mailbox Sent {
    special_use = \Sent
    auto = create
  }
  mailbox Trash {
    special_use = \Trash
    auto = create
  }
  mailbox Drafts {
    special_use = \Drafts
    auto = create
  }
}
service imap-login {
  inet_listener imap {
    address = 127.0.0.1 127.0.0.2
    port = @IMAP@
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = @IMAPS@
    ssl = yes
  }
}
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = @POP3@
  }
  inet_listener pop3s {
    address = 127.0.0.1
    port = @POP3S@
    ssl = yes
  }
}
service stats {
  unix_listener stats-writer {
    mode = 0666
  }
}
local 127.0.0.2 {
  protocol imap {
    imap_capability = IMAP4rev1 LITERAL+ SASL-IR LOGIN-REFERRALS ID ENABLE IDLE NAMESPACE UIDPLUS CHILDREN SPECIAL-USE
  }
}
)";

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // Searching resumes after the inserted text, so a replacement that contains the placeholder is
  // not expanded again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::uint16_t distinctPort(std::set<std::uint16_t>& used) {
  for (;;) {
    const std::uint16_t port = testsupport::freeLoopbackPort();
    // A port already handed out in this round is skipped, so the four listeners never share one.
    if (used.insert(port).second) return port;
  }
}

// Mail processes run as nobody: everything under the mail folder must be theirs.
void giveToNobody(const std::string& path) {
  // Looked up once per process, with a fixed id used when there is no entry for nobody.
  static const uid_t uid = ::getpwnam("nobody") != nullptr ? ::getpwnam("nobody")->pw_uid : 65534;
  static const gid_t gid = ::getpwnam("nobody") != nullptr ? ::getpwnam("nobody")->pw_gid : 65534;
  // A failed chown throws only when running as root; an unprivileged run carries on with ownership
  // unchanged.
  if (::chown(path.c_str(), uid, gid) != 0 && ::geteuid() == 0) {
    throw std::runtime_error("chown failed: " + path);
  }
}

void makeOwnedDir(const std::string& path) {
  std::filesystem::create_directories(path);
  giveToNobody(path);
}

std::string sha512Crypt(const std::string& password) {
  crypt_data data;
  std::memset(&data, 0, sizeof data);
  // The "$6$" setting selects SHA-512 crypt, and the fixed salt gives the same hash on every run.
  const char* hashed = ::crypt_r(password.c_str(), "$6$plimotestsalt$", &data);
  if (hashed == nullptr || hashed[0] != '$') throw std::runtime_error("crypt failed");
  return hashed;
}

}  // namespace

std::string makeTestMessage(const std::string& subject, const std::string& from, const std::string& to,
                            std::size_t bodySize, const std::string& extraHeaders) {
  // The Date is fixed and the Message-ID comes from the hash of the subject, so the same subject
  // gives the same headers within a run.
  std::string raw = "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject +
                    "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0800\r\nMessage-ID: <" + std::to_string(std::hash<std::string>{}(subject)) +
                    "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                    extraHeaders + "\r\n";
  static const std::string line = "The quick brown fox jumps over the lazy dog 0123456789.\r\n";
  // The body repeats a 57-byte line and cuts the last copy short: bodySize 100 gives one full line
  // plus the first 43 bytes of the next.
  while (bodySize > 0) {
    const std::size_t n = bodySize < line.size() ? bodySize : line.size();
    raw += line.substr(0, n);
    bodySize -= n;
  }
  // A body cut mid-line gets a final CR LF. With bodySize 0 the header block already ends in one,
  // so nothing is added.
  if (raw.size() < 2 || raw.compare(raw.size() - 2, 2, "\r\n") != 0) raw += "\r\n";
  return raw;
}

DovecotPeer::DovecotPeer() {
  ::chmod(dir_.path().c_str(), 0755);  // auth runs as dovecot, mail as nobody: both must traverse it
  for (const char* sub : {"run", "state", "tls"}) std::filesystem::create_directories(dir_ / sub);
  // Only the mail folder is given to nobody; run, state and tls stay with the current user.
  makeOwnedDir(dir_ / "mail");
  pki_ = std::make_unique<TestPki>(dir_ / "tls");
  ::chmod(pki_->serverKeyFile().c_str(), 0644);
  // One shared set keeps the four ports distinct from each other.
  std::set<std::uint16_t> used;
  imapPort_ = distinctPort(used);
  imapsPort_ = distinctPort(used);
  pop3Port_ = distinctPort(used);
  pop3sPort_ = distinctPort(used);
  writeUsers();
  // A port free a moment ago may be taken by another process before the server binds it: the
  // server then ends at once, and it starts again on other ports.
  for (int attempt = 1;; ++attempt) {
    writeConfig();
    // Earlier attempts may fail quietly and retry; the last attempt throws with the server's
    // output.
    if (start(attempt < kStartAttempts)) return;
    // The set is cleared, so a new round may again pick ports that the failed start freed.
    used = {};
    imapPort_ = distinctPort(used);
    imapsPort_ = distinctPort(used);
    pop3Port_ = distinctPort(used);
    pop3sPort_ = distinctPort(used);
  }
}

// The temporary folder's name makes the greeting differ between instances.
std::string DovecotPeer::greeting() const { return "plimo test server " + std::filesystem::path(dir_.path()).filename().string(); }

bool DovecotPeer::start(bool mayFail) {
  process_ = std::make_unique<PeerProcess>(
      std::vector<std::string>{"/usr/sbin/dovecot", "-F", "-c", dir_ / "dovecot.conf"}, dir_ / "dovecot.out");
  // The server binds every listener before it serves any: its own greeting on the clear ports of
  // both addresses means all of them are its own, whatever else listened on a port before.
  const std::string own = greeting();
  // Each probe waits 2 s per port, and it is true only when the greeting read there contains this
  // instance's text.
  const auto serves = [&](const char* address, std::uint16_t port) {
    return greetingAt(address, port, 2000).find(own) != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Checks IMAP on both addresses and POP3 on host(), polling every 10 ms.
  while (!(serves(host(), imapPort_) && serves(moveLessHost(), imapPort_) && serves(host(), pop3Port_))) {
    const bool ended = !process_->running();
    // An early exit is a port clash that may be retried, while passing the 60 s deadline is always
    // an error.
    if (ended || std::chrono::steady_clock::now() > deadline) {
      const std::string why = testsupport::readFile(dir_ / "dovecot.out") + testsupport::readFile(dir_ / "dovecot.log");
      process_.reset();
      if (ended && mayFail) return false;
      throw std::runtime_error("dovecot did not start: " + why);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The destructor body runs before any member is destroyed, so the server process is released while
// its folder still exists.
DovecotPeer::~DovecotPeer() { process_.reset(); }

void DovecotPeer::restart(const std::function<void()>& whileStopped) {
  process_.reset();
  // whileStopped runs while no server process exists; the restart then uses the same ports and
  // must succeed or throw.
  if (whileStopped) whileStopped();
  start(false);
}

void DovecotPeer::forgetUids(const std::string& user) {
  // Every file the server keeps beside the messages (uid lists, indexes, the UIDVALIDITY counter);
  // the messages and their flags live in the Maildir file names and stay.
  const std::filesystem::path root = maildirPath(user, "");
  std::vector<std::filesystem::path> own;
  // Paths are collected first and removed afterwards, because removing them during the recursive
  // walk would disturb the iteration.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().rfind("dovecot", 0) == 0) own.push_back(entry.path());
  }
  for (const auto& path : own) std::filesystem::remove_all(path);
}

void DovecotPeer::writeConfig() {
  std::string config = kConfig;
  // The same template is filled anew on each attempt, with that attempt's ports.
  replaceAll(config, "@DIR@", dir_.path());
  replaceAll(config, "@IMAP@", std::to_string(imapPort_));
  replaceAll(config, "@IMAPS@", std::to_string(imapsPort_));
  replaceAll(config, "@POP3@", std::to_string(pop3Port_));
  replaceAll(config, "@POP3S@", std::to_string(pop3sPort_));
  replaceAll(config, "@GREETING@", greeting());
  testsupport::writeFile(dir_ / "dovecot.conf", config);
}

void DovecotPeer::writeUsers() {
  std::string users = std::string(kAlice.name) + ":{PLAIN}" + kAlice.password + "\n" + kBob.name + ":{PLAIN}" +
                      kBob.password + "\n" + kHashed.name + ":{SHA512-CRYPT}" + sha512Crypt(kHashed.password) +
                      "\n" + extraUsers_;
  // Written to a temporary name and renamed over users, so the server never reads a half-written
  // file.
  const std::string temp = dir_ / "users.tmp";
  testsupport::writeFile(temp, users);
  ::chmod(temp.c_str(), 0644);
  std::filesystem::rename(temp, dir_ / "users");
}

void DovecotPeer::addUser(const std::string& name, const std::string& password) {
  // Extra users are kept, and each call rewrites them together with the fixed users.
  extraUsers_ += name + ":{PLAIN}" + password + "\n";
  writeUsers();
}

std::string DovecotPeer::maildirPath(const std::string& user, const std::string& folder) {
  std::string path = dir_ / ("mail/" + user);
  makeOwnedDir(path);
  path += "/Maildir";
  makeOwnedDir(path);
  // INBOX and an empty name are the Maildir root. Any other folder is a dot-prefixed subfolder, so
  // Sent becomes Maildir/.Sent.
  if (!folder.empty() && folder != "INBOX") {
    path += "/." + folder;
    makeOwnedDir(path);
  }
  // Each level and its cur, new and tmp folders are created if missing and given to nobody.
  for (const char* sub : {"cur", "new", "tmp"}) makeOwnedDir(path + "/" + sub);
  return path;
}

std::string DovecotPeer::addMaildirMessage(const std::string& user, const std::string& folder,
                                           const std::string& raw, const std::string& flags) {
  const std::string base = maildirPath(user, folder);
  // fileCounter_ keeps names unique within the instance: counter 0 gives
  // 1700000000.M0P<pid>.plimo.
  const std::string name = std::to_string(1700000000 + fileCounter_) + ".M" + std::to_string(fileCounter_) +
                           "P" + std::to_string(::getpid()) + ".plimo";
  ++fileCounter_;
  // Stored in cur with the size after S= and the flags after ":2,", e.g. "S" for seen.
  const std::string path = base + "/cur/" + name + ",S=" + std::to_string(raw.size()) + ":2," + flags;
  testsupport::writeFile(path, raw);
  giveToNobody(path);
  return path;
}

void DovecotPeer::fillMaildir(const std::string& user, const std::string& folder, int count,
                              std::size_t messageSize) {
  for (int n = 1; n <= count; ++n) {
    // Messages are numbered from 1, and message n gets the header X-P-CUID: cuid-n.
    addMaildirMessage(user, folder,
                      makeTestMessage("Message " + std::to_string(n), "Sender <sender@example.test>", user,
                                      messageSize, "X-P-CUID: cuid-" + std::to_string(n) + "\r\n"));
  }
}

// Reads the file that log_path names in the configuration.
std::string DovecotPeer::log() const { return testsupport::readFile(dir_ / "dovecot.log"); }

}  // namespace testpeers
