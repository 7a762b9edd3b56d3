// The progress thinning, the traffic logger and the registry of running sends.

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "protocol/smtp/CSMTPProgressCallback.h"
#include "protocol/smtp/MailCoreLogger.h"
#include "protocol/smtp/SmtpProtocol.h"
#include "protocol/smtp/SmtpSessionRegistry.h"
#include "protocol/smtp/SmtpTestSupport.h"

using smtptest::RecordingCallback;

namespace {

// Reporting thins out once the total reaches 262144 bytes.
TEST(SmtpProgressTest, SmallMessagesReportEveryCallLargeOnesEveryHundredth) {
  struct Case {
    unsigned total;
    std::size_t reported;
  };
  // 150 calls: below the threshold all of them; at it the first (counter 0), the 101st (counter
  // 100) and the one that reaches the total.
  for (const Case& c : {Case{262143, 150}, Case{262144, 3}}) {
    RecordingCallback callback;
    CSMTPProgressCallback progress(&callback);
    // The last call reports the full total, so the final event always shows it.
    for (unsigned i = 1; i <= 150; ++i) progress.bodyProgress(nullptr, i == 150 ? c.total : i, c.total);
    const auto events = callback.events();
    EXPECT_EQ(events.size(), c.reported) << c.total;
    EXPECT_EQ(events.back().current, static_cast<int>(c.total));
    for (const auto& event : events) EXPECT_EQ(event.type, kProgressTransfer);
  }
  CSMTPProgressCallback silent(nullptr);
  silent.bodyProgress(nullptr, 1, 2);  // no receiver: nothing happens
}

// Type 222 names debug messages and an unknown type such as 6 has an empty name.
TEST(MailCoreLoggerTest, TypeNamesAndPrivateData) {
  const std::vector<std::pair<int, std::string>> names = {
      {0, "Received data"}, {1, "Sent data"}, {2, "Sent private data"}, {3, "Parse error"},
      {4, "Error while receiving data"}, {5, "Error while sending data"}, {222, "Debug message"}, {6, ""}};
  for (const auto& [type, name] : names) EXPECT_EQ(MailCoreLogger::logTypeName(type), name) << type;
  MailCoreLogger logger("SMTP");
  // Private data is logged by type name only; its content is dropped.
  EXPECT_EQ(logger.linesFor(2, "AUTH PLAIN c2VjcmV0"), std::vector<std::string>{"SMTP logType=Sent private data, "});
  EXPECT_EQ(logger.linesFor(0, "250 ok\r\n"), std::vector<std::string>{"SMTP logType=Received data, 250 ok\r\n"});
}

// Between an accepted DATA and the next reply, sent lines are counted, not logged; the reply first
// emits one line with the count. Here 29 bytes of message plus the 5-byte end mark give 34.
TEST(MailCoreLoggerTest, TheMessageIsLoggedAsItsSizeOnly) {
  MailCoreLogger logger("SMTP");
  EXPECT_EQ(logger.linesFor(1, "DATA\r\n").size(), 1u);
  EXPECT_EQ(logger.linesFor(0, "354 go ahead\r\n").size(), 1u);
  EXPECT_TRUE(logger.linesFor(1, "Subject: secret plans\r\n\r\nbody").empty());
  EXPECT_TRUE(logger.linesFor(1, "\r\n.\r\n").empty());
  EXPECT_EQ(logger.linesFor(0, "250 queued\r\n"),
            (std::vector<std::string>{"SMTP logType=Sent data, message data: 34 bytes",
                                      "SMTP logType=Received data, 250 queued\r\n"}));
  // A refused DATA sends no message: the next lines are commands again.
  EXPECT_EQ(logger.linesFor(1, "DATA\r\n").size(), 1u);
  EXPECT_EQ(logger.linesFor(0, "554 no\r\n").size(), 1u);
  EXPECT_EQ(logger.linesFor(1, "QUIT\r\n"), std::vector<std::string>{"SMTP logType=Sent data, QUIT\r\n"});
}

// Four threads each add 25 senders; all 100 must get distinct positive ids.
TEST(SmtpSessionRegistryTest, IdsAreUniqueAndRemoveIgnoresStrangers) {
  SmtpSessionRegistry* registry = SmtpSessionRegistry::getInstance();
  const std::size_t before = registry->size();
  std::vector<SmtpProtocol*> senders;
  std::vector<std::thread> threads;
  std::mutex mutex;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        SmtpProtocol* sender = registry->add(smtptest::sinkAccount(25));
        std::lock_guard<std::mutex> lock(mutex);
        senders.push_back(sender);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<int> ids;
  for (SmtpProtocol* sender : senders) {
    EXPECT_GT(sender->sessionId(), 0);
    ids.insert(sender->sessionId());
  }
  EXPECT_EQ(ids.size(), senders.size());
  EXPECT_EQ(registry->size(), before + senders.size());

  // A sender never added, a null pointer and an unknown id all leave the registry as it was.
  SmtpProtocol stranger(smtptest::sinkAccount(25));
  registry->remove(&stranger);
  registry->remove(nullptr);
  registry->cancel(-5);  // unknown id: nothing changes
  EXPECT_EQ(registry->size(), before + senders.size());

  // Cancelling by id only raises the sender's cancel flag.
  registry->cancel(senders.front()->sessionId());
  EXPECT_TRUE(senders.front()->cancelRequested());
  // Removing every added sender brings the registry back to its size before the test.
  for (SmtpProtocol* sender : senders) registry->remove(sender);
  EXPECT_EQ(registry->size(), before);
  for (int id : ids) EXPECT_FALSE(registry->contains(id));
}

}  // namespace
