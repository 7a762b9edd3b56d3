#pragma once
// How long the service's user has been away from the machine: the stand-in for the time of the
// user's last input. A service sees no input itself; the login manager (systemd-logind) keeps an
// idle hint per user, which the desktops of the user's sessions set, and which holds only when all
// of the user's sessions are idle. Failed lookups are also reported through the failure log hook
// (platform/FailureLog.h), a repeated reason once.

#include <cstdint>
#include <limits>
#include <memory>

namespace platform {

// The idle time of a user whose sessions never report idleness: such a user is taken as idle.
constexpr std::int64_t kIdleNotReported = std::numeric_limits<std::int64_t>::max();

// The longest any question to the login manager may take, the bus connection included.
constexpr int kLoginManagerTimeoutMs = 1000;

class UserIdleSource {
 public:
  virtual ~UserIdleSource() = default;
  // The milliseconds the service's user has been idle into `idle`: 0 while the user is active,
  // kIdleNotReported when the user's sessions never said. 0, or an errno value (`idle` untouched)
  // when the login manager cannot tell: ENOTCONN without a system bus or login manager, ETIMEDOUT
  // when either takes longer than kLoginManagerTimeoutMs, ESRCH when the user has no session (a
  // service run as root), EPROTO for an answer of the wrong form, EIO for any other refusal.
  virtual int idleMilliseconds(std::int64_t* idle) = 0;
};

// A source asking the login manager on the system bus about the effective user. It connects at its
// first question and keeps that connection (or its failure) for its whole life; one thread at a time
// may use it.
std::unique_ptr<UserIdleSource> makeLoginManagerIdleSource();

// The idle time that the login manager's hint for a user means at `nowMicroseconds`: IdleHint and
// IdleSinceHint as it reports them, the time as microseconds since 1970. A hint never set
// (IdleSinceHint 0) gives kIdleNotReported, an active user 0, and a hint from the future 0.
std::int64_t idleMillisecondsFromHint(bool idleHint, std::uint64_t idleSinceMicroseconds,
                                      std::uint64_t nowMicroseconds);

}  // namespace platform
