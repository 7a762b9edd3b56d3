#pragma once
// Where the file and platform layers say why a system call failed. They sit below every logger, so
// whoever owns the log installs a hook at start-up (the service its log file, the launcher its own);
// with no hook installed the reports are dropped.

#include <string>

namespace platform {

// Receives one finished line, such as "rename(a, b) failed: No space left on device". Called from
// any thread.
using FailureLogHook = void (*)(const std::string& line);

// Installs `hook` (nullptr removes it); returns the hook it replaces.
FailureLogHook setFailureLogHook(FailureLogHook hook);

// Hands a finished line to the hook; errno is left as it was.
void logFailure(const std::string& line);

// "<call>(<subject>) failed: <strerror(error)>": how a failed call is named, logged or not.
std::string callFailureText(const char* call, const std::string& subject, int error);

// Reports callFailureText(call, subject, error); errno is left as it was.
void logCallFailure(const char* call, const std::string& subject, int error);
// The same for a call on two paths: "<call>(<first>, <second>) failed: ...".
void logCallFailure(const char* call, const std::string& first, const std::string& second, int error);

// The last line this thread reported through logCallFailure since clearLastCallFailure (empty when
// none), hooked or not: a caller several layers up can name the call, path and reason that failed.
std::string lastCallFailure();
void clearLastCallFailure();

}  // namespace platform
