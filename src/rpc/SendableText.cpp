#include "rpc/SendableText.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/interceptor.h>
#include <grpcpp/support/slice.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/Logger.h"
#include "runtime/StrUtil.h"

namespace rpc_text {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

int walk(Message* message);

// The string field `field` (each element when repeated), replaced by its cleaned form where it is
// not UTF-8; how many were.
int cleanString(Message* message, const FieldDescriptor* field) {
  const Reflection* reflection = message->GetReflection();
  std::string scratch;
  if (!field->is_repeated()) {
    const std::string& text = reflection->GetStringReference(*message, field, &scratch);
    if (StrUtil::isUtf8(text)) return 0;
    reflection->SetString(message, field, StrUtil::validUtf8(text));
    return 1;
  }
  int cleaned = 0;
  const int count = reflection->FieldSize(*message, field);
  for (int i = 0; i < count; ++i) {
    const std::string& text = reflection->GetRepeatedStringReference(*message, field, i, &scratch);
    if (StrUtil::isUtf8(text)) continue;
    ++cleaned;
    reflection->SetRepeatedString(message, field, i, StrUtil::validUtf8(text));
  }
  return cleaned;
}

// The message field `field` (each element when repeated; a map is a repeated field of entries).
int cleanMessage(Message* message, const FieldDescriptor* field) {
  const Reflection* reflection = message->GetReflection();
  if (!field->is_repeated()) {
    return reflection->HasField(*message, field) ? walk(reflection->MutableMessage(message, field)) : 0;
  }
  int cleaned = 0;
  const int count = reflection->FieldSize(*message, field);
  for (int i = 0; i < count; ++i) cleaned += walk(reflection->MutableRepeatedMessage(message, field, i));
  return cleaned;
}

int walk(Message* message) {
  const Descriptor* type = message->GetDescriptor();
  int cleaned = 0;
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* field = type->field(i);
    if (field->type() == FieldDescriptor::TYPE_STRING) {
      cleaned += cleanString(message, field);
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      cleaned += cleanMessage(message, field);
    }
  }
  return cleaned;
}

// The check reads the serialised form, which every answer is turned into anyway: a pass over bytes
// costs a fraction of the serialisation, where reflection over each field of thousands of small
// messages would cost several times it. Messages deeper than this are not ours.
constexpr int kMaxDepth = 64;
constexpr std::uint64_t kMaxFieldNumber = 536870911;

// Fields are mostly numbered from 1 in the order they are declared: the look-up by number is then
// spared.
const FieldDescriptor* fieldOf(const Descriptor* type, int number) {
  if (number >= 1 && number <= type->field_count() && type->field(number - 1)->number() == number) {
    return type->field(number - 1);
  }
  return type->FindFieldByNumber(number);
}

// The varint at `at` (advanced past it); false where the bytes end first or it runs too long.
bool readVarint(const unsigned char*& at, const unsigned char* end, std::uint64_t* value) {
  std::uint64_t result = 0;
  for (int shift = 0; shift < 64 && at < end; shift += 7) {
    const unsigned char byte = *at++;
    result |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (byte < 0x80) {
      *value = result;
      return true;
    }
  }
  return false;
}

// The string fields of `type` in the wire bytes [at, end), and in the messages inside them, that
// are not UTF-8; -1 where the bytes are not a message of that type as proto3 writes it.
int scan(const Descriptor* type, const unsigned char* at, const unsigned char* end, int depth) {
  constexpr int kVarint = 0, kFixed64 = 1, kDelimited = 2, kFixed32 = 5;
  if (depth > kMaxDepth) return -1;
  int faults = 0;
  while (at < end) {
    std::uint64_t tag = 0;
    std::uint64_t value = 0;
    if (!readVarint(at, end, &tag)) return -1;
    const auto left = static_cast<std::uint64_t>(end - at);
    switch (static_cast<int>(tag & 7)) {
      case kVarint:
        if (!readVarint(at, end, &value)) return -1;
        break;
      case kFixed64:
        if (left < 8) return -1;
        at += 8;
        break;
      case kFixed32:
        if (left < 4) return -1;
        at += 4;
        break;
      case kDelimited: {
        if (!readVarint(at, end, &value) || value > static_cast<std::uint64_t>(end - at)) return -1;
        const std::uint64_t number = tag >> 3;
        const FieldDescriptor* field = number <= kMaxFieldNumber ? fieldOf(type, static_cast<int>(number)) : nullptr;
        if (field != nullptr && field->type() == FieldDescriptor::TYPE_STRING) {
          if (!StrUtil::isUtf8(std::string_view(reinterpret_cast<const char*>(at), value))) ++faults;
        } else if (field != nullptr && field->type() == FieldDescriptor::TYPE_MESSAGE) {
          const int inner = scan(field->message_type(), at, at + value, depth + 1);
          if (inner < 0) return -1;
          faults += inner;
        }
        at += value;
        break;
      }
      default:  // groups: no proto3 message has them
        return -1;
    }
  }
  return faults;
}

int scan(const Descriptor* type, std::string_view wire) {
  const auto* at = reinterpret_cast<const unsigned char*>(wire.data());
  return scan(type, at, at + wire.size(), 0);
}

// The method's descriptor from the path gRPC names a call by ("/GRPC.FolderManager/SaveFolder").
const google::protobuf::MethodDescriptor* methodOf(const char* path) {
  if (path == nullptr || *path != '/') return nullptr;
  std::string name(path + 1);
  const std::size_t slash = name.find('/');
  if (slash == std::string::npos) return nullptr;
  name[slash] = '.';
  return google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(name);
}

class SendableTextInterceptor : public grpc::experimental::Interceptor {
 public:
  SendableTextInterceptor(const Descriptor* answerType, const char* method)
      : m_answerType(answerType), m_method(method) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::PRE_SEND_MESSAGE)) {
      cleanOutgoing(methods);
    }
    methods->Proceed();
  }

 private:
  void cleanOutgoing(grpc::experimental::InterceptorBatchMethods* methods) {
    // The synchronous server hands the message unserialised. The pointer is that of the method's
    // generated answer class, whose one base is Message: the base lies at the same address. The
    // message stays where it is while the call sends it, after it was serialised as well.
    const auto* message = static_cast<const Message*>(methods->GetSendMessage());
    if (message == nullptr || message->GetDescriptor() != m_answerType) return;
    grpc::ByteBuffer* wire = methods->GetSerializedSendMessage();
    if (wire == nullptr) return;
    const int faults = invalidStrings(*m_answerType, wire);
    if (faults == 0) return;
    std::unique_ptr<Message> cleaned(message->New());
    cleaned->CopyFrom(*message);
    const int count = cleanStrings(cleaned.get());
    grpc::ByteBuffer cleanedWire;
    bool ownBuffer = false;
    const grpc::Status serialised =
        grpc::SerializationTraits<Message>::Serialize(*cleaned, &cleanedWire, &ownBuffer);
    if (!serialised.ok()) {
      LOG_ERROR("%s: the answer with its texts cleaned could not be serialised: %s", m_method.c_str(),
                serialised.error_message().c_str());
      return;
    }
    wire->Swap(&cleanedWire);
    LOG_INFO("%s: %d text(s) of the answer were not UTF-8 and are sent with U+FFFD in place of their bad bytes",
             m_method.c_str(), count);
  }

  const Descriptor* m_answerType;
  std::string m_method;
};

class SendableTextFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    const google::protobuf::MethodDescriptor* method = methodOf(info->method());
    if (method == nullptr) return nullptr;
    // gRPC owns the interceptor and deletes it with the call.
    return new SendableTextInterceptor(method->output_type(), info->method());
  }
};

google::protobuf::LogHandler* g_protobufLog = nullptr;

// The serialisation that meets an answer's text that is no UTF-8 is no error: the interceptor finds
// it and sends the answer cleaned, and logs that. Every other line of libprotobuf goes on as before.
void protobufLog(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
  if (message.find("invalid UTF-8 data when serializing") != std::string::npos) return;
  if (g_protobufLog != nullptr) g_protobufLog(level, file, line, message);
}

}  // namespace

int invalidStrings(const Descriptor& type, grpc::ByteBuffer* wire) {
  // Large answers come in several slices: they are joined for the check (a copy at memory speed).
  grpc::Slice joined;
  if (!wire->TrySingleSlice(&joined).ok() && !wire->DumpToSingleSlice(&joined).ok()) return -1;
  return scan(&type, std::string_view(reinterpret_cast<const char*>(joined.begin()), joined.size()));
}

int cleanStrings(Message* message) { return walk(message); }

std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptorFactories() {
  static std::once_flag quiet;
  std::call_once(quiet, [] { g_protobufLog = google::protobuf::SetLogHandler(protobufLog); });
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> factories;
  factories.push_back(std::make_unique<SendableTextFactory>());
  return factories;
}

}  // namespace rpc_text
