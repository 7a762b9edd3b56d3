#pragma once
// How the enhanced authentication travels over each mail session: the raw-command call, the line ends
// of its requests, how failures of the command are told, whether the steps log, and which reply to
// XRESP counts as accepted. auth_ext is written once over these carriers.

#include <string>

#include "mailcore/session/MCIMAPSession.h"
#include "mailcore/session/MCPOPSession.h"
#include "mailcore/session/MCSMTPSession.h"
#include "protocol/auth/AuthReply.h"

namespace auth_ext {

// What one raw command gave: the session's error code, and the reply when there is one.
struct CommandResult {
  int error = 0;
  bool hasReply = false;
  std::string reply;
};

// IMAP: the reply comes back as a library string (none when the command failed), the command's error
// is looked at, and every failure is logged.
struct ImapCarrier {
  using Session = mailcore::IMAPSession;
  static constexpr int kKind = 2;
  static constexpr int kEnhancedBit = 4;  // in the account setting "SM_ENHANCED"
  static constexpr const char* kLineEnd = "";
  static constexpr bool kChecksCommandError = true;
  static constexpr bool kLogs = true;
  static bool acceptsAnswer(const std::string& reply) {
    return plimoauth::isOkResponse(reply, plimoauth::kReplyImap) || reply.rfind("220", 0) == 0;
  }
  static CommandResult send(Session* session, const std::string& command);
};

// POP3 and SMTP: their requests end with CR LF, an empty reply stands for a failed command, nothing
// is logged, and the answer is accepted in the "+OK" or "220" form.
template <class SessionType, int Kind, int EnhancedBit>
struct LineEndCarrier {
  using Session = SessionType;
  static constexpr int kKind = Kind;
  static constexpr int kEnhancedBit = EnhancedBit;  // in the account setting "SM_ENHANCED"
  static constexpr const char* kLineEnd = "\r\n";
  static constexpr bool kChecksCommandError = false;
  static constexpr bool kLogs = false;
  static bool acceptsAnswer(const std::string& reply) {
    return plimoauth::isOkResponse(reply, plimoauth::kReplySmtp);
  }
  static CommandResult send(Session* session, const std::string& command);
};

using Pop3Carrier = LineEndCarrier<mailcore::POPSession, 1, 1>;
using SmtpCarrier = LineEndCarrier<mailcore::SMTPSession, 0, 2>;

}  // namespace auth_ext
