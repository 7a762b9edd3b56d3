// Every conversion a path of the user's data goes through keeps valid UTF-8 byte for byte and
// refuses what it cannot carry, instead of putting U+FFFD in its place: the substitute would name
// another file, one that anybody may have made.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "RuntimeTestLog.h"
#include "runtime/FileUtil.h"
#include "runtime/StrUtil.h"
#include "runtime/UserPath.h"
#include "support/TestSupport.h"

namespace {

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Narrow texts a path may hold: valid UTF-8 of every length, U+FFFD and the byte-order mark among
// them, and what is no UTF-8 (a stray byte, a cut sequence, an overlong form, a surrogate, a value
// above U+10FFFF).
const char* const kValid[] = {"", "plain/ascii", "caf\xC3\xA9", "\xE6\x95\xB0\xE6\x8D\xAE", "\xF0\x9F\x93\xAC",
                              "ud\xEF\xBF\xBD", "\xEF\xBB\xBF/abs", "\x7F\xC2\x80"};
const struct {
  const char* text;
  const char* fault;
} kInvalid[] = {
    {"ud\xFF", "byte 0xff at offset 2"},         {"ab\xC3", "byte 0xc3 at offset 2"},
    {"\xC3(x", "byte 0x28 at offset 1"},         {"\xC0\xAF", "byte 0xc0 at offset 0"},
    {"x\xED\xA0\x80", "byte 0xa0 at offset 2"},  {"\xF4\x90\x80\x80", "byte 0x90 at offset 1"},
    {"\xE6\x95", "byte 0xe6 at offset 0"},       {"\x80", "byte 0x80 at offset 0"},
};

TEST(PathConversion, NarrowAndWideFormsKeepValidTextAndRefuseTheRest) {
  for (const char* valid : kValid) {
    SCOPED_TRACE(valid);
    const std::string text = valid;
    std::wstring wide;
    std::string back;
    ASSERT_TRUE(StrUtil::utf8ToWideExact(text, &wide));
    ASSERT_TRUE(StrUtil::wideToUtf8Exact(wide, &back));
    EXPECT_EQ(back, text);
    std::string utf8;
    ASSERT_TRUE(StrUtil::ansiToUtf8Exact(text, &utf8));
    EXPECT_EQ(utf8, text);
    ASSERT_TRUE(StrUtil::utf8ToAnsiExact(text, &utf8));
    EXPECT_EQ(utf8, text);
    EXPECT_EQ(StrUtil::utf8Fault(text), "");
  }
  for (const auto& invalid : kInvalid) {
    SCOPED_TRACE(invalid.text);
    std::wstring wide = L"left";
    std::string narrow = "left";
    EXPECT_FALSE(StrUtil::utf8ToWideExact(invalid.text, &wide));
    EXPECT_TRUE(wide.empty());
    EXPECT_FALSE(StrUtil::ansiToUtf8Exact(invalid.text, &narrow));
    EXPECT_TRUE(narrow.empty());
    EXPECT_FALSE(StrUtil::utf8ToAnsiExact(invalid.text, &narrow));
    EXPECT_EQ(StrUtil::utf8Fault(invalid.text), invalid.fault);
  }
  // Wide text UTF-8 cannot carry: a surrogate, a value above U+10FFFF.
  for (const std::wstring& wide : {std::wstring(L"a") + wchar_t(0xD800), std::wstring(1, wchar_t(0x110000))}) {
    std::string narrow = "left";
    EXPECT_FALSE(StrUtil::wideToUtf8Exact(wide, &narrow));
    EXPECT_TRUE(narrow.empty());
  }
}

class FilePathConversion : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::useTemporaryLogFolder();
    previous_ = get_user_path();
  }
  void TearDown() override { assign_user_path(previous_); }

  std::wstring wide(const std::string& text) const {
    std::wstring result;
    EXPECT_TRUE(StrUtil::utf8ToWideExact(text, &result)) << text;
    return result;
  }

  testsupport::TempDir root_;
  std::string previous_;
};

// A wide form no narrow path names (a lone surrogate) reaches no file.
const std::wstring kSurrogate(1, wchar_t(0xDC80));

TEST_F(FilePathConversion, WidePathsReachTheFileOfTheirOwnBytesOrNone) {
  const std::string name = root_ / "caf\xC3\xA9-\xF0\x9F\x93\xAC";
  ASSERT_EQ(FileUtil::writeFileW(wide(name), "abc", 3), 0);
  EXPECT_EQ(testsupport::readFile(name), "abc");
  std::string read;
  EXPECT_EQ(FileUtil::readFileW(wide(name), read), 3u);
  EXPECT_EQ(read, "abc");
  EXPECT_TRUE(FileUtil::fileExistsW(wide(name)));
  EXPECT_GT(FileUtil::getDiskFreeSpace(wide(name)), 0u);

  const std::wstring refused = wide(root_ / "x") + kSurrogate;
  errno = 0;
  EXPECT_NE(FileUtil::writeFileW(refused, "abc", 3), 0);
  read.clear();
  EXPECT_EQ(FileUtil::readFileW(refused, read), 0u);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_FALSE(FileUtil::fileExistsW(refused));
  EXPECT_EQ(FileUtil::getDiskFreeSpace(refused), 0u);
  // Nothing was written under a substitute name.
  EXPECT_FALSE(exists(root_ / "x\xEF\xBF\xBD"));
  EXPECT_FALSE(exists(root_ / "x"));
}

TEST_F(FilePathConversion, AListingGivesEachNameItsOwnBytesAndLeavesOutNamesWithNoWideForm) {
  testsupport::writeFile(root_ / "log-caf\xC3\xA9", "");
  testsupport::writeFile(root_ / "log-\xFF", "");
  testsupport::writeFile(root_ / "log-\xEF\xBF\xBD", "");
  std::vector<std::wstring> listed;
  FileUtil::listFiles(wide(root_.path() + "/"), listed, L"log*", 1);
  std::vector<std::string> names;
  for (const std::wstring& path : listed) {
    std::string narrow;
    ASSERT_TRUE(StrUtil::wideToUtf8Exact(path, &narrow));
    names.push_back(narrow);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{root_ / "log-caf\xC3\xA9", root_ / "log-\xEF\xBF\xBD"}));
}

TEST_F(FilePathConversion, TheTemporaryFolderIsTheUserDataFoldersOwnBytes) {
  for (const std::string& userDir : {root_ / "ud-\xE6\x95\xB0", root_ / "ud\xFF"}) {
    SCOPED_TRACE(userDir);
    assign_user_path(userDir);
    EXPECT_EQ(FileUtil::getTempPath(), userDir + "/tmp/");
    EXPECT_TRUE(exists(userDir + "/tmp"));
  }
  assign_user_path(root_ / "ud-\xE6\x95\xB0");
  EXPECT_EQ(FileUtil::getTempPathW(), wide(root_ / "ud-\xE6\x95\xB0/tmp/"));
  // No wide form names the folder: none is given, rather than that of the U+FFFD sibling.
  assign_user_path(root_ / "ud\xFF");
  EXPECT_EQ(FileUtil::getTempPathW(), L"");
  EXPECT_FALSE(exists(root_ / "ud\xEF\xBF\xBD"));
}

TEST_F(FilePathConversion, TheExecutablesFolderIsItsOwnBytes) {
  char exe[PATH_MAX] = {};
  const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(length, 0);
  std::string dir(exe, static_cast<std::size_t>(length));
  dir.resize(dir.rfind('/'));
  EXPECT_EQ(FileUtil::getModuleDir(), dir);
  EXPECT_EQ(FileUtil::getModuleDirW(), wide(dir));
  EXPECT_EQ(FileUtil::getModulePathW(), wide(std::string(exe, static_cast<std::size_t>(length))));
}

}  // namespace
