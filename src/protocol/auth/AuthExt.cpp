/*
 * Implements the carrier-independent steps of the enhanced authentication, the carriers' send, and
 * the DIS-CRAM-SM9 signing callback. Each carrier sends a raw command line through its mail
 * session's custom-command call, and fromSessionReply turns the session's error and reply into a
 * CommandResult. The shared steps check the identity's key and set up the authentication library.
 * They also build the XAUTH line, compute the XRESP answer from a "+OK challenge mode" reply, and
 * build the Base64 device report. The callback decodes a Base64 challenge and returns a signature
 * made for the user, and a marker-file gate switches it off.
 */
#include "protocol/auth/AuthExt.h"

#include <unistd.h>

#include <cstring>
#include <vector>

#include "ferrix/ferrix.h"
#include "mailcore/MCString.h"
#include "protocol/auth/AuthDigests.h"
#include "protocol/auth/AuthEngine.h"
#include "protocol/auth/AuthResponse.h"
#include "protocol/auth/plimoauth.h"
#include "runtime/Logger.h"
#include "security/EngineBuffer.h"
#include "security/SecurityTool.h"

namespace auth_ext {

namespace {

mailcore::String* commandText(const std::string& command) { return mailcore::String::stringWithStdString(command); }

// hasReply keeps a null reply apart from an empty one: sendStep logs "server response null" only
// for null, but fails on both.
CommandResult fromSessionReply(mailcore::ErrorCode error, mailcore::String* reply) {
  CommandResult result;
  result.error = static_cast<int>(error);
  result.hasReply = reply != nullptr;
  if (reply != nullptr) result.reply = reply->UTF8Characters();
  return result;
}

}  // namespace

// The IMAP session returns the reply and reports its error through the pointer.
CommandResult ImapCarrier::send(Session* session, const std::string& command) {
  mailcore::ErrorCode error = mailcore::ErrorNone;
  mailcore::String* reply = session->customCommand(commandText(command), &error);
  return fromSessionReply(error, reply);
}

// POP3 and SMTP sessions take the error first and give the reply through an out-parameter, which
// starts null so that an untouched one reads as no reply.
template <class SessionType, int Kind, int EnhancedBit>
CommandResult LineEndCarrier<SessionType, Kind, EnhancedBit>::send(Session* session, const std::string& command) {
  mailcore::ErrorCode error = mailcore::ErrorNone;
  mailcore::String* reply = nullptr;
  session->customCommand(&error, commandText(command), &reply);
  return fromSessionReply(error, reply);
}

// The template body lives only in this file, so these two explicit instantiations are the only
// LineEndCarrier types that link.
template struct LineEndCarrier<mailcore::POPSession, 1, 1>;
template struct LineEndCarrier<mailcore::SMTPSession, 0, 2>;

// Only a result of exactly 1 counts as ready; any other value, positive or not, does not.
bool keyReady(const std::string& identity) { return SecurityTool::isKeyReady(identity) == 1; }

// authRequestAttempt calls this before xauthCommand and answerFor, so the library is set up for
// the identity before any of its hashing or signing runs.
void prepareLibrary(const std::string& identity) {
  setAuthData("", identity.c_str());
  initAuthenticationEx(SecurityTool::getEngineHandle());
}

// The line carries no line end; the caller appends the carrier's kLineEnd and checks the length
// against kCommandBufferSize.
std::string xauthCommand(const std::string& identity) {
  return "XAUTH " + identity + " " + plimoauth::bindHmac(plimoauth::getMachineClientId());
}

// The challenge is the reply's second word and the mode its third; for example "+OK abc
// SM9_HMAC_SHA256" gives challenge "abc" and mode 4, and "+OK abc" also gives mode 4.
std::string answerFor(const std::string& reply, const std::string& identity) {
  const plimoauth::AuthEngine engine(SecurityTool::getEngineHandle());
  return plimoauth::computeResponse(plimoauth::getChallenge(reply), identity, plimoauth::getResponseMode(reply),
                                    plimoauth::getMachineClientId(), engine);
}

// The plain text is "clientId bindHmac(clientId)", encrypted for serverIdentity and then
// Base64-encoded; the export or the encoding failing gives an empty string, and authEncid then
// stops with kFailed.
std::string deviceReport(const std::string& identity, const std::string& serverIdentity) {
  const std::string clientId = plimoauth::getMachineClientId();
  const std::string text = clientId + " " + plimoauth::bindHmac(clientId);
  const plimoauth::AuthEngine engine(SecurityTool::createEngineIfNone());
  std::vector<unsigned char> encrypted;
  if (engine.exportData(identity, serverIdentity, text, encrypted, kReportBufferSize) != 1) return std::string();
  std::string report;
  if (plimoauth::AuthEngine::base64Encode(encrypted, report, kReportBufferSize) != 1) return std::string();
  return report;
}

// These loggers are called by the header's templates only when the carrier's kLogs is set, except
// logCommandError.
void logServerResponse(const std::string& reply) { LOG_ERROR("enhance fail , server response = %s", reply.c_str()); }
void logFailure(const std::string& text) { LOG_ERROR("enhance fail , %s", text.c_str()); }
void logCommandError(int error) { LOG_ERROR("enhance fail, command fail %u", static_cast<unsigned>(error)); }
void logNoReply() { LOG_ERROR("enhance fail, server response null"); }

// Returns -1 for a bad parameter, a too-long challenge or one that is not Base64, CryptSignDatas's
// own code when signing fails, -2 when the output is too small, and 1 on success with
// *outputLength set to the signature's length.
int auth_cram_sm9_proc(const char* user, const char* challenge, unsigned int challengeLength, char* output,
                       unsigned int* outputLength) {
  if (user == nullptr || *user == '\0' || challenge == nullptr || challengeLength == 0 || *challenge == '\0' ||
      output == nullptr || outputLength == nullptr || *outputLength == 0) {
    LOG_ERROR("%s param error! ", "auth_ext::auth_cram_sm9_proc");
    return -1;
  }
  // The challenge must fit its buffer with a terminating zero; a longer one is refused, not cut.
  if (challengeLength >= kChallengeBufferSize) {
    LOG_ERROR("%s param error! challenge of %u bytes", "auth_ext::auth_cram_sm9_proc", challengeLength);
    return -1;
  }
  // The zero-filled buffer ends the copied challenge, so strlen stops at challengeLength or at an
  // earlier NUL inside it.
  char encoded[kChallengeBufferSize] = {};
  std::memcpy(encoded, challenge, challengeLength);
  std::vector<unsigned char> decoded(challengeLength + 1, 0);
  unsigned int decodedLength = challengeLength;
  if (SMBase64Decode(encoded, static_cast<unsigned>(std::strlen(encoded)), decoded.data(), &decodedLength) != 1 ||
      decodedLength > challengeLength) {
    LOG_ERROR("%s param error! challenge is not Base64", "auth_ext::auth_cram_sm9_proc");
    return -1;
  }
  // The signing call takes a C string, so the decoded challenge counts only up to its first zero
  // byte.
  decoded[decodedLength] = 0;
  EngineBuffer signature;
  const int signedResult =
      SecurityTool::CryptSignDatas(reinterpret_cast<const char*>(decoded.data()), user, signature);
  LOG_INFO("CryptSignDatas %s code:%d!", signedResult == 1 ? "ok" : "fail", signedResult);
  if (signedResult != 1) return signedResult;
  const std::string text = signature.dataString();
  // A signature exactly as long as the buffer is accepted and leaves no room for a trailing zero;
  // its length comes back through *outputLength.
  if (*outputLength < text.size()) {
    LOG_ERROR("out buff size! result len: %u", static_cast<unsigned>(text.size()));
    return -2;
  }
  // The whole buffer is cleared first, so every byte after the signature reads as zero.
  std::memset(output, 0, *outputLength);
  std::memcpy(output, text.data(), text.size());
  *outputLength = static_cast<unsigned>(text.size());
  return 1;
}

// The relative name resolves against the working directory at the time of each call.
bool cramSm9Disabled() { return ::access("DIS-CRAM-SM9", F_OK) == 0; }

// The header's registerCramSm9 installs this as the gate, so the file is checked again at every
// log-in.
bool cramSm9Allowed() { return !cramSm9Disabled(); }

}  // namespace auth_ext
