/*
 * Each security test runs in its own working copy of the staged config folder, with a private user
 * data folder beside it. On request a key server is started and setup.ini is written to point at
 * it, and the peer program runs as a child process whose standard output is captured to a file.
 * SetUp makes the program-wide Logger and DBManager in the folder programDataDir returns, and only
 * then switches the user path to the test's data folder. TearDown stops the server and switches
 * the path back, so every test starts from the program folder. log reads only what was logged
 * after SetUp, and outputValue picks name=value lines out of a peer's output.
 */
#include "security/SecurityTestSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "database/DBManager.h"
#include "runtime/FileUtil.h"
#include "runtime/IniFile.h"
#include "runtime/Logger.h"
#include "runtime/UserPath.h"

extern char** environ;

namespace securitytest {

std::string pinOf(const std::string& identity) { return "pin-of-" + identity.substr(0, identity.find('@')); }

ProgramResult runProgram(const std::vector<std::string>& argv) {
  testsupport::TempDir scratch;
  // The file lives in a temporary folder that is removed when runProgram returns, after the output
  // has been read.
  const std::string outFile = scratch / "out";
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  // posix_spawn takes mutable char pointers; args is a copy that keeps them alive until the spawn.
  for (auto& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output is opened onto the file, created or emptied, with mode 0600.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ProgramResult result;
  // posix_spawn does not search PATH, so argv[0] must be a path; if the spawn fails, status stays
  // -1.
  if (posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal reports 128 plus the signal number, e.g. SIGKILL (9) gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.output = testsupport::readFile(outFile);
  return result;
}

std::string outputValue(const std::string& output, const std::string& name) {
  std::size_t pos = 0;
  while (pos < output.size()) {
    std::size_t end = output.find('\n', pos);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(pos, end - pos);
    // Only a line beginning with the name and '=' matches, so "code" does not match "codex=1"; the
    // first such line wins.
    if (line.compare(0, name.size() + 1, name + "=") == 0) return line.substr(name.size() + 1);
    pos = end + 1;
  }
  // A value no expected result equals, so a missing line fails the check and shows in its message.
  return "<missing>";
}

std::string writeMessage(const std::string& path, const std::string& headers, const std::string& body) {
  std::string text;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    // Headers are given with bare LF line ends, and each LF gains a CR before it.
    if (headers[i] == '\n') text += '\r';
    text += headers[i];
  }
  // The headers' last line end plus this CR LF give the blank line before the body.
  text += "\r\n" + body;
  testsupport::writeFile(path, text);
  return path;
}

const std::string& SecurityTest::programDataDir() {
  // The user data folder TestMain sets before any test runs (it makes only the folder above), and
  // every test gives back as it ends.
  static const std::string folder = [] {
    const std::string path = get_user_path();
    // EEXIST is accepted; the lambda runs only once, on the first call.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      ADD_FAILURE() << "mkdir " << path << ": " << std::strerror(errno);
    }
    return path;
  }();
  return folder;
}

void SecurityTest::SetUp() {
  work_ = dir_ / "work";
  ASSERT_TRUE(FileUtil::copyDirectory(testsupport::stageDir() + "/config", work_ + "/config"));
  ASSERT_EQ(0, ::chdir(work_.c_str()));
  // DEBUG_DB is created in the working directory before DBManager is first made.
  testsupport::writeFile(work_ + "/DEBUG_DB", "");
  // mkdir fails if the folder exists, so the data folder is always new.
  ASSERT_EQ(0, ::mkdir(dataDir().c_str(), 0700));
  // Logger and DBManager are made once, over the user data folder of that moment, and never again: made
  // over a test's own folder, they would write into it after it is gone. So they are made in the
  // program's folder, which lasts until every test has run (main.db unkeyed: DEBUG_DB is here).
  ASSERT_EQ(programDataDir(), get_user_path()) << "a test before this one kept its own user data folder";
  DBManager::getInstance();
  ASSERT_EQ(FileUtil::joinPath(programDataDir(), "logs/plimo.log"), Logger::getInstance()->filePath());
  // The log's length now marks where this test's part of the log begins.
  logStart_ = testsupport::logText().size();
  // The switch happens only after the singletons exist, so they stay in the program folder.
  assign_user_path(dataDir());
}

void SecurityTest::TearDown() {
  // The server is stopped before the user path goes back to the program folder.
  server_.reset();
  assign_user_path(programDataDir());
  if (::chdir("/") != 0) ADD_FAILURE() << "chdir";
}

void SecurityTest::startKeyServer(const std::vector<std::string>& extra) {
  server_ = std::make_unique<testsupport::KeyServerProcess>(dir_ / "server", extra);
  const std::string ini = dataDir() + "/setup.ini";
  // The default file is written first; the address and a timeout of 5 are then set over it.
  ASSERT_EQ(0, SecurityTool::writeDefaultSetupIni(ini));
  IniFile setup(ini);
  setup.setValue("setup", "m_IBCAddress", server_->address());
  setup.setValue("setup", "m_SOAPTimeout", "5");
  ASSERT_EQ(0, setup.save());
}

void SecurityTest::enrol(const std::string& identity) {
  ASSERT_EQ(1, SecurityTool::registerMailId(identity, pinOf(identity)));
  const std::string code = server_->latestCode(identity);
  ASSERT_FALSE(code.empty());
  ASSERT_EQ(1, SecurityTool::activeAndDownloadEx(code));
  ASSERT_EQ(1, SecurityTool::isKeyReady(identity)) << identity;
}

std::string SecurityTest::log() const {
  const std::string text = testsupport::logText();
  // The log may have rolled over to a fresh file since: then all of it is read.
  return text.size() >= logStart_ ? text.substr(logStart_) : text;
}

ProgramResult SecurityTest::runPeer(const std::string& name, const std::vector<std::string>& args) {
  const std::string peerWork = dir_ / ("peer-" + name);
  // The folder is prepared only on the first run under a name; later runs keep its data, which
  // AStoredKeyLogsInAtStartUp relies on.
  if (!FileUtil::fileExists(peerWork)) {
    FileUtil::copyDirectory(testsupport::stageDir() + "/config", peerWork + "/config");
    FileUtil::makeDirs(peerWork + "/data");
    // Without a key server the peer gets no setup.ini.
    if (server_) {
      IniFile setup(peerWork + "/data/setup.ini");
      setup.setValue("setup", "m_UseIBC", "1");
      setup.setValue("setup", "m_IBCAddress", server_->address());
      setup.setValue("setup", "m_SOAPTimeout", "5");
      setup.save();
    }
  }
  // The peer takes its working directory as its first argument.
  std::vector<std::string> argv = {SECURITY_PEER_PROGRAM, peerWork};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv);
}

}  // namespace securitytest
