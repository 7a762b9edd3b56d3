/*
 * Runs six threads that share one CSpamFilter. In each of 40 rounds, every thread learns one spam
 * mail and one normal mail, classifies a mail, adds and then removes its own whitelist address,
 * and sometimes saves. After every thread has joined and a final save has run, each word's count
 * must be exactly 6 × 40 = 240. The count files are expected to list their words in alphabetical
 * order, and the whitelist must end up empty.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "spamfilter/SpamFilterTestSupport.h"

using spamtest::decodedLines;
using spamtest::FilterFolder;
using spamtest::mail;

// Stores of received mail classify while folder updates learn and save and the RPC edits the lists:
// every learnt mail is counted once and the count files always read back whole.
TEST(SpamFilterThreadsTest, ClassifyLearnSaveAndListEditsOnSeveralThreads) {
  FilterFolder folder;
  auto filter = folder.open();
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  std::atomic<int> verdicts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const MailRecord spam = mail("s@x.y", "cheap pills", "buy now");
      const MailRecord normal = mail("n@x.y", "meeting", "agenda attached");
      // Each thread gets its own address ("owna", "ownb", …), so one thread's delWhiteList can
      // never remove another thread's entry before that thread deletes it itself.
      const std::string own = "own" + std::string(1, static_cast<char>('a' + t));
      for (int round = 0; round < kRounds; ++round) {
        filter->learnSpam({&spam});
        filter->learnNormal({&normal});
        // Only the total across all threads is checked, so it is enough for any single
        // classification to come out as spam.
        if (filter->classify(mail("z@x.y", "cheap " + own, ""))) ++verdicts;
        filter->addWhiteList({own + "@threads.test"});
        filter->delWhiteList({own + "@threads.test"});
        // The loop saves in rounds 0, 10, 20 and 30, so rounds 31–39 reach the files only through
        // the save after the join.
        if (round % 10 == 0) filter->save();
        (void)filter->getWhiteList();
        (void)filter->spamWordCount();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // This save runs after every thread has joined, so the files must contain every round's
  // learning.
  filter->save();
  EXPECT_GT(verdicts.load(), 0);
  const int total = kThreads * kRounds;
  const std::string n = std::to_string(total);
  EXPECT_EQ(decodedLines(folder.dataPath("spam.txt")),
            (std::vector<std::string>{"buy = " + n, "cheap = " + n, "now = " + n, "pills = " + n}));
  EXPECT_EQ(decodedLines(folder.dataPath("normal.txt")),
            (std::vector<std::string>{"agenda = " + n, "attached = " + n, "meeting = " + n}));
  EXPECT_TRUE(filter->getWhiteList().empty());
}
