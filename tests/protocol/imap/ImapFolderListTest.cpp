// The account's folder list from the server: a new account's folders, folders that appear and
// vanish, names outside ASCII kept in UTF-8 locally and sent in modified UTF-7.
#include <filesystem>

#include "ImapTestSupport.h"

namespace {

using imaptest::ImapTest;
using imaptest::Recorder;

// Reads the account's folder list straight from the server and looks entries up by their full
// name, so the tests check what the server reports separately from what the folder manager has
// stored.
class ImapFolderListTest : public ImapTest {
 protected:
  // A nonzero FetchFolders result is recorded as a test failure, but the list is returned all the
  // same.
  std::vector<FolderRecord> serverFolders(int id) {
    std::vector<FolderRecord> folders;
    EXPECT_EQ(protocolFor(id)->FetchFolders(folders), 0);
    return folders;
  }
  // Matches folder_name, the full path such as "A/B", not pretty_name. The pointer points into
  // `list`, so it is valid only while that vector lives; it is null when no entry matches.
  static const FolderRecord* named(const std::vector<FolderRecord>& list, const std::string& name) {
    for (const FolderRecord& record : list) {
      if (record.folder_name == name) return &record;
    }
    return nullptr;
  }
};

TEST_F(ImapFolderListTest, SkipsNonSelectableFoldersAndSplitsPaths) {
  const int id = addImapAccount();
  ASSERT_EQ(protocolFor(id)->CreateFolder("A/B"), 0);
  const std::vector<FolderRecord> folders = serverFolders(id);
  // "A" exists only as the parent of "A/B": listed as not selectable and left out.
  EXPECT_EQ(named(folders, "A"), nullptr);
  const FolderRecord* child = named(folders, "A/B");
  ASSERT_NE(child, nullptr);
  // pretty_name is the last part of the path, and path is the full name with a leading separator:
  // "A/B" gives "B" and "/A/B".
  EXPECT_EQ(child->pretty_name, "B");
  EXPECT_EQ(child->path, "/A/B");
  EXPECT_EQ(child->seperator, "/");
  EXPECT_EQ(child->isshow, 1);
  ASSERT_NE(named(folders, "INBOX"), nullptr);
  EXPECT_EQ(named(folders, "INBOX")->path, "/INBOX");
}

TEST_F(ImapFolderListTest, ANewAccountGetsItsFoldersFromTheServer) {
  const int id = addImapAccount();
  const std::vector<FolderRecord> folders = manager().listFolder(id);
  std::vector<std::string> names;
  for (const FolderRecord& record : folders) names.push_back(record.folder_name);
  EXPECT_EQ(names.size(), 4u);
  const auto inbox = folderOf(id, "INBOX");
  ASSERT_TRUE(inbox);
  // INBOX must carry the kFolderInbox bit, though other bits may be set too; Drafts' flag must
  // equal kFolderDrafts exactly.
  EXPECT_EQ(inbox->folderInfo().flag & kFolderInbox, kFolderInbox);
  const auto drafts = folderOf(id, "Drafts");
  ASSERT_TRUE(drafts);
  EXPECT_EQ(drafts->folderInfo().flag, kFolderDrafts);
  // Stored: a second manager builds the same list from main.db without asking the server.
  FolderRecord row;
  EXPECT_EQ(db().getFolderByName(id, "Sent", row), 0);
}

TEST_F(ImapFolderListTest, NewAndVanishedFoldersAreReportedAsLines) {
  const int id = addImapAccount();
  ASSERT_TRUE(folderOf(id, "INBOX"));
  CFolderManager* folders = manager().folderManagerOf(id);
  auto protocol = protocolFor(id);
  ASSERT_EQ(protocol->CreateFolder("Projekt"), 0);
  Recorder events;
  EXPECT_EQ(folders->updateFolders(1, &events), 0);
  const auto made = folderOf(id, "Projekt");
  ASSERT_TRUE(made);
  // The lines of the first list (made without a listener) come first.
  ASSERT_EQ(events.texts.size(), 5u);
  // rfind at position 0 is a prefix test: the first line only has to start with "add|<account>|".
  EXPECT_EQ(events.texts[0].rfind("add|" + std::to_string(id) + "|", 0), 0u);
  // The created folder's line is the fifth of the five, after the lines of the first list.
  EXPECT_EQ(events.texts[4], "add|" + std::to_string(id) + "|" + std::to_string(made->id()) + "|Projekt|0");

  ASSERT_EQ(protocol->DeleteFolder("Projekt"), 0);
  Recorder later;
  EXPECT_EQ(folders->updateFolders(1, &later), 0);
  ASSERT_EQ(later.texts.size(), 1u);
  // A vanished folder is reported by its account and folder ids alone, without its name.
  EXPECT_EQ(later.texts[0], "delete|" + std::to_string(id) + "|" + std::to_string(made->id()));
  std::vector<FolderRecord> rows;
  db().queryFolder(id, rows);
  for (const FolderRecord& row : rows) EXPECT_NE(row.folder_name, "Projekt");
  // The folder must be gone from main.db and from the folder manager alike.
  EXPECT_FALSE(folders->folder(made->id()));
}

TEST_F(ImapFolderListTest, NamesOutsideAsciiAreUtf8HereAndModifiedUtf7OnTheServer) {
  const int id = addImapAccount();
  auto protocol = protocolFor(id);
  for (const std::string& name : {std::string("Entwürfe"), std::string("中文邮件")}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(protocol->CreateFolder(name), 0);
    const std::vector<FolderRecord> folders = serverFolders(id);
    const FolderRecord* found = named(folders, name);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->pretty_name, name);
    // The dot-prefixed Maildir directory carries the server-side encoded name, so this checks the
    // encoding that actually reached the server.
    const std::string onDisk = peer().folder() + "/mail/" + user() + "/Maildir/." + imapServerName(name);
    EXPECT_TRUE(std::filesystem::exists(onDisk)) << onDisk;
    ASSERT_EQ(protocol->RenameFolder(name, name + "2"), 0);
    EXPECT_NE(named(serverFolders(id), name + "2"), nullptr);
    ASSERT_EQ(protocol->DeleteFolder(name + "2"), 0);
    EXPECT_EQ(named(serverFolders(id), name + "2"), nullptr);
  }
  // A fixed pair pins both directions of the name conversion, apart from the server round trip
  // above.
  EXPECT_EQ(imapServerName("Entwürfe"), "Entw&APw-rfe");
  EXPECT_EQ(imapDisplayName("Entw&APw-rfe"), "Entwürfe");
}

}  // namespace
