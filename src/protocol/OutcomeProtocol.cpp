/*
 * Keeps the sending makers the transport registers and forwards each call to them. Each call
 * copies the makers under the registry's mutex and calls them after the lock is released, so a
 * maker may run long or register again without blocking other threads, and a call already running
 * keeps the makers it copied.
 */
#include "protocol/OutcomeProtocol.h"

#include <mutex>
#include <utility>

OutcomeProtocol::~OutcomeProtocol() = default;

namespace outcome_protocols {
namespace {

struct Registry {
  std::mutex mutex;
  Makers makers;
};

Registry& registry() {
  // It is allocated and never deleted, so it stays usable for threads that are still calling while
  // the process exits.
  static Registry* instance = new Registry;  // read by any thread until the process ends
  return *instance;
}

Makers current() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.makers;
}

}  // namespace

void registerMakers(Makers makers) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.makers = std::move(makers);
}

std::unique_ptr<OutcomeProtocol> make(const AccountRecord& account) {
  const Makers makers = current();
  return makers.make ? makers.make(account) : nullptr;
}

OutcomeProtocol* add(const AccountRecord& account) {
  const Makers makers = current();
  return makers.add ? makers.add(account) : nullptr;
}

void remove(OutcomeProtocol* sender) {
  const Makers makers = current();
  if (makers.remove && sender != nullptr) makers.remove(sender);
}

void cancel(int sessionId) {
  const Makers makers = current();
  if (makers.cancel) makers.cancel(sessionId);
}

bool detect(AccountRecord& account) {
  const Makers makers = current();
  return makers.detect ? makers.detect(account) : false;
}

}  // namespace outcome_protocols
