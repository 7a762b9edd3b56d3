#pragma once
// The private-key service keeps PINs in the settings of the account manager's accounts: the
// service's start-up installs this before the server takes calls.

void registerPrivateKeyAccounts();
