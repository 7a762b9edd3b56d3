#pragma once
// A main.db that could not be read at start stays unusable; the rpcs that read it answer this error
// instead of an empty result, so that the front end never takes it for an empty store.

#include <grpcpp/support/status.h>

namespace main_db_state {

constexpr int kUnusableCode = -1;
constexpr const char* kUnusableText = "main.db is not usable";

bool usable();
// For the responses without a code field.
inline grpc::Status unusableStatus() { return grpc::Status(grpc::StatusCode::UNAVAILABLE, kUnusableText); }

// Sets code and msg of a response and answers true when main.db is unusable.
template <class Response>
bool answerUnusable(Response* response) {
  if (usable()) return false;
  response->set_code(kUnusableCode);
  response->set_msg(kUnusableText);
  return true;
}

}  // namespace main_db_state
