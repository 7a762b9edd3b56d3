#pragma once
// Writes an SMTP session's traffic to the log (when the marker file "DEBUG_SMTP" exists). The
// message itself is logged only as its size: a mail's text has no place in the log.

#include <cstddef>
#include <string>
#include <vector>

#include "mailcore/session/MCSessionTypes.h"

class MailCoreLogger : public mailcore::ConnectionLogger {
 public:
  explicit MailCoreLogger(std::string protocolName);

  void log(void* connection, mailcore::ConnectionLogType logType, mailcore::Data* data) override;
  static const char* logTypeName(int logType);

  // The lines log() writes for one piece of traffic: none while a message's text goes out, whose
  // size is written once the server answers it.
  std::vector<std::string> linesFor(int logType, const std::string& data);

 private:
  enum class Phase { Commands, AwaitingGo, Message };

  std::string m_protocolName;
  Phase m_phase = Phase::Commands;
  std::size_t m_messageBytes = 0;
};
