/*
 * Turns SMTP byte counts into transfer events, and thins them out for large messages.
 */
#include "protocol/smtp/CSMTPProgressCallback.h"

#include "runtime/AbstractCallback.h"
#include "runtime/ProgressEvent.h"

void CSMTPProgressCallback::bodyProgress(mailcore::SMTPSession* /*session*/, unsigned int current,
                                         unsigned int maximum) {
  if (m_receiver == nullptr) return;
  // Example: with 262144 bytes or more in all, calls 0, 100, 200 and so on are reported, plus the
  // last one.
  if (maximum < kThinningFrom || current == maximum || m_calls % kReportEvery == 0) {
    const ProgressEvent event(kProgressTransfer, static_cast<int>(current), static_cast<int>(maximum));
    m_receiver->notify(event);
  }
  ++m_calls;
}
