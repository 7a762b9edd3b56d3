#pragma once
// Static file, folder and path utilities. Paths may use the system's own "\" separators; they are
// turned into "/" by nativePath at the file-system boundary.

#include <string>

class FileUtil {
 public:
  // The path with every "\" turned into "/".
  static std::string nativePath(const std::string& path);

  // Creates every missing folder of the path (mode 0700); true when every prefix is a folder.
  static bool makeDirs(const std::string& path);

  // Replaces the file with `data` so that a crash never leaves it half-written: the data goes to a
  // fresh temporary name in the same folder (O_EXCL, the given mode), is synced and renamed over the
  // old file. False when any step fails; the old file is then untouched.
  static bool writeFileAtomic(const std::string& path, const std::string& data, unsigned mode = 0600);
};
