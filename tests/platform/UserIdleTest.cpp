/*
 * Checks the source that asks the login manager over the system bus how long the user has been
 * idle. It first tests the pure conversion from the manager's idle hint to milliseconds. It then
 * tries the source against a missing bus, a bus that never answers, and an in-process fake login
 * manager. Every bus case points DBUS_SYSTEM_BUS_ADDRESS at a socket in a temporary directory and
 * collects failure-log lines through a hook installed in SetUp. Each question runs on a separate
 * thread with a deadline. The fake runs a GDBus server on its own main-loop thread; tests change
 * its answers through a mutex-guarded User record and read back counts of connections and GetUser
 * calls.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "platform/FailureLog.h"
#include "platform/UserIdle.h"
#include "support/TestSupport.h"

namespace {

using platform::idleMillisecondsFromHint;
using platform::kIdleNotReported;

// Times are microseconds and results milliseconds: now - 31'000'000 gives 31000, and now - 1'500
// gives 1 because the fraction is dropped. A zero idleSince means not reported whatever the hint
// says, and a false hint means active (0). A time after now also gives 0 rather than a negative
// value.
TEST(UserIdleHint, WhatTheLoginManagersHintMeans) {
  // A wall-clock time in microseconds, far enough from zero that the subtractions below cannot
  // wrap.
  const std::uint64_t now = 1'700'000'000'000'000ull;
  struct Case {
    bool idleHint;
    std::uint64_t idleSince;
    // Expected milliseconds, 0 for active, or kIdleNotReported.
    std::int64_t idle;
  };
  const Case cases[] = {
      {true, now - 31'000'000, 31000},  // idle for 31 s
      {true, now - 30'000'000, 30000},
      {true, now - 1'500, 1},
      {false, now - 300'000'000, 0},   // active again since five minutes
      {true, 0, kIdleNotReported},     // never set: the desktop does not report idleness
      {false, 0, kIdleNotReported},
      {true, now + 5'000'000, 0},      // set after `now` (the clock went back)
  };
  for (const Case& c : cases) {
    EXPECT_EQ(idleMillisecondsFromHint(c.idleHint, c.idleSince, now), c.idle) << c.idleHint << " " << c.idleSince;
  }
}

// Every line the failure log hands to the hook. The mutex is needed because the hook may run on
// the thread that ask starts, while the test reads the lines from its own thread.
std::mutex reportedMutex;
std::vector<std::string> reportedLines;

// The hook installed by UserIdleBus::SetUp.
void collectIdleLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(reportedMutex);
  reportedLines.push_back(line);
}

// Returns a copy of the matching lines taken under the lock, so callers can inspect it while the
// hook keeps appending.
std::vector<std::string> linesContaining(const std::string& text) {
  std::lock_guard<std::mutex> lock(reportedMutex);
  std::vector<std::string> found;
  for (const std::string& line : reportedLines) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Each case runs in its own process under ctest; the bus address is set before any thread starts.
class UserIdleBus : public ::testing::Test {
 protected:
  // Keeps the previous hook so that TearDown can put it back. Unsetting the bus address there
  // keeps it from reaching a later case.
  void SetUp() override { previousHook_ = platform::setFailureLogHook(&collectIdleLine); }
  void TearDown() override {
    platform::setFailureLogHook(previousHook_);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  // Every case calls this before making a source or a fake, and address_ is also the text that
  // failure lines are matched against.
  void useBusAt(const std::string& socketPath) {
    address_ = "unix:path=" + socketPath;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }

  // The source's answer, which must come well within the test's deadline (a generous multiple of
  // the one-second time-out, so that load cannot fail it).
  static int ask(platform::UserIdleSource& source, std::int64_t* idle) {
    // launch::async gives the call a thread of its own, so the wait below can time out; the
    // future's destructor would otherwise wait for the call to finish.
    auto answer = std::async(std::launch::async, [&source, idle] { return source.idleMilliseconds(idle); });
    if (answer.wait_for(std::chrono::milliseconds(20 * platform::kLoginManagerTimeoutMs)) !=
        std::future_status::ready) {
      ADD_FAILURE() << "no answer within " << 20 * platform::kLoginManagerTimeoutMs << " ms";
      std::abort();  // the pending call holds references into this frame
    }
    return answer.get();
  }

  // Temporary directory that holds the sockets; operator/ joins its paths into strings.
  testsupport::TempDir dir_;
  std::string address_;
  platform::FailureLogHook previousHook_ = nullptr;
};

// The socket path lies in a directory that does not exist, so connecting fails with ENOTCONN and
// *idle keeps its -7 sentinel. A second question on the same source fails the same way, and so
// does a question from a brand-new source. Even so, only one failure line naming the address is
// expected across all three.
TEST_F(UserIdleBus, WithoutASystemBusTheUserCountsAsIdle) {
  useBusAt(dir_ / "no-such-dir/system_bus_socket");
  const std::unique_ptr<platform::UserIdleSource> source = platform::makeLoginManagerIdleSource();
  std::int64_t idle = -7;
  EXPECT_EQ(ask(*source, &idle), ENOTCONN);
  EXPECT_EQ(idle, -7);
  EXPECT_EQ(ask(*source, &idle), ENOTCONN);
  EXPECT_EQ(ask(*platform::makeLoginManagerIdleSource(), &idle), ENOTCONN);

  // The call and its reason, once for the three answers.
  const std::vector<std::string> lines = linesContaining(address_);
  ASSERT_EQ(lines.size(), 1u);
  // rfind at position 0 checks that the line starts with the call text.
  EXPECT_EQ(lines[0].rfind("g_dbus_connection_new_for_address_sync(" + address_ + ") failed: ", 0), 0u) << lines[0];
}

// Both questions must end in ETIMEDOUT. Draining the backlog afterwards must then find exactly one
// connection, which shows that the second question reused the failed connection instead of dialing
// again.
TEST_F(UserIdleBus, ABusThatDoesNotAnswerTimesOutAndIsAskedOnce) {
  // A socket whose connections wait in the backlog: the client's greeting is never read.
  const std::string socketPath = dir_ / "silent_bus_socket";
  // Non-blocking, so the draining loop below ends when accept4 fails instead of waiting.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // strcpy also needs room for the terminating zero, hence strictly less than sun_path.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  // A backlog of 8 leaves room for further connections, so a second dial would show up in the
  // count rather than be refused.
  ASSERT_EQ(::listen(listener, 8), 0);
  useBusAt(socketPath);

  const std::unique_ptr<platform::UserIdleSource> source = platform::makeLoginManagerIdleSource();
  std::int64_t idle = -7;
  EXPECT_EQ(ask(*source, &idle), ETIMEDOUT);
  EXPECT_EQ(ask(*source, &idle), ETIMEDOUT);  // the failed connection stands for the source's life
  EXPECT_EQ(idle, -7);

  // One connection for both questions.
  int connections = 0;
  // Each queued connection is accepted and closed until the backlog is empty.
  for (;;) {
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted < 0) break;
    ++connections;
    ::close(accepted);
  }
  ::close(listener);
  EXPECT_EQ(connections, 1);

  const std::vector<std::string> lines = linesContaining(address_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no answer within 1000 ms"), std::string::npos) << lines[0];
}

// A login manager on a bus of its own: a D-Bus server in this process that greets its clients as the
// message bus does and answers GetUser and the user object's properties for the effective user. Its
// main loop runs on a thread of its own.
class FakeLoginManager {
 public:
  // The state the fake reports. The server thread copies it under mutex_ on each call, so setUser
  // between questions changes the next answer.
  struct User {
    bool hasSession = true;
    bool idleHint = false;
    std::uint64_t idleSince = 0;
    bool answersGetUser = true;  // false: GetUser is never answered
  };

  // Blocks until serve reports success (an empty string) or the failure text. Waiting here also
  // keeps the local promise alive for as long as serve uses it.
  explicit FakeLoginManager(const std::string& address) : address_(address) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<std::string> started;
    std::future<std::string> result = started.get_future();
    thread_ = std::thread([this, &started] { serve(&started); });
    startFailure_ = result.get();
  }

  // The quit is posted to the server's own context so that it runs on the loop's thread. The loop
  // and context are released only after the join.
  ~FakeLoginManager() {
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  FakeLoginManager(const FakeLoginManager&) = delete;
  FakeLoginManager& operator=(const FakeLoginManager&) = delete;

  const std::string& startFailure() const { return startFailure_; }

  void setUser(const User& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    user_ = user;
  }
  int connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
  }
  int getUserCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return getUserCalls_;
  }

  // The object path the fake returns from GetUser, ending in the effective uid; for uid 1000 it
  // ends in user/_1000.
  static std::string userPath() { return "/org/freedesktop/login1/user/_" + std::to_string(::geteuid()); }

 private:
  // Interface order matters: onConnection registers interfaces[0], [1] and [2] at the bus path,
  // the manager path and the user path, in that order.
  static constexpr const char* kIntrospection =
      "<node>"
      " <interface name='org.freedesktop.DBus'>"
      "  <method name='Hello'><arg type='s' direction='out'/></method>"
      " </interface>"
      " <interface name='org.freedesktop.login1.Manager'>"
      "  <method name='GetUser'><arg type='u' direction='in'/><arg type='o' direction='out'/></method>"
      " </interface>"
      " <interface name='org.freedesktop.login1.User'>"
      "  <property name='Name' type='s' access='read'/>"
      "  <property name='IdleHint' type='b' access='read'/>"
      "  <property name='IdleSinceHint' type='t' access='read'/>"
      " </interface>"
      "</node>";

  // Making context_ the thread default before the server is created ties the server's callbacks to
  // this thread's loop. After the loop ends, pending invocations are dropped unanswered and peer
  // connections are closed, all on this thread.
  void serve(std::promise<std::string>* started) {
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    nodeInfo_ = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    gchar* guid = g_dbus_generate_guid();
    GDBusServer* server = g_dbus_server_new_sync(address_.c_str(), G_DBUS_SERVER_FLAGS_NONE, guid, nullptr,
                                                 nullptr, &error);
    g_free(guid);
    // The error text goes back through the promise, so the test's ASSERT on startFailure shows it.
    if (server == nullptr) {
      started->set_value(std::string("g_dbus_server_new_sync failed: ") + error->message);
      g_error_free(error);
      g_dbus_node_info_unref(nodeInfo_);
      g_main_context_pop_thread_default(context_);
      return;
    }
    g_signal_connect(server, "new-connection", G_CALLBACK(&FakeLoginManager::onConnection), this);
    g_dbus_server_start(server);
    started->set_value(std::string());
    g_main_loop_run(loop_);
    g_dbus_server_stop(server);
    g_object_unref(server);
    // Invocations that onCall kept for a silent GetUser are released here without a reply.
    for (GDBusMethodInvocation* invocation : unanswered_) g_object_unref(invocation);
    for (GDBusConnection* connection : peers_) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_dbus_node_info_unref(nodeInfo_);
    g_main_context_pop_thread_default(context_);
  }

  // Registers the three objects on each new client connection. A reference is kept in peers_ so
  // the connection outlives this callback, and returning TRUE claims the connection.
  static gboolean onConnection(GDBusServer*, GDBusConnection* connection, gpointer self) {
    auto* manager = static_cast<FakeLoginManager*>(self);
    // There is no set-property handler, so every property is read-only.
    static const GDBusInterfaceVTable vtable = {&FakeLoginManager::onCall, &FakeLoginManager::onProperty,
                                                nullptr, {}};
    const char* paths[] = {"/org/freedesktop/DBus", "/org/freedesktop/login1", nullptr};
    const std::string user = userPath();
    paths[2] = user.c_str();
    for (int i = 0; i < 3; ++i) {
      g_dbus_connection_register_object(connection, paths[i], manager->nodeInfo_->interfaces[i], &vtable,
                                        manager, nullptr, nullptr);
    }
    manager->peers_.push_back(G_DBUS_CONNECTION(g_object_ref(connection)));
    // Only the counter needs the lock, because peers_ is touched only on this thread.
    std::lock_guard<std::mutex> lock(manager->mutex_);
    ++manager->connections_;
    return TRUE;
  }

  // Hello, the first call a bus client makes, gets a fixed unique name. Any other call reaching
  // here is GetUser, the only other declared method, so its parameters are read as one uint32.
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* manager = static_cast<FakeLoginManager*>(self);
    if (std::strcmp(method, "Hello") == 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", ":1.7"));
      return;
    }
    guint32 uid = 0;
    g_variant_get(parameters, "(u)", &uid);
    // user_ is copied and the lock released before answering, so a test calling setUser never
    // waits on a D-Bus reply.
    std::unique_lock<std::mutex> lock(manager->mutex_);
    ++manager->getUserCalls_;
    const User user = manager->user_;
    lock.unlock();
    // Holding a reference without replying leaves the caller waiting until its own time-out.
    if (!user.answersGetUser) {
      manager->unanswered_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
    } else if (uid != ::geteuid() || !user.hasSession) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.login1.NoSuchUser",
                                                 "User ID is not logged in or lingering");
    } else {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", userPath().c_str()));
    }
  }

  // IdleHint and IdleSinceHint come from user_; any other property, Name included, reads as a
  // fixed string.
  static GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                              GError**, gpointer self) {
    auto* manager = static_cast<FakeLoginManager*>(self);
    std::lock_guard<std::mutex> lock(manager->mutex_);
    if (std::strcmp(name, "IdleHint") == 0) return g_variant_new_boolean(manager->user_.idleHint);
    if (std::strcmp(name, "IdleSinceHint") == 0) return g_variant_new_uint64(manager->user_.idleSince);
    return g_variant_new_string("someone");
  }

  std::string address_;
  std::string startFailure_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  // Only the server's thread touches these.
  GDBusNodeInfo* nodeInfo_ = nullptr;
  std::vector<GDBusConnection*> peers_;
  std::vector<GDBusMethodInvocation*> unanswered_;

  // Guards user_ and the two counters, which the test thread reads and writes while the server
  // thread is serving.
  std::mutex mutex_;
  User user_;
  int connections_ = 0;
  int getUserCalls_ = 0;
};

// Wall-clock time in microseconds, the unit of idleSince.
std::uint64_t nowMicroseconds() { return static_cast<std::uint64_t>(g_get_real_time()); }

// With a bus that answers, GLib's own threads (the connection's worker, the server's) hand memory to
// each other under locks that ThreadSanitizer cannot see in an uninstrumented GLib: these cases stay
// out of its run.
class UserIdleLoginManager : public UserIdleBus {};

// Walks one source through four answers on a single connection: active, idle for 40 s, not
// reported, and no session.
TEST_F(UserIdleLoginManager, AnswersForTheUser) {
  useBusAt(dir_ / "system_bus_socket");
  FakeLoginManager manager(address_);
  ASSERT_EQ(manager.startFailure(), "");
  const std::unique_ptr<platform::UserIdleSource> source = platform::makeLoginManagerIdleSource();

  FakeLoginManager::User user;
  user.idleHint = false;
  // Ten minutes ago, but with a false hint the answer is 0 regardless.
  user.idleSince = nowMicroseconds() - 600'000'000;
  manager.setUser(user);
  std::int64_t idle = -7;
  EXPECT_EQ(ask(*source, &idle), 0);
  EXPECT_EQ(idle, 0);  // active

  user.idleHint = true;
  user.idleSince = nowMicroseconds() - 40'000'000;
  manager.setUser(user);
  EXPECT_EQ(ask(*source, &idle), 0);
  // The lower bound holds because time only moves forward between setUser and the answer. The
  // upper bound allows for the deadline's worth of delay.
  EXPECT_GE(idle, 40000);
  EXPECT_LT(idle, 40000 + 20 * platform::kLoginManagerTimeoutMs);

  user.idleSince = 0;  // a desktop that does not report idleness
  manager.setUser(user);
  EXPECT_EQ(ask(*source, &idle), 0);
  EXPECT_EQ(idle, kIdleNotReported);

  user.hasSession = false;  // e.g. a service run as root
  manager.setUser(user);
  idle = -7;
  // NoSuchUser comes back as ESRCH and leaves *idle untouched.
  EXPECT_EQ(ask(*source, &idle), ESRCH);
  EXPECT_EQ(idle, -7);
  const std::vector<std::string> lines = linesContaining("GetUser(" + std::to_string(::geteuid()) + ") failed: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("not logged in"), std::string::npos) << lines[0];

  // Every question asks anew, over the one connection.
  EXPECT_EQ(manager.getUserCalls(), 4);
  EXPECT_EQ(manager.connections(), 1);
}

// A GetUser that is never answered ends in ETIMEDOUT. Exactly one GetUser arrives, so the source
// does not retry within a question.
TEST_F(UserIdleLoginManager, NoAnswerTimesOut) {
  useBusAt(dir_ / "system_bus_socket");
  FakeLoginManager manager(address_);
  ASSERT_EQ(manager.startFailure(), "");
  FakeLoginManager::User user;
  user.answersGetUser = false;
  manager.setUser(user);
  const std::unique_ptr<platform::UserIdleSource> source = platform::makeLoginManagerIdleSource();
  std::int64_t idle = -7;
  EXPECT_EQ(ask(*source, &idle), ETIMEDOUT);
  EXPECT_EQ(idle, -7);
  EXPECT_EQ(manager.getUserCalls(), 1);
}

}  // namespace
