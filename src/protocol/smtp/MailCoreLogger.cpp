/*
 * Turns each piece of connection traffic into log lines, tracking the DATA exchange in three
 * phases. A sent DATA command moves to AwaitingGo, and a received reply starting with 354 moves to
 * Message; any other reply returns to Commands. In the Message phase, sent data only adds to a
 * byte count. The next received reply first writes that count as one sent line, and then the reply
 * itself.
 */
#include "protocol/smtp/MailCoreLogger.h"

#include <strings.h>

#include <utility>

#include "mailcore/MCData.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"

MailCoreLogger::MailCoreLogger(std::string protocolName) : m_protocolName(std::move(protocolName)) {}

const char* MailCoreLogger::logTypeName(int logType) {
  switch (logType) {
    case 0: return "Received data";
    case 1: return "Sent data";
    case 2: return "Sent private data";
    case 3: return "Parse error";
    case 4: return "Error while receiving data";
    case 5: return "Error while sending data";
    case 222: return "Debug message";
    default: return "";
  }
}

std::vector<std::string> MailCoreLogger::linesFor(int logType, const std::string& data) {
  const auto line = [&](int type, const std::string& text) {
    return StrUtil::format("%s logType=%s, %s", m_protocolName.c_str(), logTypeName(type), text.c_str());
  };
  std::vector<std::string> lines;
  if (logType == mailcore::ConnectionLogTypeSent && m_phase == Phase::Message) {
    // Example: three sends of 1000 bytes each add up to "message data: 3000 bytes" when the server
    // answers.
    m_messageBytes += data.size();
    return lines;
  }
  if (logType == mailcore::ConnectionLogTypeReceived) {
    if (m_phase == Phase::Message) {
      lines.push_back(line(mailcore::ConnectionLogTypeSent,
                           StrUtil::format("message data: %zu bytes", m_messageBytes)));
      m_phase = Phase::Commands;
    } else if (m_phase == Phase::AwaitingGo) {
      m_phase = data.compare(0, 3, "354") == 0 ? Phase::Message : Phase::Commands;
      // The count starts from zero for each message.
      m_messageBytes = 0;
    }
  } else if (logType == mailcore::ConnectionLogTypeSent && data.size() >= 4 &&
             strncasecmp(data.c_str(), "DATA", 4) == 0 && (data.size() == 4 || data[4] == '\r')) {
    m_phase = Phase::AwaitingGo;
  }
  // Private data carries credentials: its line never has them, whatever the library handed on.
  lines.push_back(line(logType, logType == mailcore::ConnectionLogTypeSentPrivate ? std::string() : data));
  return lines;
}

void MailCoreLogger::log(void* /*connection*/, mailcore::ConnectionLogType logType, mailcore::Data* data) {
  std::string text;
  // Null or empty data gives an empty text; the bytes are copied as they are.
  if (data != nullptr && data->length() > 0) text.assign(data->bytes(), data->length());
  for (const std::string& line : linesFor(logType, text)) LOG_DEBUG("%s", line.c_str());
}
