// Folder and mail operations of the store kept in step with Dovecot: folders made, renamed and
// deleted (nested, names outside ASCII), folders another client changed, moves, copies, deletions,
// emptying, importing and exporting.
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "ImapTestSupport.h"
#include "runtime/CryptUtil.h"
#include "runtime/FileUtil.h"
#include "runtime/IniFile.h"
#include "runtime/SysUtil.h"
#include "security/SecurityTool.h"
#include "support/KeyServerProcess.h"
#include "store/MailOps.h"
#include "store/StoreCrashPoints.h"

namespace {

using imaptest::KeyedImapTest;
using imaptest::Recorder;
using storetest::mailOp;

class ImapFolderOpsTest : public KeyedImapTest {
 protected:
  // An IMAP account of the test's user whose mail files can be written: its identity key comes from
  // the key server, its local-store key is stored with it, and the manager has logged it in. Without
  // queued bodies a mail stays header-only until a test downloads it.
  int keyedAccount(bool queueBodies = true, const std::string& host = testpeers::DovecotPeer::host()) {
    std::string pin;
    std::string storeKey;
    const int id = addEnrolledAccount(&pin, &storeKey, host);
    if (!queueBodies) db().saveAccountConf({0, id, "fetchset", "1"});
    manager();
    // The fixture's manager records key hand-overs instead of making them: hand this one over.
    EXPECT_EQ(SecurityTool::setKeyEntry(user(), pin, storeKey), 0);
    SecurityTool::init_engine();
    const std::string probe = work() / "probe.eml";
    EXPECT_TRUE(storetest::eventually(
        [&] { return SecurityTool::SM4CryptEncryptToFile("x", 1, user(), probe) == 1; }));
    ::unlink(probe.c_str());
    return id;
  }

  std::vector<std::string> serverNames(int id) {
    std::vector<FolderRecord> folders;
    EXPECT_EQ(protocolFor(id)->FetchFolders(folders), 0);
    std::vector<std::string> names;
    for (const FolderRecord& record : folders) names.push_back(record.folder_name);
    return names;
  }
  static bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  int create(int id, const std::string& name, const std::string& parent) {
    FolderOp op;
    op.operation = FolderOp::kCreate;
    op.name = name;
    op.parent = parent;
    return manager().folderOperation(id, op);
  }
  // Deletes a folder through the account manager and checks it is gone on both sides.
  void expectFolderDeleted(int id, const std::shared_ptr<CFolder>& folder) {
    const std::string name = folder->folderInfo().folder_name;
    FolderOp remove;
    remove.operation = FolderOp::kDelete;
    remove.folderId = folder->id();
    EXPECT_EQ(manager().folderOperation(id, remove), 0);
    EXPECT_FALSE(contains(serverNames(id), name));
    EXPECT_FALSE(manager().folderManagerOf(id)->folder(folder->id()));
    FolderRecord row;
    db().getFolderByName(id, name, row);
    EXPECT_EQ(row.id, 0);
  }
  int rename(int id, int folderId, const std::string& name) {
    FolderOp op;
    op.operation = FolderOp::kRename;
    op.folderId = folderId;
    op.newName = name;
    return manager().folderOperation(id, op);
  }
  // Receives one folder through a fresh protocol: 0 or its code.
  // Runs `change` while a folder list of the account runs: the list's LIST is held until the change
  // went to the server (it ended) or waits for the list (its named moment). The list's result goes
  // to `listed`; the change's is returned.
  int duringFolderList(int id, int& listed, const std::function<int()>& change) {
    std::mutex mutex;
    std::condition_variable changed;
    bool listHeld = false;
    bool changeWaits = false;
    bool changeDone = false;
    bool released = false;
    imaptest::Relay relay(
        peer().imapPort(),
        [&](const std::string& command, testpeers::LineConnection&) {
          if (command.find(" LIST ") == std::string::npos) return imaptest::Relay::Step::kPass;
          std::unique_lock<std::mutex> lock(mutex);
          if (!listHeld) {
            listHeld = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
          }
          return imaptest::Relay::Step::kPass;
        },
        testpeers::LineServer::Serving::Concurrently);
    store_crash_points::setHandler([&](const char* name) {
      if (std::string(name) != store_crash_points::kFolderChangeAwaitsList) return;
      std::lock_guard<std::mutex> lock(mutex);
      changeWaits = true;
      changed.notify_all();
    });
    CFolderManager* folders = manager().folderManagerOf(id);
    manager().getAccountById(id)->income_port = relay.port();
    folders->refreshSessions();

    std::thread list([&] { listed = folders->updateFolders(1, nullptr); });
    int result = -100;
    std::thread changing([&] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return listHeld; });
      }
      result = change();
      std::lock_guard<std::mutex> lock(mutex);
      changeDone = true;
      changed.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(mutex);
      EXPECT_TRUE(changed.wait_for(lock, std::chrono::minutes(2), [&] { return changeWaits || changeDone; }));
      released = true;
      changed.notify_all();
    }
    list.join();
    changing.join();
    store_crash_points::setHandler(nullptr);
    manager().getAccountById(id)->income_port = peer().imapPort();
    folders->refreshSessions();
    return result;
  }

  int receive(int id, const std::string& name) {
    auto protocol = protocolFor(id);
    auto folder = folderOf(id, name);
    if (!protocol || !folder) return -100;
    folder->setFetchStatus(1, protocol.get());
    return protocol->FetchMsgList(folder->id());
  }
  static std::vector<std::string> liveSubjects(const std::shared_ptr<CFolder>& folder) {
    std::vector<std::string> subjects;
    for (const auto& [mailId, mail] : folder->listMail()) {
      if (mail->state() != kMailDeleted && mail->getEmailInfo(false)->done != kMailDeleted) {
        subjects.push_back(mail->getEmailInfo(false)->subject);
      }
    }
    std::sort(subjects.begin(), subjects.end());
    return subjects;
  }
  // Moves and a copy against the server, small mails and one above the size from which the local
  // copy is kept instead of being fetched again: afterwards both folders hold what the server holds,
  // each mail once, also after both folders were received again.
  void movesAgreeWithTheServer(int id) {
    ASSERT_EQ(protocolFor(id)->CreateFolder("Ablage"), 0);
    ASSERT_EQ(manager().folderManagerOf(id)->updateFolders(1, nullptr), 0);
    const auto inbox = folderOf(id, "INBOX");
    const auto archive = folderOf(id, "Ablage");
    ASSERT_TRUE(inbox && archive);
    ASSERT_EQ(receive(id, "INBOX"), 0);
    ASSERT_TRUE(bodiesStored(inbox, 4));
    std::map<std::string, int> idOf = idsBySubject(inbox);

    MailOp move = mailOp(1, idOf["klein 1"], inbox->id(), archive->id());
    EXPECT_EQ(manager().setEmailAttr(id, move), 0);
    std::vector<MailOp> batch(2, move);
    batch[0].mailId = idOf["klein 2"];
    batch[1].mailId = idOf["klein 3"];
    EXPECT_EQ(manager().batchMailOperation(id, batch), 0);
    EXPECT_EQ((std::vector<int>{batch[0].tagId, batch[1].tagId}), (std::vector<int>{0, 0}));
    // The large mail's local copy takes the server's new uid at once.
    move.mailId = idOf["gross"];
    EXPECT_EQ(manager().setEmailAttr(id, move), 0);
    EXPECT_EQ(liveSubjects(archive), (std::vector<std::string>{"gross"}));
    const std::map<std::uint32_t, int> onServer = serverFlags("Ablage");
    ASSERT_EQ(onServer.size(), 4u);
    EXPECT_EQ(archive->listMail().begin()->second->getEmailInfo(false)->uid, std::to_string(onServer.rbegin()->first));
    EXPECT_TRUE(serverFlags("INBOX").empty());

    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(receive(id, "Ablage"), 0);
      ASSERT_EQ(receive(id, "INBOX"), 0);
      EXPECT_EQ(liveSubjects(archive), (std::vector<std::string>{"gross", "klein 1", "klein 2", "klein 3"}));
      EXPECT_TRUE(liveSubjects(inbox).empty());
    }

    // A copy whose uid the server tells: the local copy becomes that mail, nothing is fetched twice.
    ASSERT_TRUE(bodiesStored(archive, 4));
    const MailOp copy = mailOp(2, idsBySubject(archive)["klein 2"], archive->id(), inbox->id());
    EXPECT_GT(manager().setEmailAttr(id, copy), 0);
    ASSERT_EQ(receive(id, "INBOX"), 0);
    EXPECT_EQ(liveSubjects(inbox), (std::vector<std::string>{"klein 2"}));
    // A batch copy is the server's alone; the copies come with the destination's receive.
    std::vector<MailOp> copies(2, copy);
    copies[0].mailId = idsBySubject(archive)["klein 1"];
    copies[1].mailId = idsBySubject(archive)["klein 3"];
    EXPECT_EQ(manager().batchMailOperation(id, copies), 0);
    EXPECT_EQ((std::vector<int>{copies[0].tagId, copies[1].tagId}), (std::vector<int>{0, 0}));
    ASSERT_EQ(receive(id, "INBOX"), 0);
    EXPECT_EQ(liveSubjects(inbox), (std::vector<std::string>{"klein 1", "klein 2", "klein 3"}));
    EXPECT_EQ(serverFlags("INBOX").size(), 3u);
    EXPECT_EQ(serverFlags("Ablage").size(), 4u);
  }
  static std::map<std::string, int> idsBySubject(const std::shared_ptr<CFolder>& folder) {
    std::map<std::string, int> ids;
    for (const auto& [mailId, mail] : folder->listMail()) {
      if (mail->state() != kMailDeleted) ids[mail->getEmailInfo(false)->subject] = static_cast<int>(mailId);
    }
    return ids;
  }
  static bool bodiesStored(const std::shared_ptr<CFolder>& folder, std::size_t count) {
    return storetest::eventually([&] {
      std::size_t stored = 0;
      for (const auto& [mailId, mail] : folder->listMail()) {
        stored += mail->getEmailInfo(false)->done == kMailFileStored ? 1 : 0;
      }
      return stored == count;
    }, std::chrono::seconds(60));
  }
  std::string workDir() { return work().path(); }

  std::string writeEml(const std::string& name, const std::string& text) {
    const std::string path = FileUtil::joinPath(workDir(), name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
};

TEST_F(ImapFolderOpsTest, NestedFoldersAreMadeRenamedAndDeletedOnTheServer) {
  const int id = keyedAccount();
  ASSERT_TRUE(folderOf(id, "INBOX"));
  ASSERT_EQ(create(id, "项目", "/"), 0);
  ASSERT_TRUE(folderOf(id, "项目"));
  ASSERT_EQ(create(id, "二〇二六", "/项目/"), 0);
  EXPECT_TRUE(contains(serverNames(id), "项目/二〇二六"));
  const auto child = folderOf(id, "项目/二〇二六");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->folderInfo().pretty_name, "二〇二六");

  deliver("", "kept across the rename");
  const auto inbox = folderOf(id, "INBOX");
  ASSERT_EQ(receive(id, "INBOX"), 0);
  ASSERT_EQ(inbox->listMail().size(), 1u);
  const MailOp move = mailOp(1, static_cast<int>(inbox->listMail().begin()->first), inbox->id(), child->id());
  ASSERT_EQ(manager().setEmailAttr(id, move), 0);
  ASSERT_EQ(receive(id, "项目/二〇二六"), 0);
  const auto before = child->listMail();
  ASSERT_EQ(before.size(), 1u);

  ASSERT_EQ(rename(id, child->id(), "旧年"), 0);
  EXPECT_TRUE(contains(serverNames(id), "项目/旧年"));
  EXPECT_FALSE(contains(serverNames(id), "项目/二〇二六"));
  EXPECT_EQ(child->folderInfo().folder_name, "项目/旧年");
  // The next list finds the renamed folder as it is: same object, same mails, nothing fetched again.
  Recorder events;
  EXPECT_EQ(manager().folderManagerOf(id)->updateFolders(1, &events), 0);
  for (const std::string& line : events.texts) {
    EXPECT_NE(line, "delete|" + std::to_string(id) + "|" + std::to_string(child->id()));
  }
  EXPECT_EQ(folderOf(id, "项目/旧年"), child);
  ASSERT_EQ(receive(id, "项目/旧年"), 0);
  EXPECT_EQ(child->listMail().size(), 1u);
  EXPECT_EQ(child->listMail().begin()->first, before.begin()->first);

  // Renaming the parent carries the child's stored name along.
  const auto parent = folderOf(id, "项目");
  ASSERT_EQ(rename(id, parent->id(), "工程"), 0);
  EXPECT_EQ(child->folderInfo().folder_name, "工程/旧年");
  EXPECT_EQ(manager().folderManagerOf(id)->updateFolders(1, nullptr), 0);
  EXPECT_EQ(folderOf(id, "工程/旧年"), child);

  expectFolderDeleted(id, child);
}

// A folder list that runs while a folder is renamed or deleted here. The list takes the stored names
// first: had it got the server's answer after the server's rename but before the stored one, it took
// the folder for vanished, dropped it with its mails and made it anew. The account's connections go
// through a relay that holds the list's LIST until the change went to the server or waits its turn.
TEST_F(ImapFolderOpsTest, AFolderListRunningDuringARenameOrDeletionSeesItWhole) {
  const int id = keyedAccount();
  ASSERT_TRUE(folderOf(id, "INBOX"));
  CFolderManager* folders = manager().folderManagerOf(id);
  struct Case {
    const char* folder;
    const char* renamedTo;  // null: deleted
  };
  for (const Case& c : {Case{"Alt", "Neu"}, Case{"Weg", nullptr}}) {
    SCOPED_TRACE(c.folder);
    ASSERT_EQ(create(id, c.folder, "/"), 0);
    deliver(c.folder, "kept across the rename");
    ASSERT_EQ(receive(id, c.folder), 0);
    const auto changed = folderOf(id, c.folder);
    ASSERT_TRUE(changed);
    const auto before = changed->listMail();
    ASSERT_EQ(before.size(), 1u);
    Recorder earlier;  // the lines due so far, the folder's "add|" among them
    ASSERT_EQ(folders->updateFolders(1, &earlier), 0);

    int listed = -100;
    const int result = duringFolderList(id, listed, [&] {
      if (c.renamedTo != nullptr) return rename(id, changed->id(), c.renamedTo);
      FolderOp remove;
      remove.operation = FolderOp::kDelete;
      remove.folderId = changed->id();
      return manager().folderOperation(id, remove);
    });
    EXPECT_EQ(listed, 0);
    ASSERT_EQ(result, 0);
    EXPECT_FALSE(folders->folder(c.folder));
    const std::vector<std::string> onServer = serverNames(id);
    EXPECT_FALSE(contains(onServer, c.folder));
    if (c.renamedTo != nullptr) {
      EXPECT_EQ(folders->folder(changed->id()).get(), changed.get());
      EXPECT_EQ(folderOf(id, c.renamedTo).get(), changed.get());
      ASSERT_EQ(changed->listMail().size(), 1u);
      EXPECT_EQ(changed->listMail().begin()->first, before.begin()->first);
      EXPECT_TRUE(contains(onServer, c.renamedTo));
    } else {
      EXPECT_FALSE(folders->folder(changed->id()));
    }
    // Nothing told the front end that a renamed folder went or that a folder came.
    Recorder events;
    EXPECT_EQ(folders->updateFolders(1, &events), 0);
    for (const std::string& line : events.texts) {
      if (c.renamedTo != nullptr) {
        EXPECT_NE(line, "delete|" + std::to_string(id) + "|" + std::to_string(changed->id()));
      }
      EXPECT_EQ(line.find("|" + std::string(c.renamedTo != nullptr ? c.renamedTo : c.folder) + "|"),
                std::string::npos) << line;
    }
  }
}

TEST_F(ImapFolderOpsTest, FoldersChangedByAnotherClient) {
  const int id = keyedAccount();
  ASSERT_TRUE(folderOf(id, "INBOX"));
  CFolderManager* folders = manager().folderManagerOf(id);
  auto other = protocolFor(id);
  ASSERT_EQ(other->CreateFolder("Alt"), 0);
  ASSERT_EQ(other->CreateFolder("Mit Import"), 0);
  ASSERT_EQ(folders->updateFolders(1, nullptr), 0);
  const auto alt = folderOf(id, "Alt");
  const auto withImport = folderOf(id, "Mit Import");
  ASSERT_TRUE(alt && withImport);
  // A mail that exists only here (an import not yet uploaded).
  const int imported = withImport->importEmail(writeEml("a.eml", "Subject: local only\r\n\r\nbody\r\n").c_str(), 0);
  ASSERT_GT(imported, 0);

  ASSERT_EQ(other->RenameFolder("Alt", "Neu"), 0);
  ASSERT_EQ(other->RenameFolder("Mit Import", "Woanders"), 0);
  Recorder events;
  EXPECT_EQ(folders->updateFolders(1, &events), 0);
  std::vector<std::string> lines = events.texts;
  EXPECT_TRUE(contains(lines, "delete|" + std::to_string(id) + "|" + std::to_string(alt->id())));
  const auto renamed = folderOf(id, "Neu");
  ASSERT_TRUE(renamed);
  EXPECT_TRUE(contains(lines, "add|" + std::to_string(id) + "|" + std::to_string(renamed->id()) + "|Neu|0"));
  // The folder with local-only mail stays as an offline folder with that mail.
  EXPECT_FALSE(contains(lines, "delete|" + std::to_string(id) + "|" + std::to_string(withImport->id())));
  EXPECT_EQ(withImport->folderInfo().isoffline, 1);
  EXPECT_TRUE(withImport->getMailById(static_cast<unsigned>(imported)));
  EXPECT_EQ(folders->folder(withImport->id()), withImport);
}

TEST_F(ImapFolderOpsTest, MovesAndCopiesKeepBothFoldersInStepWithTheServer) {
  for (const char* subject : {"one", "two", "three", "four"}) deliver("", subject);
  // The copy below is of a mail whose body is not here: no body download may race with it.
  const int id = keyedAccount(false);
  auto protocol = protocolFor(id);
  ASSERT_EQ(protocol->CreateFolder("Archiv"), 0);
  ASSERT_EQ(manager().folderManagerOf(id)->updateFolders(1, nullptr), 0);
  const auto inbox = folderOf(id, "INBOX");
  const auto archive = folderOf(id, "Archiv");
  ASSERT_TRUE(inbox && archive);
  ASSERT_EQ(receive(id, "INBOX"), 0);
  ASSERT_EQ(liveSubjects(inbox).size(), 4u);
  std::map<std::string, int> idOf;
  for (const auto& [mailId, mail] : inbox->listMail()) idOf[mail->getEmailInfo(false)->subject] = mailId;

  // A single move done by the server alone reports success.
  MailOp move = mailOp(1, idOf["one"], inbox->id(), archive->id());
  EXPECT_EQ(manager().setEmailAttr(id, move), 0);
  EXPECT_FALSE(inbox->getMailById(static_cast<unsigned>(idOf["one"])));

  // A batch of two in one server command.
  std::vector<MailOp> batch(2, move);
  batch[0].mailId = idOf["two"];
  batch[1].mailId = idOf["three"];
  EXPECT_EQ(manager().batchMailOperation(id, batch), 0);
  EXPECT_EQ(batch[0].tagId, 0);
  EXPECT_EQ(liveSubjects(inbox), (std::vector<std::string>{"four"}));

  // A copy of a mail whose body is not here yet is made by the server alone and comes with the
  // destination's next receive.
  const MailOp copy = mailOp(2, idOf["four"], inbox->id(), archive->id());
  EXPECT_EQ(manager().setEmailAttr(id, copy), -100);

  ASSERT_EQ(receive(id, "Archiv"), 0);
  ASSERT_EQ(receive(id, "INBOX"), 0);
  EXPECT_EQ(liveSubjects(archive), (std::vector<std::string>{"four", "one", "three", "two"}));
  EXPECT_EQ(liveSubjects(inbox), (std::vector<std::string>{"four"}));
  EXPECT_EQ(serverFlags("Archiv").size(), 4u);
  EXPECT_EQ(serverFlags("INBOX").size(), 1u);

  // Unknown mails and the same folder.
  move.mailId = 999999;
  EXPECT_EQ(manager().setEmailAttr(id, move), -1);
  std::vector<MailOp> same(1, move);
  same[0].dstFolderId = inbox->id();
  manager().batchMailOperation(id, same);
  EXPECT_EQ(same[0].tagId, -2);
}

TEST_F(ImapFolderOpsTest, MovesAgreeWithTheServer) {
  for (const char* subject : {"klein 1", "klein 2", "klein 3"}) deliver("", subject);
  peer().addMaildirMessage(user(), "", testpeers::makeTestMessage("gross", "bob@example.test", user(), 10u << 20));
  movesAgreeWithTheServer(keyedAccount());
}

TEST_F(ImapFolderOpsTest, MovesAgreeWithTheServerWithoutMove) {
  for (const char* subject : {"klein 1", "klein 2", "klein 3"}) deliver("", subject);
  peer().addMaildirMessage(user(), "", testpeers::makeTestMessage("gross", "bob@example.test", user(), 10u << 20));
  movesAgreeWithTheServer(keyedAccount(true, testpeers::DovecotPeer::moveLessHost()));
}

// A server mail moved into a folder that lives only here leaves the server folder as well: the
// next receive of the source does not bring it back.
TEST_F(ImapFolderOpsTest, AMoveIntoAnOfflineFolderLeavesTheServer) {
  for (const char* subject : {"einzeln", "im Stapel"}) deliver("", subject);
  const int id = keyedAccount();
  ASSERT_EQ(protocolFor(id)->CreateFolder("Lokal"), 0);
  ASSERT_EQ(manager().folderManagerOf(id)->updateFolders(1, nullptr), 0);
  const auto inbox = folderOf(id, "INBOX");
  const auto local = folderOf(id, "Lokal");
  ASSERT_TRUE(inbox && local);
  local->changeFolderInfo([](FolderRecord& record) { record.isoffline = 1; });
  ASSERT_EQ(receive(id, "INBOX"), 0);
  ASSERT_TRUE(bodiesStored(inbox, 2));
  std::map<std::string, int> idOf = idsBySubject(inbox);

  EXPECT_EQ(manager().setEmailAttr(id, mailOp(1, idOf["einzeln"], inbox->id(), local->id())), 0);
  std::vector<MailOp> batch{mailOp(1, idOf["im Stapel"], inbox->id(), local->id())};
  EXPECT_EQ(manager().batchMailOperation(id, batch), 0);
  EXPECT_EQ(batch[0].tagId, 0);
  EXPECT_EQ(liveSubjects(local), (std::vector<std::string>{"einzeln", "im Stapel"}));
  EXPECT_TRUE(storetest::eventually([&] { return serverFlags("INBOX").empty(); }));
  ASSERT_EQ(receive(id, "INBOX"), 0);
  EXPECT_TRUE(liveSubjects(inbox).empty());
  EXPECT_EQ(liveSubjects(local), (std::vector<std::string>{"einzeln", "im Stapel"}));
}

// Deleting a folder is asked for: a mail that exists only here (an import not uploaded) goes with it
// instead of keeping the folder as an offline one.
TEST_F(ImapFolderOpsTest, ADeletedFolderGoesWithItsLocalOnlyMail) {
  const int id = keyedAccount();
  ASSERT_EQ(create(id, "Papierkorb2", ""), 0);
  const auto doomed = folderOf(id, "Papierkorb2");
  ASSERT_TRUE(doomed);
  ASSERT_GT(doomed->importEmail(writeEml("c.eml", "Subject: nur hier\r\n\r\nbody\r\n").c_str(), 0), 0);
  const std::string dir = doomed->getStorePath();
  expectFolderDeleted(id, doomed);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// A renamed folder keeps its store directory; a new folder of its old name gets one of its own, so
// deleting the new one leaves the renamed one's files alone.
TEST_F(ImapFolderOpsTest, ANewFolderOfARenamedOnesOldNameHasItsOwnDirectory) {
  const int id = keyedAccount();
  ASSERT_EQ(create(id, "Alt", ""), 0);
  const auto renamed = folderOf(id, "Alt");
  ASSERT_TRUE(renamed);
  const int kept = renamed->importEmail(writeEml("d.eml", "Subject: bleibt\r\n\r\nbody\r\n").c_str(), 0);
  ASSERT_GT(kept, 0);
  ASSERT_EQ(rename(id, renamed->id(), "Neu"), 0);
  ASSERT_EQ(create(id, "Alt", ""), 0);
  const auto again = folderOf(id, "Alt");
  ASSERT_TRUE(again);
  EXPECT_NE(again->getStorePath(), renamed->getStorePath());
  expectFolderDeleted(id, again);
  const CMail::Record record = renamed->getMailById(static_cast<unsigned>(kept))->getEmailInfo(false);
  EXPECT_TRUE(std::filesystem::exists(record->source_file));
  std::string plain;
  EXPECT_EQ(renamed->readPlainMessage(*record, plain), 0);
}

TEST_F(ImapFolderOpsTest, LocalOnlyMailMovesAsADurableCopy) {
  const int id = keyedAccount();
  ASSERT_EQ(protocolFor(id)->CreateFolder("Ziel"), 0);
  ASSERT_EQ(manager().folderManagerOf(id)->updateFolders(1, nullptr), 0);
  const auto inbox = folderOf(id, "INBOX");
  const auto target = folderOf(id, "Ziel");
  const int imported = inbox->importEmail(writeEml("b.eml", "Subject: lokal\r\n\r\nbody\r\n").c_str(), 0);
  ASSERT_GT(imported, 0);
  const MailOp move = mailOp(1, imported, inbox->id(), target->id());
  EXPECT_EQ(manager().setEmailAttr(id, move), 0);
  EXPECT_FALSE(inbox->getMailById(static_cast<unsigned>(imported)));
  ASSERT_EQ(liveSubjects(target), (std::vector<std::string>{"lokal"}));
  const CMail::Record copy = target->listMail().begin()->second->getEmailInfo(false);
  EXPECT_EQ(copy->done, kMailFileStored);
  EXPECT_TRUE(std::filesystem::exists(copy->source_file));
  std::string plain;
  EXPECT_EQ(target->readPlainMessage(*copy, plain), 0);
  EXPECT_NE(plain.find("body"), std::string::npos);
}

TEST_F(ImapFolderOpsTest, DeletingAndEmptying) {
  for (const char* subject : {"a", "b", "c"}) deliver("", subject);
  const int id = keyedAccount();
  const auto inbox = folderOf(id, "INBOX");
  ASSERT_EQ(receive(id, "INBOX"), 0);
  std::map<std::string, int> idOf;
  for (const auto& [mailId, mail] : inbox->listMail()) idOf[mail->getEmailInfo(false)->subject] = mailId;
  // The bodies the receive queued are stored first: a body stored after its mail's deletion would
  // show the mail again (a race of the receiving side, not of the deletion).
  EXPECT_TRUE(storetest::eventually([&] {
    for (const auto& [mailId, mail] : inbox->listMail()) {
      if (mail->getEmailInfo(false)->done != kMailFileStored) return false;
    }
    return true;
  }));

  // One mail: a tombstone here, gone on the server.
  EXPECT_EQ(manager().folderManagerOf(id)->deleteMail(idOf["a"], inbox->id()), 0);
  const auto tomb = inbox->getMailById(static_cast<unsigned>(idOf["a"]));
  ASSERT_TRUE(tomb);
  EXPECT_EQ(tomb->getEmailInfo(false)->done, kMailDeleted);
  EXPECT_EQ(tomb->getEmailInfo(false)->flag & 8, 8);
  EXPECT_EQ(serverFlags("INBOX").size(), 2u);
  // The list: one unknown id, one known.
  std::vector<MailOp> list(2);
  list[0].mailId = 424242;
  list[0].folderId = inbox->id();
  list[1].mailId = idOf["b"];
  list[1].folderId = inbox->id();
  manager().folderManagerOf(id)->deleteMailEx(list);
  EXPECT_EQ(list[0].tagId, -1);
  EXPECT_EQ(list[0].text, "源邮件不存在!");
  EXPECT_EQ(list[1].tagId, 0);
  EXPECT_EQ(serverFlags("INBOX").size(), 1u);
  EXPECT_EQ(liveSubjects(inbox), (std::vector<std::string>{"c"}));
  // Receiving again does not bring the tombstones back.
  ASSERT_EQ(receive(id, "INBOX"), 0);
  EXPECT_EQ(liveSubjects(inbox), (std::vector<std::string>{"c"}));

  FolderOp empty;
  empty.operation = FolderOp::kEmpty;
  empty.folderId = inbox->id();
  EXPECT_EQ(manager().folderOperation(id, empty), 0);
  EXPECT_TRUE(inbox->listMail().empty());
  EXPECT_TRUE(serverFlags("INBOX").empty());
  EXPECT_EQ(inbox->folderInfo().totalcount, 0);
}

TEST_F(ImapFolderOpsTest, ImportAndExport) {
  const int id = keyedAccount();
  const auto inbox = folderOf(id, "INBOX");
  struct Case {
    const char* name;
    std::string text;
    int result;  // >0: imported
  };
  const std::string longCuid = "X-P-CUID: 0123456789012345678901234567890123456789\r\nSubject: s\r\n\r\nX-P-CUID: body\r\n";
  const Case cases[] = {
      {"empty file", "", -1},
      {"no client id", "Subject: plain\r\n\r\nbody\r\n", 1},
      {"long client id", longCuid, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int result = manager().importEmail(id, inbox->id(), writeEml("i.eml", c.text), 0);
    if (c.result < 0) {
      EXPECT_EQ(result, c.result);
      continue;
    }
    ASSERT_GT(result, 0);
    const auto mail = inbox->getMailById(static_cast<unsigned>(result));
    std::string plain;
    ASSERT_EQ(inbox->readPlainMessage(*mail->getEmailInfo(false), plain), 0);
    EXPECT_EQ(plain.rfind("X-P-CUID: ", 0), 0u);
    EXPECT_NE(plain.find("\r\n\r\n"), std::string::npos);
    if (c.text == longCuid) {
      EXPECT_NE(plain.find("\r\nSubject: s\r\n"), std::string::npos);
      EXPECT_NE(plain.find("\r\n\r\nX-P-CUID: body\r\n"), std::string::npos);
    }
  }
  EXPECT_EQ(manager().importEmail(id, 99999, writeEml("j.eml", "Subject: x\r\n\r\n"), 0), -2);
  EXPECT_EQ(manager().importEmail(99999, inbox->id(), writeEml("j.eml", "Subject: x\r\n\r\n"), 0), -1);

  // Two mails of one subject: two files, neither replaced.
  const std::string exportDir = FileUtil::joinPath(workDir(), "export");
  std::filesystem::create_directories(exportDir);
  const int first = manager().importEmail(id, inbox->id(), writeEml("k.eml", "Subject: same/name\r\n\r\n1\r\n"), 0);
  const int second = manager().importEmail(id, inbox->id(), writeEml("l.eml", "Subject: same/name\r\n\r\n2\r\n"), 0);
  EXPECT_EQ(inbox->exportEmail(static_cast<unsigned>(first), exportDir.c_str()), 0);
  EXPECT_EQ(inbox->exportEmail(static_cast<unsigned>(second), exportDir.c_str()), 0);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(exportDir)) {
    ++files;
    EXPECT_NE(entry.path().filename().string().find(".eml"), std::string::npos);
  }
  EXPECT_EQ(files, 2);
  EXPECT_EQ(inbox->exportEmail(777777u, exportDir.c_str()), -1);
  EXPECT_EQ(inbox->exportEmail(static_cast<unsigned>(first), "/nonexistent-dir-of-the-test"), -1000);
}

TEST(ClientIdRewrite, OnlyTheHeaderFieldChanges) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"absent", "Subject: a\r\n\r\nb", "X-P-CUID: N\r\nSubject: a\r\n\r\nb"},
      {"short value", "X-P-CUID: 1\r\nSubject: a\r\n\r\nb", "X-P-CUID: N\r\nSubject: a\r\n\r\nb"},
      {"folded value", "Subject: a\r\nx-p-cuid: 1\r\n 2\r\nTo: c\r\n\r\nb", "Subject: a\r\nX-P-CUID: N\r\nTo: c\r\n\r\nb"},
      {"only in the body", "Subject: a\r\n\r\nX-P-CUID: 1\r\n", "X-P-CUID: N\r\nSubject: a\r\n\r\nX-P-CUID: 1\r\n"},
      {"at the very end", "Subject: a\r\nX-P-CUID:", "Subject: a\r\nX-P-CUID: N\r\n"},
      {"bare newlines", "X-P-CUID: 1\nSubject: a\n\nb", "X-P-CUID: N\nSubject: a\n\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CFolder::withClientId(c.in, "N"), c.out);
  }
}

}  // namespace
