// Identity keys against the key server program, and the second-factor code with the token download.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "runtime/CryptUtil.h"
#include "runtime/FileUtil.h"
#include "runtime/FrontMessageQueue.h"
#include "runtime/Logger.h"
#include "security/SecurityTestSupport.h"
#include "support/DistrustedFiles.h"

namespace securitytest {
namespace {

using SecurityKeysTest = SecurityTest;

std::string keyFile(const std::string& dataDir, const std::string& upper) {
  return dataDir + "/ibc/PrivateFiles/" + upper + "/private.se";
}

TEST_F(SecurityKeysTest, DownloadAnswersByMembership) {
  startKeyServer();
  ASSERT_EQ(0, SecurityTool::init_engine());
  // Unknown to the server; registered but not active.
  EXPECT_EQ(10001, SecurityTool::DownloadKey(kCarol, pinOf(kCarol)));
  ASSERT_EQ(1, SecurityTool::registerMailId(kBob, pinOf(kBob)));
  EXPECT_EQ(10002, SecurityTool::DownloadKey(kBob, pinOf(kBob)));
  EXPECT_EQ(SecurityTool::kKeyNotReady, SecurityTool::isKeyReady(kBob));
  const struct {
    int status;
    int code;
  } statuses[] = {{0, 1}, {1, 10001}, {5, 10005}, {-7, -7}, {64, 64}};
  for (const auto& s : statuses) EXPECT_EQ(s.code, SecurityTool::memberStatusToCode(s.status));
}

TEST_F(SecurityKeysTest, TheMembershipMarkerDownloadsDespiteARefusedQuery) {
  startKeyServer({"--refuse", "STATUS"});
  ASSERT_EQ(0, SecurityTool::init_engine());
  enrol(kBob);
  ASSERT_EQ(1, SecurityTool::deleteKeyById(kBob));
  EXPECT_EQ(20027, SecurityTool::DownloadKey(kBob, pinOf(kBob)));
  testsupport::writeFile(path("GetMemberStatusUserAllWaysExist"), "");
  EXPECT_EQ(1, SecurityTool::DownloadKey(kBob, pinOf(kBob)));
}

TEST_F(SecurityKeysTest, ActivationLogsInAndALocalKeyNeedsItsPin) {
  startKeyServer();
  enrol(kAlice);
  EXPECT_EQ(1, SecurityTool::isUserExists(kAlice));
  EXPECT_TRUE(FileUtil::fileExists(keyFile(dataDir(), "ALICE@EXAMPLE.TEST")));
  EXPECT_EQ(-93, SecurityTool::DownloadKey(kAlice, "wrong"));
  EXPECT_EQ(1, SecurityTool::DownloadKey(kAlice, pinOf(kAlice)));
  // Without its end line the file is no key, and the key server is asked again.
  const std::string file = keyFile(dataDir(), "ALICE@EXAMPLE.TEST");
  std::string text = testsupport::readFile(file);
  testsupport::writeFile(file, text.substr(0, text.find("-----END")));
  EXPECT_EQ(0, SecurityTool::isUserExists(kAlice));
  EXPECT_EQ(1, SecurityTool::DownloadKey(kAlice, pinOf(kAlice)));
  EXPECT_EQ(1, SecurityTool::isUserExists(kAlice));
}

// The bridge's own look at the key file, after the engine's, judges it as every file of the user's.
TEST_F(SecurityKeysTest, AKeyFileAnotherUserCouldHaveChosenIsNoKey) {
  Logger::installFailureLog();  // the refusal is reported below the logger
  startKeyServer();
  enrol(kAlice);
  const std::string file = keyFile(dataDir(), "ALICE@EXAMPLE.TEST");
  const std::string folder = file.substr(0, file.rfind('/'));
  const std::string good = testsupport::readFile(file);
  int index = 0;
  for (const auto& c : testsupport::distrustCases()) {
    SCOPED_TRACE(c.name);
    if (!testsupport::canPlant(c.how)) continue;
    std::filesystem::remove_all(folder);  // a link in its place goes, not what it leads to
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    testsupport::writeFile(file, good);
    ASSERT_EQ(0, ::chmod(file.c_str(), 0600));
    ASSERT_EQ(1, SecurityTool::isUserExists(kAlice));
    const std::string elsewhere = path("elsewhere" + std::to_string(index++));
    ASSERT_TRUE(std::filesystem::create_directory(elsewhere));
    const std::string refusal = testsupport::plantDistrusted(c.how, file, elsewhere) + ": not read";
    ASSERT_NE(": not read", refusal);
    EXPECT_EQ(0, SecurityTool::isUserExists(kAlice));
    EXPECT_NE(std::string::npos, testsupport::logText().find(refusal)) << testsupport::logText();
  }
}

TEST_F(SecurityKeysTest, OnlyTheLaterRegistrationIsActivated) {
  startKeyServer();
  ASSERT_EQ(0, SecurityTool::init_engine());
  ASSERT_EQ(1, SecurityTool::registerMailId(kBob, "first-pin"));
  const std::string firstCode = server_->latestCode(kBob);
  ASSERT_EQ(1, SecurityTool::registerMailId(kDave, pinOf(kDave)));
  const std::size_t events = FrontMessageQueue::getInstance()->size();
  EXPECT_EQ(1, SecurityTool::activeAndDownloadEx(firstCode));
  ASSERT_EQ(events + 1, FrontMessageQueue::getInstance()->size());
  EXPECT_EQ("registibc", FrontMessageQueue::getInstance()->front()->type);
  EXPECT_EQ(kBob, FrontMessageQueue::getInstance()->front()->msg);
  EXPECT_EQ(1, SecurityTool::isKeyReady(kBob));
  // Both stay pending: the same code is tried on both again.
  EXPECT_EQ(1, SecurityTool::activeAndDownloadEx(firstCode));
  const std::string requests = server_->requestLog();
  std::size_t activations = 0;
  for (std::size_t at = requests.find("ACTIVATE"); at != std::string::npos; at = requests.find("ACTIVATE", at + 1)) {
    ++activations;
  }
  EXPECT_EQ(4u, activations);
  EXPECT_EQ(SecurityTool::kKeyNotReady, SecurityTool::isKeyReady(kDave));
  EXPECT_EQ(1, SecurityTool::DownloadKey(kBob, "first-pin"));
}

TEST_F(SecurityKeysTest, OverlongOrHostileTextsAreRefused) {
  startKeyServer();
  ASSERT_EQ(0, SecurityTool::init_engine());
  const std::string longText(256, 'a');
  EXPECT_EQ(SecurityTool::kInvalidArgument, SecurityTool::DownloadKey(longText, "pin"));
  EXPECT_EQ(SecurityTool::kInvalidArgument, SecurityTool::DownloadKey(kAlice, longText));
  EXPECT_EQ(SecurityTool::kInvalidArgument, SecurityTool::setKeyEntry(longText, "pin", ""));
  EXPECT_EQ(SecurityTool::kInvalidArgument, SecurityTool::registerMailId(kAlice, longText));
  EXPECT_EQ(SecurityTool::kInvalidArgument, SecurityTool::modifyKeyPassword(kAlice, "a", longText));
  // A path in place of an address never names a file outside the key folder.
  testsupport::writeFile(dataDir() + "/private.se", "-----BEGIN IBC PRIVATE KEY-----\n-----END IBC PRIVATE KEY-----\n");
  EXPECT_NE(1, SecurityTool::isUserExists("../../.."));
  EXPECT_NE(1, SecurityTool::isUserExists(".."));
}

TEST_F(SecurityKeysTest, DeleteAndChangePin) {
  startKeyServer();
  enrol(kAlice);
  EXPECT_EQ(1, SecurityTool::modifyKeyPassword(kAlice, pinOf(kAlice), "new-pin"));
  EXPECT_EQ(-93, SecurityTool::DownloadKey(kAlice, pinOf(kAlice)));
  EXPECT_EQ(1, SecurityTool::DownloadKey(kAlice, "new-pin"));
  EXPECT_EQ(1, SecurityTool::deleteKeyById("ALICE@EXAMPLE.TEST"));
  EXPECT_EQ(0, SecurityTool::isUserExists(kAlice));
}

TEST_F(SecurityKeysTest, SecondFactorCodeThenTokenDownload) {
  startKeyServer();
  ASSERT_EQ(0, SecurityTool::init_engine());
  enrol(kBob);
  ASSERT_EQ(1, SecurityTool::deleteKeyById(kBob));
  EngineBuffer answer;
  // Nothing asked yet: the token download has no server to go to.
  EXPECT_EQ(SecurityTool::kMissingArgument, SecurityTool::DownloadKeyWithToken(kBob, pinOf(kBob), "123456"));
  EXPECT_EQ(SecurityTool::kMissingArgument, SecurityTool::GetVerifyCode("", pinOf(kBob), "", answer));
  EXPECT_EQ(SecurityTool::kMissingArgument, SecurityTool::GetVerifyCode(kBob, "", server_->address(), answer));
  ASSERT_EQ(1, SecurityTool::GetVerifyCode(kBob, pinOf(kBob), server_->address(), answer));
  EXPECT_GT(answer.size, 0u);
  EXPECT_EQ(std::string::npos, server_->requestLog().find(pinOf(kBob)));
  const std::string code = server_->latestCode(kBob);
  ASSERT_FALSE(code.empty());
  EXPECT_NE(1, SecurityTool::DownloadKeyWithToken(kBob, pinOf(kBob), "000000"));
  EXPECT_EQ(1, SecurityTool::DownloadKeyWithToken(kBob, pinOf(kBob), code));
  EXPECT_EQ(1, SecurityTool::isKeyReady(kBob));
}

TEST_F(SecurityKeysTest, SecondFactorFailureCarriesTheEngineText) {
  startKeyServer({"--refuse", "TWOFACTOR=20020"});
  EngineBuffer answer;
  const int r = SecurityTool::GetVerifyCode(kBob, pinOf(kBob), server_->address(), answer);
  EXPECT_EQ(20020, r);
  ASSERT_NE(nullptr, answer.data);
  EXPECT_TRUE(answer.serviceAllocated);
  EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(answer.data)) + 1, answer.size);
  EXPECT_EQ(std::string::npos, std::string(reinterpret_cast<const char*>(answer.data)).find("登陆"));
}

TEST_F(SecurityKeysTest, SecondFactorWithoutServerArgumentUsesTheKeyServerSetting) {
  startKeyServer();
  ASSERT_EQ(0, SecurityTool::init_engine());
  enrol(kBob);
  EngineBuffer answer;
  // "https://" + address + ":443": the engine takes the first port, the key server's own.
  ASSERT_EQ(1, SecurityTool::GetVerifyCode(kBob, pinOf(kBob), "", answer));
  // That address is where the token download goes.
  ASSERT_EQ(1, SecurityTool::deleteKeyById(kBob));
  EXPECT_EQ(1, SecurityTool::DownloadKeyWithToken(kBob, pinOf(kBob), server_->latestCode(kBob)));
  testsupport::writeFile(dataDir() + "/setup.ini", "[setup]\r\nm_IBCAddress=\r\n");
  EXPECT_EQ(SecurityTool::kMissingArgument, SecurityTool::GetVerifyCode(kBob, pinOf(kBob), "", answer));
}

TEST_F(SecurityKeysTest, LogInSignatureIsHexAndIdentityInBase64) {
  startKeyServer();
  enrol(kAlice);
  EngineBuffer out;
  EXPECT_EQ(-1, SecurityTool::CryptSignDatas(nullptr, kAlice, out));
  ASSERT_EQ(1, SecurityTool::CryptSignDatas("challenge 1234", kAlice, out));
  EXPECT_TRUE(out.serviceAllocated);
  const std::string decoded = CryptUtil::base64DecodeString(out.dataString());
  const std::size_t plus = decoded.find('+');
  ASSERT_NE(std::string::npos, plus);
  EXPECT_EQ(kAlice, decoded.substr(plus + 1));
  EXPECT_GT(plus, 100u);
  EXPECT_EQ(std::string::npos, decoded.substr(0, plus).find_first_not_of("0123456789abcdef"));
  EngineBuffer none;
  EXPECT_EQ(-30, SecurityTool::CryptSignDatas("challenge", kCarol, none));
}

TEST_F(SecurityKeysTest, ADestroyedEngineIsCreatedAgainWithoutANewSetUp) {
  startKeyServer();
  enrol(kAlice);
  const int first = SecurityTool::getEngineHandle();
  EXPECT_EQ(1, SecurityTool::destroyEngine());
  EXPECT_EQ(-1, SecurityTool::getEngineHandle());
  EXPECT_EQ(1, SecurityTool::destroyEngine());
  EXPECT_EQ(1, SecurityTool::isReg());
  EXPECT_GT(SecurityTool::getEngineHandle(), first);
  EXPECT_EQ(1, SecurityTool::isKeyReady(kAlice));
  std::string text = log();
  std::size_t setups = 0;
  for (std::size_t at = text.find(": setCorssAttr\t"); at != std::string::npos;
       at = text.find(": setCorssAttr\t", at + 1)) {
    ++setups;
  }
  EXPECT_EQ(1u, setups);
}

}  // namespace
}  // namespace securitytest
