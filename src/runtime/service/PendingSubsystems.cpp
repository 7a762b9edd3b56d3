#include "runtime/service/PendingSubsystems.h"

namespace pending {

void databaseVersionCheck() {}
void securityVersionCheck() {}
void securityInitSdk() {}
void createAccountManager() {}

}  // namespace pending
