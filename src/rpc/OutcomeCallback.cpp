/*
 * Turns each progress event of a send into one OutcomeResponseResult whose code is the event's
 * type, and writes it to the call's stream. Event types not listed in the switch write nothing.
 */
#include "rpc/OutcomeCallback.h"

#include "rpc/ProgressCallbacks.h"

#include "runtime/ProgressEvent.h"

void OutcomeCallback::notify(const ProgressEvent& event) {
  GRPC::OutcomeResponseResult response;
  response.set_code(event.type);
  switch (event.type) {
    case kProgressFailed2:
    case kProgressFailed1:
    case kProgressText:
    case kProgressRefresh:
      response.set_msg(streamText(event.text));
      break;
    case kProgressStart:
    case kProgressItem:
    case kProgressStored:
    case kProgressStepFailed:
      response.set_msg(streamText(event.text));
      response.set_current_num(event.current);
      response.set_total_count(event.total);
      break;
    case kProgressTransfer: {
      const int percent = event.percent();
      // The first transfer event always goes out, because m_lastPercent starts at -1. After that a
      // repeat is dropped: 40 followed by 40 sends only the first. Unlike IncomeCallback, no text
      // event resets this memory.
      if (m_lastPercent != -1 && percent <= m_lastPercent) return;
      m_lastPercent = percent;
      response.set_current_num(event.current);
      response.set_total_count(event.total);
      response.set_progress(percent);
      break;
    }
    default:
      return;
  }
  // A client that went away does not stop the send: its events are simply lost.
  m_writer->Write(response, grpc::WriteOptions());
}
