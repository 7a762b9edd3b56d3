#pragma once
// Where the private-key service keeps the PIN of an account's identity key: in the settings of the
// account that the account manager holds, so that the key is logged in again at the next start.
// The account manager registers its implementation at start-up; until one is registered no account
// is found (a downloaded key is then answered with success and no PIN is kept).

#include <memory>
#include <string>

class PrivateKeyAccounts {
 public:
  virtual ~PrivateKeyAccounts() = default;
  // Sets the setting of the first account whose e-mail address equals `email` exactly, stored at
  // once. False when no account has that address.
  virtual bool setAccountConf(const std::string& email, const std::string& key, const std::string& value) = 0;

  static void install(std::shared_ptr<PrivateKeyAccounts> accounts);
  static std::shared_ptr<PrivateKeyAccounts> current();
};
