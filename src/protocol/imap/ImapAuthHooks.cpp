/*
 * Hands the IMAP log-in hooks on to the enhanced authentication module: the request runs over the
 * session's own carrier, and the DIS-CRAM-SM9 answerer and gate are returned as function pointers.
 */
#include "protocol/imap/ImapAuthHooks.h"

#include "mailcore/MCString.h"
#include "mailcore/session/MCIMAPSession.h"
#include "protocol/auth/AuthExt.h"

namespace imap_auth {

// The kind argument is ignored; the IMAP carrier is always the one used.
int authRequest(const std::string& email, mailcore::IMAPSession* session, int /*kind*/) {
  return auth_ext::authRequest<auth_ext::ImapCarrier>(email, session);
}

bool keyReady(const std::string& email) { return auth_ext::keyReady(email); }

mailcore::AuthCramSM9Callback cramSm9Callback() { return &auth_ext::auth_cram_sm9_proc; }

mailcore::AuthCramSM9Gate cramSm9Gate() { return &auth_ext::cramSm9Allowed; }

}  // namespace imap_auth
