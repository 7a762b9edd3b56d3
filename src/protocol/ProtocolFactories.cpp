/*
 * Holds the receiving-protocol makers keyed by receive kind, the IMAP task-queue maker and the
 * probe redirection, all behind one mutex. Each lookup copies the function it needs under the lock
 * and calls it only after the lock is released, so a maker that takes long or registers again
 * neither blocks nor deadlocks other threads.
 */
#include "protocol/ProtocolFactories.h"

#include <map>
#include <mutex>
#include <utility>

namespace protocol_factories {
namespace {

// Registered once at start-up but read from any thread afterwards: one lock around both.
struct Registry {
  std::mutex mutex;
  std::map<int, IncomeProtocolFactory> protocols;
  TaskManagerFactory taskManager;
  ProbeRedirect probeRedirect;
};

Registry& registry() {
  static Registry* instance = new Registry;  // lives until the process ends; never destroyed
  return *instance;
}

}  // namespace

void registerIncomeProtocol(int incomeServer, IncomeProtocolFactory factory) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // An empty function erases the kind, so makeIncomeProtocol then finds nothing for it and returns
  // null.
  if (factory) {
    r.protocols[incomeServer] = std::move(factory);
  } else {
    r.protocols.erase(incomeServer);
  }
}

void registerTaskManager(TaskManagerFactory factory) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.taskManager = std::move(factory);
}

std::unique_ptr<IncomeProtocol> makeIncomeProtocol(const AccountRecord& account) {
  IncomeProtocolFactory factory;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto found = r.protocols.find(account.income_server);
    if (found == r.protocols.end()) return nullptr;
    factory = found->second;
  }
  return factory(account);
}

std::unique_ptr<IMAPTaskManager> makeTaskManager(AccountManager* manager, int accountId) {
  TaskManagerFactory factory;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    factory = r.taskManager;
  }
  return factory ? factory(manager, accountId) : nullptr;
}

void setProbeRedirect(ProbeRedirect redirect) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.probeRedirect = std::move(redirect);
}

ProbeEndpoint probeEndpoint(const std::string& host, int port) {
  ProbeRedirect redirect;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    redirect = r.probeRedirect;
  }
  // Without a redirection, the probe goes to the host and port it was given.
  return redirect ? redirect(host, port) : ProbeEndpoint{host, port};
}

}  // namespace protocol_factories

std::unique_ptr<IncomeProtocol> AccountRecord::createIncomeProtocol() const {
  // Only kinds 1 and 2 reach the registry; any other income_server gives null, even if a maker
  // were registered for it.
  if (income_server != 1 && income_server != 2) return nullptr;
  return protocol_factories::makeIncomeProtocol(*this);
}
