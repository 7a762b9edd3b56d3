// Receiving a POP3 mailbox into the inbox through the store, against a private Dovecot.

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Pop3TestSupport.h"
#include "protocol/CalendarHandover.h"
#include "runtime/FileUtil.h"
#include "store/StoreCrashPoints.h"

namespace pop3test {
namespace {

// "收到的测试" and "邮件主题" in GBK, as two encoded words on a folded line.
const char kFoldedGbkSubject[] = "Subject: =?GBK?B?ytW1vbXEsuLK1A==?=\r\n =?GBK?B?08q8/tb3zOI=?=\r\n";

std::string rawWithHeaderLines(const std::string& headerLines, const std::string& body) {
  return "From: bob@example.test\r\nTo: someone@example.test\r\n" + headerLines +
         "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + std::to_string(body.size()) +
         "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

TEST_F(Pop3Test, ReceiveStoresEveryMessageOnceWithItsEventsAndASecondReceiveFindsNothing) {
  deliver("first");
  deliverRaw(rawWithHeaderLines(kFoldedGbkSubject, "body with\r\nSubject: not this one\r\n"));
  deliver("third");
  const int id = addPop3Account();
  auto inbox = inboxOf(id);
  ASSERT_TRUE(inbox);

  Recorder events;
  EXPECT_EQ(inbox->update(&events), 0);
  ASSERT_FALSE(events.types.empty());
  EXPECT_EQ(events.types.front(), 0);
  EXPECT_EQ(events.totals.front(), 3);
  EXPECT_EQ(events.count(2), 3);
  EXPECT_EQ(events.count(3), 3);
  // One subject event per message, newest first; the folded GBK subject joined and decoded once.
  EXPECT_EQ(events.textsOf(1), (std::vector<std::string>{"third", "收到的测试邮件主题", "first"}));
  EXPECT_TRUE(storetest::eventually([&] { return storedUids(id) == serverUids(); }));
  const std::multiset<std::string> stored = storedUids(id);
  EXPECT_EQ(std::set<std::string>(events.mailUids.begin(), events.mailUids.end()),
            std::set<std::string>(stored.begin(), stored.end()));
  // Receiving never deletes on the server.
  EXPECT_EQ(serverListing().size(), 3u);

  Recorder again;
  EXPECT_EQ(inbox->update(&again), 0);
  ASSERT_EQ(again.types.size(), 1u);
  EXPECT_EQ(again.types[0], 0);
  EXPECT_EQ(again.texts[0], "没有新邮件");
  EXPECT_EQ(storedUids(id).size(), 3u);
}

TEST_F(Pop3Test, ReceivesOverClearStartTlsAndTls) {
  int delivered = 0;
  for (int security : {0, 2, 1}) {
    SCOPED_TRACE(security);
    ++delivered;
    deliver("over " + std::to_string(security));
    const int id = addPop3Account(security);
    auto protocol = protocolFor(id);
    Recorder events;
    protocol->setCallback(&events);
    EXPECT_EQ(protocol->FetchMsgList(0), 0);
    // Each account is new, so it receives everything delivered so far.
    EXPECT_EQ(events.count(3), delivered);
    EXPECT_TRUE(storetest::eventually([&] { return storedUids(id) == serverUids(); }));
  }
}

TEST_F(Pop3Test, MaxFetchNumBoundsTheListingAndMinusOneDoesNotConnect) {
  peer().fillMaildir(user(), "", 200, 200);
  const int limited = addPop3Account(0, 0, "", {{"maxFetchNum", "50"}});
  auto protocol = protocolFor(limited);
  std::vector<Pop3MsgInfo> list;
  ASSERT_EQ(protocol->getTaskList(list), 0);
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front().index, 200);
  EXPECT_EQ(list.back().index, 151);

  // The listing's log-in is in the server's log (it writes it a moment later).
  EXPECT_TRUE(storetest::eventually([&] { return serverLogins() >= 1; }));
  const int logins = serverLogins();
  const int off = addPop3Account(0, 0, "", {{"maxFetchNum", "-1"}});
  auto offProtocol = protocolFor(off);
  Recorder events;
  offProtocol->setCallback(&events);
  EXPECT_EQ(offProtocol->FetchMsgList(0), 0);
  EXPECT_TRUE(events.types.empty());
  EXPECT_EQ(offProtocol->getLastResponse(), "");
  EXPECT_EQ(serverLogins(), logins);
}

TEST_F(Pop3Test, FetchSetDecidesWhetherAHeaderOnlyMailCountsAsReceived) {
  deliver("header only so far");
  const std::string uid = serverListing().begin()->second;
  for (const std::string fetchSet : {"1", ""}) {
    SCOPED_TRACE(fetchSet);
    const int id = addPop3Account(0, 0, "", {{"fetchset", fetchSet}});
    auto inbox = inboxOf(id);
    MailRecord header;
    header.subject = "header only so far";
    header.from = "bob@example.test";
    ASSERT_TRUE(inbox->saveMailData(header, uid, 1));
    std::vector<Pop3MsgInfo> list;
    ASSERT_EQ(protocolFor(id)->getTaskList(list), 0);
    EXPECT_EQ(list.size(), fetchSet == "1" ? 0u : 1u);
  }
}

TEST_F(Pop3Test, LargeReceiveStoresAllAndInboxCountAnswersStat) {
  peer().fillMaildir(user(), "", 120, 500);
  const int id = addPop3Account();
  auto protocol = protocolFor(id);
  Recorder events;
  protocol->setCallback(&events);
  EXPECT_EQ(protocol->FetchMsgList(0), 0);
  EXPECT_EQ(events.count(3), 120);
  EXPECT_TRUE(storetest::eventually([&] { return storedUids(id) == serverUids(); }));
  unsigned count = 0;
  unsigned size = 0;
  EXPECT_EQ(protocolFor(id)->GetInboxCount(&count, &size), 0);
  EXPECT_EQ(count, 120u);
  EXPECT_GT(size, 120u * 500u);
}

// Mails whose files find no space: the receive tells of the failed write with its reason, announces
// only mails stored whole with their files, and once there is space one receive stores the rest.
// One case stores each mail as it arrives, the other in groups (a large receive).
struct NoSpaceCase {
  const char* name;
  int mails;
};

class Pop3NoSpaceTest : public Pop3Test, public ::testing::WithParamInterface<NoSpaceCase> {};

TEST_P(Pop3NoSpaceTest, AFullDiskIsToldAndOneReceiveAfterwardsStoresTheRest) {
  const int mails = GetParam().mails;
  constexpr int kBodyBytes = 20000;
  peer().fillMaildir(user(), "", mails, kBodyBytes);
  const int id = addPop3Account();
  auto inbox = inboxOf(id);
  ASSERT_TRUE(inbox);
  storetest::SmallDisk disk(inbox->getStorePath(), 8 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  disk.fill(static_cast<std::size_t>(mails) * kBodyBytes / 2);

  Recorder events;
  auto protocol = protocolFor(id);
  protocol->setCallback(&events);
  EXPECT_EQ(protocol->FetchMsgList(0), income_shared::kStoreFailed);
  const std::vector<std::string> failures = events.textsOf(kProgressFailed1);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("No space left on device"), std::string::npos) << failures[0];
  const int announced = events.count(kProgressItem);
  EXPECT_GT(announced, 0);
  EXPECT_LT(announced, mails);
  std::vector<MailRecord> rows;
  db().queryMailsByFolder(id, inbox->id(), rows);
  EXPECT_EQ(static_cast<int>(rows.size()), announced);
  for (const MailRecord& row : rows) {
    EXPECT_EQ(row.done, kMailFileStored) << row.uid;
    EXPECT_TRUE(FileUtil::fileExists(row.source_file)) << row.uid;
  }

  disk.freeSpace();
  Recorder again;
  auto second = protocolFor(id);
  second->setCallback(&again);
  EXPECT_EQ(second->FetchMsgList(0), 0);
  EXPECT_EQ(again.count(kProgressFailed1), 0);
  EXPECT_EQ(again.count(kProgressItem), mails - announced);
  EXPECT_EQ(storedUids(id), serverUids());
}

INSTANTIATE_TEST_SUITE_P(Stores, Pop3NoSpaceTest,
                         ::testing::Values(NoSpaceCase{"OneByOne", 3},
                                           NoSpaceCase{"InGroups", static_cast<int>(Pop3Protocol::kLargeReceive) + 20}),
                         [](const ::testing::TestParamInfo<NoSpaceCase>& info) { return info.param.name; });

// A group of a large receive whose commit of main.db fails: its mails are committed one by one, and
// every mail announced has its own row and file; the next receive finds nothing new. The commit fails
// for the first group, or for every group and every mail (as a full disk would): then nothing is
// announced, the failure is told, and once the commits succeed again one receive brings every mail.
struct FailedCommitCase {
  const char* name;
  bool everyCommitFails;
};

class Pop3FailedCommitTest : public Pop3Test, public ::testing::WithParamInterface<FailedCommitCase> {};

TEST_P(Pop3FailedCommitTest, EveryAnnouncedMailHasItsRowAndFileAndNoMailIsLost) {
  const int mails = static_cast<int>(Pop3Protocol::kLargeReceive) + 20;
  peer().fillMaildir(user(), "", mails, 300);
  const int id = addPop3Account();
  auto inbox = inboxOf(id);
  ASSERT_TRUE(inbox);
  std::atomic<int> commits{0};
  store_crash_points::setHandler([&](const char* name) {
    if (std::string(name) != store_crash_points::kGroupRowsWritten) return;
    if (++commits == 1 || GetParam().everyCommitFails) throw std::runtime_error("database or disk is full");
  });
  Recorder events;
  auto protocol = protocolFor(id);
  protocol->setCallback(&events);
  const int result = protocol->FetchMsgList(0);
  store_crash_points::setHandler(nullptr);
  ASSERT_GE(commits.load(), 1);

  const int announced = events.count(kProgressItem);
  EXPECT_EQ(result, GetParam().everyCommitFails ? income_shared::kStoreFailed : 0);
  EXPECT_EQ(announced, GetParam().everyCommitFails ? 0 : mails);
  std::vector<MailRecord> rows;
  db().queryMailsByFolder(id, inbox->id(), rows);
  EXPECT_EQ(static_cast<int>(rows.size()), announced);
  std::set<std::string> rowUids;
  for (const MailRecord& row : rows) {
    EXPECT_EQ(row.done, kMailFileStored) << row.uid;
    EXPECT_TRUE(FileUtil::fileExists(row.source_file)) << row.uid;
    EXPECT_TRUE(rowUids.insert(row.uid).second) << row.uid;
    const CFolder::MailPtr mail = inbox->getMailById(static_cast<unsigned>(row.id));
    ASSERT_TRUE(mail) << row.id;
    EXPECT_EQ(mail->getEmailInfo(false)->uid, row.uid);
  }
  EXPECT_EQ(std::set<std::string>(events.mailUids.begin(), events.mailUids.end()), rowUids);

  Recorder again;
  auto second = protocolFor(id);
  second->setCallback(&again);
  EXPECT_EQ(second->FetchMsgList(0), 0);
  EXPECT_EQ(again.count(kProgressItem), mails - announced);
  EXPECT_EQ(storedUids(id), serverUids());
  rows.clear();
  db().queryMailsByFolder(id, inbox->id(), rows);
  EXPECT_EQ(static_cast<int>(rows.size()), mails);
}

INSTANTIATE_TEST_SUITE_P(Commits, Pop3FailedCommitTest,
                         ::testing::Values(FailedCommitCase{"FirstGroupFails", false},
                                           FailedCommitCase{"EveryCommitFails", true}),
                         [](const ::testing::TestParamInfo<FailedCommitCase>& info) { return info.param.name; });

// Records what the hand-over of received mail passes to the calendar.
class CalendarRecorder : public calendar_handover::CalendarMail {
 public:
  std::vector<calendar_handover::MailEvent> parseEvents(const std::string&) override { return {}; }
  void saveMailEvent(const std::string&, const std::string&) override { ++saved; }
  void applyMailIcalHeaders(const std::string& account, const std::string& from,
                            const std::map<std::string, std::string>& headers) override {
    std::lock_guard<std::mutex> lock(mutex);
    applied.push_back({account, from, headers.at("UID"), headers.at("AttendeeStatus")});
  }
  std::mutex mutex;
  std::vector<std::vector<std::string>> applied;
  int saved = 0;
};

TEST_F(Pop3Test, AStoredMailIsHandedToTheCalendar) {
  auto calendar = std::make_shared<CalendarRecorder>();
  calendar_handover::registerCalendarMail(calendar);
  deliverRaw(rawWithHeaderLines("Subject: Accepted: meeting\r\nX-P-ICAL-UID: event-1\r\n"
                                "X-P-ICAL-METHOD: METHOD:REPLY\r\nX-P-ICAL-ATTENDEE-STATUS: ACCEPTED\r\n",
                                "accepted\r\n"));
  deliver("no calendar here");
  const int id = addPop3Account();
  const std::string address = manager().getAccountById(id)->email;
  EXPECT_EQ(protocolFor(id)->FetchMsgList(0), 0);
  calendar_handover::registerCalendarMail(nullptr);
  ASSERT_EQ(calendar->applied.size(), 1u);
  EXPECT_EQ(calendar->applied[0], (std::vector<std::string>{address, "<bob@example.test>", "event-1", "ACCEPTED"}));
  EXPECT_EQ(calendar->saved, 0);
}

}  // namespace
}  // namespace pop3test
