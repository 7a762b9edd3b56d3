/*
 * Holds the one registered PrivateKeyAccounts behind a mutex. install replaces it, and current
 * hands out a shared_ptr copy, so an object already handed out stays alive through a later
 * install.
 */
#include "rpc/PrivateKeyAccounts.h"

#include <mutex>

namespace {

struct Installed {
  std::mutex mutex;
  std::shared_ptr<PrivateKeyAccounts> accounts;
};

Installed& installed() {
  static auto* instance = new Installed();  // RPC threads may still run while the process ends
  return *instance;
}

}  // namespace

void PrivateKeyAccounts::install(std::shared_ptr<PrivateKeyAccounts> accounts) {
  std::lock_guard<std::mutex> lock(installed().mutex);
  installed().accounts = std::move(accounts);
}

std::shared_ptr<PrivateKeyAccounts> PrivateKeyAccounts::current() {
  std::lock_guard<std::mutex> lock(installed().mutex);
  return installed().accounts;
}
