// Received mail stored through the real engine: rows, attachment rows and files of the corpus,
// parts saved back to their own bytes, TNEF documents wherever the container lies, hostile names,
// the three store forms with their states and counts, failed stores, spam hooks, the Sent folder.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <tuple>

#include "ReceiveTestSupport.h"
#include "TnefWriter.h"
#include "mailcore/MCAbstractPart.h"
#include "mailcore/MCArray.h"
#include "mailcore/MCMessageHeader.h"
#include "mailcore/MCMessageParser.h"
#include "mailcore/MCString.h"
#include "runtime/FileUtil.h"
#include "runtime/StrUtil.h"
#include "spamfilter/CSpamFilter.h"
#include "store/CAttachment.h"
#include "store/CTnefParser.h"
#include "store/MailContacts.h"
#include "store/StoreCrashPoints.h"

namespace {

using receivetest::messageWith;
using receivetest::namesIn;
using receivetest::ReceiveTest;
using storetest::eventually;

constexpr char kImap[] = "alice@example.test";

std::string corpusDir() { return testsupport::sourceDir() + "/tests/mailcore/corpus"; }

// What a row's part holds, read from the raw message by the library itself: a part of its list,
// or a document of a container, numbered after the list container by container.
std::string expectedBytes(const std::string& raw, const AttachRecord& row) {
  mailcore::AutoreleasePool pool;
  mailcore::MessageParser* parser = mailcore::MessageParser::messageParserWithData(mailcore::Data::dataWithStdString(raw));
  mailcore::Array* list = row.is_inline == 1 ? parser->htmlInlineAttachments() : parser->attachments();
  if (static_cast<unsigned>(row.index) < list->count()) {
    mailcore::Data* data = list->at<mailcore::Attachment>(static_cast<unsigned>(row.index))->data();
    return data != nullptr ? data->str() : std::string();
  }
  int next = static_cast<int>(list->count());
  for (unsigned i = 0; i < list->count(); ++i) {
    auto* part = list->at<mailcore::Attachment>(i);
    if (part->mimeType()->utf8() != "application/ms-tnef" || part->data() == nullptr) continue;
    CTnefParser tnef;
    if (tnef.parse(part->data()->bytes(), static_cast<int>(part->data()->length())) < 0) continue;
    const int count = static_cast<int>(tnef.names().size());
    std::string out;
    if (row.index < next + count && tnef.getAttachmentData(row.index - next + 1, out)) return out;
    next += count;
  }
  return "<none>";
}

class ReceiveStoreTest : public ReceiveTest {
 protected:
  // An IMAP account logged in with its inbox loaded.
  CFolderManager::FolderPtr imapInbox() {
    if (!manager_) {
      account_ = enrolAccount(kImap, 2);
      const std::pair<const char*, int> folders[] = {{"INBOX", kFolderInbox}, {"Sent", kFolderSent},
                                                     {"Drafts", kFolderDrafts}, {"Junk", kFolderJunk},
                                                     {"Archive", kFolderArchive}, {"Custom", 0}};
      for (const auto& [name, flag] : folders) addFolder(account_, name, flag, 0, work() / (std::string("store/") + name));
      manager_ = &startLoggedIn(kImap);
    }
    CFolderManager::FolderPtr inbox = manager_->folderManagerOf(account_)->folder("INBOX");
    EXPECT_TRUE(inbox);
    inbox->waitFolderInit();
    return inbox;
  }

  std::vector<AttachRecord> rows(const CFolder::MailPtr& mail) {
    std::vector<AttachRecord> list;
    db().getAttachments(mail->getEmailInfo(false)->account_id, mail->getEmailInfo(false)->folder_id, mail->id(), list);
    std::sort(list.begin(), list.end(), [](const AttachRecord& a, const AttachRecord& b) { return a.id < b.id; });
    return list;
  }

  int storedDone(int id) {
    MailRecord row;
    db().queryMailByID(id, row, false);
    return row.done;
  }

  AccountManager* manager_ = nullptr;
  int account_ = 0;
};

TEST_F(ReceiveStoreTest, CorpusStoredWithFilesRowsAndPartsThatSaveToTheirOwnBytes) {
  CFolderManager::FolderPtr inbox = imapInbox();
  const std::string out = work() / "out/";
  ASSERT_TRUE(FileUtil::makeDirs(out));
  std::vector<std::string> names = namesIn(corpusDir());
  ASSERT_GT(names.size(), 20u);
  int uid = 100;
  for (const std::string& name : names) {
    const std::string raw = testsupport::readFile(corpusDir() + "/" + name);
    CFolder::MailPtr mail = store(*inbox, raw, std::to_string(++uid));
    ASSERT_TRUE(mail) << name;
    EXPECT_EQ(mail->state(), kMailFileStored) << name;
    EXPECT_EQ(storedDone(mail->id()), kMailFileStored) << name;
    EXPECT_EQ(fileMessage(*mail), raw) << name;
    const CMail::Record record = mail->getEmailInfo(false);
    int counted = 0;
    for (const AttachRecord& row : rows(mail)) {
      if (row.is_inline == 0) ++counted;
      if (row.is_inline != 0) {
        EXPECT_FALSE(row.base64str.empty()) << name << " " << row.name;
      }
      CAttachment attachment(row);
      attachment.setOwner(mail);
      const std::string dir = out + std::to_string(uid) + "_" + std::to_string(row.id) + "/";
      ASSERT_TRUE(FileUtil::makeDirs(dir));
      ASSERT_EQ(attachment.saveAs(dir), 0) << name << " " << row.name;
      const std::vector<std::string> written = namesIn(dir);
      ASSERT_EQ(written.size(), 1u) << name << " " << row.name;
      EXPECT_EQ(testsupport::readFile(dir + written[0]), expectedBytes(raw, row)) << name << " " << row.name;
    }
    EXPECT_EQ(record->hasattach, counted) << name;
  }
  // Hostile names became plain names inside their directories; nothing was written beside them.
  for (const char* outside : {".bashrc", "x", "win.ini", "report.pdf"}) {
    EXPECT_FALSE(FileUtil::fileExists(work() / outside)) << outside;
    EXPECT_FALSE(FileUtil::fileExists(out + outside)) << outside;
  }
  EXPECT_EQ(inbox->folderInfo().totalcount, static_cast<int>(names.size()));
}

// A group of received messages: the new ones share one commit, a known uid (or one given twice) is
// stored in place as a single store would, and every file ends whole with its row in state 4.
TEST_F(ReceiveStoreTest, AGroupStoresNewMailOnceAndKnownMailInPlace) {
  CFolderManager::FolderPtr inbox = imapInbox();
  const std::string raw = testsupport::readFile(corpusDir() + "/related.eml");
  MailRecord header;
  header.subject = "header only so far";
  const CFolder::MailPtr known = inbox->saveMailData(header, "20", kMailHeaderOnly);
  ASSERT_TRUE(known);
  mailcore::AutoreleasePool pool;
  mailcore::Data* data = mailcore::Data::dataWithStdString(raw);
  const std::vector<CFolder::MailPtr> stored =
      inbox->saveNewMailBatch({{data, "21"}, {data, "20"}, {nullptr, "22"}, {data, "23"}, {data, "21"}});
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_TRUE(stored[0] && stored[1] && stored[3] && stored[4]);
  EXPECT_FALSE(stored[2]);
  EXPECT_EQ(stored[1], known);
  EXPECT_EQ(stored[4], stored[0]);
  EXPECT_TRUE(eventually([&] {
    std::vector<MailRecord> rows;
    db().queryMailsByFolder(account_, inbox->id(), rows);
    std::multiset<std::string> uids;
    for (const MailRecord& row : rows) {
      if (row.done != kMailFileStored) return false;
      uids.insert(row.uid);
    }
    return uids == std::multiset<std::string>{"20", "21", "23"};
  }));
  for (const CFolder::MailPtr& mail : {stored[0], stored[1], stored[3]}) EXPECT_EQ(fileMessage(*mail), raw);
}

// A group's files are made durable before its rows are committed; a change made to a mail between
// the two stays, in memory and in the row (the commit writes only what the download brings). A mail
// deleted meanwhile keeps its removal marker: no file, no attachment rows, no subject or path.
struct ChangeMeanwhile {
  const char* name;
  std::function<void(CFolder&, const CFolder::MailPtr&)> change;
  std::function<void(const MailRecord&)> check;  // of the record in memory and of the row
};

void setMark(const CFolder::MailPtr& mail, int bit) {
  mail->changeRecord(
      [bit](MailRecord& r) {
        if (bit == kMailFlagSeen) r.isread = 1;
        if (bit == kMailFlagFlagged) r.istop = 1;
        r.flag |= bit;
        return true;
      },
      [](DBManager& db, const MailRecord& r) {
        db.setMailRead(r.id, r.isread != 0, r.flag);
        db.setMailFlag(r.id, r.istop != 0, r.flag);
      });
}

const std::vector<ChangeMeanwhile>& changesMeanwhile() {
  static const std::vector<ChangeMeanwhile> changes = {
      {"read", [](CFolder&, const CFolder::MailPtr& mail) { setMark(mail, kMailFlagSeen); },
       [](const MailRecord& r) {
         EXPECT_EQ(r.isread, 1);
         EXPECT_NE(r.flag & kMailFlagSeen, 0);
       }},
      {"starred", [](CFolder&, const CFolder::MailPtr& mail) { setMark(mail, kMailFlagFlagged); },
       [](const MailRecord& r) {
         EXPECT_EQ(r.istop, 1);
         EXPECT_NE(r.flag & kMailFlagFlagged, 0);
       }},
      {"spam flag", [](CFolder&, const CFolder::MailPtr& mail) { setMark(mail, kMailFlagSpam); },
       [](const MailRecord& r) { EXPECT_NE(r.flag & kMailFlagSpam, 0); }},
      {"comment", [](CFolder&, const CFolder::MailPtr& mail) { EXPECT_EQ(mail->setComment("call back"), 0); },
       [](const MailRecord& r) { EXPECT_EQ(r.comment, "call back"); }},
      {"tag", [](CFolder&, const CFolder::MailPtr& mail) { EXPECT_EQ(mail->setTag("work", 7), 0); },
       [](const MailRecord& r) { EXPECT_EQ(std::make_pair(r.tag, r.tag_id), std::make_pair(std::string("work"), 7)); }},
      {"a read-receipt answer given while the group is stored",
       [](CFolder& folder, const CFolder::MailPtr& mail) {
         CFolderManager* folders = folder.folderManager();
         EXPECT_EQ(folders->accountManager()->sendReadReceipt(folders->getAccountId(), folder.id(), mail->id(), false), 0);
       },
       [](const MailRecord& r) { EXPECT_EQ(r.receipt_done, 1); }},
  };
  return changes;
}

TEST_F(ReceiveStoreTest, AChangeOrADeletionMadeWhileAGroupIsStoredStays) {
  CFolderManager::FolderPtr inbox = imapInbox();
  const std::string raw = testsupport::readFile(corpusDir() + "/related.eml");
  MailRecord header;
  header.subject = "header only so far";
  const std::vector<ChangeMeanwhile>& changes = changesMeanwhile();
  std::vector<CFolder::MailPtr> changed;
  std::vector<std::pair<mailcore::Data*, std::string>> group;
  mailcore::AutoreleasePool pool;
  mailcore::Data* data = mailcore::Data::dataWithStdString(raw);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    changed.push_back(inbox->saveMailData(header, std::to_string(30 + i), kMailHeaderOnly));
    ASSERT_TRUE(changed.back());
    group.emplace_back(data, std::to_string(30 + i));
  }
  const CFolder::MailPtr deleted = inbox->saveMailData(header, "39", kMailHeaderOnly);
  ASSERT_TRUE(deleted);
  group.emplace_back(data, "39");
  bool done = false;
  store_crash_points::setHandler([&](const char* name) {
    if (std::string(name) != store_crash_points::kFileWritten || done) return;
    done = true;
    for (std::size_t i = 0; i < changes.size(); ++i) changes[i].change(*inbox, changed[i]);
    std::vector<MailOp> list(1);
    list[0].mailId = deleted->id();
    list[0].folderId = inbox->id();
    inbox->deleteMailEx(list);
  });
  const std::vector<CFolder::MailPtr> stored = inbox->saveNewMailBatch(group);
  store_crash_points::setHandler(nullptr);
  ASSERT_TRUE(done);

  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(changes[i].name);
    EXPECT_EQ(stored[i], changed[i]);
    const CMail::Record record = changed[i]->getEmailInfo(false);
    EXPECT_EQ(record->done, kMailFileStored);
    changes[i].check(*record);
    MailRecord row;
    ASSERT_EQ(db().queryMailByID(changed[i]->id(), row, false), 0);
    EXPECT_EQ(row.done, kMailFileStored);
    EXPECT_EQ(row.subject, record->subject);
    changes[i].check(row);
    EXPECT_EQ(fileMessage(*changed[i]), raw);
    EXPECT_EQ(rows(changed[i]).size(), 2u);
  }
  // The deleted mail: not stored, still the removal marker, its download's file gone.
  EXPECT_FALSE(stored.back());
  EXPECT_EQ(deleted->state(), kMailDeleted);
  MailRecord row;
  ASSERT_EQ(db().queryMailByID(deleted->id(), row, false), 0);
  EXPECT_EQ(row.done, kMailDeleted);
  EXPECT_EQ(row.subject, "");
  EXPECT_EQ(row.source_file, "");
  EXPECT_TRUE(rows(deleted).empty());
  EXPECT_EQ(deleted->getEmailInfo(false)->source_file, "");
  EXPECT_EQ(namesIn(inbox->getStorePath()).size(), changes.size());
}

// A header stored again for a mail the folder already knows (its uid became known since the
// receive looked, e.g. a queued body download after a full disk) leaves the mail as it is: state,
// file, marks, comment, tag and read-receipt answer in memory and in its row, the counts, a removal
// row that stays one, and a verification code the header carries is not run again.
TEST_F(ReceiveStoreTest, AHeaderStoredAgainLeavesAMailTheFolderKnowsAsItIs) {
  CFolderManager::FolderPtr inbox = imapInbox();
  const std::string raw = testsupport::readFile(corpusDir() + "/related.eml");
  const std::string carol = "carol@example.test";
  ASSERT_EQ(1, SecurityTool::registerMailId(carol, "pin-of-carol"));
  const std::string code = server_->latestCode(carol);
  ASSERT_FALSE(code.empty());
  const auto deleteHere = [&](const CFolder::MailPtr& mail) {
    std::vector<MailOp> list(1);
    list[0].mailId = mail->id();
    list[0].folderId = inbox->id();
    inbox->deleteMailEx(list);
  };
  struct Case {
    const char* name;
    std::string uid;
    std::function<CFolder::MailPtr()> arrange;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"a whole mail", "80", [&] { return store(*inbox, raw, "80"); }, false},
      {"a mail deleted here",
       "81",
       [&] {
         CFolder::MailPtr mail = store(*inbox, raw, "81");
         if (mail) deleteHere(mail);
         return mail;
       },
       true},
      {"a header-only mail with a comment, a tag, marks and a read-receipt answer",
       "82",
       [&] {
         MailRecord header;
         header.subject = "header only so far";
         header.receipt_wanted = 1;
         CFolder::MailPtr mail = inbox->saveMailData(header, "82", kMailHeaderOnly);
         if (!mail) return mail;
         setMark(mail, kMailFlagSeen);
         setMark(mail, kMailFlagFlagged);
         EXPECT_EQ(mail->setComment("call back"), 0);
         EXPECT_EQ(mail->setTag("work", 7), 0);
         EXPECT_EQ(manager_->sendReadReceipt(account_, inbox->id(), mail->id(), false), 0);
         return mail;
       },
       false},
  };
  const auto same = [](const MailRecord& a, const MailRecord& b) {
    EXPECT_EQ(a.done, b.done);
    EXPECT_EQ(a.subject, b.subject);
    EXPECT_EQ(a.source_file, b.source_file);
    EXPECT_EQ(std::make_tuple(a.isread, a.istop, a.flag), std::make_tuple(b.isread, b.istop, b.flag));
    EXPECT_EQ(a.comment, b.comment);
    EXPECT_EQ(std::make_pair(a.tag, a.tag_id), std::make_pair(b.tag, b.tag_id));
    EXPECT_EQ(a.receipt_done, b.receipt_done);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CFolder::MailPtr mail = c.arrange();
    ASSERT_TRUE(mail);
    const MailRecord before = *mail->getEmailInfo(false);
    MailRecord rowBefore;
    ASSERT_EQ(db().queryMailByID(mail->id(), rowBefore, false), 0);
    const std::string fileBefore = c.deleted ? std::string() : fileMessage(*mail);
    const FolderRecord countsBefore = inbox->folderInfo();
    const std::size_t rowsBefore = rows(mail).size();

    const std::string again = "From: other@example.test\r\nTo: alice@example.test\r\nSubject: stored again\r\n"
                              "X-IBC-VeriCode: " + code + "\r\n\r\n";
    mailcore::AutoreleasePool pool;
    mailcore::MessageHeader* header = mailcore::MessageHeader::headerWithData(mailcore::Data::dataWithStdString(again));
    const std::vector<CFolder::MailPtr> stored = inbox->saveHeaders({{header, c.uid}});
    ASSERT_EQ(stored.size(), 1u);
    if (c.deleted) {
      EXPECT_FALSE(stored[0]) << "a mail deleted here is answered as stored";
      EXPECT_EQ(mail->state(), kMailDeleted);
    } else {
      EXPECT_EQ(stored[0], mail);
    }
    same(*mail->getEmailInfo(false), before);
    MailRecord row;
    ASSERT_EQ(db().queryMailByID(mail->id(), row, false), 0);
    same(row, rowBefore);
    if (!c.deleted) {
      EXPECT_EQ(fileMessage(*mail), fileBefore);
    }
    EXPECT_EQ(rows(mail).size(), rowsBefore);
    EXPECT_EQ(inbox->folderInfo().totalcount, countsBefore.totalcount);
    EXPECT_EQ(inbox->folderInfo().unreadcount, countsBefore.unreadcount);
  }
  EXPECT_EQ(SecurityTool::isKeyReady(carol), SecurityTool::kKeyNotReady) << "the verification code was run again";
}

// A group whose commit of main.db fails is rolled back and each mail is committed alone: every mail
// answered as stored has its own row, file and attachment rows under an id that names no other
// mail, and the next mail stored gets an id of its own. New mails (a POP3 receive) and header-only
// mails (an IMAP body download), with the commit failing for the group alone or also for the
// first mail tried alone.
struct RolledBackGroupCase {
  const char* name;
  bool headersFirst;
  int failingCommits;  // how many commits fail, the group's first
};

class RolledBackGroupTest : public ReceiveStoreTest, public ::testing::WithParamInterface<RolledBackGroupCase> {};

TEST_P(RolledBackGroupTest, EveryMailAnsweredStoredHasItsOwnRowFileAndParts) {
  const RolledBackGroupCase& param = GetParam();
  CFolderManager::FolderPtr inbox = imapInbox();
  const std::string raw = testsupport::readFile(corpusDir() + "/related.eml");
  const std::vector<std::string> uids = {"50", "51", "52", "53"};
  if (param.headersFirst) {
    MailRecord header;
    header.subject = "header only so far";
    for (const std::string& uid : uids) ASSERT_TRUE(inbox->saveMailData(header, uid, kMailHeaderOnly));
  }
  int commits = 0;
  store_crash_points::setHandler([&](const char* name) {
    if (std::string(name) != store_crash_points::kGroupRowsWritten) return;
    if (++commits <= param.failingCommits) throw std::runtime_error("database or disk is full");
  });
  mailcore::AutoreleasePool pool;
  mailcore::Data* data = mailcore::Data::dataWithStdString(raw);
  std::vector<std::pair<mailcore::Data*, std::string>> group;
  for (const std::string& uid : uids) group.emplace_back(data, uid);
  std::vector<std::string> failures;
  const std::vector<CFolder::MailPtr> stored = inbox->saveNewMailBatch(group, &failures);
  store_crash_points::setHandler(nullptr);
  ASSERT_GE(commits, param.failingCommits);

  const int expectedStored = static_cast<int>(uids.size()) - (param.failingCommits - 1);
  std::set<int> ids;
  int storedCount = 0;
  for (std::size_t i = 0; i < uids.size(); ++i) {
    SCOPED_TRACE(uids[i]);
    if (!stored[i]) {
      EXPECT_NE(failures[i].find("database or disk is full"), std::string::npos) << failures[i];
      continue;
    }
    ++storedCount;
    EXPECT_TRUE(failures[i].empty()) << failures[i];
    const int id = stored[i]->id();
    EXPECT_TRUE(ids.insert(id).second) << "id " << id << " names two mails";
    MailRecord row;
    ASSERT_EQ(db().queryMailByID(id, row, false), 0);
    EXPECT_EQ(row.uid, uids[i]);
    EXPECT_EQ(row.done, kMailFileStored);
    EXPECT_EQ(row.source_file, stored[i]->getEmailInfo(false)->source_file);
    EXPECT_EQ(fileMessage(*stored[i]), raw);
    EXPECT_EQ(rows(stored[i]).size(), 2u);
    EXPECT_EQ(inbox->getMailById(static_cast<unsigned>(id)), stored[i]);
  }
  EXPECT_EQ(storedCount, expectedStored);
  // The rows of the folder are the mails answered as stored (and the header-only ones left).
  std::vector<MailRecord> rowsOfFolder;
  db().queryMailsByFolder(account_, inbox->id(), rowsOfFolder);
  int withFile = 0;
  for (const MailRecord& row : rowsOfFolder) withFile += row.done == kMailFileStored ? 1 : 0;
  EXPECT_EQ(withFile, expectedStored);
  EXPECT_EQ(rowsOfFolder.size(), param.headersFirst ? uids.size() : static_cast<std::size_t>(expectedStored));
  // The next mail's id is its own: no parts of another mail, no mail of the folder shares it.
  const CFolder::MailPtr next = store(*inbox, "From: a@x\r\nTo: b@y\r\nSubject: next\r\n\r\nplain\r\n", "60");
  ASSERT_TRUE(next);
  EXPECT_EQ(ids.count(next->id()), 0u);
  EXPECT_TRUE(rows(next).empty());
  EXPECT_EQ(inbox->getMailById(static_cast<unsigned>(next->id())), next);
}

INSTANTIATE_TEST_SUITE_P(
    Commits, RolledBackGroupTest,
    ::testing::Values(RolledBackGroupCase{"NewMailsGroupFails", false, 1},
                      RolledBackGroupCase{"NewMailsGroupAndFirstAloneFail", false, 2},
                      RolledBackGroupCase{"HeaderOnlyMailsGroupFails", true, 1},
                      RolledBackGroupCase{"HeaderOnlyMailsGroupAndFirstAloneFail", true, 2}),
    [](const ::testing::TestParamInfo<RolledBackGroupCase>& info) { return info.param.name; });

// A download that finishes after its mail was deleted here must not bring the mail back.
TEST_F(ReceiveStoreTest, ADownloadOfADeletedMailIsNotStored) {
  CFolderManager::FolderPtr inbox = imapInbox();
  const std::string raw = testsupport::readFile(corpusDir() + "/related.eml");
  CFolder::MailPtr mail = store(*inbox, raw, "8");
  ASSERT_TRUE(mail);
  std::vector<MailOp> list(1);
  list[0].mailId = mail->id();
  list[0].folderId = inbox->id();
  inbox->deleteMailEx(list);
  ASSERT_EQ(list[0].tagId, 0);
  EXPECT_FALSE(store(*inbox, raw, "8"));
  EXPECT_EQ(mail->getEmailInfo(false)->done, kMailDeleted);
  // A file write that was already under way when the mail was deleted does not revive it either.
  EXPECT_EQ(mail->setState(kMailFileStored, true), -1);
  EXPECT_EQ(mail->state(), kMailDeleted);
  MailRecord row;
  db().queryMailByID(mail->id(), row, false);
  EXPECT_EQ(row.done, kMailDeleted);
  EXPECT_TRUE(inbox->listMail(10, 0).empty());
  EXPECT_EQ(inbox->folderInfo().totalcount, 0);
}

// A send's Sent copy takes the kept draft's encrypted file as its own: one file, two names, each
// mail readable without the other; without a file to share the copy is written anew.
TEST_F(ReceiveStoreTest, ACopyOfTheSameBytesSharesTheFileItIsGiven) {
  CFolderManager::FolderPtr drafts = imapInbox();
  drafts = manager_->folderManagerOf(account_)->folder("Drafts");
  const CFolderManager::FolderPtr sent = manager_->folderManagerOf(account_)->folder("Sent");
  drafts->waitFolderInit();
  sent->waitFolderInit();
  const std::string raw = testsupport::readFile(corpusDir() + "/related.eml");
  const CFolder::MailPtr draft = store(*drafts, raw, "S-shared");
  ASSERT_TRUE(draft);
  const std::string draftFile = draft->getEmailInfo(false)->source_file;
  const auto inode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };

  mailcore::AutoreleasePool pool;
  mailcore::MessageParser* parsed = mailcore::MessageParser::messageParserWithData(mailcore::Data::dataWithStdString(raw));
  const CFolder::MailPtr copy = sent->saveParsedMail(parsed, "S-shared", draftFile);
  ASSERT_TRUE(copy);
  const std::string copyFile = copy->getEmailInfo(false)->source_file;
  EXPECT_NE(copyFile, draftFile);
  EXPECT_EQ(inode(copyFile), inode(draftFile));
  EXPECT_EQ(copy->getEmailInfo(false)->done, kMailFileStored);
  ASSERT_EQ(::unlink(draftFile.c_str()), 0);  // the draft leaves once the copy exists
  EXPECT_EQ(fileMessage(*copy), raw);

  const CFolder::MailPtr alone = sent->saveParsedMail(parsed, "S-alone", draftFile);
  ASSERT_TRUE(alone);
  EXPECT_NE(inode(alone->getEmailInfo(false)->source_file), inode(copyFile));
  EXPECT_EQ(fileMessage(*alone), raw);
}

TEST_F(ReceiveStoreTest, InlineRowsOfARelatedBody) {
  CFolderManager::FolderPtr inbox = imapInbox();
  CFolder::MailPtr mail = store(*inbox, testsupport::readFile(corpusDir() + "/related.eml"), "7");
  ASSERT_TRUE(mail);
  const std::vector<AttachRecord> list = rows(mail);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "unused.gif");
  EXPECT_EQ(list[0].is_inline, 0);
  EXPECT_TRUE(list[0].base64str.empty());
  EXPECT_EQ(list[1].name, "logo.png");
  EXPECT_EQ(list[1].is_inline, 1);
  EXPECT_EQ(list[1].content_id, "img1@example.com");
  EXPECT_EQ(list[1].base64str.substr(0, 8), "iVBORw0K");
  EXPECT_EQ(mail->getEmailInfo(false)->hasattach, 1);
}

// A list of attachments: each mail's message is read once (its file removed after the first save,
// the others still save), an index the mail does not have answers -1 and the rest go on; a stop
// leaves the remaining attachments untried. One attachment alone answers -1 for such an index too.
TEST_F(ReceiveStoreTest, SavingAListReadsEachMailOnceAndGoesOnPastAMissingIndex) {
  CFolderManager::FolderPtr inbox = imapInbox();
  CFolder::MailPtr three = store(*inbox, messageWith({{"a.txt", "text/plain", "first"},
                                                      {"b.txt", "text/plain", "second"},
                                                      {"c.txt", "text/plain", "third"}}), "40");
  CFolder::MailPtr other = store(*inbox, messageWith({{"d.txt", "text/plain", "other"}}), "41");
  ASSERT_TRUE(three && other);
  const auto entry = [&](const CFolder::MailPtr& mail, int index) {
    AttachmentSave save;
    save.accountId = account_;
    save.folderId = inbox->id();
    save.mailId = mail->id();
    save.index = index;
    return save;
  };
  std::vector<AttachmentSave> list = {entry(three, 0), entry(other, 0), entry(three, 99), entry(three, 1),
                                      entry(three, 2)};
  const std::string dir = work() / "listed/";
  ASSERT_TRUE(FileUtil::makeDirs(dir));
  const std::string sourceFile = three->getEmailInfo(false)->source_file;
  int asked = 0;
  const bool finished = manager_->saveAttachmentsAs(list, dir, [&] {
    if (++asked == 2) {
      EXPECT_EQ(::unlink(sourceFile.c_str()), 0);  // after the first save of `three`
    }
    return false;
  });
  EXPECT_TRUE(finished);
  std::vector<int> results;
  for (const AttachmentSave& save : list) results.push_back(save.result);
  EXPECT_EQ(results, (std::vector<int>{0, 0, -1, 0, 0}));
  EXPECT_EQ(asked, 5);
  const std::pair<const char*, const char*> saved[] = {
      {"a.txt", "first"}, {"b.txt", "second"}, {"c.txt", "third"}, {"d.txt", "other"}};
  for (const auto& [name, bytes] : saved) EXPECT_EQ(testsupport::readFile(dir + name), bytes) << name;

  EXPECT_EQ(manager_->saveAttachmentAs(account_, inbox->id(), other->id(), 1, dir), -1);
  EXPECT_EQ(manager_->saveAttachmentAs(account_, inbox->id(), other->id(), -1, dir), -1);

  std::vector<AttachmentSave> stopped = {entry(other, 0), entry(other, 0), entry(other, 0)};
  int calls = 0;
  EXPECT_FALSE(manager_->saveAttachmentsAs(stopped, dir, [&] { return ++calls > 1; }));
  EXPECT_EQ(stopped[0].result, 0);
  EXPECT_EQ(stopped[1].result, AttachmentSave::kNotTried);
  EXPECT_EQ(stopped[2].result, AttachmentSave::kNotTried);
}

TEST_F(ReceiveStoreTest, ContainerBetweenTwoAttachmentsListsEveryDocumentWithItsOwnBytes) {
  const tneftest::Document one = tneftest::fileDocument("ONE.TXT", "first document");
  const tneftest::Document two =
      tneftest::fileDocument("TWO.BIN", std::string("\x00\x01\x02 binary", 10), "second document.bin");
  tneftest::Document embedded;
  embedded.title = "MSG.MSG";
  embedded.data = "an embedded message";
  embedded.renderType = 2;
  tneftest::Writer writer;
  writer.add(one).add(embedded).add(two);
  const std::string raw = messageWith({{"a.txt", "text/plain", "before"},
                                       {"winmail.dat", "application/ms-tnef", writer.bytes()},
                                       {"b.txt", "text/plain", "after"}});
  CFolderManager::FolderPtr inbox = imapInbox();
  CFolder::MailPtr mail = store(*inbox, raw, "20");
  ASSERT_TRUE(mail);
  const std::vector<AttachRecord> list = rows(mail);
  std::vector<std::pair<std::string, int>> seen;
  for (const AttachRecord& row : list) seen.emplace_back(row.name, row.index);
  const std::vector<std::pair<std::string, int>> expected = {
      {"a.txt", 0}, {"winmail.dat", 1}, {"ONE.TXT", 3}, {"second document.bin", 4}, {"b.txt", 2}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(mail->getEmailInfo(false)->hasattach, 5);
  const std::map<std::string, std::string> bytes = {{"a.txt", "before"},
                                                    {"ONE.TXT", "first document"},
                                                    {"second document.bin", two.data},
                                                    {"b.txt", "after"},
                                                    {"winmail.dat", writer.bytes()}};
  const std::string dir = work() / "saved/";
  ASSERT_TRUE(FileUtil::makeDirs(dir));
  for (const AttachRecord& row : list) {
    CAttachment attachment(row);
    attachment.setOwner(mail);
    ASSERT_EQ(attachment.saveAs(dir), 0) << row.name;
    EXPECT_EQ(testsupport::readFile(dir + row.name), bytes.at(row.name)) << row.name;
  }

  // A protected mail not shown decrypted keeps its container closed.
  CFolder::MailPtr sealed = store(*inbox, messageWith({{"a.txt", "text/plain", "before"},
                                                       {"winmail.dat", "application/ms-tnef", writer.bytes()},
                                                       {"b.txt", "text/plain", "after"}},
                                                      "X-IBC-SecMail: encrypted\r\n"),
                                  "21");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(rows(sealed).size(), 3u);
  EXPECT_EQ(sealed->getEmailInfo(false)->hasattach, 3);
}

TEST_F(ReceiveStoreTest, SavingIntoADirectoryRefusesAPlantedLinkAndReplacesAFile) {
  CFolderManager::FolderPtr inbox = imapInbox();
  CFolder::MailPtr mail = store(*inbox, messageWith({{"notes.txt", "text/plain", "the notes"}}), "30");
  ASSERT_TRUE(mail);
  const std::string victim = work() / "victim";
  std::ofstream(victim) << "keep me";
  const std::string dir = work() / "links/";
  ASSERT_TRUE(FileUtil::makeDirs(dir));
  ASSERT_EQ(::symlink(victim.c_str(), (dir + "notes.txt").c_str()), 0);
  CAttachment attachment(rows(mail).at(0));
  attachment.setOwner(mail);
  // Into the folder and at the named file alike: the link is neither followed nor replaced.
  for (const std::string& target : {dir, dir + "notes.txt"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(attachment.saveAs(target), -1000);
    EXPECT_EQ(testsupport::readFile(victim), "keep me");
    struct stat info {};
    ASSERT_EQ(::lstat((dir + "notes.txt").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(namesIn(dir).size(), 1u);
  }
  ASSERT_EQ(::unlink((dir + "notes.txt").c_str()), 0);
  std::ofstream(dir + "notes.txt") << "older notes";
  ASSERT_EQ(attachment.saveAs(dir), 0);
  EXPECT_EQ(testsupport::readFile(dir + "notes.txt"), "the notes");
  EXPECT_EQ(namesIn(dir).size(), 1u);
}

TEST_F(ReceiveStoreTest, HeaderThenBodyThenCopiesWithTheirStatesAndCounts) {
  CFolderManager::FolderPtr inbox = imapInbox();
  const std::string raw = testsupport::readFile(corpusDir() + "/plain.eml");
  {
    mailcore::AutoreleasePool pool;
    mailcore::MessageHeader* header = mailcore::MessageHeader::headerWithData(mailcore::Data::dataWithStdString(raw));
    CFolder::MailPtr mail = inbox->saveMailData(header, "40");
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->state(), kMailHeaderOnly);
    EXPECT_EQ(storedDone(mail->id()), kMailHeaderOnly);
  }
  EXPECT_EQ(inbox->folderInfo().totalcount, 1);
  EXPECT_EQ(inbox->folderInfo().unreadcount, 1);

  // The body arrives asynchronously: state 3 at once, 4 once the pool wrote the file. The mail's
  // state says 4 first, then its row, then its record: the record is the last to tell.
  CFolder::MailPtr mail = store(*inbox, raw, "40", true);
  ASSERT_TRUE(mail);
  EXPECT_TRUE(inbox->hasUidMailWithState("40", 2));
  ASSERT_TRUE(eventually([&] { return mail->getEmailInfo(false)->done == kMailFileStored; }));
  EXPECT_EQ(mail->state(), kMailFileStored);
  EXPECT_EQ(storedDone(mail->id()), kMailFileStored);
  EXPECT_EQ(fileMessage(*mail), raw);
  EXPECT_EQ(inbox->folderInfo().totalcount, 1);

  // A copy of the record makes a new row with the given state and counts as new; a read copy is
  // not counted as unread (the listing shows it read).
  MailRecord copy = *mail->getEmailInfo(true);
  copy.id = 0;
  copy.isread = 1;
  CFolder::MailPtr copied = inbox->saveMailData(copy, "41", kMailFileStored);
  ASSERT_TRUE(copied);
  EXPECT_NE(copied->id(), mail->id());
  EXPECT_EQ(storedDone(copied->id()), kMailFileStored);
  EXPECT_EQ(inbox->folderInfo().totalcount, 2);
  EXPECT_EQ(inbox->folderInfo().unreadcount, 1);

  // The same uid stored again stays one mail.
  ASSERT_EQ(store(*inbox, raw, "40"), mail);
  EXPECT_EQ(inbox->mailCount(), 2);
}

TEST_F(ReceiveStoreTest, AStoreThatCannotWriteItsFileLeavesNoNewRowAndHeadersFetchable) {
  // An account whose identity was never logged in has no local-store key: every file write fails.
  const int pop = addAccount("nokey@example.test", 1);
  imapInbox();
  CFolderManager::FolderPtr inbox = manager_->folderManagerOf(pop)->folder("inbox");
  ASSERT_TRUE(inbox);
  inbox->waitFolderInit();
  const std::string raw = testsupport::readFile(corpusDir() + "/mixed_attachments.eml");
  EXPECT_FALSE(store(*inbox, raw, "1"));
  // The asynchronous form answers before the file is written; the mail goes when the write fails.
  EXPECT_TRUE(store(*inbox, raw, "2", true));
  ASSERT_TRUE(eventually([&] { return inbox->mailCount() == 0; }));
  std::vector<MailRecord> left;
  db().queryMailsByFolder(pop, inbox->id(), left);
  EXPECT_TRUE(left.empty());
  EXPECT_TRUE(namesIn(inbox->getStorePath()).empty());
  EXPECT_EQ(inbox->folderInfo().totalcount, 0);

  // A header-only mail whose body cannot be stored is header-only again.
  mailcore::AutoreleasePool pool;
  mailcore::MessageHeader* header = mailcore::MessageHeader::headerWithData(mailcore::Data::dataWithStdString(raw));
  CFolder::MailPtr mail = inbox->saveMailData(header, "3");
  ASSERT_TRUE(mail);
  EXPECT_FALSE(store(*inbox, raw, "3"));
  EXPECT_EQ(mail->state(), kMailHeaderOnly);
  EXPECT_EQ(store(*inbox, raw, "3", true), mail);
  ASSERT_TRUE(eventually([&] { return mail->state() == kMailHeaderOnly && storedDone(mail->id()) == 1; }));
  EXPECT_FALSE(inbox->hasUidMailWithState("3", 2));
}

// A mail whose file found no room keeps the folder's note until that very mail has its file:
// another mail stored meanwhile (alone or in a group) does not clear it, a header-only mail that
// never failed does not hold it, a receive is offered the failed mail to store again, and the
// folder of a restarted service knows the note from its store directory.
TEST_F(ReceiveStoreTest, AFailedStoreStaysNotedUntilThatMailHasItsFileAlsoOverARestart) {
  CFolderManager::FolderPtr inbox = imapInbox();
  ASSERT_TRUE(FileUtil::makeDirs(inbox->getStorePath()));
  storetest::SmallDisk disk(inbox->getStorePath(), 2 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const std::string small = testsupport::readFile(corpusDir() + "/plain.eml");
  std::string large = "From: a@example.test\r\nTo: b@example.test\r\nSubject: large\r\nMessage-ID: <l@x>\r\n\r\n";
  while (large.size() < 400000) large += "A line of the large body that finds no room on this disk.\r\n";
  mailcore::AutoreleasePool pool;
  auto data = [](const std::string& raw) { return mailcore::Data::dataWithStdString(raw); };
  // Header-only mails first, as a receive stores them: uid 2 is the large one.
  for (const auto& [uid, raw] : std::vector<std::pair<std::string, std::string>>{
           {"1", small}, {"2", large}, {"3", small}, {"4", small}}) {
    ASSERT_TRUE(inbox->saveMailData(mailcore::MessageHeader::headerWithData(data(raw)), uid)) << uid;
  }
  disk.fill(64 * 1024);

  std::string why;
  EXPECT_FALSE(inbox->storeReceivedMail(data(large), "2", &why));
  EXPECT_NE(why.find("No space left on device"), std::string::npos) << why;
  EXPECT_EQ(inbox->failedStores().retryUid, "2");

  // Other mails of the folder stored whole, one alone and one in a group: mail 2 still lacks its file.
  EXPECT_TRUE(inbox->storeReceivedMail(data(small), "1"));
  EXPECT_TRUE(inbox->saveNewMailBatch({{data(small), "3"}}).front());
  const CFolder::FailedStores failed = inbox->failedStores();
  EXPECT_NE(failed.reason.find("No space left on device"), std::string::npos) << failed.reason;
  EXPECT_EQ(failed.retryUid, "2");
  EXPECT_FALSE(failed.withoutRow);

  // A restarted service: its folder loads the note again (uid 4 never failed and is not offered).
  AccountManager& restarted = start(options());
  CFolderManager::FolderPtr reloaded = restarted.folderManagerOf(account_)->folder("INBOX");
  ASSERT_TRUE(reloaded);
  reloaded->waitFolderInit();
  EXPECT_FALSE(reloaded->storeFailure().empty());
  EXPECT_EQ(reloaded->failedStores().retryUid, "2");

  // Room again: mail 2 stored whole ends the note, though mail 4 still has no body; a later load
  // finds no note either.
  disk.freeSpace();
  EXPECT_TRUE(reloaded->storeReceivedMail(data(large), "2"));
  EXPECT_EQ(reloaded->storeFailure(), "");
  EXPECT_FALSE(reloaded->hasUidMailWithState("4", 2));
  AccountManager& again = start(options());
  CFolderManager::FolderPtr third = again.folderManagerOf(account_)->folder("INBOX");
  ASSERT_TRUE(third);
  third->waitFolderInit();
  EXPECT_EQ(third->storeFailure(), "");
}

TEST_F(ReceiveStoreTest, SpamHooksFollowTheFolderFlag) {
  CSpamFilter::Settings settings;
  settings.readEnabled = [] { return 1; };
  settings.writeEnabled = [](int) { return 1; };
  settings.readThresholdIndex = [] { return 0; };
  CSpamFilter filter(work() / "spam_filter", settings);
  filter.addBlackList({"spammer@evil.test"});
  CFolder::useSpamFilter(&filter);
  CFolderManager::FolderPtr inbox = imapInbox();
  CFolderManager* folders = manager_->folderManagerOf(account_);
  const std::string spam = "From: spammer@evil.test\r\nTo: a@x\r\nSubject: buy\r\n\r\ncheap\r\n";
  const std::string fine = "From: friend@good.test\r\nTo: a@x\r\nSubject: hi\r\n\r\nlunch?\r\n";

  struct Case {
    int flag;
    std::string raw;
    bool spamFlag;
  };
  const Case cases[] = {{kFolderInbox, spam, true},  {kFolderInbox, fine, false}, {kFolderJunk, fine, true},
                        {kFolderDrafts, spam, false}, {kFolderArchive, spam, false}, {0, spam, false}};
  int uid = 50;
  for (const Case& c : cases) {
    CFolderManager::FolderPtr folder = c.flag == 0 ? folders->folder("Custom") : folders->folderFlag(c.flag);
    ASSERT_TRUE(folder) << c.flag;
    folder->waitFolderInit();
    CFolder::MailPtr mail = store(*folder, c.raw, std::to_string(++uid));
    ASSERT_TRUE(mail) << c.flag;
    EXPECT_EQ((mail->getEmailInfo(false)->flag & kMailFlagSpam) != 0, c.spamFlag) << c.flag;
  }
  CFolder::useSpamFilter(nullptr);
}

class RecordingContacts : public MailContactsSink {
 public:
  void addMailContacts(const MailRecord& mail) override { froms.push_back(mail.from); }
  std::vector<std::string> froms;
};

TEST_F(ReceiveStoreTest, SentMailOfAnImapAccountReachesTheContactsAndEndsTheLastSentWait) {
  auto contacts = std::make_shared<RecordingContacts>();
  registerMailContactsSink(contacts);
  imapInbox();
  CFolderManager::FolderPtr sent = manager_->folderManagerOf(account_)->folderFlag(kFolderSent);
  ASSERT_TRUE(sent);
  sent->waitFolderInit();
  AccountRecord* account = manager_->getAccountById(account_);
  manager_->setLastSentXcuid(*account, "PLIMO_TEST_MAIL_1");
  const std::string raw = "From: me@x\r\nTo: you@y\r\nSubject: s\r\nX-P-CUID: PLIMO_TEST_MAIL_1\r\n\r\nb\r\n";
  ASSERT_TRUE(store(*sent, raw, "60"));
  EXPECT_EQ(contacts->froms, std::vector<std::string>{"<me@x>"});
  EXPECT_EQ(manager_->getLastSentXcuid(*account), "");
  EXPECT_EQ(manager_->getAccountConf(*account, "SYNC_SENT"), "0");

  // Another mail of the account's own sends: only the wait ends.
  manager_->setAccountConf(*account, "SYNC_SENT", "1");
  manager_->setLastSentXcuid(*account, "c-2");
  MailRecord record;
  record.cuid = "c-2";
  record.subject = "copied";
  ASSERT_TRUE(sent->saveMailData(record, "61", kMailFileStored));
  EXPECT_EQ(manager_->getLastSentXcuid(*account), "");
  EXPECT_EQ(manager_->getAccountConf(*account, "SYNC_SENT"), "1");
  // In the inbox nothing happens.
  manager_->setLastSentXcuid(*account, "c-3");
  record.cuid = "c-3";
  ASSERT_TRUE(imapInbox()->saveMailData(record, "62", kMailFileStored));
  EXPECT_EQ(manager_->getLastSentXcuid(*account), "c-3");
  EXPECT_EQ(contacts->froms.size(), 1u);
  // The stored setting is what a restart reads.
  std::vector<AccountConfRecord> confs;
  db().queryAccountConf(account_, confs);
  EXPECT_TRUE(std::any_of(confs.begin(), confs.end(),
                          [](const AccountConfRecord& c) { return c.key == "LastSentXcuid" && c.val == "c-3"; }));
  registerMailContactsSink(nullptr);
}

TEST_F(ReceiveStoreTest, AVerificationCodeInAStoredMailCompletesThePendingRegistration) {
  CFolderManager::FolderPtr inbox = imapInbox();
  const std::string carol = "carol@example.test";
  ASSERT_EQ(1, SecurityTool::registerMailId(carol, "pin-of-carol"));
  const std::string code = server_->latestCode(carol);
  ASSERT_FALSE(code.empty());
  EXPECT_EQ(SecurityTool::isKeyReady(carol), SecurityTool::kKeyNotReady);
  const std::string raw = "From: keys@example.test\r\nTo: carol@example.test\r\nSubject: code\r\nX-IBC-VeriCode: " +
                          code + "\r\n\r\nyour code\r\n";
  ASSERT_TRUE(store(*inbox, raw, "70"));
  EXPECT_EQ(SecurityTool::isKeyReady(carol), 1);
}

}  // namespace
