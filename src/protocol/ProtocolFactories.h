#pragma once
// Where the mail store gets receiving protocols and IMAP task queues from. The transport sits above
// the store, so it registers its makers here at start-up; until it does (and in processes that
// never register one) an account has no receiving protocol and no task queue.

#include <functional>
#include <memory>
#include <string>

#include "database/DBRecords.h"
#include "protocol/IMAPTaskManager.h"
#include "protocol/IncomeProtocol.h"

class AccountManager;

namespace protocol_factories {

// Makes the receiving protocol of one receive kind (1 POP3, 2 IMAP) from the account's record.
using IncomeProtocolFactory = std::function<std::unique_ptr<IncomeProtocol>(const AccountRecord&)>;
// Makes the task queue of one IMAP account.
using TaskManagerFactory = std::function<std::unique_ptr<IMAPTaskManager>(AccountManager*, int accountId)>;

// Registration replaces an earlier maker of the same kind; an empty function removes it.
void registerIncomeProtocol(int incomeServer, IncomeProtocolFactory factory);
void registerTaskManager(TaskManagerFactory factory);

// Where a server probe connects for a host name and port it tries. The service connects where it is
// told; only the test build installs a redirection (to loopback test servers).
struct ProbeEndpoint {
  std::string host;
  int port = 0;
};
using ProbeRedirect = std::function<ProbeEndpoint(const std::string& host, int port)>;
void setProbeRedirect(ProbeRedirect redirect);
ProbeEndpoint probeEndpoint(const std::string& host, int port);

// Null when no maker is registered for the kind (or the maker made nothing).
std::unique_ptr<IncomeProtocol> makeIncomeProtocol(const AccountRecord& account);
std::unique_ptr<IMAPTaskManager> makeTaskManager(AccountManager* manager, int accountId);

}  // namespace protocol_factories
