// Renames and deletions of an IMAP account's folders over a kill: written down before the server's
// step and struck out after the stored one; the first folder list after a start finishes a change
// the server shows as made (the same folder ids, rows and comments; a deleted folder's local-only
// mail gone with it) and forgets one it does not. The journal's entries survive as written, and a
// damaged entry is dropped instead of stopping the start.
#include <algorithm>
#include <map>
#include <stdexcept>

#include "StoreTestSupport.h"
#include "store/FolderJournal.h"
#include "store/StoreCrashPoints.h"

namespace {

using storetest::ProgressRecorder;
using storetest::StoreTest;
using storetest::TestProtocol;

// The folders the fake server lists, in its order.
std::vector<std::string>& serverList() {
  static auto* list = new std::vector<std::string>;
  return *list;
}

// Below 0: the server gives no answer whether a folder exists.
int& existsFailure() {
  static int failure = 0;
  return failure;
}

bool listed(const std::string& name) {
  return std::find(serverList().begin(), serverList().end(), name) != serverList().end();
}

// A server that renames and deletes in its list, and answers for a folder by its list.
class FolderServer : public TestProtocol {
 public:
  int FetchFolders(std::vector<FolderRecord>& folders) override {
    for (const std::string& name : serverList()) {
      FolderRecord record;
      record.folder_name = name;
      const std::size_t cut = name.rfind('/');
      record.pretty_name = cut == std::string::npos ? name : name.substr(cut + 1);
      record.seperator = "/";
      record.path = "/" + name;
      record.isshow = 1;
      folders.push_back(record);
    }
    return 0;
  }
  int RenameFolder(const std::string& name, const std::string& newName) override {
    if (!listed(name)) return 5;
    for (std::string& entry : serverList()) {
      if (entry == name) entry = newName;
      if (entry.rfind(name + "/", 0) == 0) entry = newName + entry.substr(name.size());
    }
    return 0;
  }
  int DeleteFolder(const std::string& name) override {
    if (!listed(name)) return 5;
    serverList().erase(std::remove(serverList().begin(), serverList().end(), name), serverList().end());
    return 0;
  }
  int FolderExists(const std::string& name) override {
    if (existsFailure() < 0) return existsFailure();
    return listed(name) ? 1 : 0;
  }
};

struct StoredFolder {
  int id;
  int isoffline;
};

// The kill stopped a change between the server's step and the stored one.
struct KilledChange {
  const char* name;
  PendingFolderChange::Kind kind;
  const char* newName;              // kRename: the server name the folder was given
  std::vector<std::string> server;  // what the server lists at the next start
  // The folders stored after the list: server name and the name whose id it keeps ("" a new id).
  std::vector<std::pair<std::string, std::string>> expected;
  bool mailsKept;                   // the rows of "Work" with their comments, under whatever name
  bool deleteLine;                  // the list reports "delete|" for "Work"
};

void PrintTo(const KilledChange& c, std::ostream* out) { *out << c.name; }

class FolderChangeJournalTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    serverList().clear();
    existsFailure() = 0;
    protocol_factories::registerIncomeProtocol(2, [](const AccountRecord&) -> std::unique_ptr<IncomeProtocol> {
      return std::make_unique<FolderServer>();
    });
  }
  void TearDown() override {
    store_crash_points::setHandler({});
    StoreTest::TearDown();
  }

  // INBOX, "Work" with a server mail and a mail stored only here, both commented, and "Work/2024".
  void makeAccount(bool withLocalMail = true) {
    account_ = addAccount("alice@example.com", 2);
    ids_["INBOX"] = addFolder(account_, "INBOX", 16, 1);
    ids_["Work"] = addFolder(account_, "Work", 0, 2);
    ids_["Work/2024"] = addFolder(account_, "Work/2024", 0, 3);
    serverMail_ = addMail(account_, ids_["Work"], "17");
    ASSERT_EQ(db().setMailComment(serverMail_, "Notiz"), 1);
    if (withLocalMail) localMail_ = addMail(account_, ids_["Work"], "local-1");
  }

  FolderJournal journal() {
    return FolderJournal(FileUtil::joinPath("data", "pending-folder-changes", std::to_string(account_)));
  }

  std::map<std::string, StoredFolder> storedFolders() {
    std::vector<FolderRecord> rows;
    db().queryFolder(account_, rows);
    std::map<std::string, StoredFolder> out;
    for (const FolderRecord& row : rows) out[row.folder_name] = {row.id, row.isoffline};
    return out;
  }

  std::map<int, std::string> commentsOfWork() {
    std::vector<MailRecord> rows;
    db().queryMailsByFolder(account_, ids_["Work"], rows);
    std::map<int, std::string> out;
    for (const MailRecord& row : rows) out[row.id] = row.comment;
    return out;
  }

  int account_ = 0;
  std::map<std::string, int> ids_;
  int serverMail_ = 0;
  int localMail_ = 0;
};

class KilledChangeTest : public FolderChangeJournalTest, public ::testing::WithParamInterface<KilledChange> {};

TEST_P(KilledChangeTest, TheFirstListAfterAStartFinishesWhatTheServerMadeAndForgetsTheRest) {
  const KilledChange& killed = GetParam();
  makeAccount();
  PendingFolderChange change;
  change.kind = killed.kind;
  change.accountId = account_;
  change.folderId = ids_["Work"];
  change.oldName = "Work";
  change.newName = killed.newName;
  ASSERT_TRUE(journal().begin(change));
  serverList() = killed.server;
  const std::map<int, std::string> comments = commentsOfWork();

  AccountManager& manager = start();
  ProgressRecorder lines;
  ASSERT_EQ(manager.folderManagerOf(account_)->updateFolders(1, &lines), 0);

  const std::map<std::string, StoredFolder> stored = storedFolders();
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& [name, folder] : stored) {
    std::string kept;
    for (const auto& [was, id] : ids_) {
      if (id == folder.id) kept = was;
    }
    found.emplace_back(name, kept);
    EXPECT_EQ(folder.isoffline, 0) << name;
  }
  EXPECT_EQ(found, killed.expected);
  const std::map<int, std::string> none;
  EXPECT_EQ(commentsOfWork(), killed.mailsKept ? comments : none);
  std::vector<std::string> deleteLines;
  for (const std::string& text : lines.textsOf(kProgressStored)) {
    if (text.rfind("delete|", 0) == 0) deleteLines.push_back(text);
  }
  const std::string workGone = "delete|" + std::to_string(account_) + "|" + std::to_string(ids_["Work"]);
  EXPECT_EQ(deleteLines, killed.deleteLine ? std::vector<std::string>{workGone} : std::vector<std::string>{});
  EXPECT_TRUE(journal().pending().empty());
}

using Kind = PendingFolderChange::Kind;
const KilledChange kKilledChanges[] = {
    {"renamed_on_the_server", Kind::kRename, "Projects", {"INBOX", "Projects", "Projects/2024"},
     {{"INBOX", "INBOX"}, {"Projects", "Work"}, {"Projects/2024", "Work/2024"}}, true, false},
    {"rename_not_made", Kind::kRename, "Projects", {"INBOX", "Work", "Work/2024"},
     {{"INBOX", "INBOX"}, {"Work", "Work"}, {"Work/2024", "Work/2024"}}, true, false},
    // Both names listed: another client made the new one; the folder is left to the list.
    {"new_name_made_by_another", Kind::kRename, "Projects", {"INBOX", "Work", "Work/2024", "Projects"},
     {{"INBOX", "INBOX"}, {"Projects", ""}, {"Work", "Work"}, {"Work/2024", "Work/2024"}}, true, false},
    {"deleted_on_the_server", Kind::kDelete, "", {"INBOX", "Work/2024"},
     {{"INBOX", "INBOX"}, {"Work/2024", "Work/2024"}}, false, true},
    {"deletion_not_made", Kind::kDelete, "", {"INBOX", "Work", "Work/2024"},
     {{"INBOX", "INBOX"}, {"Work", "Work"}, {"Work/2024", "Work/2024"}}, true, false},
};
INSTANTIATE_TEST_SUITE_P(Kills, KilledChangeTest, ::testing::ValuesIn(kKilledChanges),
                         [](const ::testing::TestParamInfo<KilledChange>& info) { return info.param.name; });

TEST_F(FolderChangeJournalTest, AChangeFinishedBeforeTheKillOrOfAFolderGoneIsStruckOut) {
  makeAccount();
  PendingFolderChange done;  // the stored rename was made, its entry not yet struck out
  done.kind = PendingFolderChange::Kind::kRename;
  done.accountId = account_;
  done.folderId = ids_["Work/2024"];
  done.oldName = "Work/2023";
  done.newName = "Work/2024";
  PendingFolderChange gone = done;  // a folder no longer stored
  gone.kind = PendingFolderChange::Kind::kDelete;
  gone.folderId = 9999;
  gone.oldName = "Old";
  gone.newName.clear();
  ASSERT_TRUE(journal().begin(done));
  ASSERT_TRUE(journal().begin(gone));
  serverList() = {"INBOX", "Work", "Work/2024"};
  AccountManager& manager = start();
  ASSERT_EQ(manager.folderManagerOf(account_)->updateFolders(1, nullptr), 0);
  EXPECT_EQ(storedFolders().size(), 3u);
  EXPECT_EQ(storedFolders()["Work/2024"].id, ids_["Work/2024"]);
  EXPECT_TRUE(journal().pending().empty());
}

TEST_F(FolderChangeJournalTest, AChangeTheServerCannotConfirmWaitsForALaterList) {
  makeAccount();
  PendingFolderChange deletion;
  deletion.kind = PendingFolderChange::Kind::kDelete;
  deletion.accountId = account_;
  deletion.folderId = ids_["Work"];
  deletion.oldName = "Work";
  ASSERT_TRUE(journal().begin(deletion));
  serverList() = {"INBOX", "Work/2024"};
  existsFailure() = -4;
  AccountManager& manager = start();
  CFolderManager& folders = *manager.folderManagerOf(account_);
  ASSERT_EQ(folders.updateFolders(1, nullptr), 0);
  EXPECT_EQ(storedFolders().count("Work"), 1u);
  EXPECT_EQ(commentsOfWork().size(), 2u);
  EXPECT_EQ(journal().pending().size(), 1u);

  existsFailure() = 0;
  ASSERT_EQ(folders.updateFolders(1, nullptr), 0);
  EXPECT_EQ(storedFolders().count("Work"), 0u);
  EXPECT_TRUE(commentsOfWork().empty());
  EXPECT_TRUE(journal().pending().empty());
}

// A change is written down before the server's step and stays written down when a kill stops it
// after that step; done or refused by the server, it is struck out.
TEST_F(FolderChangeJournalTest, ChangesAreWrittenDownAcrossTheServersStep) {
  makeAccount();
  serverList() = {"INBOX", "Work", "Work/2024", "Other"};
  AccountManager& manager = start();
  CFolderManager& folders = *manager.folderManagerOf(account_);
  ASSERT_EQ(folders.updateFolders(1, nullptr), 0);

  EXPECT_EQ(folders.renameFolder(ids_["Work/2024"], "2025"), 0);
  EXPECT_EQ(storedFolders()["Work/2025"].id, ids_["Work/2024"]);
  EXPECT_TRUE(journal().pending().empty());

  serverList() = {"INBOX", "Work", "Other"};  // the server refuses what it does not list
  EXPECT_NE(folders.renameFolder(ids_["Work/2024"], "2026"), 0);
  EXPECT_TRUE(journal().pending().empty());
  serverList() = {"INBOX", "Work", "Work/2025", "Other"};

  store_crash_points::setHandler([](const char* name) {
    if (std::string(name) == store_crash_points::kFolderChangedOnServer) throw std::runtime_error("killed");
  });
  EXPECT_THROW(folders.renameFolder(ids_["Work"], "Projects"), std::runtime_error);
  EXPECT_THROW(folders.deleteFolder(ids_["Other"] = storedFolders()["Other"].id, true), std::runtime_error);
  const std::vector<PendingFolderChange> pending = journal().pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].kind, PendingFolderChange::Kind::kRename);
  EXPECT_EQ(pending[0].accountId, account_);
  EXPECT_EQ(pending[0].folderId, ids_["Work"]);
  EXPECT_EQ(pending[0].oldName, "Work");
  EXPECT_EQ(pending[0].newName, "Projects");
  EXPECT_EQ(pending[1].kind, PendingFolderChange::Kind::kDelete);
  EXPECT_EQ(pending[1].folderId, ids_["Other"]);
  EXPECT_EQ(pending[1].oldName, "Other");
  EXPECT_TRUE(pending[1].keepFiles);
}

TEST(FolderJournalTest, EntriesComeBackAsWrittenAndDamagedOnesAreDropped) {
  testsupport::TempDir dir;
  const testsupport::UserFolderAt user(dir.path());  // where the journal lies
  const std::string folder = dir / "changes";
  FolderJournal journal(folder);
  PendingFolderChange rename;
  rename.accountId = 3;
  rename.folderId = 7;
  rename.oldName = "Alt mit\nZeile";
  rename.newName = "项目 neu";
  PendingFolderChange deletion;
  deletion.kind = PendingFolderChange::Kind::kDelete;
  deletion.accountId = 3;
  deletion.folderId = 8;
  deletion.oldName = "Weg";
  deletion.keepFiles = true;
  ASSERT_TRUE(journal.begin(rename));
  ASSERT_TRUE(journal.begin(deletion));
  std::vector<PendingFolderChange> pending = journal.pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].encode(), rename.encode());
  EXPECT_EQ(pending[0].oldName, "Alt mit\nZeile");
  EXPECT_EQ(pending[0].newName, "项目 neu");
  EXPECT_EQ(pending[1].encode(), deletion.encode());
  EXPECT_TRUE(pending[1].keepFiles);
  journal.end(pending[0]);
  ASSERT_EQ(journal.pending().size(), 1u);

  const char* const bad[] = {
      "",
      "folder R 3 7 0 4 3\nWorkNe",      // names shorter than told
      "folder R 3 7 0 4 3\nWorkNeuer",   // longer
      "folder R 3 7 0 4 0\nWork",        // a rename without a new name
      "folder D 3 7 0 4 3\nWorkNeu",     // a deletion with one
      "folder X 3 7 0 4 0\nWork",        // unknown kind
      "folder D 3 7 2 4 0\nWork",        // keep neither 0 nor 1
      "folder D 0 7 0 4 0\nWork",        // no account
      "folder D 3 7 0 0 0\n",            // no name
      "move D 3 7 0 4 0\nWork",          // not an entry
      "folder D 3 7 0 4 0 9\nWork",      // more fields
      "folder D 3 7 0 -4 0\nWork",       // a negative length
      "folder R 3 7 0 9223372036854775807 9223372036854775807\nWork",  // lengths whose sum overflows
  };
  for (const char* text : bad) {
    PendingFolderChange change;
    EXPECT_FALSE(PendingFolderChange::decode(text, change)) << "[" << text << "]";
  }
  ASSERT_TRUE(FileUtil::writeFileAtomic(FileUtil::joinPath(folder, "1-1.folder"), bad[1]));
  ASSERT_TRUE(FileUtil::writeFileAtomic(FileUtil::joinPath(folder, "notes.txt"), "not ours"));
  ASSERT_TRUE(FileUtil::writeFileAtomic(FileUtil::joinPath(folder, "2-1.folder.tmp0123456789abcdef"), "folder"));
  pending = journal.pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].folderId, 8);
  EXPECT_FALSE(FileUtil::fileExists(FileUtil::joinPath(folder, "1-1.folder")));
  EXPECT_FALSE(FileUtil::fileExists(FileUtil::joinPath(folder, "2-1.folder.tmp0123456789abcdef")));
  EXPECT_TRUE(FileUtil::fileExists(FileUtil::joinPath(folder, "notes.txt")));
  journal.clear();
  EXPECT_TRUE(journal.pending().empty());
}

}  // namespace
