#include "runtime/service/PlimoMain.h"

#include <client/linux/handler/exception_handler.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "calendar/CCalendarMgr.h"
#include "mailcore/MCObject.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/ThreadPool.h"
#include "runtime/UserPath.h"
#include "runtime/service/PendingSubsystems.h"
#include "runtime/service/RpcServer.h"

namespace {

constexpr const char* kVersion = "0.9.1 rev:1121m";
constexpr const char* kDefaultAddress = "127.0.0.1:50051";
constexpr const char* kMutexPrefix = "__Plimo_Mutex__";
constexpr const char* kCrashReporter = "Vantrel";
constexpr unsigned kLogKeepDays = 30;

// SIGINT is taken by a thread of its own rather than a handler, so that logging it can never
// deadlock on a lock the interrupted thread holds. Called before any other thread starts, so that
// every thread inherits the blocked signal.
void installSignalHandlers() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);

  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  std::thread([interrupt] {
    int signum = 0;
    while (sigwait(&interrupt, &signum) != 0) {
    }
    signalHandler(signum);
  }).detach();

  struct sigaction abort {};
  abort.sa_handler = &signalHandler;
  sigemptyset(&abort.sa_mask);
  sigaction(SIGABRT, &abort, nullptr);
}

bool dump_callback(const google_breakpad::MinidumpDescriptor& descriptor, void* /*context*/,
                   bool succeeded) {
  LOG_FATAL("!!!!!!!!!!!crash crash crash!!!!!!!!!!!");
  if (succeeded) {
    std::string guid = descriptor.path();
    guid = guid.substr(guid.rfind('/') + 1);
    guid = guid.substr(0, guid.rfind(".dmp"));
    LOG_FATAL("path:(%s), dump guid is %s", descriptor.directory().c_str(), guid.c_str());
  } else {
    LOG_FATAL("dump fail!");
  }
  return succeeded;
}

// Dumps go to "./logs", resolved when a dump is written: the "logs" folder beside the executable.
std::unique_ptr<google_breakpad::ExceptionHandler> installCrashHandler() {
  google_breakpad::MinidumpDescriptor descriptor("./logs");
  return std::make_unique<google_breakpad::ExceptionHandler>(descriptor, nullptr, &dump_callback,
                                                             nullptr, true, -1);
}

// Starts the crash reporter beside the executable with the argument "start"; a missing program is
// no error and nothing else is done with it.
void startCrashReporter() {
  // TODO(startup): use the platform's spawn wrapper.
  char program[] = "./Vantrel";
  char argument[] = "start";
  char* const argv[] = {program, argument, nullptr};
  if (access(program, X_OK) != 0) return;
  pid_t pid = 0;
  posix_spawn(&pid, program, nullptr, nullptr, argv, environ);
}

int runModeWord(const std::string& mode) {
  if (mode == "dataupdate") {
    LOG_INFO("dataupdate DBManager::VersionCheck...");
    pending::databaseVersionCheck();
    LOG_INFO("dataupdate SecurityTool::VersionCheck...");
    pending::securityVersionCheck();
    unlink("update");
    LOG_INFO("dataupdate OK!");
  } else {
    LOG_INFO("dataupdate DBManager::VersionCheck...");
    LOG_INFO("fixdata OK!");
  }
  return 0;
}

}  // namespace

std::string portOfAddress(const std::string& address) {
  // The last ":"-separated piece; a trailing empty piece does not count.
  std::string rest = address;
  if (!rest.empty() && rest.back() == ':') rest.pop_back();
  const std::size_t colon = rest.rfind(':');
  return colon == std::string::npos ? rest : rest.substr(colon + 1);
}

bool createInstanceMutex(const std::string& port) {
  // TODO(startup): NamedMutex from the platform.
  (void)port;
  (void)kMutexPrefix;
  return false;
}

void signalHandler(int signum) {
  LOG_WARN("\n!!!!!!!!!!! recv signal %d, !!!!!!!!!!!\n", signum);
  // _exit, not exit: static destructors must not run under live RPC threads.
  if (signum == SIGINT) _exit(0);
}

void cleanOldLogs(unsigned days) {
  // TODO(startup): listFiles/deleteOldFiles from the file utilities.
  (void)days;
}

int PlimoMain(int argc, char* argv[]) {
  ScopeTimer timer("PlimoMain");
  installSignalHandlers();
  // The folder for dumps and the exception log is made beside the executable, where both are
  // written, whatever directory the service was started from.
  // TODO(startup): FileUtil::setCurrentDirToModuleDir.
  {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      std::string dir(self, static_cast<std::size_t>(n));
      if (chdir(dir.substr(0, dir.rfind('/')).c_str()) != 0) {
      }
    }
  }
  FileUtil::makeDirs("logs");
  std::unique_ptr<google_breakpad::ExceptionHandler> crashHandler = installCrashHandler();
  set_user_path();

  LOG_INFO("initing...");
  LOG_INFO("----------- plimo(version:%s) service start... -----------", kVersion);
  for (int i = 1; i < argc; ++i) LOG_INFO("argv[%u] = %s", static_cast<unsigned>(i), argv[i]);

  const std::string address = argc > 1 ? argv[1] : kDefaultAddress;
  if (address == "dataupdate" || address == "fixdata") return runModeWord(address);

  if (argc >= 4) {
    Logger::getInstance()->setLevel(std::atoi(argv[3]));
  } else {
    Logger::getInstance()->setPriority(plimo_log::Debug);
  }

  if (!FileUtil::makeDirs(get_user_path())) {
    LOG_FATAL("init user dir fail! exit return 1");
    return 1;
  }
  if (createInstanceMutex(portOfAddress(address))) {
    LOG_WARN("already plimo runing, exit! ");
    return 0;
  }

  std::optional<mailcore::AutoreleasePool> autoreleasePool(std::in_place);
  ThreadPool* pool = ThreadPool::getInstance();
  pending::databaseVersionCheck();

  int serverResult = 0;
  std::thread serverThread([&serverResult, &address] { serverResult = RunServer(address); });

  // Start-up jobs run beside the server's start; nobody waits for them.
  pool->commit(&pending::createAccountManager);
  pool->commit(&CCalendarMgr::getInstance);
  pool->commit(&cleanOldLogs, kLogKeepDays);
  pool->commit(&pending::securityInitSdk);

  startCrashReporter();

  serverThread.join();
  autoreleasePool.reset();
  LOG_INFO("exit plimo!");
  crashHandler.reset();
  return serverResult;
}
