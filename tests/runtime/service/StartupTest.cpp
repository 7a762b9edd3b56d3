#include <gtest/gtest.h>

#include <string>

#include "runtime/service/PlimoMain.h"

namespace {

TEST(Startup, PortOfAddressNamesTheInstanceMutex) {
  const struct {
    const char* address;
    const char* port;
  } cases[] = {
      {"127.0.0.1:50051", "50051"},
      {"127.0.0.1:6000", "6000"},
      {"localhost", "localhost"},       // no ":": the whole address
      {"127.0.0.1:", "127.0.0.1"},      // a trailing empty piece is dropped
      {"", ""},
      {":", ""},
      {"[::1]:7000", "7000"},
  };
  for (const auto& c : cases) EXPECT_EQ(portOfAddress(c.address), c.port) << c.address;
}

}  // namespace
