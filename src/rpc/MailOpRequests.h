#pragma once
// How the mail-operation rpcs turn their requests into store operations and the operations'
// outcomes back into answers. Kept apart from the handlers so the tables can be checked alone.

#include <optional>
#include <string>
#include <vector>

#include "email_manager.pb.h"
#include "store/MailOps.h"

namespace mail_requests {

enum Operation : int { kMove = 1, kCopy = 2, kDelete = 3, kSeen = 4, kTag = 5, kTrash = 7, kFlagged = 8 };

// The code and text an rpc answers.
struct Answer {
  int code = 0;
  std::string msg;
};

// The operation that an attribute change of one mail of `folderId` makes; none for an unknown type.
std::optional<MailOp> attrOperation(int attrType, const GRPC::EmailInfo& mail, int folderId);

// One operation per listed mail, in order, with the request's destination.
std::vector<MailOp> listOperations(const GRPC::RemoveEmailParams& request, int operation);

// The texts of the failed deletions, each followed by "\n", in list order ("" when none failed).
std::string deleteFailures(const std::vector<MailOp>& done);

// The message of a move (`remove`) or copy: the texts of single failed mails, each followed by
// "\n", unless an operation failed as a whole, whose text alone is then the message.
std::string moveFailures(const std::vector<MailOp>& done, bool remove);

// The answer to one attachment written by the store's result. `sourceReadKnown`: the result -3 (the
// stored message could not be read) has a text of its own.
Answer saveAttachAnswer(int result, bool sourceReadKnown);

// Whether `name` can stand as one file name inside a folder: not empty, no separator or colon,
// not "." or "..".
bool isPlainFileName(const std::string& name);

// The folder of one temporary attachment file: `tempFolder` with the digest of the file's name and
// the mail's ids, so that one attachment always lands at one path.
std::string tmpAttachFolder(const std::string& tempFolder, const GRPC::AttachInfo& attachment);

}  // namespace mail_requests
