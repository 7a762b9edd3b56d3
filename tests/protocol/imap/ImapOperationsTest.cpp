// Server operations of the IMAP protocol against Dovecot: flag changes that leave the server's other
// flags alone, deletions that leave other clients' messages, moves without MOVE, folder clearing.
#include "ImapTestSupport.h"

namespace {

using imaptest::ImapTest;
using mailcore::MessageFlagAnswered;
using mailcore::MessageFlagDeleted;
using mailcore::MessageFlagFlagged;
using mailcore::MessageFlagForwarded;
using mailcore::MessageFlagSeen;

// Fixture for the IMAP operation tests, adding a helper that fills INBOX on the server before the
// account is made.
class ImapOperationsTest : public ImapTest {
 protected:
  // An account whose folders are known, with n messages in INBOX.
  int accountWithInbox(int n, const std::string& host = testpeers::DovecotPeer::host()) {
    // The tests below rely on these messages taking UIDs 1 to n in delivery order; n = 3 gives
    // UIDs 1, 2 and 3.
    for (int i = 1; i <= n; ++i) deliver("", "message " + std::to_string(i));
    const int id = addImapAccount(0, 0, "", host);
    // EXPECT rather than ASSERT, so a missing INBOX is reported but the id is still returned.
    EXPECT_TRUE(folderOf(id, "INBOX"));
    return id;
  }
};

TEST_F(ImapOperationsTest, SeenAndFlaggedChangesKeepAnsweredAndKeywords) {
  const int id = accountWithInbox(1);
  // Answered and Forwarded come from another client, and every StoreFlag call below must leave
  // them set.
  otherClientAddsFlags("INBOX", 1, MessageFlagAnswered | MessageFlagForwarded);
  auto protocol = protocolFor(id);
  const int kept = MessageFlagAnswered | MessageFlagForwarded;
  struct Case {
    int flags;
    int expected;
  } cases[] = {
      {MessageFlagSeen, kept | MessageFlagSeen},
      {MessageFlagSeen | MessageFlagFlagged, kept | MessageFlagSeen | MessageFlagFlagged},
      {MessageFlagFlagged, kept | MessageFlagFlagged},
      {0, kept},
  };
  // The cases run in order on one message, so each starts from the last one's flags; the third
  // drops the Seen set by the second, and flags 0 leaves only the kept pair.
  for (const Case& c : cases) {
    EXPECT_EQ(protocol->StoreFlag("INBOX", 1, c.flags), 0);
    EXPECT_EQ(serverFlags("INBOX")[1], c.expected) << c.flags;
  }
  // One flag at a time, as the store changes a mail.
  EXPECT_EQ(protocol->StoreFlag("INBOX", 1, 0, MessageFlagSeen), 0);
  EXPECT_EQ(serverFlags("INBOX")[1], kept | MessageFlagSeen);
  // Op 1 takes Seen back, which leaves only the kept pair.
  EXPECT_EQ(protocol->StoreFlag("INBOX", 1, 1, MessageFlagSeen), 0);
  EXPECT_EQ(serverFlags("INBOX")[1], kept);
  // RemoveFlag takes the flagged mark whatever it is given.
  EXPECT_EQ(protocol->StoreFlag("INBOX", 1, MessageFlagFlagged), 0);
  EXPECT_EQ(protocol->RemoveFlag("INBOX", 1, MessageFlagSeen), 0);
  EXPECT_EQ(serverFlags("INBOX")[1], kept);
  // An unknown folder makes StoreFlag return -1.
  EXPECT_EQ(protocol->StoreFlag("NoSuchFolder", 1, MessageFlagSeen), -1);
}

TEST_F(ImapOperationsTest, DeletingOneUidLeavesAnotherClientsDeletedMessage) {
  const int id = accountWithInbox(3);
  // Deleting UID 1 must expunge only UID 1, so UID 2 keeps its Deleted flag from the other client
  // and stays on the server.
  otherClientAddsFlags("INBOX", 2, MessageFlagDeleted);
  auto protocol = protocolFor(id);
  EXPECT_EQ(protocol->Delete("INBOX", 1), 0);
  std::map<std::uint32_t, int> left = serverFlags("INBOX");
  EXPECT_EQ(left.count(1), 0u);
  ASSERT_EQ(left.count(2), 1u);
  EXPECT_EQ(left[2] & MessageFlagDeleted, MessageFlagDeleted);
  // After UID 3 goes, only UID 2 is left.
  EXPECT_EQ(protocol->DeleteEx("INBOX", {3}), 0);
  EXPECT_EQ(serverFlags("INBOX").size(), 1u);
  // UID 0 and an empty UID list both return 0.
  EXPECT_EQ(protocol->Delete("INBOX", 0), 0);
  EXPECT_EQ(protocol->DeleteEx("INBOX", {}), 0);
}

TEST_F(ImapOperationsTest, MoveWithoutMoveCapabilityCopiesFlagsAndExpungesOnce) {
  // This host offers no MOVE, so each move is done as a copy followed by a single expunge.
  const int id = accountWithInbox(2, testpeers::DovecotPeer::moveLessHost());
  ASSERT_TRUE(folderOf(id, "Trash"));
  auto protocol = protocolFor(id);
  std::int64_t newUid = -1;
  EXPECT_EQ(protocol->MoveMsg("INBOX", "Trash", 1, &newUid), 0);
  // newUid is the message's UID in Trash, 1 as the first message there.
  EXPECT_EQ(newUid, 1);
  EXPECT_EQ(serverFlags("INBOX").size(), 1u);
  EXPECT_EQ(serverFlags("Trash").size(), 1u);
  std::vector<std::uint32_t> moved;
  EXPECT_EQ(protocol->MoveMsgs("INBOX", "Trash", {2}, &moved), 0);
  EXPECT_EQ(moved, std::vector<std::uint32_t>{2});
  EXPECT_TRUE(serverFlags("INBOX").empty());
  std::int64_t copied = -1;
  // Copying back gives the message a new INBOX UID above 0.
  EXPECT_EQ(protocol->CopyMsg("Trash", "INBOX", 1, &copied), 0);
  EXPECT_GT(copied, 0);
  EXPECT_EQ(protocol->MoveMsg("INBOX", "NoSuchFolder", 1, &newUid), -1);
}

TEST_F(ImapOperationsTest, ClearFolderEmptiesItAndExpungeRunsOnKnownFolders) {
  const int id = accountWithInbox(3);
  auto protocol = protocolFor(id);
  // ClearFolder removes all three messages, and Expunge on the emptied folder still returns 0.
  EXPECT_EQ(protocol->ClearFolder("INBOX"), 0);
  EXPECT_TRUE(serverFlags("INBOX").empty());
  EXPECT_EQ(protocol->Expunge("INBOX"), 0);
  EXPECT_EQ(protocol->Expunge("Missing"), -1);
}

}  // namespace
