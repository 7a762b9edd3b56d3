// The shared library as an outside program sees it: exactly the 25 functions, by name.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "support/TestSupport.h"

namespace {

// Checks the built shared library's dynamic symbols against this list of names. Each name must
// resolve through dlopen and dlsym, and the defined dynamic symbols reported by nm must be exactly
// these names, so no C++ symbol shows outside. Two of the functions are also called through the
// pointers looked up.
const char* const kExports[] = {
    "initAuthentication", "initAuthenticationEx", "setAuthServer",      "setAuthData",
    "setDefaultLocalPorts", "setDefaultLocalPortsEx", "getLocalPorts",   "getLocalPortsEx",
    "setErrorMsgFileName", "getErrorMsgData",      "deleteVerifyUser",   "loginNtls",
    "disconnectNtls",      "getNtlsConnectedCount", "setCheckCallBack",  "startXTFA",
    "startBind",           "startBindSSL",         "startVerify",        "startVerify_withfd",
    "get_authRequest",     "get_responseData",     "get_bindRequest",    "secauthsm3_hmac",
    "sm2VerifyLite"};

// The library is taken from the staging directory reported by the test support.
std::string libraryPath() { return testsupport::stageDir() + "/libplimoauth.so"; }

TEST(AuthExports, EveryNameResolves) {
  // RTLD_NOW resolves every undefined reference at load time, so a missing dependency fails here
  // instead of at the first call.
  void* library = ::dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, library) << ::dlerror();
  for (const char* name : kExports) EXPECT_NE(nullptr, ::dlsym(library, name)) << name;
  using Init = int (*)(int);
  using Disconnect = int (*)();
  // Called through pointers cast to the signatures the test assumes; initAuthenticationEx(0) must
  // return 1 and disconnectNtls must return 0.
  EXPECT_EQ(1, reinterpret_cast<Init>(::dlsym(library, "initAuthenticationEx"))(0));
  EXPECT_EQ(0, reinterpret_cast<Disconnect>(::dlsym(library, "disconnectNtls"))());
  // A mangled internal C++ name must not be visible.
  EXPECT_EQ(nullptr, ::dlsym(library, "_ZN9plimoauth11AuthContext11getInstanceEv"));
  ::dlclose(library);
}

TEST(AuthExports, NothingElseIsExported) {
  // The unique_ptr deleter runs pclose even when an assertion ends the test early.
  std::unique_ptr<FILE, int (*)(FILE*)> listing(
      ::popen(("nm -D --defined-only '" + libraryPath() + "'").c_str(), "r"), &::pclose);
  ASSERT_TRUE(listing);
  std::set<std::string> defined;
  char line[1024];
  while (std::fgets(line, sizeof line, listing.get()) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The symbol name is the last space-separated field of each nm line.
    defined.insert(text.substr(text.rfind(' ') + 1));
  }
  // Comparing whole sets catches both a missing name and an extra one.
  EXPECT_EQ(std::set<std::string>(std::begin(kExports), std::end(kExports)), defined);
}

}  // namespace
