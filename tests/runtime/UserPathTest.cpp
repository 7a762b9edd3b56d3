// Files of the user that older versions kept in the installation folder (the working directory) are
// taken into the user data directory once; the installation's file is left as it is.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "RuntimeTestLog.h"
#include "runtime/FileUtil.h"
#include "runtime/UserPath.h"
#include "support/TestSupport.h"

namespace {

class AdoptInstallationFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::useTemporaryLogFolder();
    ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
    ASSERT_EQ(mkdir((root_ / "install").c_str(), 0700), 0);
    ASSERT_EQ(chdir((root_ / "install").c_str()), 0);
    previousUserPath_ = get_user_path();
    assign_user_path(root_ / "user");
  }
  void TearDown() override {
    assign_user_path(previousUserPath_);
    ASSERT_EQ(chdir(previous_), 0);
  }

  std::string installed(const std::string& name) const { return root_ / ("install/" + name); }
  std::string users(const std::string& name) const { return root_ / ("user/" + name); }

  testsupport::TempDir root_;
  std::string previousUserPath_;
  char previous_[4096] = {0};
};

TEST_F(AdoptInstallationFileTest, CopiesOnceIntoAMissingFileAndNeverChangesTheInstallation) {
  const struct {
    const char* name;
    const char* installation;  // null: no such file in the installation
    const char* user;          // null: no such file of the user's yet
    const char* expected;      // the user's file afterwards; null: none
  } cases[] = {
      {"filters.xml", "<filter>old</filter>", nullptr, "<filter>old</filter>"},
      {"spam_filter/classify_data/black.txt", "listed\r\n", nullptr, "listed\r\n"},  // folders made
      {"kept.xml", "installation's", "user's own", "user's own"},
      {"none.xml", nullptr, nullptr, nullptr},
      {"mine.xml", nullptr, "user's own", "user's own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.installation != nullptr) {
      const std::string path = installed(c.name);
      ASSERT_TRUE(FileUtil::makeDirs(path.substr(0, path.rfind('/'))));
      testsupport::writeFile(path, c.installation);
      ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    }
    if (c.user != nullptr) {
      const std::string path = users(c.name);
      ASSERT_TRUE(FileUtil::makeDirs(path.substr(0, path.rfind('/'))));
      testsupport::writeFile(path, c.user);
    }
    EXPECT_EQ(adopt_installation_file(c.name), users(c.name));
    if (c.expected == nullptr) {
      EXPECT_FALSE(testsupport::pathExists(users(c.name)));
    } else {
      EXPECT_EQ(testsupport::readFile(users(c.name)), c.expected);
    }
    if (c.installation != nullptr) {
      EXPECT_EQ(testsupport::readFile(installed(c.name)), c.installation);
      if (c.user == nullptr) {
        struct stat info {};
        ASSERT_EQ(stat(users(c.name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);  // the user's lists are private
      }
    }
  }
  // Once the user has the file, a changed installation file is not copied again.
  testsupport::writeFile(users("filters.xml"), "<filter>changed</filter>");
  adopt_installation_file("filters.xml");
  EXPECT_EQ(testsupport::readFile(users("filters.xml")), "<filter>changed</filter>");
}

}  // namespace
