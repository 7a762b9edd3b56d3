#include "protocol/IncomeProtocol.h"

IncomeProtocol::~IncomeProtocol() = default;

void IncomeProtocol::setCallback(AbstractCallback* callback) { m_callback = callback; }

int IncomeProtocol::StoreFlag(const std::string& /*folderName*/, std::uint32_t /*uid*/, int /*op*/, int /*flag*/) {
  return kNotSupported;
}

void IncomeProtocol::updateSession() {}

int IncomeProtocol::FetchFolders(std::vector<FolderRecord>& /*folders*/) { return kNotSupported; }
