// Engine set-up, the data version and the engine settings.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "runtime/FileUtil.h"
#include "runtime/IniFile.h"
#include "security/SecurityTestSupport.h"

namespace securitytest {
namespace {

// The order in which a fresh setup.ini stores its keys; it differs from the display order that
// GetGlobalAttr returns.
const char* const kFileOrder[] = {"m_UseIBC",          "m_UseIBCWithParam",     "m_IBCAddressWithParam",
                                  "m_UseCrossDomain",  "m_ExchangeServerIP",    "m_ExchangeServerPort",
                                  "m_ExchangeServerSSLPort", "m_VerifyCertType", "m_DefaultIBCServer",
                                  "m_UseDefaultIBCServer", "m_SOAPTimeout",     "m_IBCAddress",
                                  "m_IBCKey"};

// A full set of settings aimed at one key server address, with m_IBCKey "0" for key storage 1 and
// a five-second time-out.
SetupValues keyServerValues(const std::string& address) {
  SetupValues v;
  v.m_UseIBC = "1";
  v.m_IBCAddress = address;
  v.m_UseIBCWithParam = "0";
  v.m_ExchangeServerIP = "127.0.0.1";
  v.m_UseCrossDomain = "0";
  v.m_ExchangeServerSSLPort = "443";
  v.m_ExchangeServerPort = "80";
  v.m_UseDefaultIBCServer = "0";
  v.m_VerifyCertType = "vctNone";
  v.m_IBCKey = "0";
  v.m_SOAPTimeout = "5";
  return v;
}

using SecuritySetupTest = SecurityTest;

// A fresh data folder gets version "1", a complete setup.ini with m_UseIBC "1" and a server
// address, key storage 1 and an ibc folder, all without a forced parameter exchange.
TEST_F(SecuritySetupTest, FreshDirectoryGetsDefaultsAndNeedsNoNetwork) {
  EXPECT_EQ(0, SecurityTool::VersionCheck());
  EXPECT_EQ("1", testsupport::readFile(dataDir() + "/FerrixDataVersion"));
  EXPECT_EQ(0, SecurityTool::init_engine());
  IniFile ini(dataDir() + "/setup.ini");
  std::vector<std::string> keys;
  for (const auto& entry : ini.entries()) keys.push_back(entry.key);
  EXPECT_EQ(std::vector<std::string>(std::begin(kFileOrder), std::end(kFileOrder)), keys);
  EXPECT_EQ("1", ini.getValue("setup", "m_UseIBC"));
  EXPECT_EQ("vctNone", ini.getValue("setup", "m_VerifyCertType"));
  EXPECT_FALSE(ini.getValue("setup", "m_IBCAddress").empty());
  EXPECT_EQ(1, SecurityTool::getKeyStorage());
  EXPECT_EQ(std::string::npos, log().find("ForceExchangeParameters forceUpdate"));
  EXPECT_TRUE(FileUtil::fileExists(dataDir() + "/ibc"));
}

// "-3" and the empty file both count as below one and become "1"; "1" and "7" are left as they
// are.
TEST_F(SecuritySetupTest, DataVersionIsWrittenOnlyBelowOne) {
  const struct {
    const char* before;
    const char* after;
  } cases[] = {{"1", "1"}, {"-3", "1"}, {"", "1"}, {"7", "7"}};
  for (const auto& c : cases) {
    testsupport::writeFile(dataDir() + "/FerrixDataVersion", c.before);
    EXPECT_EQ(0, SecurityTool::VersionCheck());
    EXPECT_EQ(c.after, testsupport::readFile(dataDir() + "/FerrixDataVersion")) << c.before;
  }
}

TEST_F(SecuritySetupTest, SharedKeysAreCopiedOnlyFromAPrivateFolderAndNeverOverwrite) {
  const std::string shared = dir_ / "public";
  const std::string keys = shared + "/Documents/TELB/PrivateFiles/X@Y";
  ASSERT_TRUE(FileUtil::makeDirs(keys));
  testsupport::writeFile(keys + "/private.se", "shared");
  testsupport::writeFile(shared + "/Documents/TELB/kept", "shared");
  ASSERT_TRUE(FileUtil::makeDirs(dataDir() + "/ibc"));
  testsupport::writeFile(dataDir() + "/ibc/kept", "mine");
  ::setenv("PUBLIC", shared.c_str(), 1);
  ::chmod((shared + "/Documents/TELB").c_str(), 0777);
  EXPECT_EQ(0, SecurityTool::VersionCheck());
  EXPECT_FALSE(FileUtil::fileExists(dataDir() + "/ibc/PrivateFiles/X@Y/private.se"));

  ::chmod((shared + "/Documents/TELB").c_str(), 0700);
  ::unlink((dataDir() + "/FerrixDataVersion").c_str());
  EXPECT_EQ(0, SecurityTool::VersionCheck());
  ::unsetenv("PUBLIC");
  EXPECT_EQ("shared", testsupport::readFile(dataDir() + "/ibc/PrivateFiles/X@Y/private.se"));
  // A file already in the user's ibc folder is kept; the shared "kept" does not replace it.
  EXPECT_EQ("mine", testsupport::readFile(dataDir() + "/ibc/kept"));
}

// A shared key its group may write is copied as the user's own: the engine would refuse the copy
// with the shared file's mode.
TEST_F(SecuritySetupTest, ASharedKeyIsCopiedAsTheUsersOwn) {
  const std::string shared = dir_ / "public";
  const std::string keys = shared + "/Documents/TELB/PrivateFiles/X@Y";
  ASSERT_TRUE(FileUtil::makeDirs(keys));
  testsupport::writeFile(keys + "/private.se", "shared");
  // The shared key is group-writable (0664); the copy must still come out 0600 and owned by the
  // effective user.
  ASSERT_EQ(0, ::chmod((keys + "/private.se").c_str(), 0664));
  ::setenv("PUBLIC", shared.c_str(), 1);
  EXPECT_EQ(0, SecurityTool::VersionCheck());
  ::unsetenv("PUBLIC");
  const std::string copy = dataDir() + "/ibc/PrivateFiles/X@Y/private.se";
  EXPECT_EQ("shared", testsupport::readFile(copy));
  struct stat info {};
  // lstat shows the copy is a regular file of its own, not a link back to the shared one.
  ASSERT_EQ(0, ::lstat(copy.c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 07777);
  EXPECT_EQ(::geteuid(), info.st_uid);
}

TEST_F(SecuritySetupTest, WithParameterModeOnARefusedPortRetriesThriceAndAgainNextCall) {
  // A free loopback port with nothing listening refuses each connection, and the two-second
  // time-out keeps the retries short.
  const std::uint16_t port = testsupport::freeLoopbackPort();
  IniFile ini(dataDir() + "/setup.ini");
  ini.setValue("setup", "m_UseIBC", "0");
  ini.setValue("setup", "m_UseIBCWithParam", "1");
  ini.setValue("setup", "m_IBCAddressWithParam", "127.0.0.1:" + std::to_string(port));
  ini.setValue("setup", "m_SOAPTimeout", "2");
  ASSERT_EQ(0, ini.save());
  EXPECT_EQ(SecurityTool::kSetupFailed, SecurityTool::init_engine());
  std::string text = log();
  std::size_t at = 0;
  // Each search starts where the last one matched, so the three attempts must be logged in the
  // order 3, 2, 1.
  for (const char* count : {"count=3", "count=2", "count=1"}) {
    at = text.find(count, at);
    ASSERT_NE(std::string::npos, at) << count;
  }
  EXPECT_NE(std::string::npos, text.find("sdk ForceExchangeParameters error"));
  EXPECT_EQ(SecurityTool::kSetupFailed, SecurityTool::initAndDownloadKey(kAlice, kPinA));
  // The next call starts over at count=3 after the first run's entries rather than counting the
  // earlier failure as a finished exchange.
  EXPECT_NE(std::string::npos, log().find("count=3", at));
}

TEST_F(SecuritySetupTest, ExchangeServerModeNeverCountsAsExchangedAfterThreeFailures) {
  startKeyServer();
  IniFile ini(dataDir() + "/setup.ini");
  ini.setValue("setup", "m_UseIBC", "0");
  ini.setValue("setup", "m_UseIBCWithParam", "0");
  ini.setValue("setup", "m_ExchangeServerIP", "127.0.0.1");
  ini.setValue("setup", "m_ExchangeServerPort", std::to_string(testsupport::freeLoopbackPort()));
  // The exchange server's port is refused, while the default key server is live, so the log and
  // the key server's request log show what was tried after the exchange failed.
  ini.setValue("setup", "m_UseDefaultIBCServer", "1");
  ini.setValue("setup", "m_DefaultIBCServer", server_->address());
  ASSERT_EQ(0, ini.save());
  EXPECT_EQ(SecurityTool::kSetupFailed, SecurityTool::init_engine());
  const std::string text = log();
  EXPECT_NE(std::string::npos, text.find("SM_GLOBAL_PARAMEXCHANGE_SERVER=127.0.0.1:"));
  // Exchange-server mode logs a single attempt (count=1) before reporting the error.
  EXPECT_NE(std::string::npos, text.find("count=1"));
  EXPECT_NE(std::string::npos, text.find("ForceExchangeParameters error ret="));
  EXPECT_NE(std::string::npos, text.find("RefreshDevices"));
  EXPECT_NE(std::string::npos, server_->requestLog().find("IRL"));
}

TEST_F(SecuritySetupTest, SettingsRoundTripAsJsonInDisplayOrder) {
  SetupValues v = keyServerValues("127.0.0.1:1");
  v.m_IBCAddressWithParam = "param \"host\"";
  int result = 0;
  EXPECT_EQ(1, SecurityTool::SetGlobalAttr(v, result));
  EXPECT_EQ(1, result);
  std::string text;
  EXPECT_EQ(1, SecurityTool::GetGlobalAttr(text));
  // ordered_json keeps the keys in the order the text gives them, which is checked against the
  // display order below.
  const auto json = nlohmann::ordered_json::parse(text);
  std::vector<std::string> order;
  for (const auto& item : json.items()) order.push_back(item.key());
  const std::vector<std::string> expected = {
      "m_UseIBC",          "m_IBCAddress",           "m_UseIBCWithParam", "m_IBCAddressWithParam",
      "m_UseCrossDomain",  "m_ExchangeServerIP",     "m_ExchangeServerPort", "m_ExchangeServerSSLPort",
      "m_VerifyCertType",  "m_IBCKey",               "m_DefaultIBCServer", "m_SOAPTimeout",
      "m_UseDefaultIBCServer"};
  EXPECT_EQ(expected, order);
  // The quotes in the value survive the JSON escaping intact.
  EXPECT_EQ("param \"host\"", json["m_IBCAddressWithParam"]);
  EXPECT_EQ("5", json["m_SOAPTimeout"]);
  EXPECT_EQ("127.0.0.1:1", json["m_IBCAddress"]);
}

TEST_F(SecuritySetupTest, FreshDirectorySettingsShowZeroTimeout) {
  std::string text;
  EXPECT_EQ(1, SecurityTool::GetGlobalAttr(text));
  // Reading settings from a fresh folder writes setup.ini and shows a time-out of "0".
  EXPECT_EQ("0", nlohmann::json::parse(text)["m_SOAPTimeout"]);
  EXPECT_TRUE(FileUtil::fileExists(dataDir() + "/setup.ini"));
}

TEST_F(SecuritySetupTest, RefusedSettingsLeaveTheFileUnchanged) {
  int result = 0;
  ASSERT_EQ(1, SecurityTool::SetGlobalAttr(keyServerValues("127.0.0.1:1"), result));
  const std::string before = testsupport::readFile(dataDir() + "/setup.ini");
  const struct {
    const char* name;
    std::string SetupValues::*field;
    std::string value;
  } cases[] = {{"time-out not a number", &SetupValues::m_SOAPTimeout, "ten"},
               {"time-out with a sign", &SetupValues::m_SOAPTimeout, "-5"},
               {"CR LF adds a key", &SetupValues::m_IBCAddress, "host\r\nm_IBCKey=1"},
               {"LF alone", &SetupValues::m_DefaultIBCServer, "a\nb"},
               {"too long", &SetupValues::m_ExchangeServerIP, std::string(300, 'h')}};
  for (const auto& c : cases) {
    SetupValues v = keyServerValues("127.0.0.1:1");
    v.*c.field = c.value;
    EXPECT_EQ(SecurityTool::kInvalidArgument, SecurityTool::SetGlobalAttr(v, result)) << c.name;
    EXPECT_EQ(SecurityTool::kInvalidArgument, result) << c.name;
    // After a refusal the file is byte for byte as before, and the engine still starts with the
    // last accepted settings.
    EXPECT_EQ(before, testsupport::readFile(dataDir() + "/setup.ini")) << c.name;
  }
  EXPECT_EQ(0, SecurityTool::init_engine());
}

TEST_F(SecuritySetupTest, OnlyAChangedServerValueForcesTheExchange) {
  int result = 0;
  SetupValues v = keyServerValues("127.0.0.1:1");
  ASSERT_EQ(1, SecurityTool::SetGlobalAttr(v, result));
  // The second call changes only m_IBCKey and the time-out: storage goes to 2, but the log must
  // show "force update :0".
  v.m_IBCKey = "1";
  v.m_SOAPTimeout = "";
  ASSERT_EQ(1, SecurityTool::SetGlobalAttr(v, result));
  EXPECT_EQ(2, SecurityTool::getKeyStorage());
  // Changing the server address forces the exchange again, so a third "force update :1" follows
  // the ":0".
  v.m_IBCAddress = "127.0.0.1:2";
  ASSERT_EQ(1, SecurityTool::SetGlobalAttr(v, result));
  const std::string text = log();
  const std::size_t first = text.find("force update :1");
  const std::size_t second = text.find("force update :0", first);
  EXPECT_NE(std::string::npos, first);
  EXPECT_NE(std::string::npos, second);
  EXPECT_NE(std::string::npos, text.find("force update :1", second));
  IniFile ini(dataDir() + "/setup.ini");
  // An empty time-out is stored as empty rather than replaced with a default.
  EXPECT_EQ("", ini.getValue("setup", "m_SOAPTimeout"));
}

}  // namespace
}  // namespace securitytest
