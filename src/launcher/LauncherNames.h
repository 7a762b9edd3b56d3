#pragma once
// Every name the launcher and the loader use, in one table. Relative paths are resolved against the
// launcher's own folder, which it makes the working directory before anything else.

namespace launcher {

// The folder of the launcher's log.
inline constexpr const char* kLogFolder = "logs";
inline constexpr const char* kLogFile = "logs/SimpleLogger.log";

// What the installation ships beside the launcher, tested in this order. The service's other
// libraries come from the system's packages, which the package manager guards.
inline constexpr const char* kRequiredFiles[] = {"plimo", "libferrix.so", "libzolpex.so"};

// The launcher's own file, the source of the loader copy.
inline constexpr const char* kLauncherFile = "PlimoLaunch";
// The copy started as the loader; also the name of the loader's mutex.
inline constexpr const char* kLoaderFile = "PlimoLoader";
inline constexpr const char* kLoaderMutex = "PlimoLoader";

// The core service's executable, which every running core holds a shared lock on.
inline constexpr const char* kCoreExecutable = "plimo";
inline constexpr const char* kCoreMutexPrefix = "__Plimo_Mutex__";
inline constexpr const char* kDefaultCorePort = "50051";

// The update package (an executable) and where it lies after it has run.
inline constexpr const char* kUpdatePackage = "../update/setup";
inline constexpr const char* kUpdateBackup = "setup.bak";

// The front end: the regular executable files of the parent folder whose names contain "plimo" in
// any letter case; the name shown when there is none.
inline constexpr const char* kFrontEndFolder = "..";
inline constexpr const char* kFrontEndPattern = "*plimo*";
inline constexpr const char* kFrontEndName = "../Plimo";

// The loader's argument words.
inline constexpr const char* kDefaultFirstArgument = "1";
inline constexpr const char* kDefaultSecondArgument = "0";
inline constexpr const char* kLoaderWord = "loader";

// The longest start delay the loader honours: it must never wait without end.
inline constexpr long long kMaxDelayMilliseconds = 60LL * 60 * 1000;

}  // namespace launcher
