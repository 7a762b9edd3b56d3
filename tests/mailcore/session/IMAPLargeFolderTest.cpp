// A 20,000-message folder: headers fetched in batches with a per-message callback keep memory flat.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "mailcore/MCArray.h"
#include "mailcore/MCData.h"
#include "mailcore/MCIndexSet.h"
#include "mailcore/MCString.h"
#include "mailcore/session/MCIMAPSession.h"
#include "mailcore/session/SessionTestSupport.h"
#include "support/peers/DovecotPeer.h"

using namespace mailcore;
using testpeers::DovecotPeer;
using testpeers::kAlice;

namespace {

// Reads the VmRSS line of /proc/self/status, for example "VmRSS:    51234 kB". The text after the
// six-character label starts with spaces, which std::stol skips, and the number ends at " kB",
// giving 51234. Returns 0 when no such line exists.
long residentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Counts every per-message progress call. It counts separately the calls whose header text carries
// an X-P-CUID field with a "cuid-" value, and that text only arrives when the field is asked for
// as an extra header.
class HeaderCounter : public IMAPProgressCallback {
 public:
  void itemsProgress(IMAPSession*, unsigned int, unsigned int, IMAPMessage* message) override {
    ++messages;
    // headerData is null when only flags are fetched, as in the whole-folder test below, so it is
    // checked before it is read.
    if (message->headerData() != nullptr && message->headerData()->str().find("X-P-CUID: cuid-") != std::string::npos) {
      ++withCuid;
    }
  }
  long messages = 0;
  long withCuid = 0;
};

TEST(IMAPLargeFolderTest, HeaderFetchOf20000MessagesKeepsMemoryFlat) {
  DovecotPeer peer;
  const int total = 20000;
  peer.fillMaildir(kAlice.name, "", total, 3000);
  AutoreleasePool pool;
  IMAPSession* session = sessiontest::newSession<IMAPSession>(peer.imapPort(), ConnectionTypeClear, kAlice, 60);
  Array* extra = Array::array();
  extra->addObject(MCSTR("X-IBC-SecMail"));
  extra->addObject(MCSTR("X-P-CUID"));
  HeaderCounter counter;
  long afterWarmUp = 0;
  const int batch = 1000;
  // Twenty batches start at uids 1, 1001, ..., 19001. RangeMake takes a start and a length past
  // it, so length 999 covers exactly 1000 uids, for example 1..1000.
  for (int first = 1; first <= total; first += batch) {
    // This pool drains each batch's returned array at the end of the iteration. Without it, all
    // 20,000 messages would stay alive until the outer pool drains, and the growth check would
    // fail.
    AutoreleasePool batchPool;
    // Preset to a failure, so the assertion passes only if the call wrote ErrorNone.
    ErrorCode error = ErrorConnection;
    Array* messages = session->fetchMessagesByUIDWithExtraHeaders(
        MCSTR("INBOX"), static_cast<IMAPMessagesRequestKind>(19), IndexSet::indexSetWithRange(RangeMake(first, batch - 1)),
        &counter, extra, &error);
    ASSERT_EQ(ErrorNone, error);
    ASSERT_EQ(static_cast<unsigned int>(batch), messages->count());
    // Sampled once, after the third batch (first == 2001), so that warm-up allocations and
    // connection setup are not counted as growth.
    if (first == 1 + 2 * batch) afterWarmUp = residentKilobytes();
  }
  const long growth = residentKilobytes() - afterWarmUp;
  EXPECT_EQ(total, counter.messages);
  EXPECT_EQ(total, counter.withCuid);
  // Seventeen more batches of 1000 headers: keeping them would take well over 4 MB.
#ifndef __SANITIZE_ADDRESS__  // the sanitizer keeps freed memory in quarantine: resident size says nothing there
  EXPECT_LT(growth, 4 * 1024) << "resident memory grew by " << growth << " kB";
#endif
  std::printf("resident memory after the warm-up grew by %ld kB\n", growth);
}

// One request for the whole folder: libetpan's answer is bounded by slices, the caller's array is not.
TEST(IMAPLargeFolderTest, OneRequestForTheWholeFolderIsServedInSlices) {
  DovecotPeer peer;
  peer.fillMaildir(kAlice.name, "", 2500, 200);
  AutoreleasePool pool;
  IMAPSession* session = sessiontest::newSession<IMAPSession>(peer.imapPort());
  sessiontest::RecordingLogger logger;
  session->setConnectionLogger(&logger);
  ErrorCode error = ErrorConnection;
  HeaderCounter counter;
  // A single request for uids 1 to UINT64_MAX. The log must show the first slice 1:1000 and an
  // open last slice 2001:*, while every message still lands in the one returned array.
  Array* messages = session->fetchMessagesByUID(MCSTR("INBOX"), IMAPMessagesRequestKindFlags,
                                                IndexSet::indexSetWithRange(RangeMake(1, UINT64_MAX)), &counter, &error);
  ASSERT_EQ(ErrorNone, error);
  EXPECT_EQ(2500u, messages->count());
  EXPECT_EQ(2500, counter.messages);
  // The last element holding uid 2500 shows that the slices are joined in uid order with none
  // lost.
  EXPECT_EQ(2500u, messages->at<IMAPMessage>(2499)->uid());
  const std::string all = logger.all();
  EXPECT_NE(std::string::npos, all.find("UID FETCH 1:1000 "));
  EXPECT_NE(std::string::npos, all.find("UID FETCH 2001:* "));
  session->disconnect();
}

}  // namespace
