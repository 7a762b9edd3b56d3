#include "runtime/service/PendingSubsystems.h"

namespace pending {

void securityVersionCheck() {}
void securityInitSdk() {}
void createAccountManager() {}

}  // namespace pending
