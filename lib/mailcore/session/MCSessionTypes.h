#pragma once
// Settings, request kinds, capabilities and callbacks shared by the IMAP, POP3 and SMTP sessions.

#include <cstdint>

#include "mailcore/MCConstants.h"
#include "mailcore/MCObject.h"

namespace mailcore {

class Data;
class IMAPMessage;
class IMAPSession;
class POPSession;
class SMTPSession;

enum ConnectionType {
  ConnectionTypeClear = 1 << 0,
  ConnectionTypeStartTLS = 1 << 1,
  ConnectionTypeTLS = 1 << 2,
};

enum AuthType {
  AuthTypeSASLNone = 0,
  AuthTypeSASLCRAMMD5 = 1 << 0,
  AuthTypeSASLPlain = 1 << 1,
  AuthTypeSASLGSSAPI = 1 << 2,
  AuthTypeSASLDIGESTMD5 = 1 << 3,
  AuthTypeSASLLogin = 1 << 4,
  AuthTypeSASLSRP = 1 << 5,
  AuthTypeSASLNTLM = 1 << 6,
  AuthTypeSASLKerberosV4 = 1 << 7,
  AuthTypeXOAuth2 = 1 << 8,
  AuthTypeXOAuth2Outlook = 1 << 9,
  // Choose from what the server offers: DIS-CRAM-SM9 when offered and a callback is set, else the
  // protocol's plain login (IMAP LOGIN, POP3 USER/PASS, SMTP AUTH PLAIN or LOGIN).
  AuthTypeChoose = 1 << 10,
};

// What a UID FETCH asks for (bits).
enum IMAPMessagesRequestKind {
  IMAPMessagesRequestKindUid = 0,
  IMAPMessagesRequestKindFlags = 1 << 0,
  IMAPMessagesRequestKindHeaders = 1 << 1,
  IMAPMessagesRequestKindStructure = 1 << 2,
  IMAPMessagesRequestKindInternalDate = 1 << 3,
  IMAPMessagesRequestKindFullHeaders = 1 << 4,
  IMAPMessagesRequestKindHeaderSubject = 1 << 5,
  IMAPMessagesRequestKindExtraHeaders = 1 << 9,
  IMAPMessagesRequestKindSize = 1 << 10,
};

enum IMAPStoreFlagsRequestKind {
  IMAPStoreFlagsRequestKindAdd = 0,
  IMAPStoreFlagsRequestKindRemove = 1,
  IMAPStoreFlagsRequestKindSet = 2,
};

enum IMAPCapability {
  IMAPCapabilityACL,
  IMAPCapabilityBinary,
  IMAPCapabilityCatenate,
  IMAPCapabilityChildren,
  IMAPCapabilityCompressDeflate,
  IMAPCapabilityCondstore,
  IMAPCapabilityEnable,
  IMAPCapabilityIdle,
  IMAPCapabilityId,
  IMAPCapabilityLiteralPlus,
  IMAPCapabilityMove,
  IMAPCapabilityMultiAppend,
  IMAPCapabilityNamespace,
  IMAPCapabilityQResync,
  IMAPCapabilityQuota,
  IMAPCapabilitySort,
  IMAPCapabilityStartTLS,
  IMAPCapabilityThreadOrderedSubject,
  IMAPCapabilityThreadReferences,
  IMAPCapabilityUIDPlus,
  IMAPCapabilityUnselect,
  IMAPCapabilityXList,
  IMAPCapabilityAuthAnonymous,
  IMAPCapabilityAuthCRAMMD5,
  IMAPCapabilityAuthDigestMD5,
  IMAPCapabilityAuthExternal,
  IMAPCapabilityAuthGSSAPI,
  IMAPCapabilityAuthKerberosV4,
  IMAPCapabilityAuthLogin,
  IMAPCapabilityAuthNTLM,
  IMAPCapabilityAuthOTP,
  IMAPCapabilityAuthPlain,
  IMAPCapabilityAuthSKey,
  IMAPCapabilityAuthSRP,
  IMAPCapabilityXOAuth2,
  IMAPCapabilityAuthDisCramSM9,
  IMAPCapabilityLoginDisabled,
  IMAPCapabilitySpecialUse,
};

// POP3 CAPA answers; 0 (USER) means the plain USER/PASS login is offered.
enum POPCapability {
  POPCapabilityUser = 0,
  POPCapabilityTop = 1,
  POPCapabilityUIDL = 2,
  POPCapabilitySTLS = 3,
  POPCapabilityPipelining = 4,
  POPCapabilityRespCodes = 5,
  POPCapabilityExpire = 6,
  POPCapabilityLoginDelay = 7,
  POPCapabilitySASLAnonymous = 8,
  POPCapabilitySASLCRAMMD5 = 9,
  POPCapabilitySASLDIGESTMD5 = 10,
  POPCapabilitySASLExternal = 11,
  POPCapabilitySASLGSSAPI = 12,
  POPCapabilitySASLKerberosV4 = 13,
  POPCapabilitySASLLogin = 14,
  POPCapabilitySASLNTLM = 15,
  POPCapabilitySASLOTP = 16,
  POPCapabilitySASLPlain = 17,
  POPCapabilitySASLSKey = 18,
  POPCapabilitySASLSRP = 19,
  POPCapabilityXOAuth2 = 20,
  POPCapabilitySASLDisCramSM9 = 21,
  POPCapabilityImplementation = 22,
};

enum ConnectionLogType {
  ConnectionLogTypeReceived = 0,
  ConnectionLogTypeSent = 1,
  ConnectionLogTypeSentPrivate = 2,  // a secret was sent: the data is never handed on
  ConnectionLogTypeErrorParse = 3,
  ConnectionLogTypeErrorReceived = 4,
  ConnectionLogTypeErrorSent = 5,
};

// Receives a session's traffic. sender is the session; buffer is null for private data and errors.
// Called on the thread that runs the session.
class ConnectionLogger {
 public:
  virtual ~ConnectionLogger() = default;
  virtual void log(void* sender, ConnectionLogType logType, Data* buffer) = 0;
};

// DIS-CRAM-SM9: answers the server's challenge (its Base64 text as sent) for user into output (at most
// *outputLength bytes, the answer's length written back). Returns 1 when an answer was written.
using AuthCramSM9Callback = int (*)(const char* user, const char* challenge, unsigned int challengeLength,
                                    char* output, unsigned int* outputLength);
// Asked at each log-in of a session that has a DIS-CRAM-SM9 callback: false makes that log-in take
// another mechanism, so that a session which lives long follows a switch that changes while it lives.
using AuthCramSM9Gate = bool (*)();

// Progress receivers; called on the thread that runs the operation.
class IMAPProgressCallback {
 public:
  virtual ~IMAPProgressCallback() = default;
  virtual void bodyProgress(IMAPSession* session, unsigned int current, unsigned int maximum) {
    (void)session, (void)current, (void)maximum;
  }
  // Once per fetched message: current counts the messages answered so far, maximum is the number of
  // uids asked for, message is the message just fetched (uid, flags, size, header).
  virtual void itemsProgress(IMAPSession* session, unsigned int current, unsigned int maximum,
                             IMAPMessage* message) {
    (void)session, (void)current, (void)maximum, (void)message;
  }
};

class POPProgressCallback {
 public:
  virtual ~POPProgressCallback() = default;
  // Once per line of a message being read (the line is the session's last response meanwhile).
  virtual void bodyProgress(POPSession* session, unsigned int current, unsigned int maximum) = 0;
};

class SMTPProgressCallback {
 public:
  virtual ~SMTPProgressCallback() = default;
  // Bytes of the message sent so far and in all.
  virtual void bodyProgress(SMTPSession* session, unsigned int current, unsigned int maximum) = 0;
};

}  // namespace mailcore
