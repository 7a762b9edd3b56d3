/*
 * Defines one start-up step, which returns without doing anything.
 */
#include "runtime/service/PendingSubsystems.h"

namespace pending {

// Takes no arguments and changes no state.
void createAccountManager() {}

}  // namespace pending
