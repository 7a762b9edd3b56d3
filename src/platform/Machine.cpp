/*
 * machineId formats processor identification leaf 1, and freeDiskBytes asks statvfs about a path,
 * walking up to its nearest existing folder while the path is missing.
 */
#include "platform/Machine.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>

#include "platform/FailureLog.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace platform {

std::string machineId() {
  unsigned eax = 0;
  unsigned edx = 0;
#if defined(__x86_64__) || defined(__i386__)
  unsigned ebx = 0;
  unsigned ecx = 0;
  // __get_cpuid returns 0 when leaf 1 is unavailable, and both registers are then zeroed.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
    eax = 0;
    edx = 0;
  }
#endif
  char text[17];
  std::snprintf(text, sizeof text, "%08X%08X", edx, eax);
  return text;
}

int freeDiskBytes(const std::string& path, std::uint64_t* bytes) {
  std::string probe = path.empty() ? std::string(".") : path;
  for (;;) {
    struct statvfs info {};
    if (::statvfs(probe.c_str(), &info) == 0) {
      *bytes = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
      return 0;
    }
    if ((errno != ENOENT && errno != ENOTDIR) || probe == "." || probe == "/") {
      const int error = errno;
      logCallFailure("statvfs", probe, error);
      return error;
    }
    // A file not yet written: ask about the folder that will hold it.
    while (!probe.empty() && probe.back() == '/') probe.pop_back();
    // Example: "/a/b/new.txt" becomes "/a/b", "new.txt" becomes ".", and "/x" becomes "/"; a
    // failure at "." or "/" is reported instead, so the loop ends.
    const std::size_t slash = probe.rfind('/');
    if (slash == std::string::npos) {
      probe = ".";
    } else if (slash == 0) {
      probe = "/";
    } else {
      probe.resize(slash);
    }
  }
}

}  // namespace platform
