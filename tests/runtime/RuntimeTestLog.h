#pragma once
// Sends the log of a runtime test program to a private folder that goes when the program ends,
// so that tests which log leave nothing in the build tree.

#include "runtime/Logger.h"
#include "runtime/UserPath.h"
#include "support/TestSupport.h"

namespace testsupport {

inline void useTemporaryLogFolder() {
  static TempDir folder;
  static const bool ready = [] {
    assign_user_path(folder.path() + "/data");
    Logger::getInstance();
    return true;
  }();
  (void)ready;
}

}  // namespace testsupport
