// Sending mail: the cancellation of a running send by its session id.

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "protocol/OutcomeProtocol.h"
#include "runtime/Logger.h"
#include "store/AccountManager.h"

int AccountManager::cancelSendMail(const std::string& sessionId) {
  LOG_INFO("cancel send mail session id:%s", sessionId.c_str());
  char* end = nullptr;
  errno = 0;
  const long id = std::strtol(sessionId.c_str(), &end, 10);
  if (sessionId.empty() || end == nullptr || *end != '\0' || errno != 0 || id <= 0 || id > INT32_MAX) return 0;
  outcome_protocols::cancel(static_cast<int>(id));
  return 0;
}
