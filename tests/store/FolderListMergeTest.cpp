// An IMAP account's folder list merged with the server's: the order that new folders take, and
// the display names and roles from the names' rules and from the installation's "config/folder.ini".
#include <algorithm>

#include "StoreTestSupport.h"

namespace {

using storetest::ProgressRecorder;
using storetest::StoreTest;
using storetest::TestProtocol;

struct ServerFolder {
  std::string name;
  int flag;
};

// The folders the fake server lists, in its order.
std::vector<ServerFolder>& mergeServerList() {
  static auto* list = new std::vector<ServerFolder>;
  return *list;
}

class ListingProtocol : public TestProtocol {
 public:
  int FetchFolders(std::vector<FolderRecord>& folders) override {
    for (const ServerFolder& listed : mergeServerList()) {
      FolderRecord record;
      record.folder_name = listed.name;
      const std::size_t cut = listed.name.rfind('/');
      record.pretty_name = cut == std::string::npos ? listed.name : listed.name.substr(cut + 1);
      record.flag = listed.flag;
      record.seperator = "/";
      record.path = "/" + listed.name;
      record.isshow = 1;
      folders.push_back(record);
    }
    return 0;
  }
};

struct Stored {
  std::string name;
  std::string prettyName;
  int flag;
  int sort;
  bool operator==(const Stored& o) const {
    return name == o.name && prettyName == o.prettyName && flag == o.flag && sort == o.sort;
  }
};

void PrintTo(const Stored& s, std::ostream* out) {
  *out << "{" << s.name << ", " << s.prettyName << ", " << s.flag << ", " << s.sort << "}";
}

class FolderListMergeTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    mergeServerList().clear();
    protocol_factories::registerIncomeProtocol(2, [](const AccountRecord&) -> std::unique_ptr<IncomeProtocol> {
      return std::make_unique<ListingProtocol>();
    });
  }

  // The account's stored folders, by sort.
  std::vector<Stored> stored(int account) {
    std::vector<FolderRecord> rows;
    db().queryFolder(account, rows);
    std::sort(rows.begin(), rows.end(), [](const FolderRecord& a, const FolderRecord& b) { return a.sort < b.sort; });
    std::vector<Stored> out;
    for (const FolderRecord& row : rows) out.push_back({row.folder_name, row.pretty_name, row.flag, row.sort});
    return out;
  }

  std::vector<Stored> firstSync(const std::string& email, const std::vector<ServerFolder>& server) {
    const int account = addAccount(email, 2);
    mergeServerList() = server;
    AccountManager& manager = start();
    ProgressRecorder lines;
    EXPECT_EQ(manager.folderManagerOf(account)->updateFolders(1, &lines), 0);
    EXPECT_EQ(lines.textsOf(kProgressStored).size(), server.size());
    return stored(account);
  }
};

TEST_F(FolderListMergeTest, FirstSyncPutsKnownRolesFirstByFlagThenTheOthersInServerOrder) {
  const std::vector<ServerFolder> server = {
      {"Projects", 0}, {"Junk", 1024},   {"Sent", 0},       {"Archive", 4096}, {"INBOX", 16},
      {"Notes", 0},    {"Drafts", 512}, {"Trash", 256},    {"Projects/2024", 0},
  };
  const std::vector<Stored> expected = {
      {"INBOX", "收件箱", 16, 1},     {"Sent", "已发送", 32, 2},     {"Trash", "已删除", 256, 3},
      {"Drafts", "草稿", 512, 4},     {"Junk", "垃圾邮件", 1024, 5}, {"Archive", "归档", 4096, 6},
      {"Projects", "Projects", 0, 7}, {"Notes", "笔记", 0, 8},      {"Projects/2024", "2024", 0, 9},
  };
  EXPECT_EQ(firstSync("alice@example.com", server), expected);
}

TEST_F(FolderListMergeTest, LaterSyncsAppendNewFoldersInServerOrderWhateverTheirRole) {
  const int account = addAccount("alice@example.com", 2);
  addFolder(account, "INBOX", 16, 1, "");
  addFolder(account, "Work", 0, 2, "");
  mergeServerList() = {{"INBOX", 16}, {"Work", 0}, {"Later", 0}, {"Sent", 32}, {"Earlier", 0}};
  AccountManager& manager = start();
  ASSERT_EQ(manager.folderManagerOf(account)->updateFolders(1, nullptr), 0);
  const std::vector<Stored> expected = {
      {"INBOX", "INBOX", 16, 1}, {"Work", "Work", 0, 2},           {"Later", "Later", 0, 3},
      {"Sent", "已发送", 32, 4},  {"Earlier", "Earlier", 0, 5},
  };
  EXPECT_EQ(stored(account), expected);
}

TEST_F(FolderListMergeTest, NamesNoRuleKnowsComeFromFolderIniForTheAccountsMailDomain) {
  // The installation's file, read once per process from the working directory.
  ASSERT_EQ(::mkdir("config", 0700), 0);
  testsupport::writeFile("config/folder.ini",
                         "[example.com]\r\n"
                         "Gesendet=已发送邮件|32\r\n"
                         "Papierkorb=回收站|256\r\n"
                         "Sent=Wrong|1\r\n"
                         "Eingang=Wrong|2\r\n"
                         "Halb=nur ein Teil\r\n"
                         "[other.org]\r\n"
                         "Projekte=Wrong|3\r\n");
  const std::vector<ServerFolder> server = {
      {"INBOX", 16},            // a known role: its own display name, the file is not read
      {"Gesendet", 0},          // the file's name and role
      {"Archiv/Papierkorb", 0}, // looked up by the last piece of the path
      {"Sent", 0},              // a name rule applies first
      {"Eingang", 512},         // a known role: the file is not read
      {"Projekte", 0},          // only another domain knows it
      {"Halb", 0},              // an entry without a role changes nothing
  };
  const std::vector<Stored> expected = {
      {"INBOX", "收件箱", 16, 1},           {"Gesendet", "已发送邮件", 32, 2}, {"Sent", "已发送", 32, 3},
      {"Archiv/Papierkorb", "回收站", 256, 4}, {"Eingang", "草稿", 512, 5},     {"Projekte", "Projekte", 0, 6},
      {"Halb", "Halb", 0, 7},
  };
  EXPECT_EQ(firstSync("alice@Example.COM", server), expected);
}

}  // namespace
