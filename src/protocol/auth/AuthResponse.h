#pragma once
// Answers to the server's challenges, and the library's log of failed signing steps.

#include <string>

#include "protocol/auth/AuthEngine.h"

namespace plimoauth {

// Appends the text and CR LF to "auth.log" in the working directory; skipped when it cannot be opened.
void writeAuthLog(const std::string& text);

// Base64 of the SM2 signature over the plain SM3 digest of the text under the identity's key; the text
// itself when any step fails (the server then decides).
std::string signWithIdentityKey(const std::string& text, const std::string& identity, const AuthEngine& engine);

// The answer for the mode; empty for an unknown mode.
std::string computeResponse(const std::string& challenge, const std::string& user, int mode,
                            const std::string& clientId, const AuthEngine& engine);

}  // namespace plimoauth
