#pragma once
// Fixtures for the security bridge tests: each test runs in a fresh working directory holding the
// installation's "config" folder and the user data directory "data", with the key server program
// on loopback when it needs one. The log and main.db are the program's, as in the service: opened
// once and kept until it ends, in the user data folder TestMain gives the whole program.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "security/SecurityTool.h"
#include "support/KeyServerProcess.h"
#include "support/TestSupport.h"

namespace securitytest {

inline constexpr char kPinA[] = "pin-of-alice";
inline constexpr char kAlice[] = "alice@example.test";
inline constexpr char kBob[] = "bob@example.test";
inline constexpr char kCarol[] = "carol@example.test";
inline constexpr char kDave[] = "dave@example.test";
inline constexpr char kErin[] = "erin@example.test";

// The PIN each test identity is registered with.
std::string pinOf(const std::string& identity);

// A program's exit status and standard output.
struct ProgramResult {
  int status = -1;
  std::string output;
};
ProgramResult runProgram(const std::vector<std::string>& argv);

// "name=value" lines of a peer's output.
std::string outputValue(const std::string& output, const std::string& name);

class SecurityTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the key server and points "setup.ini" (m_UseIBC mode) at it.
  void startKeyServer(const std::vector<std::string>& extra = {});
  // Registers and activates the identity through the bridge; its key is then downloaded.
  void enrol(const std::string& identity);
  // What the bridge has logged since the test began.
  std::string log() const;
  std::string dataDir() const { return work_ + "/data"; }
  // The folder of the program's log and main.db.
  static const std::string& programDataDir();
  std::string path(const std::string& name) const { return work_ + "/" + name; }
  // Runs security_peer in its own working directory (a copy of the installation) with the arguments.
  ProgramResult runPeer(const std::string& name, const std::vector<std::string>& args);

  testsupport::TempDir dir_;
  std::string work_;
  std::size_t logStart_ = 0;
  std::unique_ptr<testsupport::KeyServerProcess> server_;
};

// Writes a plain message file with CR LF line ends and returns its path.
std::string writeMessage(const std::string& path, const std::string& headers, const std::string& body);

}  // namespace securitytest
