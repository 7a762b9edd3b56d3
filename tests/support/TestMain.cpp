// The main of every test program. It ignores SIGPIPE and ends as the service does, with _exit: singletons keep threads
// (the calendar's timer, the store's start-up and log-in threads) that would otherwise run on while
// the process's static objects are destroyed under them.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "runtime/UserPath.h"
#include "support/TestSupport.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#if defined(__SANITIZE_THREAD__)
// SQLite reads a WAL index's header and read marks without a lock (walIndexTryHdr reads the header
// twice and compares; walTryBeginRead reads the marks) and checks what it read again once it holds
// the read lock, retrying when anything changed. Connections that write the index meanwhile (the one
// rebuilding it after every connection closed, walIndexRecover, or one taking a read mark) do so
// under SQLite's own locks, which ThreadSanitizer does not see as ordering those early reads:
// connections on threads opening one database at once are reported now and then, although SQLite
// never uses a value read that way without checking it.
extern "C" const char* __tsan_default_suppressions() {
  return "race:walTryBeginRead\n"
         "race:walIndexTryHdr\n"
         "race:walIndexRecover\n";
}
#endif

int main(int argc, char** argv) {
  // As in the service: a peer that hangs up makes a write fail, not the process end.
  ::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  // Code under test that logs before a test chooses a user data directory would otherwise make the
  // placeholder's "user1/logs" in the directory the program was started from (the source tree, when
  // it is run by hand). Such a log goes to a private folder instead, removed when the program ends.
  int result = 0;
  {
    const testsupport::TempDir userData;
    assign_user_path(userData / "data");
    testsupport::setProgramUserFolder(userData / "data");
    result = RUN_ALL_TESTS();
  }
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips the leak check that would run at exit: run it here (it ends the process on a leak).
  __lsan_do_leak_check();
#endif
  _exit(result);
}
