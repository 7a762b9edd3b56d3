#pragma once
// Every text the front end receives is UTF-8, whatever a server, a mail or a file held. A proto3
// string that is not UTF-8 makes a checking client (the Python one, among others) refuse the whole
// answer, so one folder name of bytes a server chose would leave the account list unreadable until
// the folder was gone. The store keeps such texts as they came (a server is addressed by its own
// bytes); they are cleaned here, on their way out, and only here: the server's interceptor sees
// every answer and every stream message of every call before it is serialised.
//
//   builder.experimental().SetInterceptorCreators(rpc_text::interceptorFactories());

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_interceptor.h>

#include <memory>
#include <vector>

namespace rpc_text {

// How many string fields of a message of `type` serialised in `wire`, of the messages inside it
// (singular, repeated and map entries, keys and values alike) are not UTF-8; -1 where the bytes
// are no such message. Bytes fields are not texts and are left alone.
int invalidStrings(const google::protobuf::Descriptor& type, grpc::ByteBuffer* wire);

// Replaces, in each of those fields, every invalid sequence by U+FFFD (StrUtil::validUtf8); returns
// how many fields it changed. Valid fields are not touched.
int cleanStrings(google::protobuf::Message* message);

// The server interceptor. It checks each message in the form gRPC serialised it to and sends, in
// place of one holding such fields, a cleaned copy serialised anew (the handler's own message is
// not changed). Calls of methods that are not in the generated descriptor pool carry no known
// message type and pass untouched. The first call also keeps libprotobuf from logging an error for
// the serialisation that meets such a text: the answer is sent cleaned, and that is logged.
std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptorFactories();

}  // namespace rpc_text
