#pragma once
// A composed mail as the front end sends it: the record, the files to attach and the attachments
// to copy from stored mails.

#include <string>
#include <utility>
#include <vector>

#include "common.pb.h"
#include "database/DBRecords.h"

// An attachment with a local path is a file to attach; one without is {email_id, index} of a
// stored mail's attachment.
void EmailInfoToMail(const GRPC::EmailInfo& info, MailRecord& mail, std::vector<std::string>& files,
                     std::vector<std::pair<int, int>>& stored);
