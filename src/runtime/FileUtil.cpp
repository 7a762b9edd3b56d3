#include "runtime/FileUtil.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

std::string FileUtil::nativePath(const std::string& path) {
  std::string native = path;
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  return native;
}

bool FileUtil::makeDirs(const std::string& path) {
  std::string native = nativePath(path);
  if (native.empty() || native.back() != '/') native += '/';
  for (std::size_t slash = native.find('/'); slash != std::string::npos;
       slash = native.find('/', slash + 1)) {
    const std::string prefix = native.substr(0, slash);
    if (prefix.empty()) continue;  // the root of an absolute path
    struct stat info {};
    if (::stat(prefix.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return false;
      continue;
    }
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}
