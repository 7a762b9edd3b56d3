#pragma once
// Turns the library's byte counts of one transmission into transfer events. A large message
// reports only every hundredth call (and the last), so that the front end is not flooded.

#include "mailcore/session/MCSessionTypes.h"

class AbstractCallback;

class CSMTPProgressCallback : public mailcore::SMTPProgressCallback {
 public:
  // Below this many bytes in all, every call is reported.
  static constexpr unsigned kThinningFrom = 0x40000;
  static constexpr unsigned kReportEvery = 100;

  explicit CSMTPProgressCallback(AbstractCallback* receiver) : m_receiver(receiver) {}

  void bodyProgress(mailcore::SMTPSession* session, unsigned int current, unsigned int maximum) override;

 private:
  AbstractCallback* m_receiver;  // not owned
  unsigned m_calls = 0;
};
