#pragma once
// The launcher and its loader copy. The launcher checks the installation, copies itself to the loader
// and starts it; the loader applies a pending update package while no core service of this
// installation runs, then starts the front end from the parent folder, never as root.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace launcher {

// Elevation types, as the log line reports them.
enum ElevationType { kElevationDefault = 1, kElevationFull = 2, kElevationLimited = 3 };

// The user a root launcher was started for (sudo, pkexec or the login session), whom the front end
// runs as.
struct InvokingUser {
  uid_t uid = 0;
  gid_t gid = 0;
};

}  // namespace launcher

// The program's main function: makes the launcher's folder the working directory, creates "logs",
// checks the required files (status 1 when any is missing) and runs launcherMain.
int launcherEntry(int argc, char* argv[]);

// The launcher (at most two arguments) or the loader (three or more); 0.
int launcherMain(int argc, char* argv[]);

// The number of required files that are missing; each missing one is logged.
int checkRequiredFiles();

// "__Plimo_Mutex__" followed by the port.
std::string coreMutexName(const std::string& port);

// Whether the core service's single-instance mutex for the port exists (the same user's core only).
bool isCoreRunning(const std::string& port);

// Runs the update package and waits for its end without limit; false when it could not start.
bool runSetup();

// The process's elevation: limited when not root; full when root with an invoking user to fall back
// to; default (administrator without a split token) when root with nobody. False when unknown.
bool GetProcessElevation(int* elevationType, bool* isAdmin);

// Starts the program as a normal user in the front end's folder: as is when not root, as the
// invoking user when root. False when it could not be started; it never starts as root.
bool startProcessDeElevated(const std::string& commandLine);

namespace launcher {

// The delay argument in milliseconds: a decimal number at the start of the text; 0 when there is
// none or it is negative, capped at kMaxDelayMilliseconds.
long long parseDelay(const char* text);

// Who to fall back to when running as root: SUDO_UID/SUDO_GID, PKEXEC_UID, else the login uid.
// Never root itself.
std::optional<InvokingUser> findInvokingUser();

// The front-end candidates of the folder: regular executable files whose names match the pattern,
// ignoring case, sorted by name.
std::vector<std::string> frontEndCandidates(const std::string& folder);

// The loader's work: delay, single-loader mutex, update step, front end.
int loaderMain(const char* delayArgument);

}  // namespace launcher
