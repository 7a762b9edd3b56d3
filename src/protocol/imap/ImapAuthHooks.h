#pragma once
// What the IMAP log-in asks of the enhanced server authentication and of DIS-CRAM-SM9.

#include <string>

#include "mailcore/session/MCSessionTypes.h"
#include "protocol/IncomeShared.h"

namespace imap_auth {

// No private key is loaded, so the enhanced authentication cannot answer.
inline constexpr int kNoPrivateKey = income_shared::kNoPrivateKey;

// Runs the enhanced authentication for one session kind (2: IMAP) before a log-in, over the session
// itself: 0 lets the log-in go on, otherwise the result to return (49: no private key loaded).
int authRequest(const std::string& email, mailcore::IMAPSession* session, int kind);

// Whether the identity's key is loaded, so that a DIS-CRAM-SM9 challenge can be answered.
bool keyReady(const std::string& email);

// The answerer of DIS-CRAM-SM9 challenges.
mailcore::AuthCramSM9Callback cramSm9Callback();

// The gate a session asks at each log-in before it chooses DIS-CRAM-SM9: false while the marker file
// "DIS-CRAM-SM9" switches the mechanism off.
mailcore::AuthCramSM9Gate cramSm9Gate();

}  // namespace imap_auth
