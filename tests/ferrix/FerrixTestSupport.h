#pragma once
// Fixtures for the engine tests: a fresh key folder and engine handle per test, and the key server
// either in-process or as the real program on loopback.

#include "ferrix/KeyServer.h"
#include "ferrix/ferrix.h"
#include "support/KeyServerProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace ferrixtest {

// The number of a process that has ended and been waited for: no process runs under it.
pid_t finishedProcess();

// A process that runs (blocked in pause) until the object goes.
class RunningProcess {
 public:
  RunningProcess();
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Whether anything, a link included, is at `path` (the link itself, not what it leads to).
bool entryAt(const std::string& path);

// An in-process key server over a folder of a temporary directory, stopped after the test.
class InProcessKeyServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ferrix::KeyServerOptions options;
    options.folder = dir_ / "server";
    server_ = std::make_unique<ferrix::KeyServer>(options);
    std::string error;
    ASSERT_TRUE(server_->start(error)) << error;
  }
  void TearDown() override { server_->stop(); }

  testsupport::TempDir dir_;
  std::unique_ptr<ferrix::KeyServer> server_;
};

using KeyServerProcess = testsupport::KeyServerProcess;

// Sets up the engine with its key folder in a temporary directory and logs everybody out afterwards.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Points the engine at a key server.
  void useKeyServer(const std::string& address);
  std::string keyFile(const std::string& identity) const;
  // Registers and activates the identity at the server, leaving its key downloaded and logged in.
  void enrol(ferrix::KeyServer& server, const std::string& identity, const std::string& pin);

  testsupport::TempDir dir_;
  std::string keyFolder_;
  int handle_ = 0;
  std::vector<std::string> identities_;  // logged out in TearDown
};

// An engine test with the key server running in-process and the engine pointed at it.
class ServerEngineTest : public EngineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<ferrix::KeyServer> server_;
};

}  // namespace ferrixtest
