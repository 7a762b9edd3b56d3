#pragma once
// What the IMAP log-in asks of the enhanced server authentication and of DIS-CRAM-SM9.

#include <string>

#include "mailcore/session/MCSessionTypes.h"

namespace imap_auth {

// No private key is loaded, so the enhanced authentication cannot answer.
inline constexpr int kNoPrivateKey = 49;

// Runs the enhanced authentication for one session kind (2: IMAP) before a log-in: 0 lets the log-in
// go on, otherwise the result to return. This build has no enhanced authentication, so it refuses (5)
// rather than let an account that asked for it log in without it.
int authRequest(const std::string& email, mailcore::IMAPSession* session, int kind);

// The answerer of DIS-CRAM-SM9 challenges; null while none is available (the mechanism is then not
// offered to the server).
mailcore::AuthCramSM9Callback cramSm9Callback();

}  // namespace imap_auth
