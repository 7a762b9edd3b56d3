/*
 * Helpers and fixtures for the engine tests. finishedProcess forks a child that exits at once and
 * reaps it, so its pid no longer names a running process. RunningProcess forks a child that stays
 * blocked in pause until the destructor kills and reaps it. EngineTest configures global
 * attributes before creating the handle, and TearDown undoes this in reverse. ServerEngineTest
 * wraps that setup around an in-process key server.
 */
#include "FerrixTestSupport.h"

#include "ferrix/KeyFile.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace ferrixtest {

pid_t finishedProcess() {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

RunningProcess::RunningProcess() : pid_(::fork()) {
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    for (;;) ::pause();
  }
}

RunningProcess::~RunningProcess() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool entryAt(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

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
  // Recorded before the asserts, so TearDown logs it out even if enrolment stops midway.
  identities_.push_back(identity);
  ASSERT_EQ(1, RegisterMailIdEx(handle_, identity.c_str(), pin.c_str(), "req-1"));
  const std::string code = server.lastCode(identity);
  // The server's last code is the verification code that activation below consumes.
  ASSERT_EQ(6u, code.size());
  ASSERT_EQ(1, ActiveIdentityAndDownloadEx(handle_, identity.c_str(), pin.c_str(), code.c_str(), 1));
}

void ServerEngineTest::SetUp() {
  EngineTest::SetUp();
  ferrix::KeyServerOptions options;
  options.folder = dir_ / "server";
  server_ = std::make_unique<ferrix::KeyServer>(options);
  std::string error;
  ASSERT_TRUE(server_->start(error)) << error;
  useKeyServer(server_->address());
}

void ServerEngineTest::TearDown() {
  // The engine is torn down first, while the server it points at still runs.
  EngineTest::TearDown();
  server_->stop();
}

}  // namespace ferrixtest
