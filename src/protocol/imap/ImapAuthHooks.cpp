#include "protocol/imap/ImapAuthHooks.h"

#include "runtime/Logger.h"

namespace imap_auth {

int authRequest(const std::string& email, mailcore::IMAPSession* /*session*/, int kind) {
  LOG_ERROR("enhanced authentication asked for %s (kind %d) but not available: log-in refused", email.c_str(), kind);
  return 5;
}

mailcore::AuthCramSM9Callback cramSm9Callback() { return nullptr; }

}  // namespace imap_auth
