#pragma once
// The running process and the programs it starts. Functions return 0 or an errno value; failed calls
// are also reported through the failure log hook (platform/FailureLog.h).

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Full path of the running executable (from /proc/self/exe); 0 or errno.
int modulePath(std::string* path);

// Starts `program` (a path; no search of PATH, no shell) with `arguments` as argv[1..]; argv[0] is
// the program path. With a non-empty `workingDir` the child starts there. The child inherits no
// descriptor marked close-on-exec. Stores the child's id in `pid` when given; 0 or errno.
int spawnProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::string& workingDir = std::string(), pid_t* pid = nullptr);

// Waits for a child started by spawnProcess; stores its exit status (or 128 + signal); 0 or errno.
int waitProcess(pid_t pid, int* exitStatus);

// Name of the effective user (getpwuid_r); 0 or errno (ENOENT when the user has no entry).
int currentUserName(std::string* name);

// Milliseconds of the steady clock since the process started (the first use of this layer).
std::int64_t processMilliseconds();

// Milliseconds of the steady clock since an arbitrary fixed point; never goes back.
std::int64_t steadyMilliseconds();

// Hands unused heap memory back to the system (the working-set trim of the service).
void trimMemory();

}  // namespace platform
