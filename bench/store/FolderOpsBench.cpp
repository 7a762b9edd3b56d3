// Folder operations of an IMAP account on an encrypted main.db on disk against a private Dovecot,
// as ratios to raw floors measured in the same run (medians of 5, each side run alternately):
// - moving 1,000 received mails (headers and bodies stored) with one batch operation against the
//   same UID MOVE through a bare session plus deleting as many rows and files in one transaction
//   (goal: at most 1.5);
// - a folder-list sync of an account with 500 unchanged folders against the raw LIST through a bare
//   logged-in session (goal: at most 1.5).
// The floor moves the mails of a server user of its own, so both sides move the same number of
// equal messages.
//
//   store_folder_bench [mails [folders]]   (default 1000 mails, 500 folders;
//                                           BENCH_LOG_LEVEL sets the log level; default 6,
//                                           DEBUG, as the service logs)
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchMails.h"
#include "ImapAccountWorld.h"
#include "mailcore/MCArray.h"
#include "mailcore/MCHashMap.h"
#include "mailcore/MCIndexSet.h"
#include "protocol/imap/ImapProtocol.h"
#include "runtime/FileUtil.h"

namespace {

constexpr int kRuns = 5;
constexpr int kMoveOperation = 1;  // the batch operation code of a move, as the RPC layer sends it
const std::string kArchive = "Archive";
const std::string kInbox = "INBOX";

std::vector<CFolder::MailPtr> liveMails(CFolder& folder) {
  std::vector<CFolder::MailPtr> mails;
  for (const auto& entry : folder.listMail()) {
    if (entry.second->state() != kMailDeleted) mails.push_back(entry.second);
  }
  return mails;
}

// Receives a folder of the account and waits until each of `expected` mails has its body stored.
void receiveWhole(benchsupport::ImapAccountWorld& world, int accountId, CFolder& folder, std::size_t expected) {
  ImapProtocol protocol(*world.manager->getAccountById(accountId));
  folder.setFetchStatus(1, &protocol);
  if (protocol.FetchMsgList(folder.id()) != 0) throw std::runtime_error("FetchMsgList");
  for (int i = 0;; ++i) {
    const std::vector<CFolder::MailPtr> mails = liveMails(folder);
    std::size_t whole = 0;
    for (const CFolder::MailPtr& mail : mails) whole += mail->state() == kMailFileStored ? 1 : 0;
    if (mails.size() == expected && whole == expected) return;
    if (i == 6000) throw std::runtime_error("bodies of " + std::to_string(expected) + " mails never arrived");
    ::usleep(10000);
  }
}

std::vector<std::uint32_t> serverUids(mailcore::IMAPSession& session, const std::string& folder) {
  mailcore::AutoreleasePool pool;
  mailcore::ErrorCode error = mailcore::ErrorNone;
  mailcore::Array* messages =
      session.fetchMessagesByUID(mailcore::String::stringWithStdString(folder), mailcore::IMAPMessagesRequestKindUid,
                                 mailcore::IndexSet::indexSetWithRange(mailcore::RangeMake(1, UINT64_MAX)), nullptr,
                                 &error);
  if (error != mailcore::ErrorNone || messages == nullptr) throw std::runtime_error("uid listing of " + folder);
  std::vector<std::uint32_t> uids;
  for (unsigned i = 0; i < messages->count(); ++i) {
    uids.push_back(messages->at<mailcore::IMAPMessage>(i)->uid());
  }
  return uids;
}

// The rows and files the floor deletes: as many as the store moves, of the same size.
struct FloorRows {
  std::vector<int> ids;
  std::vector<std::string> files;
};

FloorRows makeFloorRows(benchsupport::ImapAccountWorld& world, int count, std::size_t size) {
  FloorRows made;
  const std::string dir = world.root + "/floor";
  FileUtil::makeDirs(dir);
  const std::string bytes(size, 'x');
  DBManager::Transaction transaction(*world.db);
  for (int n = 0; n < count; ++n) {
    MailRecord row = benchsupport::makeMail(99999, 99999, n);
    row.source_file = FileUtil::joinPath(dir, std::to_string(n) + ".eml");
    if (!FileUtil::writeFileAtomic(row.source_file, bytes)) throw std::runtime_error("floor file");
    const int id = world.db->saveMailInfo(row);
    if (id <= 0) throw std::runtime_error("floor row");
    made.ids.push_back(id);
    made.files.push_back(row.source_file);
  }
  transaction.commit();
  return made;
}

double floorMove(benchsupport::ImapAccountWorld& world, mailcore::IMAPSession& session, const std::string& from,
                 const std::string& to, const FloorRows& rows) {
  mailcore::AutoreleasePool pool;
  const std::vector<std::uint32_t> uids = serverUids(session, from);
  if (uids.size() != rows.ids.size()) throw std::runtime_error("floor mailbox holds " + std::to_string(uids.size()));
  mailcore::IndexSet* set = mailcore::IndexSet::indexSet();
  for (std::uint32_t uid : uids) set->addIndex(uid);
  return benchsupport::secondsOf([&] {
    mailcore::ErrorCode error = mailcore::ErrorNone;
    mailcore::HashMap* mapping = nullptr;
    session.moveMessages(mailcore::String::stringWithStdString(from), set, mailcore::String::stringWithStdString(to),
                         &mapping, &error);
    if (error != mailcore::ErrorNone) throw std::runtime_error("raw UID MOVE");
    DBManager::Transaction transaction(*world.db);
    for (int id : rows.ids) {
      if (world.db->deleteEmailWithData(99999, 99999, id) != 0) throw std::runtime_error("floor delete");
    }
    transaction.commit();
    for (const std::string& file : rows.files) std::remove(file.c_str());
  });
}

double storeMove(benchsupport::ImapAccountWorld& world, int accountId, CFolder& from, CFolder& to) {
  std::vector<MailOp> list;
  for (const CFolder::MailPtr& mail : liveMails(from)) {
    MailOp op;
    op.operation = kMoveOperation;
    op.mailId = mail->id();
    op.folderId = from.id();
    op.dstFolderId = to.id();
    list.push_back(op);
  }
  if (list.empty()) throw std::runtime_error("nothing to move");
  const double taken = benchsupport::secondsOf([&] { world.manager->batchMailOperation(accountId, list); });
  if (list.front().tagId < 0) throw std::runtime_error("batch move: " + list.front().text);
  if (!liveMails(from).empty()) throw std::runtime_error("the source still holds mail");
  return taken;
}

void benchMove(benchsupport::ImapAccountWorld& world, int accountId, const std::string& floorUser, int count,
               std::size_t size) {
  auto inbox = world.folder(accountId, kInbox);
  auto archive = world.folder(accountId, kArchive);
  receiveWhole(world, accountId, *inbox, static_cast<std::size_t>(count));
  mailcore::AutoreleasePool pool;
  mailcore::IMAPSession* session = world.session(floorUser);
  std::vector<double> ours, floors;
  for (int run = 0; run < kRuns; ++run) {
    const bool forth = run % 2 == 0;
    const FloorRows rows = makeFloorRows(world, count, size);
    floors.push_back(floorMove(world, *session, forth ? kInbox : kArchive, forth ? kArchive : kInbox, rows));
    CFolder& from = forth ? *inbox : *archive;
    CFolder& to = forth ? *archive : *inbox;
    ours.push_back(storeMove(world, accountId, from, to));
    // The moved mails come back with the destination's next receive, as after a real move.
    receiveWhole(world, accountId, to, static_cast<std::size_t>(count));
  }
  session->disconnect();
  std::printf("mails moved: %d of about %zu bytes\n", count, size);
  benchsupport::printMedianRatio("batch move", ours, floors, 1.5);
}

void benchFolderList(benchsupport::ImapAccountWorld& world, int accountId, const std::string& user, int count) {
  CFolderManager* folders = world.manager->folderManagerOf(accountId);
  if (folders->updateFolders(1, nullptr) != 0) throw std::runtime_error("first folder sync");
  if (folders->folders().size() < static_cast<std::size_t>(count)) throw std::runtime_error("folders missing");
  mailcore::AutoreleasePool pool;
  mailcore::IMAPSession* session = world.session(user);
  std::vector<double> ours, floors;
  // A sync takes milliseconds: each sample is the mean of several, so the timer's noise stays small.
  constexpr int kRepeats = 10;
  for (int run = 0; run < kRuns; ++run) {
    floors.push_back(benchsupport::secondsOf([&] {
                       for (int i = 0; i < kRepeats; ++i) {
                         mailcore::AutoreleasePool inner;
                         mailcore::ErrorCode error = mailcore::ErrorNone;
                         mailcore::Array* listed = session->fetchAllFolders(&error);
                         if (error != mailcore::ErrorNone || listed == nullptr ||
                             listed->count() <= static_cast<unsigned>(count)) {
                           throw std::runtime_error("raw LIST");
                         }
                       }
                     }) / kRepeats);
    ours.push_back(benchsupport::secondsOf([&] {
                     for (int i = 0; i < kRepeats; ++i) {
                       if (folders->updateFolders(1, nullptr) != 0) throw std::runtime_error("updateFolders");
                     }
                   }) / kRepeats);
  }
  session->disconnect();
  std::printf("folders: %d unchanged\n", count);
  benchsupport::printMedianRatio("folder-list sync (mean of 10 per sample)", ours, floors, 1.5);
}

}  // namespace

int main(int argc, char** argv) {
  const int mails = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int folderCount = argc > 2 ? std::atoi(argv[2]) : 500;
  const std::size_t size = 3500;
  try {
    benchsupport::ImapAccountWorld world("/tmp/plimo-folder-bench-XXXXXX", PLIMO_CONFIG_DIR);
    const std::string mover = "mover@example.test";
    const std::string floorUser = "floor@example.test";
    const std::string lister = "lister@example.test";
    for (int n = 1; n <= mails; ++n) {
      world.peer->addMaildirMessage(mover, "",
                                    testpeers::makeTestMessage("Message " + std::to_string(n),
                                                               "Sender <sender@example.test>", mover, size));
    }
    world.cloneInbox(mover, floorUser);
    const int moverId = world.addAccount(mover, true);
    world.addAccount(floorUser);
    const int listerId = world.addAccount(lister);
    {
      mailcore::AutoreleasePool pool;
      for (const std::string& user : {mover, floorUser}) {
        mailcore::ErrorCode error = mailcore::ErrorNone;
        world.session(user)->createFolder(mailcore::String::stringWithStdString(kArchive), &error);
        if (error != mailcore::ErrorNone) throw std::runtime_error("CREATE " + kArchive);
      }
      mailcore::IMAPSession* session = world.session(lister);
      for (int n = 0; n < folderCount; ++n) {
        mailcore::ErrorCode error = mailcore::ErrorNone;
        session->createFolder(mailcore::String::stringWithStdString("Folder " + std::to_string(n)), &error);
        if (error != mailcore::ErrorNone) throw std::runtime_error("CREATE folder " + std::to_string(n));
      }
      session->disconnect();
    }
    world.start();
    if (world.manager->folderManagerOf(moverId)->updateFolders(1, nullptr) != 0) {
      throw std::runtime_error("folder sync of " + mover);
    }
    benchMove(world, moverId, floorUser, mails, size);
    benchFolderList(world, listerId, lister, folderCount);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    return 1;
  }
  std::fflush(stdout);
  std::_Exit(0);
}
