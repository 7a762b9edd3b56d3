// New mail through the real engine: encrypted, signed or both for the recipients, the failure codes
// passed on, and no clear text left behind in the private temporary folder.

#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "SecurityTestSupport.h"
#include "mailcore/MCObject.h"
#include "runtime/FileUtil.h"
#include "runtime/StrUtil.h"
#include "security/EngineBuffer.h"
#include "store/MailBuilder.h"

using mailcore::Ref;
using namespace securitytest;

namespace {

// Names every entry of the engine's temporary folder except . and ..; a folder that cannot be
// opened gives an empty list.
std::vector<std::string> tempFiles() {
  std::vector<std::string> names;
  const std::string folder = StrUtil::ws2s(FileUtil::getTempPathW());
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  return names;
}

class MailEncryptTest : public SecurityTest {
 protected:
  // A key server and an initialised engine for every test; init_engine answers 0 on success.
  void SetUp() override {
    SecurityTest::SetUp();
    startKeyServer();
    ASSERT_EQ(0, SecurityTool::init_engine());
  }

  // A clear mail from kAlice to kBob whose body holds the text the checks look for.
  Ref<mailcore::Data> plainMail() {
    int error = 0;
    Ref<mailcore::Data> data = createMail({}, error, kAlice, "Alice", kBob, "", "", "secret plans", "",
                                          "<p>the secret is 42</p>", {}, {});
    EXPECT_EQ(error, 0);
    return data;
  }
  mailcore::AutoreleasePool pool_;
};

TEST_F(MailEncryptTest, EveryModeReadsBackForTheRecipient) {
  enrol(kBob);
  enrol(kAlice);
  // Modes 1, 10 and 11 with both keys enrolled. The clear text must be absent only for modes 10
  // and up; each result must decrypt for kBob (answer 1), and no temporary file may remain after
  // any mode.
  for (int mode : {1, 10, 11}) {
    int error = 0;
    const Ref<mailcore::Data> protectedMail = createEncryMail(plainMail(), mode, error, kAlice);
    ASSERT_TRUE(protectedMail) << mode;
    EXPECT_EQ(error, mail_builder::kEngineOk);
    const std::string text(protectedMail->bytes(), protectedMail->length());
    if (mode >= 10) {
      EXPECT_EQ(text.find("the secret is 42"), std::string::npos) << mode;
    }
    EngineBuffer out;
    EXPECT_EQ(1, SecurityTool::decryMailMemNoCopy(text.data(), text.size(), out, kBob)) << mode;
    EXPECT_TRUE(tempFiles().empty());
  }
}

// Nothing is enrolled here, so signing for kAlice fails; the error must be neither 0 nor
// kEngineOk.
TEST_F(MailEncryptTest, EngineFailureIsPassedOnAndLeavesNoFile) {
  int error = 0;
  // No key for the sender: the engine refuses to sign.
  EXPECT_FALSE(createEncryMail(plainMail(), 11, error, kAlice));
  EXPECT_NE(error, mail_builder::kEngineOk);
  EXPECT_NE(error, 0);
  EXPECT_TRUE(tempFiles().empty());
  // An empty mail also gives no result; the error is not checked for it.
  EXPECT_FALSE(createEncryMail(Ref<mailcore::Data>(), 11, error, kAlice));
}

}  // namespace
