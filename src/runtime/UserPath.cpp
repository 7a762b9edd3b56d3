#include "runtime/UserPath.h"

namespace {
std::string& userPath() {
  static std::string path = "user1";
  return path;
}
}  // namespace

std::string get_user_path() { return userPath(); }

void assign_user_path(const std::string& path) { userPath() = path; }
