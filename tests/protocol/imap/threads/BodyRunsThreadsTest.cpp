// The bodies of several runs of one download: the next run's command goes out on the session while
// the bodies of the run before are stored (parsed and written on threads of their own), and every
// mail ends with its file.
#include <cstdint>
#include <vector>

#include "ImapTestSupport.h"

namespace {

using imaptest::KeyedImapTest;

class BodyRunsThreadsTest : public KeyedImapTest {};

TEST_F(BodyRunsThreadsTest, TheNextRunIsFetchedWhileARunIsStored) {
  const int messages = static_cast<int>(3 * ImapProtocol::kGroupMails + 7);
  peer().fillMaildir(user(), "", messages, 3000);
  const int id = enrolledAccount("1");
  receiveFolder(id, "INBOX");
  std::vector<std::uint32_t> uids;
  for (int uid = messages; uid >= 1; --uid) uids.push_back(static_cast<std::uint32_t>(uid));
  auto p = protocol(id);
  EXPECT_EQ(p->FetchMsgs("INBOX", uids), std::vector<int>(uids.size(), 0));
  expectStoredAsOnServer(id, "INBOX", true);
}

}  // namespace
