#pragma once
// Small helpers shared by the tests: private temporary folders, files, loopback ports.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testsupport {

// A fresh private folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The user data folder set to `path` (made, mode 0700, when missing) for the object's life; the one
// set before comes back when it goes.
class UserFolderAt {
 public:
  explicit UserFolderAt(const std::string& path);
  ~UserFolderAt();
  UserFolderAt(const UserFolderAt&) = delete;
  UserFolderAt& operator=(const UserFolderAt&) = delete;

 private:
  std::string previous_;
};

std::string readFile(const std::string& path);
// What the service's log file holds now.
std::string logText();

// The user data folder TestMain gives the whole program, and sets between tests.
const std::string& programUserFolder();
void setProgramUserFolder(const std::string& path);
// The log is made once, as in the service, over the user data folder of that moment: made over a
// test's own folder, it would go on writing there after the folder is gone, and the tests after it
// would read nothing. A test that reads the log calls this first: it makes the log in
// programUserFolder() when none was made yet (a failure of the test when one was made elsewhere)
// and answers how much it holds, for logTextSince.
std::size_t programLogMark();
// What the log gained after `mark` (all of it when it rolled over to a fresh file since).
std::string logTextSince(std::size_t mark);
void writeFile(const std::string& path, const std::string& content);
bool pathExists(const std::string& path);

// Puts `content` where the service reads a file of its own (`path`), as another user could have it
// read one of their choosing: a symbolic link to `chosen`, made to hold it (`link`), or `chosen`
// renamed to `path` with a write bit for others (mode 0602). False when a call fails.
bool plantChosenFile(const std::string& path, const std::string& chosen, const std::string& content, bool link);
// What the log says of a file so planted, after its path.
const char* chosenFileRefusal(bool link);

// Lower-case hexadecimal text of the bytes.
std::string toHex(const unsigned char* data, std::size_t length);

// Standard error sent to a file (made or emptied) for the object's life: what a line written there
// holds, read back once the object is gone.
class StandardErrorToFile {
 public:
  explicit StandardErrorToFile(const std::string& path);
  ~StandardErrorToFile();
  StandardErrorToFile(const StandardErrorToFile&) = delete;
  StandardErrorToFile& operator=(const StandardErrorToFile&) = delete;

 private:
  int saved_;
  int file_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t freeLoopbackPort();

// The source tree and the staged installation, as the build passes them to the tests.
std::string sourceDir();
std::string stageDir();

// The size of a stress or crash test: `base` (the size for a plain run) times the environment's
// PLIMO_TEST_SCALE (1 when unset or unreadable), never below 1. make check shrinks it under the
// sanitizers; a long run by hand raises it.
int scaled(int base);

// Starts this test program again, running only the GoogleTest cases of `filter`, with the extra
// environment entries ("NAME=value") and both output streams appended to `outputFile`: the child
// of a test that kills a process in the middle of its work. Its pid, or -1 when it did not start.
pid_t spawnSelf(const std::string& filter, const std::vector<std::string>& extraEnv, const std::string& outputFile);

}  // namespace testsupport
