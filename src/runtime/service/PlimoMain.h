#pragma once
// The entry of the core service: start-up, the wait for the server thread, and the exit status.

#include <string>

// Exit status: 0 after "dataupdate", "fixdata" or when another instance serves the port; 1 when the
// user data directory cannot be created; -1 when the server cannot be built; otherwise the server's.
int PlimoMain(int argc, char* argv[]);

// The text that names the instance mutex: the last ":"-separated piece of the listen address.
std::string portOfAddress(const std::string& address);

// Takes the single-instance lock "__Plimo_Mutex__" + port for the rest of the process's life.
// true when another process holds it already.
bool createInstanceMutex(const std::string& port);

// Takes a shared lock on the service's own executable for the rest of the process's life, which
// keeps the installation's update loader from replacing files under it. A failure is logged only.
void holdExecutableLock();

// Logs the signal; SIGINT then ends the process with status 0, SIGABRT carries on.
void signalHandler(int signum);

// Deletes old files from the installation's "../logs" ("log*") and the security engine's daily
// logs ("engine*.txt"), each only when the folder holds more such files than `days`.
void cleanOldLogs(unsigned days);
