#pragma once
// The enhanced server authentication: right after connecting, before the ordinary login, the client
// proves that it is the registered device of the account's identity (XAUTH, XRESP; for a device the
// server does not know yet first XGETENCID and XREPORTDID), over the mail session itself. Written once
// over a carrier (AuthCarriers.h); the protocols call the instance for their session:
//   auth_ext::authRequest<auth_ext::ImapCarrier>(email, imapSession)
//   auth_ext::authRequest<auth_ext::Pop3Carrier>(email, popSession)
//   auth_ext::authRequest<auth_ext::SmtpCarrier>(email, smtpSession)   (after EHLO)
// and give every session the DIS-CRAM-SM9 callback with auth_ext::registerCramSm9, whose gate asks at
// each log-in whether the marker file switches it off.
//
// Results: 0 success; 5 the exchange failed (the session stays connected); 49 the identity's key is not
// ready (nothing was sent); -2009 an identity that cannot travel in a request line; for IMAP the
// session's error code when a command failed.

#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/auth/AuthCarriers.h"

namespace auth_ext {

constexpr int kOk = 0;
constexpr int kFailed = 5;
constexpr int kKeyNotReady = 49;
// Command lines and DIS-CRAM-SM9 challenges are bounded by these buffers: longer ones are refused.
constexpr std::size_t kCommandBufferSize = 1024;
constexpr std::size_t kChallengeBufferSize = 512;
constexpr std::size_t kReportBufferSize = 4096;
// How often the exchange may start over after an accepted device report.
constexpr int kMaxRestarts = 1;

// Shared, carrier-independent steps (AuthExt.cpp).
// 1 when the identity's key is present and logged in (SecurityTool::isKeyReady).
bool keyReady(const std::string& identity);
// setAuthData (machine client id, the identity as bound user) and initAuthenticationEx with the
// security bridge's engine.
void prepareLibrary(const std::string& identity);
// "XAUTH identity bindHmac(machine client id)".
std::string xauthCommand(const std::string& identity);
// The answer to a "+OK challenge mode" reply.
std::string answerFor(const std::string& reply, const std::string& identity);
// The device report for the server's encryption identity in Base64; empty when it cannot be made.
std::string deviceReport(const std::string& identity, const std::string& serverIdentity);
void logServerResponse(const std::string& reply);
void logFailure(const std::string& text);
void logCommandError(int error);
void logNoReply();

// The DIS-CRAM-SM9 callback of every session.
int auth_cram_sm9_proc(const char* user, const char* challenge, unsigned int challengeLength, char* output,
                       unsigned int* outputLength);
// Whether the marker file "DIS-CRAM-SM9" in the working directory switches the callback off.
bool cramSm9Disabled();
// The opposite, as the gate a session asks at each log-in (one access() per log-in).
bool cramSm9Allowed();

// Whether the account setting "SM_ENHANCED" (a decimal bit set) asks for it on the carrier.
template <class Carrier>
bool enhancedFor(const std::string& smEnhanced) {
  return (std::strtol(smEnhanced.c_str(), nullptr, 10) & Carrier::kEnhancedBit) != 0;
}

// Gives the session the DIS-CRAM-SM9 callback, used only by the log-ins that find no marker file: a
// session lives on and logs in again after reconnecting, so the marker is looked for at each log-in and
// not once when the session is made.
template <class Session>
void registerCramSm9(Session* session) {
  session->set_auth_cram_sm9_callback(auth_cram_sm9_proc);
  session->set_auth_cram_sm9_gate(cramSm9Allowed);
}

enum class Step { Reply, Done };

// Sends one command and gives its reply, or the exchange's result when there is none to go on with.
template <class Carrier>
Step sendStep(const std::string& command, typename Carrier::Session* session, std::string& reply, int& result) {
  if (command.size() >= kCommandBufferSize) {
    if (Carrier::kLogs) logFailure("command too long: " + command.substr(0, 32));
    result = kFailed;
    return Step::Done;
  }
  const CommandResult sent = Carrier::send(session, command);
  if (Carrier::kChecksCommandError && sent.error != 0) {
    logCommandError(sent.error);
    result = sent.error;
    return Step::Done;
  }
  if (!sent.hasReply || sent.reply.empty()) {
    if (Carrier::kLogs && !sent.hasReply) logNoReply();
    result = kFailed;
    return Step::Done;
  }
  reply = sent.reply;
  return Step::Reply;
}

template <class Carrier>
int authResp(const std::string& challengeLine, const std::string& identity, typename Carrier::Session* session) {
  std::string reply;
  int result = kFailed;
  const std::string command = "XRESP " + answerFor(challengeLine, identity) + Carrier::kLineEnd;
  if (sendStep<Carrier>(command, session, reply, result) == Step::Done) return result;
  return Carrier::acceptsAnswer(reply) ? kOk : kFailed;
}

template <class Carrier>
int authRequestAttempt(const std::string& identity, typename Carrier::Session* session, int restartsLeft);

template <class Carrier>
int authReportDid(const std::string& report, const std::string& identity, typename Carrier::Session* session,
                  int restartsLeft) {
  std::string reply;
  int result = kFailed;
  const std::string command = "XREPORTDID " + identity + " " + report + Carrier::kLineEnd;
  if (sendStep<Carrier>(command, session, reply, result) == Step::Done) return result;
  if (reply.rfind("+OK", 0) != 0) return kFailed;
  if (restartsLeft <= 0) {
    if (Carrier::kLogs) logFailure("device report asked again: " + reply);
    return kFailed;
  }
  return authRequestAttempt<Carrier>(identity, session, restartsLeft - 1);
}

template <class Carrier>
int authEncid(const std::string& identity, typename Carrier::Session* session, int restartsLeft) {
  std::string reply;
  int result = kFailed;
  if (sendStep<Carrier>("XGETENCID\r\n", session, reply, result) == Step::Done) return result;
  std::vector<std::string> words;
  plimoauth::splitString(" ", reply, words);
  if (words.size() < 2 || !plimoauth::isSafeWord(words[1])) {
    if (Carrier::kLogs) logServerResponse(reply);
    return kFailed;
  }
  const std::string report = deviceReport(identity, words[1]);
  if (report.empty()) return kFailed;
  return authReportDid<Carrier>(report, identity, session, restartsLeft);
}

template <class Carrier>
int authRequestAttempt(const std::string& identity, typename Carrier::Session* session, int restartsLeft) {
  if (!keyReady(identity)) return kKeyNotReady;
  prepareLibrary(identity);
  std::string reply;
  int result = kFailed;
  if (sendStep<Carrier>(xauthCommand(identity) + Carrier::kLineEnd, session, reply, result) == Step::Done) {
    return result;
  }
  if (reply.rfind("-ERR", 0) == 0) {
    const int code = plimoauth::getResponseCode(reply);
    if (code == 5549 || code == 5531) return authEncid<Carrier>(identity, session, restartsLeft);
  } else if (reply.rfind("+OK", 0) == 0) {
    return authResp<Carrier>(reply, identity, session);
  }
  if (Carrier::kLogs) logServerResponse(reply);
  return kFailed;
}

template <class Carrier>
int authRequest(const std::string& identity, typename Carrier::Session* session) {
  if (!plimoauth::isSafeWord(identity) || identity.size() > plimoauth::kMaxUserLength * 4) {
    return plimoauth::kErrMissingArgument;
  }
  return authRequestAttempt<Carrier>(identity, session, kMaxRestarts);
}

}  // namespace auth_ext
