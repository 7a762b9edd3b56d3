#include "FerrixTestSupport.h"

#include "ferrix/KeyFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

extern char** environ;

namespace ferrixtest {

KeyServerProcess::KeyServerProcess(const std::string& folder, const std::vector<std::string>& extra)
    : folder_(folder) {
  const std::string portFile = folder + "/port";
  std::vector<std::string> args = {FERRIX_KEYSERVER_PROGRAM, "--dir", folder, "--port-file", portFile};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const int r = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) throw std::runtime_error("cannot start the key server");
  for (int i = 0; i < 500 && port_ == 0; ++i) {
    const std::string text = testsupport::readFile(portFile);
    if (!text.empty()) port_ = static_cast<std::uint16_t>(std::stoi(text));
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (port_ == 0) throw std::runtime_error("the key server did not start");
}

KeyServerProcess::~KeyServerProcess() {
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
  std::sort(names.rbegin(), names.rend());
  for (const auto& name : names) {
    const std::string mail = testsupport::readFile(folder_ + "/outbox/" + name);
    if (mail.find("To: " + ferrix::normalizeIdentity(identity) + "\r\n") == std::string::npos) continue;
    const auto at = mail.find("X-IBC-VeriCode: ");
    if (at == std::string::npos) continue;
    return mail.substr(at + 16, mail.find("\r\n", at) - at - 16);
  }
  return {};
}

std::string KeyServerProcess::requestLog() const { return testsupport::readFile(folder_ + "/requests.log"); }

void EngineTest::SetUp() {
  keyFolder_ = dir_ / "ibc";
  ASSERT_EQ(1, SetGlobalAttribute(FERRIX_ATTR_KEY_FOLDER, keyFolder_.c_str()));
  ASSERT_EQ(1, SetGlobalAttribute(FERRIX_ATTR_TIMEOUT, "5"));
  ASSERT_EQ(1, SetDebugMode(0, 4, (dir_ / "engine.txt").c_str()));
  ASSERT_EQ(1, CreateFerrix(&handle_));
}

void EngineTest::TearDown() {
  for (const auto& identity : identities_) LogoutWithUser(handle_, identity.c_str());
  Logout(handle_);
  DestroyFerrix(handle_);
  SetGlobalAttribute(FERRIX_ATTR_KEY_SERVER, "0");
  SetDebugMode(0, 0, "");
}

void EngineTest::useKeyServer(const std::string& address) {
  ASSERT_EQ(1, SetGlobalAttribute(FERRIX_ATTR_KEY_SERVER, address.c_str()));
}

std::string EngineTest::keyFile(const std::string& identity) const {
  return ferrix::keyFileOf(keyFolder_, ferrix::normalizeIdentity(identity));
}

void EngineTest::enrol(ferrix::KeyServer& server, const std::string& identity, const std::string& pin) {
  identities_.push_back(identity);
  ASSERT_EQ(1, RegisterMailIdEx(handle_, identity.c_str(), pin.c_str(), "req-1"));
  const std::string code = server.lastCode(identity);
  ASSERT_EQ(6u, code.size());
  ASSERT_EQ(1, ActiveIdentityAndDownloadEx(handle_, identity.c_str(), pin.c_str(), code.c_str(), 1));
}

}  // namespace ferrixtest
