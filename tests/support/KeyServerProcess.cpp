/*
 * Starts the staged key server as a child process, waits for it to report its port through a file
 * in its state folder, and ends it with SIGTERM and waitpid when the object goes. latestCode and
 * requestLog read files that the child writes into that same folder. latestCode scans the outbox
 * mails, highest name first, for one addressed to the identity that carries a verification code.
 */
#include "support/KeyServerProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/TestSupport.h"

extern char** environ;

namespace testsupport {

namespace {

// Only ASCII letters change. latestCode compares the identity in this upper-case form with the
// recipient header, so the header is expected in upper case.
std::string upperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

std::string KeyServerProcess::program() { return stageDir() + "/ferrix-keyserver"; }

KeyServerProcess::KeyServerProcess(const std::string& folder, const std::vector<std::string>& extra)
    : folder_(folder) {
  const std::string portFile = folder + "/port";
  std::vector<std::string> args = {program(), "--dir", folder, "--port-file", portFile};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output is discarded, while standard error stays shared with the test.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const int r = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) throw std::runtime_error("cannot start the key server");
  // Polls up to 500 times, 10 ms apart (about five seconds in all), until the port file has text;
  // port_ staying 0 ends the loop with an error.
  for (int i = 0; i < 500 && port_ == 0; ++i) {
    const std::string text = readFile(portFile);
    if (!text.empty()) {
      port_ = static_cast<std::uint16_t>(std::stoi(text));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (port_ == 0) throw std::runtime_error("the key server did not start");
}

KeyServerProcess::~KeyServerProcess() {
  // A pid that was never set has no process to stop or reap.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string KeyServerProcess::latestCode(const std::string& identity) const {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir((folder_ + "/outbox").c_str())) {
    while (const dirent* entry = ::readdir(dir)) names.push_back(entry->d_name);
    ::closedir(dir);
  }
  // Reverse order, so the name that sorts highest is read first and counts as the newest mail.
  std::sort(names.rbegin(), names.rend());
  for (const auto& name : names) {
    const std::string mail = readFile(folder_ + "/outbox/" + name);
    if (mail.find("To: " + upperAscii(identity) + "\r\n") == std::string::npos) continue;
    const auto at = mail.find("X-IBC-VeriCode: ");
    if (at == std::string::npos) continue;
    // 16 is the length of "X-IBC-VeriCode: ", so the header line "X-IBC-VeriCode: 123456\r\n"
    // yields "123456".
    return mail.substr(at + 16, mail.find("\r\n", at) - at - 16);
  }
  return {};
}

std::string KeyServerProcess::requestLog() const { return readFile(folder_ + "/requests.log"); }

}  // namespace testsupport
