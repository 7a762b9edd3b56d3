#pragma once
// Numbers shared by the library and its callers: result codes, message flags, folder attributes.

namespace mailcore {

// Result codes of the library's operations (0 is success).
enum ErrorCode {
  ErrorNone = 0,
  ErrorConnection = 1,
  ErrorTLSNotAvailable = 2,
  ErrorParse = 3,
  ErrorCertificate = 4,
  ErrorAuthentication = 5,
  ErrorNonExistantFolder = 11,
  ErrorRename = 12,
  ErrorDelete = 13,
  ErrorCreate = 14,
  ErrorSubscribe = 15,
  ErrorAppend = 16,
  ErrorCopy = 17,
  ErrorExpunge = 18,
  ErrorFetch = 19,
  ErrorIdle = 20,
  ErrorIdentity = 21,
  ErrorNamespace = 22,
  ErrorStore = 23,
  ErrorCapability = 24,
  ErrorStartTLSNotAvailable = 25,
  ErrorSendMessageIllegalAttachment = 26,
  ErrorStorageLimit = 27,
  ErrorSendMessageNotAllowed = 28,
  ErrorNeedsConnectToWebmail = 29,
  ErrorSendMessage = 30,
  ErrorAuthenticationRequired = 31,
  ErrorFetchMessageList = 32,
  ErrorDeleteMessage = 33,
  ErrorInvalidAccount = 34,
  ErrorFile = 35,
  ErrorCompression = 36,
  ErrorNoSender = 37,
  ErrorNoRecipient = 38,
  ErrorNoop = 39,
  ErrorServerDate = 40,
  ErrorCustomCommand = 41,
  ErrorInvalidArgument = 42,
};

// Message flags (IMAP system flags) as bits.
enum MessageFlag {
  MessageFlagNone = 0,
  MessageFlagSeen = 1 << 0,
  MessageFlagAnswered = 1 << 1,
  MessageFlagFlagged = 1 << 2,
  MessageFlagDeleted = 1 << 3,
  MessageFlagDraft = 1 << 4,
  MessageFlagMDNSent = 1 << 5,
  MessageFlagForwarded = 1 << 6,
  MessageFlagSubmitPending = 1 << 7,
  MessageFlagSubmitted = 1 << 8,
};

// IMAP folder attributes (LIST flags and special uses) as bits.
enum IMAPFolderFlag {
  IMAPFolderFlagNone = 0,
  IMAPFolderFlagMarked = 1 << 0,
  IMAPFolderFlagUnmarked = 1 << 1,
  IMAPFolderFlagNoSelect = 1 << 2,
  IMAPFolderFlagNoInferiors = 1 << 3,
  IMAPFolderFlagInbox = 1 << 4,
  IMAPFolderFlagSentMail = 1 << 5,
  IMAPFolderFlagStarred = 1 << 6,
  IMAPFolderFlagAllMail = 1 << 7,
  IMAPFolderFlagTrash = 1 << 8,
  IMAPFolderFlagDrafts = 1 << 9,
  IMAPFolderFlagSpam = 1 << 10,
  IMAPFolderFlagImportant = 1 << 11,
  IMAPFolderFlagArchive = 1 << 12,
  IMAPFolderFlagAll = IMAPFolderFlagAllMail,
  IMAPFolderFlagJunk = IMAPFolderFlagSpam,
  IMAPFolderFlagFlagged = IMAPFolderFlagStarred,
};

}  // namespace mailcore
