/*
 * Installs a PrivateKeyAccounts whose setAccountConf writes a setting to the account manager's
 * account with the given address.
 */
#include "rpc/StorePrivateKeyAccounts.h"

#include <memory>

#include "rpc/PrivateKeyAccounts.h"
#include "store/AccountManager.h"

namespace {

class StorePrivateKeyAccounts : public PrivateKeyAccounts {
 public:
  bool setAccountConf(const std::string& email, const std::string& key, const std::string& value) override {
    AccountManager* accounts = AccountManager::getInstance();
    for (AccountRecord* account : accounts->getAccounts()) {
      // Exact, case-sensitive match. Only the first matching account is written, and false means
      // no account has that address.
      if (account->email != email) continue;
      accounts->setAccountConf(*account, key, value);
      return true;
    }
    return false;
  }
};

}  // namespace

void registerPrivateKeyAccounts() { PrivateKeyAccounts::install(std::make_shared<StorePrivateKeyAccounts>()); }
