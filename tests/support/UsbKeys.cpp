/*
 * Drives the staged ferrix-usbkey tool as a child process to build simulated USB keys. runProgram
 * spawns a program and waits for its exit status. makeUsbKey calls it once to blank the key
 * folder, then once for each identity to put that identity's key on it, and stops at the first
 * nonzero status.
 */
#include "support/UsbKeys.h"

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

extern char** environ;

namespace testsupport {

int runProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // args[0] is used as a path, since posix_spawn does no PATH search.
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  // waitpid is retried when a signal interrupts it, so the status returned is the one from the
  // child's end.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void makeUsbKey(const std::string& folder, const UsbKeySpec& spec, const std::vector<KeyOnDevice>& keys,
                const std::string& server, const std::string& serverFolder) {
  const std::string tool = stageDir() + "/ferrix-usbkey";
  // On failure ASSERT_EQ returns only from makeUsbKey, so the calling test goes on unless it
  // checks for a fatal failure.
  ASSERT_EQ(0, runProgram({tool, "blank", folder, "--name", spec.name, "--vid", spec.vid, "--pid", spec.pid,
                           "--serial", spec.serial, "--prefix", spec.prefix, "--pin", spec.pin}))
      << "blank key " << folder;
  for (const auto& key : keys) {
    ASSERT_EQ(0, runProgram({tool, "put", folder, "--identity", key.identity, "--password", key.password, "--pin",
                             spec.pin, "--server", server, "--enrol", serverFolder}))
        << "key of " << key.identity << " onto " << folder;
  }
}

}  // namespace testsupport
