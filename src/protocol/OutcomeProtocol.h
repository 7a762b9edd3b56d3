#pragma once
// The sending protocol of one account, as the mail store sees it. The transport sits above the
// store, so it registers its makers here at start-up; until it does, an account cannot send and
// every maker answers with nothing.

#include <functional>
#include <memory>

#include "database/DBRecords.h"

class AbstractCallback;

namespace mailcore {
class Data;
}

class OutcomeProtocol {
 public:
  // The result of a send that was cancelled, at whatever step: never taken for "sent".
  static constexpr int kCancelled = 9999;

  virtual ~OutcomeProtocol();

  // The receiver of the send's events; not owned, set before sendMail.
  virtual void setCallback(AbstractCallback* callback) = 0;
  // Sends one complete message: 0 when the server took it, kCancelled, or the failure code.
  virtual int sendMail(mailcore::Data* message) = 0;
  // Asks a running send to stop, from any thread; 0.
  virtual int cancel() = 0;
  // Whether a cancel has been asked for; read by the sending thread between its steps.
  virtual bool cancelRequested() const = 0;
  // The id the front end cancels a registered send by; 0 for a sender that is not registered.
  virtual int sessionId() const = 0;
};

namespace outcome_protocols {

struct Makers {
  // A sender for one operation, owned by the caller (drafts sent as stored, receipts).
  std::function<std::unique_ptr<OutcomeProtocol>(const AccountRecord&)> make;
  // A sender registered for cancellation; it lives until `remove`.
  std::function<OutcomeProtocol*(const AccountRecord&)> add;
  std::function<void(OutcomeProtocol*)> remove;
  // Cancels the registered send with that id; an unknown id changes nothing.
  std::function<void(int sessionId)> cancel;
  // Probes the outgoing server of the account's address and writes what answers into it.
  std::function<bool(AccountRecord&)> detect;
};

// Replaces the makers registered before; empty makers unregister the transport.
void registerMakers(Makers makers);

// Null / nothing / false while no transport is registered.
std::unique_ptr<OutcomeProtocol> make(const AccountRecord& account);
OutcomeProtocol* add(const AccountRecord& account);
void remove(OutcomeProtocol* sender);
void cancel(int sessionId);
bool detect(AccountRecord& account);

}  // namespace outcome_protocols
