// The engine's key-server calls against a scripted server that answers every request with one fixed,
// odd line: nothing malformed may read as success or as a valid value.
#include "FerrixTestSupport.h"

#include "support/peers/LineServer.h"

namespace ferrixtest {
namespace {

class ScriptedReply : public EngineTest {
 protected:
  // Answers every request with the line (CR LF added).
  void answerWith(const std::string& line) {
    server_ = std::make_unique<testpeers::LineServer>([line](testpeers::LineConnection& c) {
      std::string request;
      if (c.readLine(request)) c.send(line + "\r\n");
    });
    useKeyServer("127.0.0.1:" + std::to_string(server_->port()));
  }

  std::unique_ptr<testpeers::LineServer> server_;
};

TEST_F(ScriptedReply, StatusAndResultMustBeNumbers) {
  for (const char* line : {"+OK", "+OK abc", "+OK 0x", "+OK 2abc", "+OK %20", "+OK 99999999999"}) {
    answerWith(line);
    int status = 64;
    EXPECT_EQ(FERRIX_E_PROTOCOL, GetMemberStatus(handle_, "a@example.com", &status)) << line;
    EXPECT_EQ(64, status) << line;
    if (std::string(line) == "+OK") continue;  // no word: the request was simply done
    int result = 64;
    EXPECT_EQ(FERRIX_E_PROTOCOL, ForgetPassword(handle_, "a@example.com", "", &result)) << line;
  }
  answerWith("+OK 2");
  int status = 64;
  EXPECT_EQ(1, GetMemberStatus(handle_, "a@example.com", &status));
  EXPECT_EQ(FERRIX_MEMBER_PENDING, status);
}

TEST_F(ScriptedReply, ErrorCodeThatWrapsToOneIsNoSuccess) {
  answerWith("-ERR 4294967297 x");
  EXPECT_EQ(FERRIX_E_PROTOCOL, RegisterMailIdEx(handle_, "a@example.com", "p", "r"));
  EXPECT_EQ(FERRIX_E_PROTOCOL, InviteRegister(handle_, "a@example.com"));
  EXPECT_EQ(FERRIX_E_PROTOCOL, ModifyServerPassword(handle_, "a@example.com", "p", "q"));
}

TEST_F(ScriptedReply, DamagedKeyInTheReplyIsRefused) {
  for (const char* line : {"+OK", "+OK not-base64!", "+OK QUJD", "+OK %00"}) {
    answerWith(line);
    EXPECT_EQ(FERRIX_E_PROTOCOL, DownloadMailKey(handle_, "a@example.com", "p")) << line;
    EXPECT_EQ(0, IsUserExists(handle_, "a@example.com", "", 1)) << line;
    EXPECT_EQ(0, IsUserLogined(handle_, "a@example.com")) << line;
  }
}

}  // namespace
}  // namespace ferrixtest
