// Who may keep a service from starting: only the service's own user, through its instance mutex or
// the lock in its user data folder.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/FileLock.h"
#include "platform/NamedMutex.h"
#include "support/TestSupport.h"

namespace {

using platform::FileLock;
using platform::NamedMutex;

constexpr uid_t kNobody = 65534;

// The pid keeps names apart between concurrent runs of these tests.
std::string uniqueName(const char* base) { return std::string(base) + std::to_string(::getpid()); }

// Binds the abstract name that a NamedMutex of user `owner` called `name` uses, as any process can.
int bindMutexName(uid_t owner, const std::string& name, bool listen) {
  // The name is built as plimo-mutex.<uid>.<name>. sun_path[0] stays zero from the
  // value-initialised address, which makes it an abstract name with no file to create or remove.
  const std::string text = "plimo-mutex." + std::to_string(owner) + "." + name;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, text.data(), text.size());
  // The length counts the leading zero byte and the name but no terminator, since an abstract name
  // is exactly these bytes.
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Any failure closes the socket and gives -1; listening is optional so that a socket that is
  // only bound can be made.
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      (listen && ::listen(fd, 1) != 0)) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

TEST(NamedMutexHolderTest, ANameBoundWithoutListeningIsNoHolder) {
  const std::string name = uniqueName("__Plimo_Mutex__squat");
  const int squatter = bindMutexName(::geteuid(), name, false);
  ASSERT_GE(squatter, 0);
  NamedMutex mutex(name);
  // A socket that is bound but not listening makes the name read as held elsewhere, and the mutex
  // is not taken; once that socket is closed, the name is free.
  EXPECT_EQ(mutex.acquire(), NamedMutex::HeldElsewhere);
  EXPECT_FALSE(mutex.held());
  ::close(squatter);
  EXPECT_EQ(mutex.acquire(), NamedMutex::Acquired);
}

TEST(NamedMutexHolderTest, AProcessOfAnotherUserIsNoHolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  const std::string name = uniqueName("__Plimo_Mutex__foreign");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const uid_t victim = ::geteuid();
    char result = 'n';
    // The group is changed first because after setuid to nobody the process could no longer change
    // it; the child then binds and listens on the parent user's name.
    if (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 && bindMutexName(victim, name, true) >= 0) result = 'y';
    // One byte through the pipe tells the parent whether the bind worked, and pause then keeps the
    // child and its socket alive until it is killed.
    if (::write(ready[1], &result, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  char result = 0;
  ASSERT_EQ(::read(ready[0], &result, 1), 1);
  ASSERT_EQ(result, 'y');
  NamedMutex mutex(name);
  // A listener of another user is reported as held elsewhere, not as the mutex already existing.
  EXPECT_EQ(mutex.acquire(), NamedMutex::HeldElsewhere);
  // A holder of this user still counts.
  const int own = bindMutexName(::geteuid(), uniqueName("__Plimo_Mutex__own"), true);
  ASSERT_GE(own, 0);
  // A listener of the same user does count, and gives AlreadyExists.
  EXPECT_EQ(NamedMutex(uniqueName("__Plimo_Mutex__own")).acquire(), NamedMutex::AlreadyExists);
  ::close(own);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(OwnFileLockTest, OneHolderAndAPrivateFile) {
  testsupport::TempDir dir;
  const std::string path = dir / "plimo.lock";
  FileLock first;
  EXPECT_EQ(first.tryLockOwnFile(path, FileLock::Exclusive), 0);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The lock file is made private, with mode 0600.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  FileLock second;
  // A second lock on the same file fails at once with EWOULDBLOCK rather than waiting.
  EXPECT_EQ(second.tryLockOwnFile(path, FileLock::Exclusive), EWOULDBLOCK);
  EXPECT_FALSE(second.held());
  first.unlock();
  EXPECT_EQ(second.tryLockOwnFile(path, FileLock::Exclusive), 0);
}

TEST(OwnFileLockTest, LinksOpenFilesAndOtherKindsAreRefused) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "target", "x");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  testsupport::writeFile(dir / "open", "");
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  struct Case {
    const char* name;
    int error;
  };
  // A link gives ELOOP, a file readable by others gives EPERM and a folder gives EISDIR; none of
  // them is locked, and the link's target keeps its content.
  for (const Case& c : {Case{"link", ELOOP}, Case{"open", EPERM}, Case{"folder", EISDIR}}) {
    SCOPED_TRACE(c.name);
    FileLock lock;
    EXPECT_EQ(lock.tryLockOwnFile(dir / c.name, FileLock::Exclusive), c.error);
    EXPECT_FALSE(lock.held());
  }
  EXPECT_EQ(testsupport::readFile(dir / "target"), "x");
}

TEST(OwnFileLockTest, AFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "plimo.lock", "");
  ASSERT_EQ(::chmod((dir / "plimo.lock").c_str(), 0600), 0);
  ASSERT_EQ(::chown((dir / "plimo.lock").c_str(), kNobody, kNobody), 0);
  FileLock lock;
  // A private file owned by nobody is refused with EPERM.
  EXPECT_EQ(lock.tryLockOwnFile(dir / "plimo.lock", FileLock::Exclusive), EPERM);
}

}  // namespace
