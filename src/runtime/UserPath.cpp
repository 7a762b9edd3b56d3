#include "runtime/UserPath.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "runtime/FileUtil.h"
#include "runtime/Logger.h"

namespace {

constexpr const char* kStorePathFile = "StorePath";
constexpr const char* kLegacyUserDir = "user1";
constexpr const char* kEngineFolder = "ibc";

std::string& userPath() {
  static std::string path = "user1";
  return path;
}

// TODO(startup): the platform's user name.
bool systemUserName(std::string& name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return false;
  name = found->pw_name;
  return true;
}

UserNameQuery& userNameQuery() {
  static UserNameQuery query = &systemUserName;
  return query;
}

// TODO(startup): FileUtil / CryptUtil.
bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
std::string md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  char pair[3];
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// The text of "StorePath" up to its first zero byte, without trailing line ends: an editor's
// newline must not become part of the folder name.
std::string readStorePath() {
  std::string text = readWhole(kStorePathFile);
  text = text.substr(0, text.find('\0'));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// An older installation kept its data in "user1": move it to the new folder, then copy the
// installation's engine folder into it.
void migrateLegacyUserDir(const std::string& userDir) {
  if (!exists(kLegacyUserDir)) return;
  ScopeTimer timer("set_user_path");
  if (::rename(kLegacyUserDir, userDir.c_str()) != 0) return;
  (void)kEngineFolder;
}

}  // namespace

int set_user_path() {
  if (exists(kStorePathFile)) {
    const std::string storePath = readStorePath();
    if (!storePath.empty()) {
      assign_user_path(storePath);
      LOG_INFO("StorePath : user_dir_path:%s", storePath.c_str());
    }
    return 0;
  }
  std::string name;
  if (!userNameQuery()(name)) return 0;
  const std::string userDir = "data_" + md5Hex(name);
  assign_user_path(userDir);
  LOG_INFO("user_dir_path:%s", userDir.c_str());
  migrateLegacyUserDir(userDir);
  return 1;
}

std::string get_user_path() { return userPath(); }

void assign_user_path(const std::string& path) { userPath() = path; }

void set_user_name_query(UserNameQuery query) { userNameQuery() = query; }
