// The SystemManager rpcs. They translate between the front end and the security bridge (the lock
// password), the spam filter, the account list and the front-end event queue; none keeps state of
// its own beyond the event stream and the guard over the lock checks.

#include "rpc/SystemManagerServiceImpl.h"

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "rpc/ReturnOkStatus.h"
#include "rpc/RpcExceptionGuard.h"
#include "runtime/Logger.h"
#include "security/SecurityTool.h"
#include "spamfilter/CSpamFilter.h"
#include "store/AccountManager.h"

namespace {

// updateScreenLock sends this both for a wrong old password and for a check the guard refused.
constexpr int kLockWrongPassword = 1;
constexpr int kLockSetFailed = 206001;
constexpr int kLockCheckFailed = 206002;
constexpr int kLockUpdateFailed = 206003;
constexpr int kLockClearFailed = 206004;
constexpr int kLockNoSuchAccount = 206005;

// How often test_stream looks at its call while it waits for the next message.
constexpr std::chrono::milliseconds kCancelCheck{50};

// Adapts one server stream to the EventSink that events_.run drives. It lives on callFromBackend's
// frame, so the pointers it holds are only used while that call runs.
class GrpcEventSink : public EventSink {
 public:
  GrpcEventSink(grpc::ServerContext* context, grpc::ServerWriter<GRPC::CallBackResponse>* writer)
      : context_(context), writer_(writer) {}
  // False once the stream can no longer be written, for example after the client has gone.
  bool write(const GRPC::CallBackResponse& response) override { return writer_->Write(response); }
  bool cancelled() override { return context_->IsCancelled(); }
  void cancel() override { context_->TryCancel(); }

 private:
  grpc::ServerContext* const context_;
  grpc::ServerWriter<GRPC::CallBackResponse>* const writer_;
};

void answer(GRPC::LockResponseResult& response, int code, const char* msg) {
  response.set_code(code);
  response.set_msg(msg);
}

// Success is 0 in these answers, unlike the engine's 1.
void answerSuccess(GRPC::LockResponseResult& response) { answer(response, 0, "success"); }

// Whether a usable account (not deleted, not the built-in one) has exactly this password.
bool isAccountPassword(const std::string& password) {
  // An empty password never matches, so an account with an empty password cannot unlock or clear
  // the lock.
  if (password.empty()) return false;
  AccountManager* accounts = AccountManager::getInstance();
  for (const AccountRecord* account : accounts->getAccounts()) {
    if (accounts->isUsable(*account) && account->password == password) return true;
  }
  return false;
}

// The bridge returns 0 when the password matches the stored lock password.
bool isLockPassword(const std::string& password) { return SecurityTool::validScreenLockPwd(password) == 0; }

using ListChange = void (CSpamFilter::*)(const std::vector<std::string>& addresses);
using ListRead = std::vector<std::string> (CSpamFilter::*)();

// One address of the request into or out of a list.
grpc::Status changeList(const grpc::ServerContextBase* context, ListChange change, const GRPC::StringParam& request) {
  return RpcExceptionGuard(context, [&] {
    (CSpamFilter::getInstance()->*change)({request.msg()});
    return grpc::Status::OK;
  });
}

grpc::Status readList(const grpc::ServerContextBase* context, ListRead read, GRPC::StringList& response) {
  return RpcExceptionGuard(context, [&] {
    // Addresses are appended in the order the filter returns them.
    for (const std::string& address : (CSpamFilter::getInstance()->*read)()) response.add_email(address);
    return grpc::Status::OK;
  });
}

// 3,000,000,000 is sent as 2147483647 rather than wrapping to a negative count.
int32_t clampedCount(std::size_t count) { return count > INT_MAX ? INT_MAX : static_cast<int32_t>(count); }

}  // namespace

// The default constructor uses the process-wide queue. The other constructor lets a caller supply
// its own queue.
SystemManagerServiceImpl::SystemManagerServiceImpl() : SystemManagerServiceImpl(FrontMessageQueue::getInstance()) {}

SystemManagerServiceImpl::SystemManagerServiceImpl(FrontMessageQueue* queue) : events_(queue) {}

// ---- screen lock ----

grpc::Status SystemManagerServiceImpl::isSetScreenLock(grpc::ServerContext* context, const GRPC::LockParams*,
                                                       GRPC::LockResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    // The answer's code is isScreenLockSet's raw result.
    const int set = SecurityTool::isScreenLockSet();
    LOG_INFO("return isSetScreenLock, set_code = %d", set);
    answer(*response, set, "success");
    return grpc::Status::OK;
  });
}

grpc::Status SystemManagerServiceImpl::SetScreenLock(grpc::ServerContext* context, const GRPC::LockParams* request,
                                                     GRPC::LockResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    // Any non-zero result from the bridge counts as failure.
    if (SecurityTool::setScreenLockPwd(request->pwd()) != 0) {
      answer(*response, kLockSetFailed, "设置锁屏密码失败");
    } else {
      answerSuccess(*response);
    }
    return grpc::Status::OK;
  });
}

grpc::Status SystemManagerServiceImpl::ValidScreenLock(grpc::ServerContext* context, const GRPC::LockParams* request,
                                                       GRPC::LockResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    const std::string& password = request->pwd();
    // The stored lock password is tried first, and account passwords only when it does not match.
    // A refused check and a wrong answer get the same code, so the client cannot tell them apart.
    const auto verdict =
        lockGuard_.check([&] { return isLockPassword(password) || isAccountPassword(password); });
    if (verdict == ScreenLockGuard::Verdict::kRight) {
      answerSuccess(*response);
    } else {
      answer(*response, kLockCheckFailed, "验证锁屏密码失败");
    }
    return grpc::Status::OK;
  });
}

grpc::Status SystemManagerServiceImpl::updateScreenLock(grpc::ServerContext* context, const GRPC::LockParams* request,
                                                        GRPC::LockResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    // All three lock rpcs share one lockGuard_, so wrong guesses at any of them add to one count,
    // and a right answer at any of them resets it.
    const auto verdict = lockGuard_.check([&] { return isLockPassword(request->pwd()); });
    if (verdict != ScreenLockGuard::Verdict::kRight) {
      answer(*response, kLockWrongPassword, "原密码有误");
    } else if (SecurityTool::setScreenLockPwd(request->newpwd()) != 0) {
      answer(*response, kLockUpdateFailed, "更新锁屏密码失败");
    } else {
      answerSuccess(*response);
    }
    return grpc::Status::OK;
  });
}

grpc::Status SystemManagerServiceImpl::forgetScreenLock(grpc::ServerContext* context, const GRPC::LockParams* request,
                                                        GRPC::LockResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    // Only an account password is accepted here; the lock password itself is not. When it passes,
    // the lock is cleared by storing an empty password.
    const auto verdict = lockGuard_.check([&] { return isAccountPassword(request->pwd()); });
    if (verdict != ScreenLockGuard::Verdict::kRight) {
      answer(*response, kLockNoSuchAccount, "该密码不属于任何已配置的邮箱帐户");
    } else if (SecurityTool::setScreenLockPwd("") != 0) {
      answer(*response, kLockClearFailed, "校验帐户密码出现异常");
    } else {
      answerSuccess(*response);
    }
    return grpc::Status::OK;
  });
}

// ---- spam filter ----

grpc::Status SystemManagerServiceImpl::getSpamStatus(grpc::ServerContext* context, const GRPC::NullParam*,
                                                     GRPC::StringParam* response) {
  return RpcExceptionGuard(context, [&] {
    // Sent as the text "1" or "0".
    response->set_msg(CSpamFilter::getInstance()->isEnabled() ? "1" : "0");
    return grpc::Status::OK;
  });
}

grpc::Status SystemManagerServiceImpl::setSpamStatus(grpc::ServerContext* context, const GRPC::StringParam* request,
                                                     GRPC::NullParam*) {
  return RpcExceptionGuard(context, [&] {
    // Any text other than "1" turns the filter off: "true" and "" both disable it.
    CSpamFilter::getInstance()->setEnabled(request->msg() == "1");
    return grpc::Status::OK;
  });
}

grpc::Status SystemManagerServiceImpl::getSpamFilterStatus(grpc::ServerContext* context, const GRPC::NullParam*,
                                                           GRPC::SpamFilterStatus* response) {
  return RpcExceptionGuard(context, [&] {
    CSpamFilter* filter = CSpamFilter::getInstance();
    response->set_spam_word_count(clampedCount(filter->spamWordCount()));
    response->set_normal_word_count(clampedCount(filter->normalWordCount()));
    // The threshold index is sent as a double.
    response->set_threshold(static_cast<double>(filter->thresholdIndex()));
    return grpc::Status::OK;
  });
}

grpc::Status SystemManagerServiceImpl::getWhiteList(grpc::ServerContext* context, const GRPC::NullParam*,
                                                    GRPC::StringList* response) {
  return readList(context, &CSpamFilter::getWhiteList, *response);
}

grpc::Status SystemManagerServiceImpl::addWhiteList(grpc::ServerContext* context, const GRPC::StringParam* request,
                                                    GRPC::NullParam*) {
  return changeList(context, &CSpamFilter::addWhiteList, *request);
}

grpc::Status SystemManagerServiceImpl::delWhiteList(grpc::ServerContext* context, const GRPC::StringParam* request,
                                                    GRPC::NullParam*) {
  return changeList(context, &CSpamFilter::delWhiteList, *request);
}

grpc::Status SystemManagerServiceImpl::getBlackList(grpc::ServerContext* context, const GRPC::NullParam*,
                                                    GRPC::StringList* response) {
  return readList(context, &CSpamFilter::getBlackList, *response);
}

grpc::Status SystemManagerServiceImpl::addBlackList(grpc::ServerContext* context, const GRPC::StringParam* request,
                                                    GRPC::NullParam*) {
  return changeList(context, &CSpamFilter::addBlackList, *request);
}

grpc::Status SystemManagerServiceImpl::delBlackList(grpc::ServerContext* context, const GRPC::StringParam* request,
                                                    GRPC::NullParam*) {
  return changeList(context, &CSpamFilter::delBlackList, *request);
}

// ---- event stream, shutdown, tests ----

grpc::Status SystemManagerServiceImpl::callFromBackend(grpc::ServerContext* context, const GRPC::NullParam*,
                                                       grpc::ServerWriter<GRPC::CallBackResponse>* writer) {
  return RpcExceptionGuard(context, [&] {
    GrpcEventSink sink(context, writer);
    // Blocks until events_.run returns, and the sink lives only for this call.
    events_.run(sink);
    return grpc::Status::OK;
  });
}

grpc::Status SystemManagerServiceImpl::shutdown(grpc::ServerContext* context, const GRPC::NullParam*, GRPC::NullParam*) {
  return RpcExceptionGuard(context, []() -> grpc::Status { AccountManager::getInstance()->shutdown(); });
}

grpc::Status SystemManagerServiceImpl::test(grpc::ServerContext* context, const GRPC::NullParam*, GRPC::NullParam*) {
  // The call only answers OK, through the same guard as the other rpcs.
  return RpcExceptionGuard(context, ReturnOkStatus);
}

grpc::Status SystemManagerServiceImpl::test_stream(grpc::ServerContext* context, const GRPC::NullParam*,
                                                   grpc::ServerWriter<GRPC::StringParam>* writer) {
  return RpcExceptionGuard(context, [&] {
    const std::chrono::milliseconds interval = eventStreamTiming().testStreamInterval;
    // Sends "1", "2", … each interval until a write fails or the client cancels.
    for (long long counter = 1;; ++counter) {
      GRPC::StringParam message;
      message.set_msg(std::to_string(counter));
      if (!writer->Write(message)) return grpc::Status::OK;
      // The wait ends early when the client cancels, so that the handler's thread comes back soon.
      const auto next = std::chrono::steady_clock::now() + interval;
      // The wait is cut into slices of at most kCancelCheck. A 120 ms interval sleeps 50, 50, then
      // about 20 ms, checking for cancellation before each slice.
      while (std::chrono::steady_clock::now() < next) {
        if (context->IsCancelled()) return grpc::Status::OK;
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
            kCancelCheck, std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now())));
      }
    }
  });
}
