#include "platform/UserIdle.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/FailureLog.h"

namespace platform {
namespace {

constexpr char kLoginManager[] = "org.freedesktop.login1";
constexpr char kLoginManagerPath[] = "/org/freedesktop/login1";
constexpr char kManagerInterface[] = "org.freedesktop.login1.Manager";
constexpr char kUserInterface[] = "org.freedesktop.login1.User";
constexpr char kNoSuchUser[] = "org.freedesktop.login1.NoSuchUser";

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GVariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

// Closed explicitly, so that a reference GIO may still hold does not keep the link to the bus open
// after its owner is gone; asynchronously, so that it never waits on a peer that stopped reading.
struct ConnectionClose {
  void operator()(GDBusConnection* connection) const {
    g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
    g_object_unref(connection);
  }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ConnectionClose>;

// Every new source asks anew, so a lasting fault would be logged again at each trim: a reason is
// logged only when it differs from the last one, and a good answer in between forgets that.
class FailureMemory {
 public:
  void report(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (line == last_) return;
    last_ = line;
    logFailure(line);
  }
  void forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    last_.clear();
  }

 private:
  std::mutex mutex_;
  std::string last_;
};

FailureMemory& failureMemory() {
  static FailureMemory* const memory = new FailureMemory();  // used by detached threads until the end
  return *memory;
}

int errnoOf(const GError* error) {
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) {
    return ETIMEDOUT;
  }
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
    return ENOTCONN;
  }
  const GCharPtr remoteName(g_dbus_error_get_remote_error(error));
  if (remoteName && std::string(remoteName.get()) == kNoSuchUser) return ESRCH;
  return EIO;
}

// What the connecting thread hands back; it outlives an abandoned wait.
struct ConnectAttempt {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;
  ConnectionPtr connection;
  std::string failure;
};

// `ownsWakeup`: the cancellable's wake-up descriptor was made for this thread, which gives it back.
void connectInto(const std::shared_ptr<ConnectAttempt>& attempt, const std::string& address,
                 GObjectPtr<GCancellable> cancellable, bool ownsWakeup) {
  GError* rawError = nullptr;
  ConnectionPtr connection(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable.get(), &rawError));
  const GErrorPtr error(rawError);
  std::lock_guard<std::mutex> lock(attempt->mutex);
  attempt->done = true;
  if (!attempt->abandoned) {
    attempt->connection = std::move(connection);
    if (error) attempt->failure = error->message;
  }
  attempt->finished.notify_all();
  // Only after the lock: a cancel happens under it, so the descriptor is never closed before the
  // cancel has written to it.
  if (ownsWakeup) g_cancellable_release_fd(cancellable.get());
}

// A private connection to the system bus (the shared one would end the process when the bus goes).
// Authentication has no time-out and the bus's greeting GDBus's default of 25 s, so a hung bus would
// hold the caller: they run on a helper thread that is given up on, and cancelled, after
// kLoginManagerTimeoutMs; it ends by itself.
int connectSystemBus(ConnectionPtr* connection, std::string* failure) {
  GError* rawError = nullptr;
  const GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &rawError));
  const GErrorPtr addressError(rawError);
  if (!address) {
    *failure = std::string("g_dbus_address_get_for_bus_sync(system) failed: ") + addressError->message;
    return ENOTCONN;
  }
  const std::string call = std::string("g_dbus_connection_new_for_address_sync(") + address.get() + ") failed: ";
  auto attempt = std::make_shared<ConnectAttempt>();
  GObjectPtr<GCancellable> cancellable(g_cancellable_new());
  // GLib makes the cancellable's wake-up descriptor when it first waits, on the helper, and guards it
  // with locks ThreadSanitizer cannot see; made here, before the helper starts, it is ordered for
  // both threads.
  GPollFD wakeup{};
  const bool ownsWakeup = g_cancellable_make_pollfd(cancellable.get(), &wakeup) != FALSE;
  try {
    std::thread(connectInto, attempt, std::string(address.get()),
                GObjectPtr<GCancellable>(G_CANCELLABLE(g_object_ref(cancellable.get()))), ownsWakeup)
        .detach();
  } catch (const std::exception& e) {
    if (ownsWakeup) g_cancellable_release_fd(cancellable.get());
    *failure = call + "cannot start the connecting thread: " + e.what();
    return EAGAIN;
  }
  std::unique_lock<std::mutex> lock(attempt->mutex);
  if (!attempt->finished.wait_for(lock, std::chrono::milliseconds(kLoginManagerTimeoutMs),
                                  [&] { return attempt->done; })) {
    attempt->abandoned = true;
    g_cancellable_cancel(cancellable.get());
    lock.unlock();
    *failure = call + "no answer within " + std::to_string(kLoginManagerTimeoutMs) + " ms";
    return ETIMEDOUT;
  }
  if (!attempt->connection) {
    *failure = call + attempt->failure;
    return ENOTCONN;
  }
  *connection = std::move(attempt->connection);
  return 0;
}

class LoginManagerIdleSource : public UserIdleSource {
 public:
  int idleMilliseconds(std::int64_t* idle) override {
    std::string failure;
    const int result = askLoginManager(idle, &failure);
    if (result == 0) {
      failureMemory().forget();
    } else {
      failureMemory().report(failure);
    }
    return result;
  }

 private:
  int askLoginManager(std::int64_t* idle, std::string* failure) {
    if (!connectTried_) {
      connectTried_ = true;
      connectResult_ = connectSystemBus(&connection_, &connectFailure_);
    }
    if (connectResult_ != 0) {
      *failure = connectFailure_;
      return connectResult_;
    }
    std::string userPath;
    const int found = userObject(&userPath, failure);
    if (found != 0) return found;
    return userIdleness(userPath, idle, failure);
  }

  // One call with the bus's error (if any) in `error`.
  GVariantPtr call(const char* path, const char* interface, const char* method, GVariant* arguments,
                   const char* replyType, GErrorPtr* error) {
    GError* rawError = nullptr;
    GVariantPtr reply(g_dbus_connection_call_sync(connection_.get(), kLoginManager, path, interface, method,
                                                  arguments, G_VARIANT_TYPE(replyType),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kLoginManagerTimeoutMs,
                                                  nullptr, &rawError));
    error->reset(rawError);
    return reply;
  }

  int userObject(std::string* path, std::string* failure) {
    const unsigned uid = ::geteuid();
    GErrorPtr error;
    const GVariantPtr reply = call(kLoginManagerPath, kManagerInterface, "GetUser", g_variant_new("(u)", uid), "(o)", &error);
    if (!reply) {
      *failure = "GetUser(" + std::to_string(uid) + ") failed: " + error->message;
      return errnoOf(error.get());
    }
    const gchar* objectPath = nullptr;
    g_variant_get(reply.get(), "(&o)", &objectPath);
    *path = objectPath;
    return 0;
  }

  int userIdleness(const std::string& userPath, std::int64_t* idle, std::string* failure) {
    GErrorPtr error;
    const GVariantPtr reply = call(userPath.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                                   g_variant_new("(s)", kUserInterface), "(a{sv})", &error);
    const std::string called = "GetAll(" + userPath + ") failed: ";
    if (!reply) {
      *failure = called + error->message;
      return errnoOf(error.get());
    }
    const GVariantPtr properties(g_variant_get_child_value(reply.get(), 0));
    gboolean idleHint = FALSE;
    guint64 idleSince = 0;
    if (!g_variant_lookup(properties.get(), "IdleHint", "b", &idleHint) ||
        !g_variant_lookup(properties.get(), "IdleSinceHint", "t", &idleSince)) {
      *failure = called + "no IdleHint or IdleSinceHint of type b and t in the answer";
      return EPROTO;
    }
    *idle = idleMillisecondsFromHint(idleHint != FALSE, idleSince, static_cast<std::uint64_t>(g_get_real_time()));
    return 0;
  }

  bool connectTried_ = false;
  int connectResult_ = 0;
  std::string connectFailure_;
  ConnectionPtr connection_;
};

}  // namespace

std::unique_ptr<UserIdleSource> makeLoginManagerIdleSource() {
  return std::make_unique<LoginManagerIdleSource>();
}

std::int64_t idleMillisecondsFromHint(bool idleHint, std::uint64_t idleSinceMicroseconds,
                                      std::uint64_t nowMicroseconds) {
  if (idleSinceMicroseconds == 0) return kIdleNotReported;
  if (!idleHint || nowMicroseconds <= idleSinceMicroseconds) return 0;
  return static_cast<std::int64_t>((nowMicroseconds - idleSinceMicroseconds) / 1000);
}

}  // namespace platform
