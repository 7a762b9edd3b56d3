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
