/*
 * Refuses every enhanced-authentication request with result 5 after logging it, and supplies no
 * DIS-CRAM-SM9 answerer, so that mechanism is never offered.
 */
#include "protocol/pop3/Pop3AuthHooks.h"

#include "runtime/Logger.h"

namespace pop3_auth {

int authRequest(const std::string& email, mailcore::POPSession* /*session*/, int kind) {
  LOG_ERROR("enhanced authentication asked for %s (kind %d) but not available: log-in refused", email.c_str(), kind);
  return 5;
}

mailcore::AuthCramSM9Callback cramSm9Callback() { return nullptr; }

}  // namespace pop3_auth
