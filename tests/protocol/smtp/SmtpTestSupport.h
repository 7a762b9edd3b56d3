#pragma once
// What the SMTP sender tests share: an account for a sink, a message, and a callback that records
// the events of a send.

#include <mutex>
#include <string>
#include <vector>

#include "database/DBRecords.h"
#include "runtime/AbstractCallback.h"
#include "runtime/ProgressEvent.h"
#include "support/peers/DovecotPeer.h"

namespace smtptest {

// Keeps only the ProgressEvent fields the tests compare.
struct Event {
  int type;
  std::string text;
  int current;
  int total;
};

class RecordingCallback : public AbstractCallback {
 public:
  void notify(const ProgressEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({event.type, event.text, event.current, event.total});
  }
  // Returns a copy, so callers iterate without the lock while notify keeps appending.
  std::vector<Event> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Works on a snapshot from events(), which makes it safe to poll from eventually while a send
  // runs.
  bool saw(int type) const {
    for (const Event& event : events()) {
      if (event.type == type) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

inline AccountRecord sinkAccount(int port, int outcomeSsl = 0, const std::string& password = "secret1") {
  AccountRecord account;
  account.email = "alice@example.test";
  account.account = "alice@example.test";
  account.password = password;
  account.outcome_host = "127.0.0.1";
  account.outcome_port = port;
  account.outcome_ssl = outcomeSsl;
  account.outcome_auth = 0;
  return account;
}

inline std::string testMessage(std::size_t bodySize = 200) {
  return testpeers::makeTestMessage("Hello", "Alice <alice@example.test>", "Bob <bob@example.test>, carol@example.test",
                                    bodySize, "");
}

}  // namespace smtptest
