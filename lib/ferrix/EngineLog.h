#pragma once
// The engine's own debug log (SetDebugMode): dated lines appended to the file the caller names.
// Callers pass identities and codes only; PINs, keys and tokens never reach it.

namespace ferrix {

enum class LogLevel { Error = 1, Warn = 2, Info = 3, Debug = 4 };

void configureLog(int mode, int level, const char* path);
void engineLog(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace ferrix
