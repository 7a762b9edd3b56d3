/*
 * Runs the Python SMTP sink script and reads the messages it stored back from its Maildir in the
 * peer's temporary folder. Startup waits for the script to print a line starting with "ready" on
 * its pipe. If it does not, startup tries again on a new port, up to kStartAttempts times, and
 * then throws with the sink's log.
 */
#include "support/peers/SmtpSinkPeer.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace testpeers {

SmtpSinkPeer::SmtpSinkPeer(Tls tls, Data data) {
  // The certificates are made once, before the loop, and reused on every attempt.
  pki_ = std::make_unique<TestPki>(dir_.path());
  // A port free a moment ago may be taken by another process before the sink binds it: the sink
  // then ends without saying it is ready, and it starts again on another port.
  for (int attempt = 1;; ++attempt) {
    port_ = testsupport::freeLoopbackPort();
    std::vector<std::string> argv = {"/usr/bin/python3", PLIMO_TESTPEERS_DIR "/smtp_sink.py", "--port",
                                     std::to_string(port_), "--maildir", dir_ / "maildir"};
    if (tls != Tls::None) {
      argv.insert(argv.end(), {"--cert", pki_->serverCertFile(), "--key", pki_->serverKeyFile()});
    }
    if (tls == Tls::Implicit) argv.push_back("--implicit-tls");
    if (data == Data::Hold) argv.push_back("--hold-data");
    process_ = std::make_unique<PeerProcess>(argv, dir_ / "sink.log", true);
    const std::string line = process_->readLine(15000);
    // rfind at position 0 works as a prefix test.
    if (line.rfind("ready", 0) == 0) return;
    // Resetting the pointer stops the failed process before the next attempt.
    process_.reset();
    if (attempt == kStartAttempts) {
      throw std::runtime_error("smtp sink did not start: " + testsupport::readFile(dir_ / "sink.log"));
    }
  }
}

SmtpSinkPeer::~SmtpSinkPeer() { process_.reset(); }

std::string SmtpSinkPeer::maildir() const { return dir_ / "maildir"; }

std::vector<std::string> SmtpSinkPeer::messages() const {
  std::vector<std::filesystem::directory_entry> files;
  std::error_code ignored;
  // If the "new" folder is missing, the error is ignored and the result is empty.
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(maildir()) / "new", ignored)) {
    files.push_back(entry);
  }
  // std::sort is not stable, so files with equal write times have no fixed order.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return a.last_write_time() < b.last_write_time();
  });
  std::vector<std::string> result;
  for (const auto& file : files) result.push_back(testsupport::readFile(file.path().string()));
  return result;
}

}  // namespace testpeers
