// The account service's own rules: required fields, the wording of log-in and save failures and the
// bounded wait for an account's folder list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <memory>

#include "database/DBManager.h"
#include "rpc/AccountManagerServiceImpl.h"
#include "runtime/UserPath.h"
#include "store/AccountManager.h"
#include "support/TestSupport.h"

namespace {

// A record with every field the service requires set to a non-empty or non-zero value. Tests clear
// fields from it one at a time.
AccountRecord complete() {
  AccountRecord record;
  record.income_server = 1;
  record.email = "a@example.com";
  record.income_host = "pop.example.com";
  record.income_port = 995;
  record.outcome_host = "smtp.example.com";
  record.outcome_port = 465;
  record.account = "a@example.com";
  record.password = "pw";
  return record;
}

// missingRequiredField returns null when nothing is missing, otherwise one field's name. Clearing
// later fields first shows the earliest missing one wins: with outcome_port, email and
// income_server all cleared, income_server is named. With account and password both empty, account
// is named.
TEST(AccountServiceTest, RequiredFieldsInTheirOrder) {
  EXPECT_EQ(AccountManagerServiceImpl::missingRequiredField(complete()), nullptr);
  AccountRecord record = complete();
  record.outcome_port = 0;
  EXPECT_STREQ(AccountManagerServiceImpl::missingRequiredField(record), "outcome_port");
  record.email.clear();
  EXPECT_STREQ(AccountManagerServiceImpl::missingRequiredField(record), "email");
  record.income_server = 0;
  EXPECT_STREQ(AccountManagerServiceImpl::missingRequiredField(record), "income_server");
  record = complete();
  record.password.clear();
  record.account.clear();
  EXPECT_STREQ(AccountManagerServiceImpl::missingRequiredField(record), "account");
}

TEST(AccountServiceTest, LoginFailureTexts) {
  // Result 1 gets a connection text that ignores the server's message. Result 5 gets the log-in
  // text, plus the server's message after a marker only when it is non-empty. That message is
  // copied literally, format specifiers included, with an invalid byte replaced by a three-byte
  // sequence. Other results get a short generic text.
  EXPECT_EQ(AccountManagerServiceImpl::loginFailureText(1, "x"), "连接失败!请检查邮件服务器配置，或者稍后再试");
  EXPECT_EQ(AccountManagerServiceImpl::loginFailureText(5, ""), "登录失败!请检查帐号和密码  ");
  EXPECT_EQ(AccountManagerServiceImpl::loginFailureText(5, "NO [AUTHENTICATIONFAILED] %s%n"),
            "登录失败!请检查帐号和密码 信息: NO [AUTHENTICATIONFAILED] %s%n");
  EXPECT_EQ(AccountManagerServiceImpl::loginFailureText(5, "NO \xFF"), "登录失败!请检查帐号和密码 信息: NO \xEF\xBF\xBD");
  EXPECT_EQ(AccountManagerServiceImpl::loginFailureText(7, "x"), "登录失败!");
}

TEST(AccountServiceTest, SaveFailureTexts) {
  // Negative results and two specific codes have texts of their own. Any other value, such as 7,
  // gets the fallback text.
  const std::vector<std::pair<int, std::string>> cases = {{-1, "保存帐号失败!"},
                                                          {-2, "下载私钥失败!"},
                                                          {15123, "第三方认证失败，密码错误"},
                                                          {14517, "验证码错误"},
                                                          {7, "下载私钥失败!错误未知"}};
  for (const auto& [result, text] : cases) EXPECT_EQ(AccountManagerServiceImpl::saveFailureText(result), text) << result;
}

// listFoldersWithin runs the listing for the account id and returns its folders if they arrive
// within the listing's wait. A listing that is too slow, or one that throws, gives an empty list.
TEST(AccountServiceTest, FolderListingWaitsBoundedAndDropsALateList) {
  FolderRecord inbox;
  inbox.id = 1;
  AccountManagerServiceImpl::FolderListing ready;
  ready.list = [inbox](int) { return std::vector<FolderRecord>{inbox}; };
  EXPECT_EQ(AccountManagerServiceImpl::listFoldersWithin(ready, 3).size(), 1u);

  // The listing is held until the handler has given up on it.
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  AccountManagerServiceImpl::FolderListing slow;
  slow.wait = std::chrono::milliseconds(50);
  slow.list = [released, finished, inbox](int) {
    released.wait();
    finished->set_value();
    return std::vector<FolderRecord>{inbox};
  };
  // The slow listing is still blocked on release when its 50 ms wait runs out, so the result is
  // empty. Releasing afterwards and waiting on finished lets the listing end before the test's
  // objects go away.
  EXPECT_TRUE(AccountManagerServiceImpl::listFoldersWithin(slow, 3).empty());
  release->set_value();
  finished->get_future().wait();

  AccountManagerServiceImpl::FolderListing failing;
  failing.list = [](int) -> std::vector<FolderRecord> { throw std::runtime_error("gone"); };
  EXPECT_TRUE(AccountManagerServiceImpl::listFoldersWithin(failing, 3).empty());
}

// A listing that holds its answer until released, so that the handler's wait is sure to pass first.
struct HeldListing {
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::promise<void>> finished = std::make_shared<std::promise<void>>();

  AccountManagerServiceImpl::FolderListing listing() const {
    AccountManagerServiceImpl::FolderListing held;
    held.wait = std::chrono::milliseconds(50);
    // The lambda owns a shared future and a copy of the finished pointer. What a still-running
    // listing uses therefore outlives the HeldListing and its returned copy.
    held.list = [released = release->get_future().share(), finished = finished](int) {
      released.wait();
      finished->set_value();
      return std::vector<FolderRecord>(1);
    };
    return held;
  }
  // Must be called after the handler returns. It releases the held listing, then waits until the
  // listing has finished.
  void end() {
    release->set_value();
    finished->get_future().wait();
  }
};

// The test's account among those listed (the built-in special account is listed too).
const GRPC::AccountInfo* listedAccount(const GRPC::AccountResponseResult& listed) {
  for (const GRPC::AccountInfo& info : listed.account_info()) {
    if (info.email() == "a@example.com") return &info;
  }
  return nullptr;
}

TEST(AccountServiceTest, GetAccountListShowsAnAccountWhoseFoldersAreLateWithoutThem) {
  static testsupport::TempDir user;  // the account manager outlives the test
  assign_user_path(user.path());
  ASSERT_EQ(::chdir(user.path().c_str()), 0);
  DBManager::getInstance()->VersionCheck();
  ASSERT_GT(AccountManager::getInstance()->appendAccount(complete()), 0);

  HeldListing held;
  AccountManagerServiceImpl late(held.listing());
  GRPC::NullParam none;
  GRPC::AccountResponseResult listed;
  // The call is made with a null server context. The held listing outlasts its 50 ms wait, so the
  // account comes back with code 0 and no folders; only then is the listing released.
  ASSERT_TRUE(late.GetAccountList(nullptr, &none, &listed).ok());
  held.end();
  EXPECT_EQ(listed.code(), 0);
  ASSERT_NE(listedAccount(listed), nullptr);
  EXPECT_EQ(listedAccount(listed)->folder_info_size(), 0);

  AccountManagerServiceImpl::FolderListing ready;
  ready.list = [](int) { return std::vector<FolderRecord>(2); };
  AccountManagerServiceImpl prompt(ready);
  GRPC::AccountResponseResult again;
  ASSERT_TRUE(prompt.GetAccountList(nullptr, &none, &again).ok());
  ASSERT_NE(listedAccount(again), nullptr);
  EXPECT_EQ(listedAccount(again)->folder_info_size(), 2);
}

}  // namespace
