#include "runtime/service/PlimoMain.h"

#include <client/linux/handler/exception_handler.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "calendar/CCalendarMgr.h"
#include "calendar/CalendarMailHandover.h"
#include "calendar/ContactManager.h"
#include "calendar/IcalSupport.h"
#include "calendar/SendCalendarBridge.h"
#include "database/DBManager.h"
#include "mailcore/MCObject.h"
#include "platform/FailureLog.h"
#include "platform/FileLock.h"
#include "platform/NamedMutex.h"
#include "platform/OneLine.h"
#include "platform/Process.h"
#include "platform/TcpPeer.h"
#include "protocol/auth/AuthResponse.h"
#include "protocol/imap/IMAPTaskQueue.h"
#include "protocol/pop3/Pop3Protocol.h"
#include "protocol/smtp/SmtpTransport.h"
#include "rpc/StorePrivateKeyAccounts.h"
#include "security/SecurityTool.h"
#include "store/AccountManager.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"
#include "runtime/ThreadPool.h"
#include "runtime/UserPath.h"
#include "runtime/service/RpcServer.h"

namespace {

constexpr const char* kVersion = "0.9.1 rev:1121m";
constexpr const char* kDefaultAddress = "127.0.0.1:50051";
constexpr const char* kMutexPrefix = "__Plimo_Mutex__";
constexpr const char* kUserDataLock = "plimo.lock";
constexpr const char* kCrashReporter = "Vantrel";
constexpr unsigned kLogKeepDays = 30;

sigset_t interruptSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

// SIGINT is taken by a thread of its own rather than in a handler, so that logging it can never
// deadlock on a lock that the interrupted thread holds. It is blocked before any other thread
// starts, so that every thread inherits the mask; signalHandler stays installed as well.
void installSignalHandlers() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);

  struct sigaction handler {};
  handler.sa_handler = &signalHandler;
  sigemptyset(&handler.sa_mask);
  sigaction(SIGINT, &handler, nullptr);
  sigaction(SIGABRT, &handler, nullptr);

  const sigset_t interrupt = interruptSignal();
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
}

// Whether the user data directory is chosen and accepted and its log open: from then on a signal's
// record goes to the log. Lock-free, so that a signal handler may read it.
std::atomic<bool>& userPathSettled() {
  static std::atomic<bool> settled{false};
  return settled;
}

// The record of a signal that came before the user data directory was settled: opening the log
// would make folders on a path not yet judged, so it goes to standard error alone. Made on the
// stack and written with write(2) alone, which a signal handler may call wherever the signal struck.
void tellSignalDuringStart(int signum) {
  static constexpr char kBefore[] = "plimo WARN: !!!!!!!!!!! recv signal ";
  static constexpr char kAfter[] = ", !!!!!!!!!!! during the start";
  char number[16];
  std::size_t digits = 0;
  for (unsigned value = static_cast<unsigned>(signum); digits == 0 || value != 0; value /= 10) {
    number[digits++] = static_cast<char>('0' + value % 10);
  }
  std::reverse(number, number + digits);
  char line[sizeof kBefore + sizeof number + sizeof kAfter];
  std::size_t length = 0;
  for (const auto& [text, size] : {std::pair<const char*, std::size_t>{kBefore, sizeof kBefore - 1},
                                   {number, digits}, {kAfter, sizeof kAfter - 1}}) {
    std::memcpy(line + length, text, size);
    length += size;
  }
  platform::tellStandardError(std::string_view(line, length));
}

// Started before anything else, so that SIGINT ends the start at any point.
void startInterruptWaiter() {
  const sigset_t interrupt = interruptSignal();
  std::thread([interrupt] {
    int signum = 0;
    while (sigwait(&interrupt, &signum) != 0) {
    }
    signalHandler(signum);
  }).detach();
}

constexpr const char* kUserDirFailure = "init user dir fail! exit return 1";

// A start refused for its user data directory says why on standard error, where it is seen whether
// or not a log is open, and in the log once one is: the call, the path and the error, or the rule
// the folder breaks. The log is never opened for it: it would be made in the refused folder.
int refuseUserDir(const std::string& why, bool logOpen) {
  if (!logOpen) Logger::tellHeldOnStandardError();
  platform::tellStandardError(std::string("plimo FATAL: ") + kUserDirFailure + ": " + why);
  if (logOpen) LOG_FATAL("%s: %s", kUserDirFailure, why.c_str());
  return 1;
}

// How long the crash records may take. The crash may have struck while its thread held the log's
// or the heap's lock; logging would then wait forever, and a hung process keeps its port and its
// instance mutex. The alarm's default action ends the process instead.
constexpr unsigned kCrashLogSeconds = 5;

bool dump_callback(const google_breakpad::MinidumpDescriptor& descriptor, void* /*context*/,
                   bool succeeded) {
  alarm(kCrashLogSeconds);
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

// Dumps go to the "logs" folder of the user data directory (made with the log), never into the
// installation, which may be shared or read-only.
std::unique_ptr<google_breakpad::ExceptionHandler> installCrashHandler() {
  google_breakpad::MinidumpDescriptor descriptor(FileUtil::joinPath(get_user_path(), "logs"));
  return std::make_unique<google_breakpad::ExceptionHandler>(descriptor, nullptr, &dump_callback,
                                                             nullptr, true, -1);
}

// Starts the crash reporter beside the executable with the argument "start"; a missing program is
// no error and nothing else is done with it.
void startCrashReporter() {
  if (!FileUtil::fileExists(kCrashReporter)) return;
  // SIGINT stays blocked here: the child gets an empty signal mask from spawnProcess itself.
  platform::spawnProcess(std::string("./") + kCrashReporter, {"start"});
}

// Every connection and every open file costs a descriptor; at a session's usual soft limit of 1024 a
// burst of connections leaves none for accepting the front end or opening the store.
void raiseOpenFileLimit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    LOG_WARN("getrlimit(RLIMIT_NOFILE) failed: %s", std::strerror(errno));
    return;
  }
  if (limit.rlim_cur == limit.rlim_max) return;
  const rlim_t previous = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    LOG_WARN("setrlimit(RLIMIT_NOFILE, %llu) failed: %s", static_cast<unsigned long long>(limit.rlim_max),
             std::strerror(errno));
    return;
  }
  LOG_INFO("open file limit raised from %llu to %llu", static_cast<unsigned long long>(previous),
           static_cast<unsigned long long>(limit.rlim_cur));
}

int runModeWord(const std::string& mode) {
  if (mode == "dataupdate") {
    LOG_INFO("dataupdate DBManager::VersionCheck...");
    DBManager::getInstance()->VersionCheck();
    LOG_INFO("dataupdate SecurityTool::VersionCheck...");
    SecurityTool::VersionCheck();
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
  const std::vector<std::string> pieces = StrUtil::split(address, ":");
  return pieces.empty() ? std::string() : pieces.back();
}

bool createInstanceMutex(const std::string& port) {
  // Held until the process ends; the kernel frees it even after a crash.
  static std::unique_ptr<platform::NamedMutex> instanceMutex;
  auto candidate = std::make_unique<platform::NamedMutex>(kMutexPrefix + port);
  const platform::NamedMutex::Result result = candidate->acquire();
  if (result == platform::NamedMutex::AlreadyExists) return true;
  if (result == platform::NamedMutex::HeldElsewhere) {
    // Another user can take any such name first; the lock on the user data folder still keeps two
    // services of this user off one store.
    LOG_WARN("instance mutex %s%s is held by a process of another user: not a running plimo, starting",
             kMutexPrefix, port.c_str());
    return false;
  }
  if (result == platform::NamedMutex::Acquired) instanceMutex = std::move(candidate);
  return false;
}

bool holdUserDataLock() {
  // Held for the life of the process: two services on one user data folder would each store the
  // same new mail, and both write main.db.
  static platform::FileLock userDataLock;
  const std::string path = FileUtil::joinPath(get_user_path(), kUserDataLock);
  const int error = userDataLock.tryLockOwnFile(path, platform::FileLock::Exclusive);
  if (error == 0) return true;
  const std::string why = error == EWOULDBLOCK ? "the user data folder " + get_user_path() +
                                                     " is in use by another plimo (" + path + " is locked)"
                                               : "cannot lock " + path + ": " + std::strerror(error);
  LOG_FATAL("%s, exit return 1", why.c_str());
  // Said on standard error too: whoever started it may not know where the log lies.
  platform::tellStandardError("plimo FATAL: " + why + ", exit return 1");
  return false;
}

bool listenAddressAccepted(const std::string& address) {
  std::string why;
  if (platform::parseLoopbackListenAddress(address, &why)) return true;
  LOG_FATAL("listen address \"%s\" refused: %s; only loopback addresses (127.0.0.0/8, [::1], localhost) are "
            "served, exit return 1",
            address.c_str(), why.c_str());
  return false;
}

void holdExecutableLock() {
  // Held for the life of the process: the update loader of this installation takes the exclusive
  // lock before a package may replace files, so no update runs under a live service, whatever its
  // port or user.
  static platform::FileLock executableLock;
  std::string executable;
  int error = platform::modulePath(&executable);
  if (error == 0) error = executableLock.tryLock(executable, platform::FileLock::Shared);
  if (error != 0) {
    LOG_WARN("flock(%s, LOCK_SH) failed: %s", executable.c_str(), std::strerror(error));
  }
}

void signalHandler(int signum) {
  // Until the log is open no handler may make it: it would lie in a folder not yet judged.
  if (!userPathSettled().load(std::memory_order_acquire)) {
    const int saved = errno;
    tellSignalDuringStart(signum);
    errno = saved;
    if (signum == SIGINT) _exit(0);
    return;
  }
  LOG_WARN("!!!!!!!!!!! recv signal %d, !!!!!!!!!!!", signum);
  // _exit, not exit: static destructors must not run under live RPC threads.
  if (signum == SIGINT) _exit(0);
}

void cleanOldLogs(unsigned days) {
  // Pruned only when more files match than there are days kept. "../logs" belongs to the front end
  // and may be a link to anywhere: only regular files directly in a real folder there are removed.
  const std::int64_t age = static_cast<std::int64_t>(days) * 86400;
  FileUtil::deleteOldFiles("../logs", "log*", age, days);
  FileUtil::deleteOldFiles(FileUtil::joinPath(get_user_path(), "logs"), "engine*.txt", age, days);
}

int PlimoMain(int argc, char* argv[]) {
  // Nothing is written into the starting directory or the installation: both may be shared or
  // read-only. Logs, dumps and the exception log go to the user data directory's "logs" folder,
  // which the log makes once that directory is accepted (what is logged before waits in memory);
  // dumps are taken from then on.
  Logger::holdUntilOpened();
  installSignalHandlers();
  startInterruptWaiter();
  platform::clearLastCallFailure();
  if (FileUtil::setCurrentDirToModuleDir().empty()) {
    // Every relative path, "StorePath" first, would be read in whatever folder the start began in.
    const std::string failure = platform::lastCallFailure();
    return refuseUserDir("the executable's folder is not known: " +
                             (failure.empty() ? std::string("readlink(/proc/self/exe) failed") : failure),
                         false);
  }
  std::string refusal;
  if (set_user_path(&refusal) == kUserPathRefused) return refuseUserDir(refusal, false);
  Logger::openHeldLog();
  userPathSettled().store(true, std::memory_order_release);
  // Started once the folder is accepted: its report at the end goes to the log.
  ScopeTimer timer("PlimoMain");
  // The authentication library's log goes beside the service's own, never into the installation.
  plimoauth::setAuthLogPath(FileUtil::absolutePath(FileUtil::joinPath(get_user_path(), "logs", "auth.log")));
  Logger::installFailureLog();
  std::unique_ptr<google_breakpad::ExceptionHandler> crashHandler = installCrashHandler();

  LOG_INFO("initing...");
  LOG_INFO("----------- plimo(version:%s) service start... -----------", kVersion);
  for (int i = 1; i < argc; ++i) LOG_INFO("argv[%u] = %s", static_cast<unsigned>(i), argv[i]);

  const std::string address = argc > 1 ? argv[1] : kDefaultAddress;
  if (address == "fixdata") return runModeWord(address);
  if (address == "dataupdate") return holdUserDataLock() ? runModeWord(address) : 1;

  if (argc >= 4) {
    Logger::getInstance()->setLevel(std::atoi(argv[3]));
  } else {
    Logger::getInstance()->setPriority(plimo_log::Debug);
  }

  if (!listenAddressAccepted(address)) return 1;
  platform::clearLastCallFailure();
  if (!FileUtil::makeDirs(get_user_path())) {
    const std::string failure = platform::lastCallFailure();
    return refuseUserDir(failure.empty() ? "cannot make " + get_user_path() : failure, true);
  }
  if (createInstanceMutex(portOfAddress(address))) {
    LOG_WARN("already plimo runing, exit! ");
    return 0;
  }
  if (!holdUserDataLock()) return 1;
  holdExecutableLock();
  raiseOpenFileLimit();

  std::optional<mailcore::AutoreleasePool> autoreleasePool(std::in_place);
  // libical's zone set-up is process-wide state: settled here, before any thread can use libical.
  calendar::ensureIcalReady();
  // Received mail reaches the calendar through the hand-over, registered before any receive runs.
  registerCalendarMailHandover();
  ThreadPool* pool = ThreadPool::getInstance();
  DBManager::getInstance()->VersionCheck();

  // A PIN the private-key service keeps goes into the settings of its account, from the first call on.
  registerPrivateKeyAccounts();
  int serverResult = 0;
  std::thread serverThread([&serverResult, &address] { serverResult = RunServer(address); });

  // The store reaches IMAP and POP3 only through these makers: they are there before any account loads.
  registerImapTransport();
  registerPop3Transport();
  // The store's hand-over to the contacts is in place before the first mail can arrive.
  registerSentMailContacts();
  // The store sends only through these makers: they are there before anything can send.
  smtp_transport::registerTransport();
  calendar::registerSendCalendar();
  // Start-up jobs run beside the server's start; nobody waits for them.
  pool->commit(&AccountManager::getInstance);
  pool->commit(&CCalendarMgr::getInstance);
  pool->commit(&cleanOldLogs, kLogKeepDays);
  pool->commit(&SecurityTool::InitSDK);

  startCrashReporter();

  serverThread.join();
  autoreleasePool.reset();
  LOG_INFO("exit plimo!");
  crashHandler.reset();
  return serverResult;
}
