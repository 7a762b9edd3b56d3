// The send stream's events: which become messages, with which fields, and the rising percentage.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rpc/OutcomeCallback.h"
#include "rpc/ProgressCallbacks.h"
#include "runtime/ProgressEvent.h"

namespace {

class RecordingWriter : public grpc::ServerWriterInterface<GRPC::OutcomeResponseResult> {
 public:
  void SendInitialMetadata() override {}
  bool Write(const GRPC::OutcomeResponseResult& message, grpc::WriteOptions) override {
    written.push_back(message);
    return false;  // a client that has gone: the callback goes on regardless
  }
  std::vector<GRPC::OutcomeResponseResult> written;
};

ProgressEvent event(int type, int current, int total, const char* text = "") {
  ProgressEvent e(type, current, total);
  e.text = text;
  return e;
}

TEST(OutcomeCallbackTest, FieldsByEventType) {
  RecordingWriter writer;
  OutcomeCallback callback(&writer);
  callback.notify(event(5, 7, 8, "1234"));
  callback.notify(event(0, 1, 2, "开始发送..."));
  callback.notify(event(9999, 5, 5, "535 nope"));
  callback.notify(event(4, 42, 42, "S1|S1"));
  callback.notify(event(-1, 3, 3, "构造邮件失败"));
  callback.notify(event(-3, 1, 1, "gone"));
  callback.notify(event(6, 1, 1, "other"));
  ASSERT_EQ(writer.written.size(), 5u);
  EXPECT_EQ(writer.written[0].code(), 5);
  EXPECT_EQ(writer.written[0].msg(), "1234");
  EXPECT_EQ(writer.written[0].current_num(), 0);
  EXPECT_EQ(writer.written[1].current_num(), 1);
  EXPECT_EQ(writer.written[1].total_count(), 2);
  EXPECT_EQ(writer.written[2].msg(), "535 nope");
  EXPECT_EQ(writer.written[2].current_num(), 5);
  EXPECT_EQ(writer.written[3].msg(), "S1|S1");
  EXPECT_EQ(writer.written[3].total_count(), 42);
  EXPECT_EQ(writer.written[4].code(), -1);
  EXPECT_EQ(writer.written[4].current_num(), 0);
}

// A server that refuses in GBK: every text of the send stream arrives as valid UTF-8, converted as
// the receive stream converts it.
TEST(OutcomeCallbackTest, EveryTextArrivesAsValidUtf8) {
  const std::string gbk = "554 \xC5\xE4\xB6\xEE\xB2\xBB\xD7\xE3";  // "配额不足" in GBK
  RecordingWriter writer;
  OutcomeCallback callback(&writer);
  const int textTypes[] = {-2, -1, 1, 5, 0, 3, 4, 9999};
  for (const int type : textTypes) callback.notify(event(type, 1, 1, gbk.c_str()));
  ASSERT_EQ(writer.written.size(), std::size(textTypes));
  for (const auto& message : writer.written) {
    SCOPED_TRACE(message.code());
    EXPECT_EQ(message.msg(), streamText(gbk));
    EXPECT_EQ(message.msg().rfind("554 \xEF\xBF\xBD", 0), 0u) << message.msg();
    // Serialized and parsed again as the client does: a text field that is not UTF-8 fails here.
    GRPC::OutcomeResponseResult parsed;
    ASSERT_TRUE(parsed.ParseFromString(message.SerializeAsString()));
    EXPECT_EQ(parsed.msg(), message.msg());
  }
}

TEST(OutcomeCallbackTest, PercentageOnlyRises) {
  RecordingWriter writer;
  OutcomeCallback callback(&writer);
  callback.notify(event(2, 10, 100));
  callback.notify(event(1, 0, 0, "text"));
  callback.notify(event(2, 10, 100));  // a text does not reset it on a send stream
  callback.notify(event(2, 5, 100));
  callback.notify(event(2, 29, 100));
  callback.notify(event(2, 7, 7));
  callback.notify(event(2, 0, 0));
  std::vector<int> progress;
  for (const auto& message : writer.written) {
    if (message.code() == 2) progress.push_back(message.progress());
  }
  EXPECT_EQ(progress, (std::vector<int>{10, 28, 100}));
}

}  // namespace
