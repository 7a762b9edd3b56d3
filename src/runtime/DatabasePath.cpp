/*
 * Checks whether the databases can open files in a folder by rebuilding the full path SQLite would
 * make. FullPathBuilder walks the path one name at a time: it puts the working directory in front
 * of a relative path, drops "." and "..", and follows symbolic links with lstat and readlink until
 * one cannot be looked at. While it builds, it records the longest length the path reached.
 * databasePathFault tests that peak, and then the final path joined with the longest database file
 * name, against the limits, and answers a message or the empty text.
 */
#include "runtime/DatabasePath.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// As many links as SQLite follows in one path.
constexpr int kMaxLinks = 200;

class FullPathBuilder {
 public:
  DatabaseFullPath build(const std::string& path) {
    if (path.empty() || path.front() != '/') {
      std::vector<char> cwd(PATH_MAX + 1);
      if (::getcwd(cwd.data(), cwd.size()) != nullptr) appendAll(cwd.data());
    }
    appendAll(path);
    return DatabaseFullPath{built_.empty() ? "/" : built_, longest_};
  }

 private:
  void appendAll(const std::string& text) {
    std::size_t start = 0;
    // The "<=" also takes the last name after the final slash: for "a/b" it appends "a", then "b",
    // and stops when start becomes 4.
    while (start <= text.size()) {
      const std::size_t slash = std::min(text.find('/', start), text.size());
      if (slash > start) append(text.substr(start, slash - start));
      start = slash + 1;
    }
  }

  void append(const std::string& name) {
    if (name == ".") return;
    if (name == "..") {
      // Leaving "/a" erases everything, so an empty built_ stands for the root, which build
      // returns as "/".
      if (built_.size() > 1) built_.erase(built_.rfind('/'));
      return;
    }
    built_ += "/" + name;
    longest_ = std::max(longest_, built_.size());
    if (!following_) return;
    struct stat info {};
    if (::lstat(built_.c_str(), &info) != 0) {
      following_ = errno == ENOENT;  // a part still to be made is taken as it reads
      return;
    }
    if (!S_ISLNK(info.st_mode)) return;
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t length = ::readlink(built_.c_str(), target.data(), target.size() - 1);
    // Following stops after 200 links or when a target may have been cut short by the buffer.
    if (++links_ > kMaxLinks || length <= 0 || static_cast<std::size_t>(length) >= target.size() - 1) {
      following_ = false;
      return;
    }
    const std::string text(target.data(), static_cast<std::size_t>(length));
    // An absolute target replaces the whole path. A relative one drops "/" and the link's name:
    // "/a/l" becomes "/a", and the target is added there.
    built_.erase(text.front() == '/' ? 0 : built_.size() - name.size() - 1);
    appendAll(text);
  }

  std::string built_;
  std::size_t longest_ = 0;
  int links_ = 0;
  bool following_ = true;
};

std::string head(const std::string& path) { return path.size() > 64 ? path.substr(0, 64) + "..." : path; }

}  // namespace

std::size_t databasePathLimit() { return PLIMO_DATABASE_MAX_PATHNAME; }

DatabaseFullPath databaseFullPath(const std::string& path) { return FullPathBuilder().build(path); }

std::string databasePathFault(const std::string& userDir, std::size_t limit) {
  const DatabaseFullPath full = databaseFullPath(userDir);
  // SQLite builds the path in a buffer of limit + 1 bytes, the kernel reads none of PATH_MAX bytes.
  const std::size_t stepLimit = std::min<std::size_t>(limit, PATH_MAX) - 1;
  const std::string shown = "as the databases read it (links followed, \".\" and \"..\" dropped), the path ";
  if (full.longest > stepLimit) {
    return shown + head(full.path) + " grows to " + std::to_string(full.longest) + " bytes on the way, more than the " +
           std::to_string(stepLimit) + " bytes of a path they can open";
  }
  // The journal's name is the database's and 8 bytes: SQLite opens no database without room for it.
  const std::size_t fileLimit = std::min<std::size_t>(limit, PATH_MAX - 1);
  // The added 1 is the "/". A path of 4075 bytes gives 4075 + 1 + 20 = 4096.
  const std::size_t longestFile = full.path.size() + 1 + std::strlen(kLongestDatabaseFile);
  if (longestFile > fileLimit) {
    return shown + head(full.path) + " is " + std::to_string(full.path.size()) + " bytes long: with /" +
           kLongestDatabaseFile + " it is " + std::to_string(longestFile) + ", more than the " +
           std::to_string(fileLimit) + " bytes of a path they can open";
  }
  return std::string();
}
