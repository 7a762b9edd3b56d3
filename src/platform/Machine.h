#pragma once
// Facts about the machine and its file systems. Functions return 0 or an errno value; failed calls
// are also reported through the failure log hook (platform/FailureLog.h).

#include <cstdint>
#include <string>

namespace platform {

// The machine identifier: processor identification leaf 1, EDX then EAX, each as "%08X"
// (16 upper-case hexadecimal characters). Sixteen zeros where the processor has no such leaf.
std::string machineId();

// Bytes free for this user on the file system holding `path` (or its nearest existing parent
// folder; a relative path is taken from the working directory); 0 or errno.
int freeDiskBytes(const std::string& path, std::uint64_t* bytes);

}  // namespace platform
