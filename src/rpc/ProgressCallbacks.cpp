/*
 * Maps the progress events of a receive or a probe onto stream messages. IncomeCallback copies the
 * event type into the code and chooses the fields by type. DetectiveCallback ignores the type and
 * sends every event's text under the fixed code kProbeText.
 */
#include "rpc/ProgressCallbacks.h"

#include "database/DBRecords.h"
#include "rpc/RecordConverters.h"
#include "runtime/StrUtil.h"

std::string streamText(const std::string& text) { return StrUtil::ansiToUtf8(text); }

void IncomeCallback::notify(const ProgressEvent& event) {
  GRPC::IncomeResponseResult message;
  message.set_code(event.type);
  switch (event.type) {
    case kProgressFailed3:
    case kProgressFailed2:
    case kProgressFailed1:
    case kProgressStored:
    case kProgressRefresh:
      message.set_msg(streamText(event.text));
      message.set_current_num(event.current);
      break;
    case kProgressStart:
      message.set_current_num(event.current);
      message.set_total_count(event.total);
      break;
    case kProgressText:
      message.set_msg(streamText(event.text));
      // A text starts the percentage memory afresh, so the next transfer event is sent whatever
      // its value: 90%, then a text, then 10% sends the 10%.
      lastPercent_ = -1;
      break;
    case kProgressTransfer: {
      const int percent = event.percent();
      if (lastPercent_ != -1 && percent <= lastPercent_) return;
      lastPercent_ = percent;
      message.set_current_num(event.current);
      message.set_total_count(event.total);
      message.set_progress(percent);
      break;
    }
    case kProgressItem:
      // An item event without a mail record writes nothing, rather than a message with an empty
      // email.
      if (event.mail == nullptr) return;
      MailToEmailInfo(*event.mail, *message.mutable_email());
      break;
    default:
      return;
  }
  writer_->Write(message);
}

void DetectiveCallback::notify(const ProgressEvent& event) {
  GRPC::AccountResponseResult message;
  message.set_code(kProbeText);
  message.set_msg(streamText(event.text));
  writer_->Write(message);
}
