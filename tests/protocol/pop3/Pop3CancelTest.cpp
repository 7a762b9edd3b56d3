// A receive cancelled from another thread (as the deletion of its account does).

#include <string>
#include <thread>

#include "Pop3TestSupport.h"

namespace pop3test {
namespace {

// Cancels the protocol from a thread of its own when the n-th event of a type arrives, and waits
// until the cancel has been made.
class CancellingRecorder : public Recorder {
 public:
  CancellingRecorder(int type, int nth) : type_(type), nth_(nth) {}
  void notify(const ProgressEvent& event) override {
    Recorder::notify(event);
    if (event.type != type_ || ++seen_ != nth_ || protocol == nullptr) return;
    std::thread canceller([this] { protocol->cancel(true); });
    canceller.join();
  }
  IncomeProtocol* protocol = nullptr;

 private:
  int type_;
  int nth_;
  int seen_ = 0;
};

using Pop3CancelTest = Pop3Test;

TEST_F(Pop3CancelTest, ACancelStopsTheReceiveBeforeTheNextMessage) {
  for (int i = 1; i <= 8; ++i) deliver("message " + std::to_string(i));
  const int id = addPop3Account();
  auto protocol = protocolFor(id);
  CancellingRecorder events(3, 3);  // after the third stored mail
  events.protocol = protocol.get();
  protocol->setCallback(&events);
  EXPECT_EQ(protocol->FetchMsgList(0), 0);
  EXPECT_EQ(events.count(3), 3);
  EXPECT_EQ(storedUids(id).size(), 3u);
  // The next receive gets the rest.
  EXPECT_EQ(protocolFor(id)->FetchMsgList(0), 0);
  EXPECT_TRUE(storetest::eventually([&] { return storedUids(id) == serverUids(); }));
}

TEST_F(Pop3CancelTest, AMessageWhoseDownloadACancelCutIsNotStored) {
  for (int i = 1; i <= 4; ++i) deliver("message " + std::to_string(i), 20000);
  const std::map<unsigned, std::string> listing = serverListing();
  const int id = addPop3Account();
  auto protocol = protocolFor(id);
  CancellingRecorder events(1, 2);  // while the second message (number 3) is being read
  events.protocol = protocol.get();
  protocol->setCallback(&events);
  EXPECT_EQ(protocol->FetchMsgList(0), 0);
  EXPECT_EQ(events.mailUids, (std::vector<std::string>{listing.at(4)}));
  EXPECT_EQ(storedUids(id), (std::multiset<std::string>{listing.at(4)}));
  EXPECT_EQ(protocolFor(id)->FetchMsgList(0), 0);
  EXPECT_TRUE(storetest::eventually([&] { return storedUids(id) == serverUids(); }));
}

TEST_F(Pop3CancelTest, ALargeReceiveCancelledMidGroupKeepsOnlyTheGroupsAlreadyStored) {
  const int messages = static_cast<int>(Pop3Protocol::kLargeReceive) + 20;
  peer().fillMaildir(user(), "", messages, 200);
  const int id = addPop3Account();
  auto protocol = protocolFor(id);
  const int group = static_cast<int>(Pop3Protocol::kStoreBatchMails);
  CancellingRecorder events(2, group + 4);  // a few downloads into the second group
  events.protocol = protocol.get();
  protocol->setCallback(&events);
  EXPECT_EQ(protocol->FetchMsgList(0), 0);
  EXPECT_EQ(events.count(3), group);
  EXPECT_EQ(storedUids(id).size(), static_cast<std::size_t>(group));
  // The downloads of the unfinished group are not stored: the next receive gets them.
  EXPECT_EQ(protocolFor(id)->FetchMsgList(0), 0);
  EXPECT_TRUE(storetest::eventually([&] { return storedUids(id) == serverUids(); }));
}

}  // namespace
}  // namespace pop3test
