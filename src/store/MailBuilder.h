#pragma once
// Turns a mail the front end composed into one RFC 822 message: built with the message library,
// optionally encrypted or signed through the security engine, and with its Bcc line put back after
// encryption. Every boundary and content id of a message built here begins with "__NEW_PLIMO__".

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mailcore/MCData.h"
#include "mailcore/MCObject.h"

namespace mail_builder {

constexpr const char* kBoundaryPrefix = "__NEW_PLIMO__";

// Error codes of createMail.
constexpr int kBuildFailed = -100;
constexpr int kAttachmentUnreadable = -101;
constexpr int kAttachmentNotMade = -102;
constexpr int kStoredAttachmentMissing = -103;
constexpr int kStoredMailNotDecrypted = -104;
// createEncryMail: the engine said yes but wrote nothing.
constexpr int kEncryptedOutputMissing = -3;
// The engine's success value.
constexpr int kEngineOk = 1;

using HeaderMap = std::map<std::string, std::string>;
// {mail id of a stored mail, attachment index within it}.
using StoredAttachmentRef = std::pair<int, int>;

// What the front end is told when a mail cannot be built (or protected) with that code.
const char* failureText(int code);

// (type, value) of an attachment entry: split at the first "|"; without one, a file path.
std::pair<std::string, std::string> splitAttachmentEntry(const std::string& entry);

}  // namespace mail_builder

class AccountManager;

// The built message, or nothing with `errorCode` set (it is left alone on success). Stored
// attachments are looked up among the accounts of `accounts` (the service's manager when null).
mailcore::Ref<mailcore::Data> createMail(const mail_builder::HeaderMap& extraHeaders, int& errorCode,
                                         std::string email, std::string displayName, std::string toaddr,
                                         std::string cc, std::string bcc, std::string subject,
                                         std::string textBody, std::string htmlBody,
                                         std::vector<std::string> att_paths,
                                         std::vector<mail_builder::StoredAttachmentRef> attIds,
                                         AccountManager* accounts = nullptr);

// The message passed through the engine with `mode` (1 sign, 10 encrypt, 11 both) for `sender`;
// nothing on failure. `errorCode` always receives the engine's result (or kEncryptedOutputMissing).
mailcore::Ref<mailcore::Data> createEncryMail(mailcore::Ref<mailcore::Data> message, int mode, int& errorCode,
                                              const std::string& sender);

// The message with "Bcc: <bcc>" in front of its To line. The message itself when there is nothing
// to add or it cannot be placed (no header block, a Bcc line already there, no To line); nothing
// when the text would break out of its line (CR or LF in it).
mailcore::Ref<mailcore::Data> addBccToMimeData(const std::string& bcc, const mailcore::Ref<mailcore::Data>& message);
