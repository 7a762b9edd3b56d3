#pragma once
// Answers to the server's challenges, and the library's log of failed signing steps.

#include <string>

#include "protocol/auth/AuthEngine.h"

namespace plimoauth {

// Appends the text, its control characters spelled out (platform/OneLine.h), and CR LF to the
// library's log (mode 0600, never through a link); skipped when it cannot be opened.
void writeAuthLog(const std::string& text);

// Where writeAuthLog writes: "auth.log" in the working directory until a program that keeps its
// logs elsewhere names its own file (an absolute path, so that it does not depend on the working
// directory), as the service does at start-up.
void setAuthLogPath(const std::string& path);

// Base64 of the SM2 signature over the plain SM3 digest of the text under the identity's key; the text
// itself when any step fails (the server then decides).
std::string signWithIdentityKey(const std::string& text, const std::string& identity, const AuthEngine& engine);

// The answer for the mode; empty for an unknown mode.
std::string computeResponse(const std::string& challenge, const std::string& user, int mode,
                            const std::string& clientId, const AuthEngine& engine);

}  // namespace plimoauth
