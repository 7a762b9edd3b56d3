#pragma once
// Start-up steps whose subsystems are not part of the service yet. Each is a no-op stand-in that the
// subsystem's own work replaces, keeping the place and order of the call in PlimoMain.

namespace pending {

// AccountManager::getInstance: load the accounts (a start-up job on the worker pool).
void createAccountManager();

}  // namespace pending
