// The core service with test hooks: an injected user name and a test-only service whose handlers
// throw, echo, crash or hold a stream open, set the event stream's pace, queue front-end events,
// add or delete accounts and delete mails as the front end's deletion does, and a command run while
// the start checks the user data folder. The end-to-end tests stage it in place of the real
// executable where they need one of these.

#include <log4cpp/AppenderSkeleton.hh>
#include <log4cpp/Category.hh>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plimo_test_hooks.grpc.pb.h"
#include "protocol/ProtocolFactories.h"
#include "protocol/auth/AuthResponse.h"
#include "rpc/BackendEventStream.h"
#include "rpc/OpenedAttachments.h"
#include "rpc/RpcExceptionGuard.h"
#include "rpc/ScreenLockGuard.h"
#include "runtime/FrontMessageQueue.h"
#include "runtime/Logger.h"
#include "runtime/UserPath.h"
#include "runtime/service/PlimoMain.h"
#include "store/StoreCrashPoints.h"
#include "runtime/service/RpcServer.h"
#include "security/EngineBuffer.h"
#include "security/SecurityTool.h"
#include "store/AccountManager.h"
#include "store/MailOps.h"

namespace {

// An appender that crashes inside the log: the crash then happens while the log's own lock is held.
class CrashingAppender : public log4cpp::AppenderSkeleton {
 public:
  CrashingAppender() : AppenderSkeleton("crashingAppender") {}
  bool reopen() override { return true; }
  void close() override {}
  bool requiresLayout() const override { return false; }
  void setLayout(log4cpp::Layout* layout) override { delete layout; }

 protected:
  void _append(const log4cpp::LoggingEvent&) override { raise(SIGSEGV); }
};

// An account of the account manager, as the private-key service finds it.
AccountRecord* accountByEmail(const std::string& email) {
  for (AccountRecord* account : AccountManager::getInstance()->getAccounts()) {
    if (account->email == email) return account;
  }
  return nullptr;
}

AccountRecord pop3Account(const std::string& email, const std::string& password) {
  AccountRecord record;
  record.email = email;
  record.account = email;
  record.password = password;
  record.display_name = email;
  record.income_server = 1;
  record.income_host = "127.0.0.1";
  record.income_port = 110;
  return record;
}

class TestHooksService : public plimotest::TestHooks::Service {
 public:
  grpc::Status AddAccount(grpc::ServerContext* context, const plimotest::Blob* request, plimotest::Blob*) override {
    return RpcExceptionGuard(context, [&] {
      AccountManager::getInstance()->appendAccount(pop3Account(request->data(), ""));
      return grpc::Status::OK;
    });
  }

  grpc::Status AccountSetting(grpc::ServerContext* context, const plimotest::Blob* request,
                              plimotest::Blob* response) override {
    return RpcExceptionGuard(context, [&] {
      const std::string& data = request->data();
      const std::size_t newline = data.find('\n');
      if (newline == std::string::npos) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "address, line feed, name");
      const AccountRecord* account = accountByEmail(data.substr(0, newline));
      if (account != nullptr) {
        response->set_data(AccountManager::getInstance()->getAccountConf(*account, data.substr(newline + 1)));
      }
      return grpc::Status::OK;
    });
  }

  grpc::Status Throw(grpc::ServerContext* context, const plimotest::Blob*, plimotest::Blob*) override {
    return RpcExceptionGuard(context, []() -> grpc::Status { throw std::runtime_error("test hook"); });
  }

  grpc::Status ThrowStream(grpc::ServerContext* context, const plimotest::Blob* request,
                           grpc::ServerWriter<plimotest::Blob>* writer) override {
    return RpcExceptionGuard(context, [&]() -> grpc::Status {
      writer->Write(*request);
      throw 42;
    });
  }

  grpc::Status Echo(grpc::ServerContext* context, const plimotest::Blob* request,
                    plimotest::Blob* response) override {
    return RpcExceptionGuard(context, [&] {
      *response = *request;
      return grpc::Status::OK;
    });
  }

  grpc::Status Crash(grpc::ServerContext* context, const plimotest::Blob*, plimotest::Blob*) override {
    return RpcExceptionGuard(context, []() -> grpc::Status {
      raise(SIGSEGV);
      return grpc::Status::OK;
    });
  }

  grpc::Status CrashWhileLogging(grpc::ServerContext* context, const plimotest::Blob*, plimotest::Blob*) override {
    return RpcExceptionGuard(context, []() -> grpc::Status {
      log4cpp::Category::getInstance("rootCategory").addAppender(new CrashingAppender());
      LOG_INFO("this record crashes the log");
      return grpc::Status::OK;
    });
  }

  // Like a long-lived stream of the front end, it holds its handler thread while open. A client that
  // vanishes without cancelling cannot keep it past the bound.
  grpc::Status Hold(grpc::ServerContext* context, const plimotest::Blob* request,
                    grpc::ServerWriter<plimotest::Blob>* writer) override {
    return RpcExceptionGuard(context, [&] {
      writer->Write(*request);
      const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (!context->IsCancelled() && std::chrono::steady_clock::now() < bound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return grpc::Status::OK;
    });
  }

  grpc::Status SetStreamTiming(grpc::ServerContext* context, const plimotest::StreamTiming* request,
                               plimotest::Blob*) override {
    return RpcExceptionGuard(context, [&] {
      EventStreamTiming timing = eventStreamTiming();
      setIfGiven(timing.poll, request->poll_ms());
      if (request->ping_after_polls() > 0) timing.pingAfterPolls = request->ping_after_polls();
      setIfGiven(timing.firstDelay, request->first_delay_ms());
      if (request->first_delay_poll_limit() > 0) timing.firstDelayPollLimit = request->first_delay_poll_limit();
      setIfGiven(timing.testStreamInterval, request->test_stream_ms());
      setIfGiven(timing.takeOverBound, request->take_over_bound_ms());
      setEventStreamTiming(timing);
      return grpc::Status::OK;
    });
  }

  grpc::Status PushEvents(grpc::ServerContext* context, const plimotest::FrontEvents* request,
                          plimotest::Count* response) override {
    return RpcExceptionGuard(context, [&] {
      FrontMessageQueue* queue = FrontMessageQueue::getInstance();
      for (const plimotest::FrontEvent& event : request->event()) queue->push(nullptr, event.type(), event.msg());
      response->set_value(static_cast<int64_t>(queue->size()));
      return grpc::Status::OK;
    });
  }

  grpc::Status QueuedEvents(grpc::ServerContext* context, const plimotest::Blob*, plimotest::Count* response) override {
    return RpcExceptionGuard(context, [&] {
      response->set_value(static_cast<int64_t>(FrontMessageQueue::getInstance()->size()));
      return grpc::Status::OK;
    });
  }

  grpc::Status AddStoredAccount(grpc::ServerContext* context, const plimotest::Account* request,
                                plimotest::Count* response) override {
    return RpcExceptionGuard(context, [&] {
      response->set_value(AccountManager::getInstance()->appendAccount(pop3Account(request->email(), request->password())));
      return grpc::Status::OK;
    });
  }

  grpc::Status DeleteStoredAccount(grpc::ServerContext* context, const plimotest::Count* request, plimotest::Blob*) override {
    return RpcExceptionGuard(context, [&] {
      AccountManager::getInstance()->deleteAccount(static_cast<int>(request->value()));
      return grpc::Status::OK;
    });
  }

  grpc::Status AuthLog(grpc::ServerContext* context, const plimotest::Blob* request, plimotest::Blob*) override {
    return RpcExceptionGuard(context, [&] {
      plimoauth::writeAuthLog(request->data());
      return grpc::Status::OK;
    });
  }

  grpc::Status IdentityUse(grpc::ServerContext* context, const plimotest::Blob* request, plimotest::Blob* response) override {
    return RpcExceptionGuard(context, [&] {
      const std::string& identity = request->data();
      EngineBuffer signature;
      const int sign = SecurityTool::CryptSignDatas("probe", identity, signature);
      EngineBuffer sealed;
      int decrypt = SecurityTool::exportData(identity, "probe", sealed);
      if (decrypt == 1) {
        EngineBuffer clear;
        decrypt = SecurityTool::importData(sealed.dataString(), identity, clear);
        if (decrypt == 1 && clear.dataString() != "probe") decrypt = 0;
      }
      response->set_data("sign=" + std::to_string(sign) + " decrypt=" + std::to_string(decrypt));
      return grpc::Status::OK;
    });
  }

  grpc::Status DeleteMails(grpc::ServerContext* context, const plimotest::MailList* request, plimotest::Count* response) override {
    return RpcExceptionGuard(context, [&] {
      constexpr int kDelete = 3;
      std::vector<MailOp> list;
      for (const int mailId : request->mail_id()) {
        MailOp op;
        op.operation = kDelete;
        op.mailId = mailId;
        op.folderId = request->folder_id();
        list.push_back(op);
      }
      AccountManager::getInstance()->batchMailOperation(request->account_id(), list);
      response->set_value(std::count_if(list.begin(), list.end(), [](const MailOp& op) { return op.tagId != 0; }));
      return grpc::Status::OK;
    });
  }

 private:
  static void setIfGiven(std::chrono::milliseconds& value, int32_t given) {
    if (given > 0) value = std::chrono::milliseconds(given);
  }
};

// PLIMO_TEST_USER_NAME replaces the system's user name; set but empty, the name is unreadable.
// With PLIMO_TEST_SIGNAL_IN_NAME_QUERY=<signal number> the process sends itself that signal while
// the name is read, that is while the user data directory is being chosen, and gives the signal a
// second to act.
bool injectedUserName(std::string& name) {
  if (const char* signal = std::getenv("PLIMO_TEST_SIGNAL_IN_NAME_QUERY")) {
    kill(getpid(), std::atoi(signal));
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  name = std::getenv("PLIMO_TEST_USER_NAME");
  return !name.empty();
}

// PLIMO_TEST_PROBE_PORTS="110=127.0.0.1:40110,25=127.0.0.1:40025" sends the server probes of a new
// address, whatever host they try, to the loopback test servers by the port they try.
void redirectProbes() {
  const char* setting = std::getenv("PLIMO_TEST_PROBE_PORTS");
  if (setting == nullptr) return;
  std::map<int, protocol_factories::ProbeEndpoint> targets;
  std::string rest = setting;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string entry = rest.substr(0, comma);
    rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
    const std::size_t equals = entry.find('=');
    const std::size_t colon = entry.rfind(':');
    if (equals == std::string::npos || colon == std::string::npos || colon < equals) continue;
    targets[std::atoi(entry.substr(0, equals).c_str())] = {entry.substr(equals + 1, colon - equals - 1),
                                                           std::atoi(entry.substr(colon + 1).c_str())};
  }
  protocol_factories::setProbeRedirect([targets](const std::string& host, int port) {
    const auto target = targets.find(port);
    return target != targets.end() ? target->second : protocol_factories::ProbeEndpoint{host, port};
  });
}

// PLIMO_TEST_OPENED_FILE_PAUSE_MS shortens the pause before the deletion of opened attachments.
void shortenOpenedFilePause() {
  const char* setting = std::getenv("PLIMO_TEST_OPENED_FILE_PAUSE_MS");
  if (setting != nullptr) opened_attachments::setPause(std::chrono::milliseconds(std::atoi(setting)));
}

// PLIMO_TEST_SCREEN_LOCK_BACK_OFF_S replaces the first back-off of the screen-lock checks.
void setScreenLockBackOff() {
  const char* setting = std::getenv("PLIMO_TEST_SCREEN_LOCK_BACK_OFF_S");
  if (setting != nullptr) ScreenLockGuard::setFirstBackOff(std::chrono::seconds(std::atoi(setting)));
}

// PLIMO_TEST_FAILED_GROUP_COMMITS=N: the commits of main.db of the first N received groups fail
// (the group is then stored one mail at a time), as a commit meeting a full disk does.
// PLIMO_TEST_KILL_AT=<name>: the process is killed (SIGKILL) when it reaches that named moment of
// the store, as a kill -9 from outside would stop it there.
void handleCrashPoints() {
  const char* failures = std::getenv("PLIMO_TEST_FAILED_GROUP_COMMITS");
  const char* killAt = std::getenv("PLIMO_TEST_KILL_AT");
  if (failures == nullptr && killAt == nullptr) return;
  static std::atomic<int> left{failures != nullptr ? std::atoi(failures) : 0};
  static const std::string killPoint = killAt != nullptr ? killAt : "";
  store_crash_points::setHandler([](const char* name) {
    if (!killPoint.empty() && killPoint == name) ::kill(::getpid(), SIGKILL);
    if (std::string(name) == store_crash_points::kGroupRowsWritten && left.fetch_sub(1) > 0) {
      throw std::runtime_error("database or disk is full (injected at the commit)");
    }
  });
}

// PLIMO_TEST_WHEN_LISTED=<folder> with PLIMO_TEST_WHEN_LISTED_RUN=<shell command>: the command runs,
// and is waited for, once the start has listed what that folder holds and before it judges any of
// it: where another user racing the start would plant an entry at the worst moment.
void runWhenListed(const std::string& path) {
  static bool ran = false;
  const char* folder = std::getenv("PLIMO_TEST_WHEN_LISTED");
  const char* command = std::getenv("PLIMO_TEST_WHEN_LISTED_RUN");
  if (ran || folder == nullptr || command == nullptr || path != folder) return;
  ran = true;
  const int status = std::system(command);  // the test looks at what the command did
  (void)status;
}

}  // namespace

int main(int argc, char* argv[]) {
  redirectProbes();
  shortenOpenedFilePause();
  setScreenLockBackOff();
  handleCrashPoints();
  static TestHooksService hooks;
  addRpcServiceForTesting(&hooks);
  if (std::getenv("PLIMO_TEST_USER_NAME") != nullptr) set_user_name_query(&injectedUserName);
  if (std::getenv("PLIMO_TEST_WHEN_LISTED") != nullptr) set_folder_listed_hook(&runWhenListed);
  _exit(PlimoMain(argc, argv));
}
