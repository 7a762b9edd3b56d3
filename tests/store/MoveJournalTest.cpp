// The journal of moves in progress: entries survive as written, come back in the order they were
// begun, and an entry that cannot be read, or was never written whole, is dropped instead of
// stopping the start.
#include <gtest/gtest.h>

#include "runtime/FileUtil.h"
#include "store/MoveJournal.h"
#include "support/TestSupport.h"

namespace {

PendingMove twoMails() {
  PendingMove move;
  move.sourceFolderId = 3;
  move.destinationFolderId = 7;
  move.items.push_back({PendingMove::Kind::kLocal, 11, 0, 0, "local-1 with space"});
  move.items.push_back({PendingMove::Kind::kServer, 12, 5, 0, "4711"});
  move.items.push_back({PendingMove::Kind::kLarge, 13, 0, 4, "4712"});
  return move;
}

TEST(MoveJournalTest, EntriesComeBackAsWrittenInTheOrderBegunAndGoWhenEnded) {
  testsupport::TempDir dir;
  const testsupport::UserFolderAt user(dir.path());  // where the journal lies
  MoveJournal journal(dir / "moves/1");
  PendingMove first = twoMails();
  PendingMove second = twoMails();
  second.sourceFolderId = 4;
  ASSERT_TRUE(journal.begin(first));
  ASSERT_TRUE(journal.begin(second));
  const std::vector<PendingMove> pending = journal.pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].sourceFolderId, 3);
  EXPECT_EQ(pending[1].sourceFolderId, 4);
  EXPECT_EQ(pending[0].encode(), first.encode());
  EXPECT_EQ(pending[0].items[0].uid, "local-1 with space");
  EXPECT_EQ(pending[0].items[1].earlierId, 5);
  EXPECT_EQ(pending[0].items[2].kind, PendingMove::Kind::kLarge);
  EXPECT_EQ(pending[0].items[2].done, 4);
  EXPECT_TRUE(pending[0].waitsForListing());
  journal.end(pending[0]);
  ASSERT_EQ(journal.pending().size(), 1u);
  journal.clear();
  EXPECT_TRUE(journal.pending().empty());
}

TEST(MoveJournalTest, UnreadableEntriesAreDroppedAndForeignFilesLeftAlone) {
  const char* const bad[] = {
      "",
      "move 3 7\n",                 // no mail
      "move 3\nL 1 0 4 u\n",          // no destination
      "copy 3 7\nL 1 0 4 u\n",        // not an entry
      "move 3 7\nX 1 0 4 u\n",        // unknown kind
      "move 3 7\nLS 1 0 4 u\n",       // not one letter
      "move 3 7\nL 1 0 4\n",          // no uid
      "move 3 7\nL 1 0 u\n",          // no state
      "move 3 7\nL one 0 4 u\n",      // not a number
  };
  for (const char* text : bad) {
    PendingMove move;
    EXPECT_FALSE(PendingMove::decode(text, move)) << text;
  }
  testsupport::TempDir dir;
  const testsupport::UserFolderAt user(dir.path());  // where the journal lies
  const std::string folder = dir / "moves";
  ASSERT_TRUE(FileUtil::makeDirs(folder));
  ASSERT_TRUE(FileUtil::writeFileAtomic(FileUtil::joinPath(folder, "1-1.move"), "move 3 7\nL one 0 u\n"));
  ASSERT_TRUE(FileUtil::writeFileAtomic(FileUtil::joinPath(folder, "notes.txt"), "not ours"));
  // What a kill leaves of an entry it stopped while it was written.
  ASSERT_TRUE(FileUtil::writeFileAtomic(FileUtil::joinPath(folder, "2-1.move.tmp0123456789abcdef"), "move 3"));
  MoveJournal journal(folder);
  EXPECT_TRUE(journal.pending().empty());
  EXPECT_FALSE(FileUtil::fileExists(FileUtil::joinPath(folder, "1-1.move")));
  EXPECT_FALSE(FileUtil::fileExists(FileUtil::joinPath(folder, "2-1.move.tmp0123456789abcdef")));
  EXPECT_TRUE(FileUtil::fileExists(FileUtil::joinPath(folder, "notes.txt")));
}

}  // namespace
