/*
 * Gives the base incoming-mail protocol its defaults. setCallback stores the callback pointer and
 * updateSession does nothing. Each folder, flag, count and deletion operation answers
 * kNotSupported without touching its arguments. A protocol overrides only what it serves, so
 * callers must expect kNotSupported from any of these.
 */
#include "protocol/IncomeProtocol.h"

IncomeProtocol::~IncomeProtocol() = default;

// Kept as a plain pointer that replaces any earlier one; nothing here frees it.
void IncomeProtocol::setCallback(AbstractCallback* callback) { m_callback = callback; }

int IncomeProtocol::StoreFlag(const std::string& /*folderName*/, std::uint32_t /*uid*/, int /*op*/, int /*flag*/) {
  return kNotSupported;
}

// There is no session to refresh by default, and no error is reported.
void IncomeProtocol::updateSession() {}

int IncomeProtocol::deleteMessagesByUid(const std::vector<std::string>& /*uids*/) { return kNotSupported; }
int IncomeProtocol::GetInboxCount(int* /*count*/) { return kNotSupported; }

int IncomeProtocol::FetchFolders(std::vector<FolderRecord>& /*folders*/) { return kNotSupported; }

int IncomeProtocol::CreateFolder(const std::string& /*name*/) { return kNotSupported; }
int IncomeProtocol::RenameFolder(const std::string& /*name*/, const std::string& /*newName*/) { return kNotSupported; }
int IncomeProtocol::DeleteFolder(const std::string& /*name*/) { return kNotSupported; }
int IncomeProtocol::FolderExists(const std::string& /*name*/) { return kNotSupported; }
int IncomeProtocol::ClearFolder(const std::string& /*name*/) { return kNotSupported; }
int IncomeProtocol::DeleteEx(const std::string& /*folderName*/, const std::vector<std::uint32_t>& /*uids*/) {
  return kNotSupported;
}
// `newUids` is left untouched, so it must not be read when kNotSupported comes back.
int IncomeProtocol::MoveMsgs(const std::string& /*source*/, const std::string& /*destination*/,
                             const std::vector<std::uint32_t>& /*uids*/, std::vector<std::uint32_t>* /*newUids*/) {
  return kNotSupported;
}
int IncomeProtocol::CopyMsgs(const std::string& /*source*/, const std::string& /*destination*/,
                             const std::vector<std::uint32_t>& /*uids*/, std::vector<std::uint32_t>* /*newUids*/) {
  return kNotSupported;
}
