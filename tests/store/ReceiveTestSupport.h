#pragma once
// Received mail stored through the real security engine: the key server program on loopback, an
// identity registered and its key downloaded as adding an account does, the account's local-store
// key in main.db and the account manager's own engine log-in.

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "StoreTestSupport.h"
#include "mailcore/MCData.h"
#include "mailcore/MCObject.h"
#include "mailcore/MCString.h"
#include "runtime/CryptUtil.h"
#include "runtime/FileUtil.h"
#include "runtime/IniFile.h"
#include "runtime/SysUtil.h"
#include "security/SecurityTool.h"
#include "store/CFolder.h"
#include "store/CMail.h"
#include "support/KeyServerProcess.h"

namespace receivetest {

using storetest::eventually;

// The names in a folder ("." and ".." left out), sorted; none when it cannot be read.
inline std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* folder = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(folder)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(folder);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string base64Lines(const std::string& bytes) {
  mailcore::AutoreleasePool pool;
  const std::string text = mailcore::Data::dataWithStdString(bytes)->base64String()->utf8();
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 76) out += text.substr(i, 76) + "\r\n";
  return out;
}

// A message with its parts as attachments, in order: {file name, MIME type, bytes}.
inline std::string messageWith(const std::vector<std::tuple<std::string, std::string, std::string>>& parts,
                        const std::string& extraHeaders = "") {
  std::string raw = "From: Carol <carol@example.test>\r\nTo: alice@example.test\r\nSubject: parts\r\n" + extraHeaders +
                    "Message-ID: <parts@example.test>\r\nDate: Mon, 07 Dec 2026 10:00:00 +0000\r\n"
                    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                    "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>see the parts</p>\r\n";
  for (const auto& [name, type, bytes] : parts) {
    raw += "--b\r\nContent-Type: " + type + "; name=\"" + name +
           "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" + name +
           "\"\r\n\r\n" + base64Lines(bytes);
  }
  return raw + "--b--\r\n";
}

class ReceiveTest : public storetest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(FileUtil::copyDirectory(testsupport::sourceDir() + "/config", work() / "config"));
    server_ = std::make_unique<testsupport::KeyServerProcess>(work() / "server");
    ASSERT_TRUE(storetest::useKeyServer(server_->address()));
  }

  void TearDown() override {
    StoreTest::TearDown();
    server_.reset();
  }

  // Registers the identity at the key server, downloads its key and stores an account of the kind
  // (1 POP3, 2 IMAP) with its local-store key: the account's id.
  int enrolAccount(const std::string& email, int incomeServer) {
    const std::string pin = "pin-of-" + email;
    EXPECT_EQ(1, SecurityTool::registerMailId(email, pin));
    const std::string code = server_->latestCode(email);
    EXPECT_FALSE(code.empty());
    EXPECT_EQ(1, SecurityTool::activeAndDownloadEx(code));
    const std::string storeKey = SecurityTool::newLocalStoreKey(email);
    EXPECT_FALSE(storeKey.empty());
    const int account = addAccount(email, incomeServer);
    db().saveAccountConf({0, account, "SM_LOCAL_STORE_SM4KEY", storeKey});
    db().saveAccountConf({0, account, "SM_LOCAL_PRIVATE_KEY", CryptUtil::xorBase64(pin, SysUtil::getCpuId(), true)});
    return account;
  }

  // The account manager with the real bridge; returns once `email` can write mail files.
  AccountManager& startLoggedIn(const std::string& email) {
    AccountManager::Options options;
    options.db = &db();
    options.deleteDelayStep = std::chrono::hours(1);
    AccountManager& manager = start(options);
    const std::string probe = work() / "probe.eml";
    EXPECT_TRUE(eventually([&] { return SecurityTool::SM4CryptEncryptToFile("x", 1, email, probe) == 1; }))
        << "the account's key entry was never logged in";
    ::unlink(probe.c_str());
    return manager;
  }

  static CFolder::MailPtr store(CFolder& folder, const std::string& raw, const std::string& uid, bool async = false) {
    mailcore::AutoreleasePool pool;
    return folder.saveMailData(mailcore::Data::dataWithStdString(raw), async, uid);
  }

  // The clear message of a stored mail's file, "" when it cannot be read.
  static std::string fileMessage(CMail& mail) {
    mailcore::AutoreleasePool pool;
    mailcore::Data* data = mail.getMailData();
    return data != nullptr ? data->str() : std::string();
  }

  std::unique_ptr<testsupport::KeyServerProcess> server_;
};

}  // namespace receivetest
