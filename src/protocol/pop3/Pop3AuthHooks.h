#pragma once
// What the POP3 log-in asks of the enhanced server authentication and of DIS-CRAM-SM9.

#include <string>

#include "mailcore/MCString.h"
#include "mailcore/session/MCPOPSession.h"
#include "mailcore/session/MCSessionTypes.h"

namespace pop3_auth {

// Runs the enhanced authentication for one session kind (1: POP3) before a log-in: 0 lets the log-in
// go on, otherwise the result to return. This build has no enhanced authentication, so it refuses (5)
// rather than let an account that asked for it log in without it.
int authRequest(const std::string& email, mailcore::POPSession* session, int kind);

// The answerer of DIS-CRAM-SM9 challenges; null while none is available (the mechanism is then not
// offered to the server).
mailcore::AuthCramSM9Callback cramSm9Callback();

}  // namespace pop3_auth
