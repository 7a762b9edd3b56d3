// The record types: defaults and the account's settings helpers.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "DBManagerTestSupport.h"

namespace {

TEST(Records, DefaultsAreThoseOfANewRow) {
  const FolderRecord folder;
  EXPECT_EQ(folder.seperator, "/");
  EXPECT_EQ(folder.path, "/");
  EXPECT_EQ(folder.isshow, 1);
  EXPECT_EQ(folder.id, 0);
  const AccountRecord account;
  EXPECT_EQ(account.isshow, 1);
  EXPECT_EQ(account.folderManager, nullptr);
  EXPECT_EQ(account.imapTaskManager, nullptr);
  const ImapTaskRecord task;
  EXPECT_EQ(task.priority, 20);
  EXPECT_EQ(task.retryNum, 0);
  EXPECT_EQ(task.task_type, 0);
  const MailRecord mail;
  EXPECT_FALSE(mail.decrypted);
  EXPECT_EQ(mail.id, 0);
  const TagRecord tag(4, "name", "red");
  EXPECT_EQ(tag.id, 4);
  EXPECT_EQ(tag.shortcut, "");
}

// Builds an account whose only setting is key = value, with 1 and 1 as the record's first two
// fields.
AccountRecord withConf(const std::string& key, const std::string& value) {
  AccountRecord account;
  account.confs.push_back(AccountConfRecord{1, 1, key, value});
  return account;
}

struct FetchSetCase {
  // A null value builds an account with no confs at all, which differs from a setting that is
  // present but empty.
  const char* value;  // null: no setting at all
  int expected;
};

// GoogleTest calls this to show the parameter in failure output, printing "(none)" for the missing
// setting.
void PrintTo(const FetchSetCase& c, std::ostream* os) { *os << (c.value ? c.value : "(none)") << " -> " << c.expected; }

class FetchSet : public ::testing::TestWithParam<FetchSetCase> {};

TEST_P(FetchSet, MapsTheSetting) {
  const FetchSetCase& c = GetParam();
  const AccountRecord account = c.value == nullptr ? AccountRecord() : withConf("fetchset", c.value);
  EXPECT_EQ(account.getFetchSet(), c.expected);
}

// Only "1" and "2" map to themselves. A missing setting, "3", an empty value and " 1" with a
// leading space all give 4.
INSTANTIATE_TEST_SUITE_P(Table, FetchSet,
                         ::testing::Values(FetchSetCase{nullptr, 4}, FetchSetCase{"1", 1}, FetchSetCase{"2", 2},
                                           FetchSetCase{"3", 4}, FetchSetCase{"", 4}, FetchSetCase{" 1", 4}),
                         [](const ::testing::TestParamInfo<FetchSetCase>& info) {
                           // Cases are named by index, because values such as " 1" or "" cannot
                           // form a test name.
                           return "Case" + std::to_string(info.index);
                         });

struct MaxFetchCase {
  const char* value;
  int expected;
};

void PrintTo(const MaxFetchCase& c, std::ostream* os) { *os << c.value << " -> " << c.expected; }

class MaxFetchNum : public ::testing::TestWithParam<MaxFetchCase> {};

TEST_P(MaxFetchNum, ParsesOnlyNumbers) {
  EXPECT_EQ(withConf("maxFetchNum", GetParam().value).getMaxFetchNum(), GetParam().expected);
}

// Leading digits are read and parsing stops at the first non-digit, so "12-3" gives 12 and text
// without digits gives 0. Values beyond int are clamped to 2147483647 or -2147483648.
INSTANTIATE_TEST_SUITE_P(Table, MaxFetchNum,
                         ::testing::Values(MaxFetchCase{"200", 200}, MaxFetchCase{"abc", 0}, MaxFetchCase{"", 0},
                                           MaxFetchCase{"-5", -5}, MaxFetchCase{"12-3", 12},
                                           MaxFetchCase{"99999999999999999999", 2147483647},
                                           MaxFetchCase{"-99999999999999999999", -2147483647 - 1}),
                         [](const ::testing::TestParamInfo<MaxFetchCase>& info) {
                           return "Case" + std::to_string(info.index);
                         });

// Keys compare case-sensitively and the first matching record wins, so "1" beats "2". Without a
// default, a missing key gives "".
TEST(Records, GetConfIsCaseSensitiveAndTakesTheFirst) {
  AccountRecord account = withConf("SYNC_SENT", "1");
  account.confs.push_back(AccountConfRecord{2, 1, "SYNC_SENT", "2"});
  EXPECT_EQ(account.getConf("SYNC_SENT", "d"), "1");
  EXPECT_EQ(account.getConf("sync_sent", "d"), "d");
  EXPECT_EQ(account.getConf("missing"), "");
}

// setConf stores through the process-wide DBManager.
class SetConf : public dbtest::DbTest {
 protected:
  // setConf writes through DBManager::getInstance(), so each test first runs VersionCheck on that
  // instance.
  void SetUp() override {
    DbTest::SetUp();
    DBManager::getInstance()->VersionCheck();
  }
};

// The first setConf stores a row and keeps its new id in the record. Setting the same key again
// updates that row in place, keeping the id, while a new key appends a second row with a larger
// id. queryAccountConf then returns both rows in the same order.
TEST_F(SetConf, UpdatesAKnownKeyAndAppendsANewOne) {
  DBManager& db = *DBManager::getInstance();
  AccountRecord account;
  account.id = 5;
  account.setConf("fetchset", "2");
  ASSERT_EQ(account.confs.size(), 1u);
  const int id = account.confs[0].id;
  EXPECT_GT(id, 0);
  EXPECT_EQ(account.getFetchSet(), 2);

  account.setConf("fetchset", "1");
  ASSERT_EQ(account.confs.size(), 1u);
  EXPECT_EQ(account.confs[0].id, id);
  EXPECT_EQ(account.confs[0].val, "1");

  account.setConf("maxFetchNum", "300");
  ASSERT_EQ(account.confs.size(), 2u);
  EXPECT_GT(account.confs[1].id, id);

  std::vector<AccountConfRecord> stored;
  EXPECT_EQ(db.queryAccountConf(5, stored), 0);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].id, id);
  EXPECT_EQ(stored[0].key, "fetchset");
  EXPECT_EQ(stored[0].val, "1");
  EXPECT_EQ(stored[1].key, "maxFetchNum");
  EXPECT_EQ(stored[1].val, "300");
}

}  // namespace
