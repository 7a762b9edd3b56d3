// Texts leave the service as UTF-8: the byte-level cleaning, the walk over every string field of a
// message, and the server interceptor that sends a cleaned copy of an answer or a stream message.

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "folder_manager.grpc.pb.h"
#include "rpc/SendableText.h"
#include "runtime/StrUtil.h"
#include "system_manager.grpc.pb.h"

namespace {

const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD

// The faults the interceptor finds in the message: serialised as gRPC serialises an answer, and
// checked in that form.
int invalidStringsOnTheWire(const google::protobuf::Message& message) {
  grpc::ByteBuffer wire;
  bool ownBuffer = false;
  const grpc::Status serialised =
      grpc::SerializationTraits<google::protobuf::Message>::Serialize(message, &wire, &ownBuffer);
  EXPECT_TRUE(serialised.ok()) << serialised.error_message();
  return rpc_text::invalidStrings(*message.GetDescriptor(), &wire);
}

struct TextCase {
  const char* what;
  std::string text;
  std::string cleaned;  // what is sent
};

const std::vector<TextCase>& textCases() {
  static const std::vector<TextCase> cases = {
      {"ASCII", "INBOX", "INBOX"},
      {"valid two, three and four bytes", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"NUL is a character", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"the folder name of the report", "\xFF\xFE", kBad + kBad},
      {"truncated three-byte sequence", "a\xE4\xB8", "a" + kBad},
      {"truncated four-byte sequence at the end", "x\xF0\x9F\x98", "x" + kBad},
      {"overlong two-byte slash", "\xC0\xAF", kBad + kBad},
      {"overlong three-byte form", "\xE0\x80\xAF", kBad + kBad + kBad},
      {"surrogate", "\xED\xA0\x80z", kBad + kBad + kBad + "z"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},
      {"lone continuation byte", "a\x80" "b", "a" + kBad + "b"},
      {"bad byte after a long ASCII run", "abcdefghijklmnop\xFE", "abcdefghijklmnop" + kBad},
      {"bad byte inside an eight-byte word", "abc\xFF" "defgh", "abc" + kBad + "defgh"},
      {"bad last byte of an eight-byte word", "abcdefg\xFF" "x", "abcdefg" + kBad + "x"},
      {"overlong four-byte form", "\xF0\x8F\xBF\xBF", kBad + kBad + kBad + kBad},
  };
  return cases;
}

TEST(SendableTextTest, EachTextIsCheckedAndCleanedByteByByte) {
  for (const TextCase& c : textCases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(StrUtil::isUtf8(c.text), c.text == c.cleaned);
    EXPECT_EQ(StrUtil::validUtf8(c.text), c.cleaned);
    google::protobuf::StringValue message;
    message.set_value(c.text);
    EXPECT_EQ(invalidStringsOnTheWire(message), c.text == c.cleaned ? 0 : 1);
    rpc_text::cleanStrings(&message);
    EXPECT_EQ(message.value(), c.cleaned);
  }
}

// A tree of nested, repeated and map fields, bad texts at each kind of place.
google::protobuf::Struct badTree() {
  google::protobuf::Struct tree;
  auto& fields = *tree.mutable_fields();
  fields["fine"].set_string_value("\xC3\xA9t\xC3\xA9");
  fields["key\xFF"].set_string_value("value\xFE");
  google::protobuf::ListValue* list = fields["list"].mutable_list_value();
  list->add_values()->set_string_value("\xC0\xAF");
  list->add_values()->set_number_value(7);
  (*list->add_values()->mutable_struct_value()->mutable_fields())["deep"].set_string_value("\xED\xA0\x80");
  return tree;
}

TEST(SendableTextTest, EveryStringFieldOfTheTreeIsCleaned) {
#if defined(__SANITIZE_THREAD__)
  // protobuf's headers lay a map out otherwise under the thread sanitizer (PROTOBUF_TSAN) than
  // Debian's libprotobuf, built without it, which makes the well-known Struct's maps.
  GTEST_SKIP() << "protobuf's maps under the thread sanitizer";
#endif
  google::protobuf::Struct tree = badTree();
  EXPECT_EQ(invalidStringsOnTheWire(tree), 4);  // a map key, a map value, a list element, a nested value
  EXPECT_EQ(rpc_text::cleanStrings(&tree), 4);
  EXPECT_EQ(invalidStringsOnTheWire(tree), 0);
  const auto& fields = tree.fields();
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields.at("fine").string_value(), "\xC3\xA9t\xC3\xA9");
  ASSERT_EQ(fields.count("key" + kBad), 1u);
  EXPECT_EQ(fields.at("key" + kBad).string_value(), "value" + kBad);
  const google::protobuf::ListValue& list = fields.at("list").list_value();
  ASSERT_EQ(list.values_size(), 3);
  EXPECT_EQ(list.values(0).string_value(), kBad + kBad);
  EXPECT_EQ(list.values(1).number_value(), 7);
  EXPECT_EQ(list.values(2).struct_value().fields().at("deep").string_value(), kBad + kBad + kBad);
}

TEST(SendableTextTest, BytesAreNoTextAndStayAsTheyAre) {
  google::protobuf::BytesValue bytes;
  bytes.set_value("\xFF\xFE");
  EXPECT_EQ(invalidStringsOnTheWire(bytes), 0);
  EXPECT_EQ(rpc_text::cleanStrings(&bytes), 0);
  EXPECT_EQ(bytes.value(), "\xFF\xFE");
}

GRPC::FolderInfo oddFolder() {
  GRPC::FolderInfo folder;
  folder.set_id(9);
  folder.set_folder_name("Archiv/\xFF\xFE");
  folder.set_pretty_name("\xFF\xFE");
  folder.set_path("/Archiv/\xFF\xFE");
  folder.set_seperator("/");
  return folder;
}

// Answers as a handler would, with a server's bytes in its texts.
class OddFolders final : public GRPC::FolderManager::Service {
 public:
  grpc::Status GetFolderList(grpc::ServerContext*, const GRPC::NullParam*, GRPC::FolderList* response) override {
    *response->add_folder() = oddFolder();
    response->add_folder()->set_folder_name("INBOX");
    return grpc::Status::OK;
  }
};

class OddStream final : public GRPC::SystemManager::Service {
 public:
  grpc::Status test_stream(grpc::ServerContext*, const GRPC::NullParam*,
                           grpc::ServerWriter<GRPC::StringParam>* writer) override {
    GRPC::StringParam message;
    for (const char* text : {"first \xFF", "second", "third \xC0\xAF"}) {
      message.set_msg(text);
      writer->Write(message);
      sent.push_back(message.msg());  // the handler's own message is not changed
    }
    return grpc::Status::OK;
  }
  std::vector<std::string> sent;
};

class SendableTextServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a real gRPC server under the thread sanitizer";  // see RpcExceptionGuardTest
#endif
    grpc::ServerBuilder builder;
    builder.RegisterService(&folders_);
    builder.RegisterService(&stream_);
    builder.experimental().SetInterceptorCreators(rpc_text::interceptorFactories());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    channel_ = server_->InProcessChannel(grpc::ChannelArguments());
  }
  void TearDown() override {
    if (server_ != nullptr) server_->Shutdown();
  }

  // A client that failed to read a message may wait on for the end of the call: never for long.
  static void bounded(grpc::ClientContext* context) {
    context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  }

  OddFolders folders_;
  OddStream stream_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// The client's parser refuses proto3 strings that are not UTF-8, as the front end's does.
TEST_F(SendableTextServerTest, AnAnswerArrivesWithItsTextsCleaned) {
  auto stub = GRPC::FolderManager::NewStub(channel_);
  grpc::ClientContext context;
  bounded(&context);
  GRPC::FolderList list;
  const grpc::Status status = stub->GetFolderList(&context, GRPC::NullParam(), &list);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(list.folder_size(), 2);
  EXPECT_EQ(list.folder(0).id(), 9);
  EXPECT_EQ(list.folder(0).folder_name(), "Archiv/" + kBad + kBad);
  EXPECT_EQ(list.folder(0).pretty_name(), kBad + kBad);
  EXPECT_EQ(list.folder(0).path(), "/Archiv/" + kBad + kBad);
  EXPECT_EQ(list.folder(0).seperator(), "/");
  EXPECT_EQ(list.folder(1).folder_name(), "INBOX");
}

TEST_F(SendableTextServerTest, EachStreamMessageArrivesWithItsTextsCleaned) {
  auto stub = GRPC::SystemManager::NewStub(channel_);
  grpc::ClientContext context;
  bounded(&context);
  std::unique_ptr<grpc::ClientReader<GRPC::StringParam>> reader = stub->test_stream(&context, GRPC::NullParam());
  std::vector<std::string> received;
  GRPC::StringParam message;
  while (reader->Read(&message)) received.push_back(message.msg());
  const grpc::Status status = reader->Finish();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(received, (std::vector<std::string>{"first " + kBad, "second", "third " + kBad + kBad}));
  EXPECT_EQ(stream_.sent, (std::vector<std::string>{"first \xFF", "second", "third \xC0\xAF"}));
}

}  // namespace
