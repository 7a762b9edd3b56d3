/*
 * Hands the mail store five SMTP callbacks. The make callback builds a sender that the caller
 * owns. The add and remove callbacks go through SmtpSessionRegistry, so a running send can be
 * cancelled by its session id, and the cancel callback forwards that id.
 */
#include "protocol/smtp/SmtpTransport.h"

#include <memory>

#include "protocol/OutcomeProtocol.h"
#include "protocol/smtp/SmtpProtocol.h"
#include "protocol/smtp/SmtpSessionRegistry.h"

namespace smtp_transport {

void registerTransport() {
  outcome_protocols::Makers makers;
  makers.make = [](const AccountRecord& account) -> std::unique_ptr<OutcomeProtocol> {
    return std::make_unique<SmtpProtocol>(account);
  };
  makers.add = [](const AccountRecord& account) -> OutcomeProtocol* {
    return SmtpSessionRegistry::getInstance()->add(account);
  };
  makers.remove = [](OutcomeProtocol* sender) {
    SmtpSessionRegistry::getInstance()->remove(static_cast<SmtpProtocol*>(sender));
  };
  makers.cancel = [](int sessionId) { SmtpSessionRegistry::getInstance()->cancel(sessionId); };
  // A throwaway sender built from the account runs the probe, which writes what it finds back into
  // that same account.
  makers.detect = [](AccountRecord& account) { return SmtpProtocol(account).DetectiveHost2(account); };
  outcome_protocols::registerMakers(std::move(makers));
}

}  // namespace smtp_transport
