/*
 * Exercises the platform layer from a test process: a named mutex that one holder owns at a time
 * and that is freed when its holder dies, process spawning that passes arguments without a shell
 * and resets signal state, process and machine queries, and registry stores read from a sectioned
 * text file, from memory or through a replaceable global store. Mutex names carry the process
 * number, so runs in separate processes do not meet. The test that changes the signal mask and the
 * SIGPIPE handler restores both before asserting on the result.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <string>

#include "platform/Machine.h"
#include "platform/NamedMutex.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "support/TestSupport.h"

namespace {

using platform::NamedMutex;

// Appends the process number, so mutexes of test runs in separate processes get different names.
std::string pidName(const char* base) { return std::string(base) + std::to_string(::getpid()); }

TEST(NamedMutexTest, OneHolderAtATime) {
  const std::string name = pidName("__Plimo_Mutex__test");
  // Checks that no holder has the name before any object here takes it.
  EXPECT_FALSE(NamedMutex::exists(name));
  NamedMutex first(name);
  EXPECT_EQ(first.acquire(), NamedMutex::Acquired);
  // Acquiring again through the same object still reports Acquired rather than AlreadyExists.
  EXPECT_EQ(first.acquire(), NamedMutex::Acquired);
  EXPECT_TRUE(first.held());
  NamedMutex second(name);
  // A second object on the same name is refused while the first holds it, and it does not count as
  // holding.
  EXPECT_EQ(second.acquire(), NamedMutex::AlreadyExists);
  EXPECT_FALSE(second.held());
  for (int probe = 0; probe < 10; ++probe) EXPECT_TRUE(NamedMutex::exists(name));  // more than the queue holds
  // Probing with exists() many times leaves the holder's claim in place.
  EXPECT_TRUE(first.held());

  NamedMutex other(pidName("__Plimo_Mutex__other"));
  // A different name is independent of the held one.
  EXPECT_EQ(other.acquire(), NamedMutex::Acquired);

  first.release();
  // Releasing frees the name at once, so the object that was refused can now take it.
  EXPECT_FALSE(NamedMutex::exists(name));
  EXPECT_EQ(second.acquire(), NamedMutex::Acquired);
}

TEST(NamedMutexTest, FreedWhenTheHolderDies) {
  const std::string name = pidName("__Plimo_Mutex__crash");
  int ready[2];
  // The pipe lets the parent wait until the child reports that it holds the mutex, so the parent's
  // acquire below cannot run before the child's.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    NamedMutex held(name);
    const char result = held.acquire() == NamedMutex::Acquired ? 'y' : 'n';
    // The child ends with _exit, so it runs no exit handlers of the copied test process; pause
    // keeps it holding the mutex until the parent kills it.
    if (::write(ready[1], &result, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  char result = 0;
  ASSERT_EQ(::read(ready[0], &result, 1), 1);
  ASSERT_EQ(result, 'y');
  NamedMutex mine(name);
  // While the child lives, the parent is refused.
  EXPECT_EQ(mine.acquire(), NamedMutex::AlreadyExists);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // After SIGKILL and reaping, with no release ever called, the same object now acquires: the
  // mutex does not outlive its holder.
  EXPECT_EQ(mine.acquire(), NamedMutex::Acquired);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(NamedMutexTest, NameTooLong) {
  // A 200-character name is reported as Failed with errno set, neither held nor taken by someone
  // else.
  NamedMutex mutex(std::string(200, 'n'));
  EXPECT_EQ(mutex.acquire(), NamedMutex::Failed);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(ProcessTest, SpawnPassesArgumentsVerbatim) {
  testsupport::TempDir dir;
  pid_t pid = 0;
  // Arguments with blanks and shell characters reach the child unchanged: no shell interprets them.
  ASSERT_EQ(platform::spawnProcess("/bin/sh", {"-c", "printf '%s|' \"$@\" > out; exit 3", "sh", "a b", "c;d", "$HOME"},
                                   dir.path(), &pid),
            0);
  // With -c, the word after the script ("sh") becomes $0, so "$@" is the three arguments that
  // follow; printf writes each followed by a bar, and exit 3 shows that waitProcess hands back the
  // exit code as status.
  int status = -1;
  ASSERT_EQ(platform::waitProcess(pid, &status), 0);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(testsupport::readFile(dir / "out"), "a b|c;d|$HOME|");

  // A program that does not exist is reported through the return value as ENOENT; a working folder
  // that does not exist gives some nonzero error.
  EXPECT_EQ(platform::spawnProcess(dir / "missing-program", {}), ENOENT);
  EXPECT_NE(platform::spawnProcess("/bin/true", {}, dir / "missing-folder"), 0);
}

TEST(ProcessTest, ChildStartsWithDefaultSignals) {
  testsupport::TempDir dir;
  // The service ignores SIGPIPE and blocks SIGINT; a program it starts must not inherit either.
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  pid_t pid = 0;
  const int error = platform::spawnProcess(
      "/bin/sh", {"-c", "grep -E '^(SigBlk|SigIgn)' /proc/self/status > out"}, dir.path(), &pid);
  // The parent's mask and SIGPIPE handler are put back before any assertion, so a failed ASSERT
  // cannot return with them still changed.
  sigaction(SIGPIPE, &old, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_EQ(error, 0);
  ASSERT_EQ(platform::waitProcess(pid, nullptr), 0);
  const std::string status = testsupport::readFile(dir / "out");
  // A child with nothing blocked shows SigBlk as sixteen zero hex digits.
  EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
  // SIGPIPE is bit 13 (0x1000): the child's ignore mask must not hold it.
  const auto ignored = std::stoull(status.substr(status.find("SigIgn:") + 7), nullptr, 16);
  // The offset 7 skips "SigIgn:", and stoull skips the tab before the hex mask.
  EXPECT_EQ(ignored & 0x1000u, 0u) << status;
}

TEST(ProcessTest, ModuleUserClockMachine) {
  std::string path;
  ASSERT_EQ(platform::modulePath(&path), 0);
  // modulePath must match the resolved path of the running executable.
  EXPECT_EQ(path, std::filesystem::canonical("/proc/self/exe").string());

  std::string name;
  ASSERT_EQ(platform::currentUserName(&name), 0);
  EXPECT_EQ(name, ::getpwuid(::geteuid())->pw_name);

  const auto first = platform::processMilliseconds();
  EXPECT_GE(first, 0);
  // The process clock is non-negative and does not go backwards between two reads; trimMemory has
  // no result to check.
  EXPECT_GE(platform::processMilliseconds(), first);
  platform::trimMemory();

  // machineId is exactly sixteen uppercase hex digits.
  EXPECT_TRUE(std::regex_match(platform::machineId(), std::regex("[0-9A-F]{16}")));
  std::uint64_t bytes = 0;
  testsupport::TempDir dir;
  EXPECT_EQ(platform::freeDiskBytes(dir.path(), &bytes), 0);
  EXPECT_GT(bytes, 0u);
  bytes = 0;
  // A path whose folders do not exist yet still gets a nonzero free-space answer.
  EXPECT_EQ(platform::freeDiskBytes(dir / "a/b/c.eml", &bytes), 0);
  EXPECT_GT(bytes, 0u);
}

TEST(RegistryTest, FileStore) {
  testsupport::TempDir dir;
  const std::string path = dir / "registry.ini";
  platform::FileRegistryStore store(path);
  std::string value = "unchanged";
  // Before the file exists, the read fails.
  EXPECT_FALSE(store.readString(platform::RegistryRoot::CurrentUser, "Software\\X", "a", &value));
  // The file mixes CRLF and LF lines, a comment line, a value with an empty name, a section
  // written with forward slashes, a value containing '=' and a line without '='.
  testsupport::writeFile(path,
                         "; comment\r\n"
                         "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run]\r\n"
                         "plimo=/opt/plimo/plimo --start\r\n"
                         "=default value\r\n"
                         "[HKEY_LOCAL_MACHINE/SYSTEM/Enum]\n"
                         "ParentIdPrefix=7&abc=1\n"
                         "broken line\n");
  // Section and value names match without regard to case, and a trailing backslash on the key is
  // ignored.
  EXPECT_TRUE(store.readString(platform::RegistryRoot::CurrentUser, "software\\microsoft\\windows\\currentversion\\run\\",
                               "Plimo", &value));
  EXPECT_EQ(value, "/opt/plimo/plimo --start");
  // Forward slashes in the key match the backslashed section, and an empty value name reads the
  // line that starts with '='.
  EXPECT_TRUE(store.readString(platform::RegistryRoot::CurrentUser, "Software/Microsoft/Windows/CurrentVersion/Run", "",
                               &value));
  EXPECT_EQ(value, "default value");
  EXPECT_TRUE(store.readString(platform::RegistryRoot::LocalMachine, "SYSTEM\\Enum", "ParentIdPrefix", &value));
  // Only the first '=' splits the name from the value.
  EXPECT_EQ(value, "7&abc=1");
  value = "unchanged";
  // A key under the wrong root is not found, and a line without '=' gives no value; failed reads
  // leave the output as it was.
  EXPECT_FALSE(store.readString(platform::RegistryRoot::CurrentUser, "SYSTEM\\Enum", "ParentIdPrefix", &value));
  EXPECT_FALSE(store.readString(platform::RegistryRoot::LocalMachine, "SYSTEM\\Enum", "broken line", &value));
  EXPECT_EQ(value, "unchanged");
}

TEST(RegistryTest, DefaultPathAndReplacement) {
  const std::string path = platform::defaultRegistryPath();
  EXPECT_NE(path.find("/plimo/registry.ini"), std::string::npos);
  auto fake = std::make_shared<platform::MemoryRegistryStore>();
  fake->set(platform::RegistryRoot::CurrentUser, "K", "n", "v");
  // setRegistry swaps the store that registry() returns; the memory store also matches key and
  // value names without regard to case.
  platform::setRegistry(fake);
  std::string value;
  EXPECT_TRUE(platform::registry()->readString(platform::RegistryRoot::CurrentUser, "k", "N", &value));
  EXPECT_EQ(value, "v");
  // Passing nullptr restores the default store, a UsbEnumRegistryStore, so later tests do not see
  // the fake.
  platform::setRegistry(nullptr);
  EXPECT_NE(dynamic_cast<const platform::UsbEnumRegistryStore*>(platform::registry().get()), nullptr);
}

}  // namespace
