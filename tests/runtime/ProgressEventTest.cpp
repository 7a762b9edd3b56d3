/*
 * Checks that ProgressEvent's constructor sets only the counts, that percent() truncates and
 * survives a zero total, and that a receiver deriving from AbstractCallback can keep events that
 * go out of scope right after notify.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "runtime/AbstractCallback.h"
#include "runtime/ProgressEvent.h"

namespace {

TEST(ProgressEventTest, ConstructorSetsCountsOnly) {
  int unused = 0;
  // The fourth argument is a pointer, yet mail is expected to stay null and name and text empty;
  // kProgressTransfer is expected to be 2.
  const ProgressEvent event(kProgressTransfer, 50, 200, &unused);
  EXPECT_EQ(event.type, 2);
  EXPECT_EQ(event.current, 50);
  EXPECT_EQ(event.total, 200);
  EXPECT_TRUE(event.name.empty());
  EXPECT_TRUE(event.text.empty());
  EXPECT_EQ(event.mail, nullptr);
}

// 29 and 57 of 100 expect 28 and 56, one below exact integer division, so percent() truncates a
// result that falls just below the whole number; counts past the total are capped at 100.
TEST(ProgressEventTest, PercentTruncatesAndNeverDividesByZero) {
  struct Case {
    int current;
    int total;
    int percent;
  };
  const Case cases[] = {
      {50, 200, 25}, {40, 200, 20},  {29, 100, 28}, {57, 100, 56},
      {7, 7, 100},   {0, 0, 0},      {5, 0, 0},     {0, 10, 0},
      {INT_MAX, 1, 100},             {-1, 100, 100},  // -1 reads as 4294967295
      {1, -1, 0},                    // a total of 4294967295 leaves 1 below one per cent
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProgressEvent(kProgressTransfer, c.current, c.total).percent(), c.percent)
        << c.current << " of " << c.total;
  }
}

// A receiver that keeps copies, as the stream callbacks do.
class RecordingCallback : public AbstractCallback {
 public:
  void notify(const ProgressEvent& event) override { seen.push_back(event); }
  std::vector<ProgressEvent> seen;
};

TEST(ProgressEventTest, ReceiverKeepsCopiesOfShortLivedEvents) {
  RecordingCallback callback;
  AbstractCallback& receiver = callback;
  for (int i = 0; i < 3; ++i) {
    // Each event is destroyed at the end of its pass, so the checks below hold only if the
    // receiver stored copies.
    ProgressEvent event(kProgressText, i, 3);
    event.text = "step " + std::to_string(i);
    receiver.notify(event);
  }
  ASSERT_EQ(callback.seen.size(), 3u);
  EXPECT_EQ(callback.seen[2].text, "step 2");
  EXPECT_EQ(callback.seen[2].current, 2);
}

}  // namespace
