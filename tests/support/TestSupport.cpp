/*
 * Implements the shared test helpers around files, folders, standard error, the service log,
 * loopback ports and child runs of this test program. The log helpers rely on a process-wide
 * program folder that TestMain sets before any test. programLogMark makes sure the log is created
 * in that folder and returns its size, and logTextSince later returns what was added after that
 * mark. UserFolderAt and StandardErrorToFile swap a process-wide setting in their constructor and
 * put the earlier one back in their destructor.
 */
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/Logger.h"
#include "runtime/UserPath.h"

extern char** environ;

namespace testsupport {

TempDir::TempDir() {
  // mkdtemp replaces the XXXXXX in place, so the template is copied into a writable,
  // NUL-terminated buffer.
  std::string base = std::filesystem::temp_directory_path().string() + "/plimo-test-XXXXXX";
  std::vector<char> buffer(base.begin(), base.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as the empty string; KeyServerProcess's wait for its port
  // file depends on that.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string logText() { return readFile(Logger::getInstance()->filePath()); }

namespace {

std::string& programFolder() {
  // A function-local static is built on first use, so it exists whatever order other statics are
  // initialised in.
  static std::string folder;
  return folder;
}

}  // namespace

const std::string& programUserFolder() { return programFolder(); }

void setProgramUserFolder(const std::string& path) { programFolder() = path; }

std::size_t programLogMark() {
  // An empty program folder means this program has its own main, so only the current size is
  // taken.
  if (programUserFolder().empty()) return logText().size();  // a program with a main of its own
  const std::string current = get_user_path();
  // The user path is switched only for the Logger call, so a log created now lands under the
  // program folder; the test's own path is then put back.
  assign_user_path(programUserFolder());
  const std::string& made = Logger::getInstance()->filePath();  // a no-op when it was made before
  assign_user_path(current);
  const std::string expected = programUserFolder() + "/logs/plimo.log";
  // A log created earlier over another folder keeps its own path, so the comparison fails and
  // names the cause.
  EXPECT_EQ(made, expected) << "the log was made over another folder by a test before this one";
  return logText().size();
}

std::string logTextSince(std::size_t mark) {
  const std::string text = logText();
  // A log shorter than the mark has rolled over, so all of it is new: mark 500 with 120 bytes now
  // answers all 120.
  return text.size() >= mark ? text.substr(mark) : text;
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Checking the stream after the write also catches a file that never opened.
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool pathExists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

UserFolderAt::UserFolderAt(const std::string& path) : previous_(get_user_path()) {
  std::filesystem::create_directories(path);
  ::chmod(path.c_str(), 0700);
  assign_user_path(path);
}

UserFolderAt::~UserFolderAt() { assign_user_path(previous_); }

bool plantChosenFile(const std::string& path, const std::string& chosen, const std::string& content, bool link) {
  writeFile(chosen, content);
  if (link) return ::symlink(chosen.c_str(), path.c_str()) == 0;
  // Mode 0602 gives others a write bit, which matches the second text of chosenFileRefusal.
  return ::rename(chosen.c_str(), path.c_str()) == 0 && ::chmod(path.c_str(), 0602) == 0;
}

const char* chosenFileRefusal(bool link) {
  return link ? " is a symbolic link: not read" : " can be written by others (mode 0602): not read";
}

StandardErrorToFile::StandardErrorToFile(const std::string& path)
    : saved_(::dup(STDERR_FILENO)), file_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
  if (file_ < 0) throw std::runtime_error("cannot open " + path);
  ::dup2(file_, STDERR_FILENO);
}

StandardErrorToFile::~StandardErrorToFile() {
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  ::close(file_);
}

std::string toHex(const unsigned char* data, std::size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    // High nibble first, then low: byte 0xa5 gives "a5".
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::uint16_t freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back; the socket is
  // closed, so another process may take the port before it is used.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

static std::string envOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

std::string sourceDir() { return envOr("PLIMO_SOURCE_DIR", PLIMO_SOURCE_DIR_DEFAULT); }
std::string stageDir() { return envOr("PLIMO_STAGE_DIR", PLIMO_STAGE_DIR_DEFAULT); }

int scaled(int base) {
  double scale = 1.0;
  // The whole text must parse as a number in (0, 1e6) or the scale stays 1. For example, "0.25"
  // with base 40 gives 10, and "0.01" gives 0.4, which is raised to 1.
  if (const char* text = std::getenv("PLIMO_TEST_SCALE"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (*end == '\0' && value > 0 && value < 1e6) scale = value;
  }
  const double size = base * scale;
  return size < 1 ? 1 : static_cast<int>(size);
}

pid_t spawnSelf(const std::string& filter, const std::vector<std::string>& extraEnv, const std::string& outputFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output is appended to the file on descriptor 1, and descriptor 2 is then made a copy of it, so
  // both streams go to the same file.
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> env;
  // The child gets this process's environment with the extra entries added after it.
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  // /proc/self/exe names this same binary on Linux, so the child runs the same tests, narrowed by
  // the filter.
  std::string self = "/proc/self/exe";
  std::string filterArgument = "--gtest_filter=" + filter;
  char* argv[] = {&self[0], &filterArgument[0], nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace testsupport
