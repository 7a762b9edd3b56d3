#include "rpc/SendableText.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/support/interceptor.h>

#include <string>

#include "runtime/Logger.h"
#include "runtime/StrUtil.h"

namespace rpc_text {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

int walk(const Message& message, Message* fix);

// The string field `field` (each element when repeated): counted when not UTF-8 and, with `fix`
// (the same message, writable), replaced by its cleaned form.
int walkString(const Message& message, const FieldDescriptor* field, Message* fix) {
  const Reflection* reflection = message.GetReflection();
  std::string scratch;
  int faults = 0;
  if (!field->is_repeated()) {
    if (!reflection->HasField(message, field)) return 0;
    const std::string& text = reflection->GetStringReference(message, field, &scratch);
    if (StrUtil::isUtf8(text)) return 0;
    if (fix != nullptr) reflection->SetString(fix, field, StrUtil::validUtf8(text));
    return 1;
  }
  const int count = reflection->FieldSize(message, field);
  for (int i = 0; i < count; ++i) {
    const std::string& text = reflection->GetRepeatedStringReference(message, field, i, &scratch);
    if (StrUtil::isUtf8(text)) continue;
    ++faults;
    if (fix != nullptr) reflection->SetRepeatedString(fix, field, i, StrUtil::validUtf8(text));
  }
  return faults;
}

// The message field `field` (each element when repeated; a map is a repeated field of entries).
int walkMessage(const Message& message, const FieldDescriptor* field, Message* fix) {
  const Reflection* reflection = message.GetReflection();
  if (!field->is_repeated()) {
    if (!reflection->HasField(message, field)) return 0;
    return fix != nullptr ? walk(*reflection->MutableMessage(fix, field), reflection->MutableMessage(fix, field))
                          : walk(reflection->GetMessage(message, field), nullptr);
  }
  int faults = 0;
  const int count = reflection->FieldSize(message, field);
  for (int i = 0; i < count; ++i) {
    if (fix != nullptr) {
      Message* element = reflection->MutableRepeatedMessage(fix, field, i);
      faults += walk(*element, element);
    } else {
      faults += walk(reflection->GetRepeatedMessage(message, field, i), nullptr);
    }
  }
  return faults;
}

// Every field of the message's own type is looked at: unlike ListFields this allocates nothing,
// and a large list answer is thousands of small messages.
int walk(const Message& message, Message* fix) {
  const Descriptor* type = message.GetDescriptor();
  int faults = 0;
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* field = type->field(i);
    if (field->type() == FieldDescriptor::TYPE_STRING) {
      faults += walkString(message, field, fix);
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      faults += walkMessage(message, field, fix);
    }
  }
  return faults;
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
    // generated answer class, whose one base is Message: the base lies at the same address.
    const auto* message = static_cast<const Message*>(methods->GetSendMessage());
    if (message == nullptr || message->GetDescriptor() != m_answerType) return;
    const int faults = invalidStrings(*message);
    if (faults == 0) return;
    // Kept until the next message of the call: gRPC serialises it before that one is handed over.
    m_cleaned.reset(message->New());
    m_cleaned->CopyFrom(*message);
    cleanStrings(m_cleaned.get());
    methods->ModifySendMessage(m_cleaned.get());
    LOG_INFO("%s: %d text(s) of the answer were not UTF-8 and are sent with U+FFFD in place of their bad bytes",
             m_method.c_str(), faults);
  }

  const Descriptor* m_answerType;
  std::string m_method;
  std::unique_ptr<Message> m_cleaned;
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

}  // namespace

int invalidStrings(const Message& message) { return walk(message, nullptr); }

int cleanStrings(Message* message) { return walk(*message, message); }

std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptorFactories() {
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> factories;
  factories.push_back(std::make_unique<SendableTextFactory>());
  return factories;
}

}  // namespace rpc_text
