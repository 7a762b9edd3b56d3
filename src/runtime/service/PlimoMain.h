#pragma once
// The entry of the core service: start-up, the wait for the server thread, and the exit status.

#include <string>

// Exit status: 0 after "dataupdate", "fixdata" or when another instance of this user serves the port;
// 1 when the listen address is not a loopback one, when the user data directory cannot be created or
// when another process holds its lock; -1 when the server cannot be built; otherwise the server's.
int PlimoMain(int argc, char* argv[]);

// The text that names the instance mutex: the last ":"-separated piece of the listen address.
std::string portOfAddress(const std::string& address);

// Takes the single-instance lock "__Plimo_Mutex__" + port for the rest of the process's life.
// true when another process of this user holds it already; a name held by another user's process is
// logged and does not count.
bool createInstanceMutex(const std::string& port);

// Takes the exclusive lock on "plimo.lock" in the user data directory for the rest of the process's
// life, so that no second service (of any port) opens the same store; false, logged, when another
// process holds it or it cannot be taken.
bool holdUserDataLock();

// Whether the service may listen on the address (loopback only); a refusal is logged with its reason.
bool listenAddressAccepted(const std::string& address);

// Takes a shared lock on the service's own executable for the rest of the process's life, which
// keeps the installation's update loader from replacing files under it. A failure is logged only.
void holdExecutableLock();

// Logs the signal; SIGINT then ends the process with status 0, SIGABRT carries on. Until the user
// data directory is accepted and its log open, the record goes to standard error alone, written
// with nothing but write(2), and no log or folder is made for it.
void signalHandler(int signum);

// Deletes old files from the installation's "../logs" ("log*") and the security engine's daily
// logs ("engine*.txt"), each only when the folder holds more such files than `days`.
void cleanOldLogs(unsigned days);
