// What the receive and probe streams write for each progress report.
#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>

#include "database/DBRecords.h"
#include "rpc/ProgressCallbacks.h"

namespace {

template <class Message>
class ProgressRecordingWriter : public grpc::ServerWriterInterface<Message> {
 public:
  void SendInitialMetadata() override {}
  bool Write(const Message& message, grpc::WriteOptions) override {
    written.push_back(message);
    return false;  // a client that went away: the callback goes on regardless
  }
  std::vector<Message> written;
};

ProgressEvent progress(int current, int total) { return ProgressEvent(kProgressTransfer, current, total); }

ProgressEvent text(const std::string& words) {
  ProgressEvent event(kProgressText, 0, 0);
  event.text = words;
  return event;
}

std::vector<int> codes(const std::vector<GRPC::IncomeResponseResult>& written) {
  std::vector<int> out;
  for (const auto& message : written) out.push_back(message.code() == kProgressTransfer ? message.progress() : -100);
  return out;
}

TEST(IncomeCallbackTest, ProgressIsWrittenOnlyWhenItRisesAndATextResetsIt) {
  struct Case {
    const char* name;
    std::vector<ProgressEvent> events;
    std::vector<int> written;  // percentages; -100 for a text
  };
  const std::vector<Case> cases = {
      {"rising only", {progress(10, 100), progress(10, 100), progress(5, 100), progress(30, 100)}, {10, 30}},
      {"text between",
       {progress(10, 100), text("t"), progress(10, 100), progress(5, 100), progress(30, 100)},
       {10, -100, 10, 30}},
      {"truncated after dividing", {progress(29, 100), progress(57, 100), progress(7, 7)}, {28, 56, 100}},
      {"total zero", {progress(5, 0)}, {0}},
  };
  for (const Case& c : cases) {
    ProgressRecordingWriter<GRPC::IncomeResponseResult> writer;
    IncomeCallback callback(&writer);
    for (const ProgressEvent& event : c.events) callback.notify(event);
    EXPECT_EQ(codes(writer.written), c.written) << c.name;
  }
}

TEST(IncomeCallbackTest, FieldsByEventType) {
  ProgressRecordingWriter<GRPC::IncomeResponseResult> writer;
  IncomeCallback callback(&writer);
  ProgressEvent failed(kProgressFailed1, 3, 9);
  failed.text = "NO [AUTH] refused";
  callback.notify(failed);
  callback.notify(ProgressEvent(kProgressStart, 0, 300));
  callback.notify(ProgressEvent(kProgressItem, 1, 1));  // no record: nothing
  MailRecord mail;
  mail.id = 7;
  mail.subject = "Hello";
  mail.body = "not in a summary";
  ProgressEvent item(kProgressItem, 1, 1);
  item.mail = &mail;
  callback.notify(item);
  callback.notify(ProgressEvent(6, 1, 1));  // unknown type: nothing
  ProgressEvent refresh(kProgressRefresh, 12, 0);
  callback.notify(refresh);

  ASSERT_EQ(writer.written.size(), 4u);
  EXPECT_EQ(writer.written[0].code(), -1);
  EXPECT_EQ(writer.written[0].msg(), "NO [AUTH] refused");
  EXPECT_EQ(writer.written[0].current_num(), 3);
  EXPECT_EQ(writer.written[0].total_count(), 0);
  EXPECT_EQ(writer.written[1].code(), 0);
  EXPECT_EQ(writer.written[1].total_count(), 300);
  EXPECT_EQ(writer.written[2].code(), 3);
  EXPECT_EQ(writer.written[2].email().id(), 7);
  EXPECT_EQ(writer.written[2].email().subject(), "Hello");
  EXPECT_EQ(writer.written[2].email().body(), "");
  EXPECT_EQ(writer.written[3].code(), 5);
  EXPECT_EQ(writer.written[3].current_num(), 12);
}

// A server's text that is not UTF-8 must not make the message undecodable for the client.
TEST(IncomeCallbackTest, InvalidUtf8OfTheServerIsReplaced) {
  ProgressRecordingWriter<GRPC::IncomeResponseResult> writer;
  IncomeCallback callback(&writer);
  ProgressEvent failed(kProgressFailed2, 0, 0);
  failed.text = std::string("NO \xC3\x28 bad \xFF", 11);
  callback.notify(failed);
  ASSERT_EQ(writer.written.size(), 1u);
  std::string bytes;
  ASSERT_TRUE(writer.written[0].SerializeToString(&bytes));
  GRPC::IncomeResponseResult decoded;
  ASSERT_TRUE(decoded.ParseFromString(bytes));
  EXPECT_EQ(decoded.msg(), "NO \xEF\xBF\xBD( bad \xEF\xBF\xBD");
}

TEST(DetectiveCallbackTest, EveryTextIsOneProbeMessage) {
  ProgressRecordingWriter<GRPC::AccountResponseResult> writer;
  DetectiveCallback callback(&writer);
  callback.notify(text("正在探测收信服务器..."));
  callback.notify(text("\xFF"));
  ASSERT_EQ(writer.written.size(), 2u);
  EXPECT_EQ(writer.written[0].code(), 201000);
  EXPECT_EQ(writer.written[0].msg(), "正在探测收信服务器...");
  EXPECT_EQ(writer.written[0].progress(), 0);
  EXPECT_EQ(writer.written[1].msg(), "\xEF\xBF\xBD");
}

}  // namespace
