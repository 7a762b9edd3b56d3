// The launcher has no user data directory. The file utilities it shares with the service confine
// recursive deletes and temporary files to that directory; here that is the launcher's own folder.

#include "runtime/FileUtil.h"
#include "runtime/UserPath.h"

std::string get_user_path() { return FileUtil::getModuleDir(); }
