#pragma once
// The calendar hand-over of received mail: once the IMAP download or the POP3 receive has stored a
// mail, text_calendar_proc decides whether it concerns a calendar event and hands it on. The
// calendar sits above the receiving side, so it registers what it does with such mail at start-up
// (registerCalendarMail); until it has, the hand-over does nothing.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "database/DBRecords.h"

namespace mailcore {
class MessageHeader;
class MessageParser;
}  // namespace mailcore

namespace calendar_handover {

// What the hand-over needs of one event of a calendar text.
struct MailEvent {
  std::string uid;
  std::string method;  // the whole "METHOD:..." line
  int sequence = 0;
  // Each attendee's ATTENDEE value (with its mailto: prefix) and PARTSTAT text, in order.
  std::vector<std::pair<std::string, std::string>> attendees;
  std::string json;  // the event in the calendar's JSON form
};

class CalendarMail {
 public:
  virtual ~CalendarMail() = default;
  // The events of a calendar text, in document order; empty when nothing could be read.
  virtual std::vector<MailEvent> parseEvents(const std::string& text) = 0;
  // Records the event that a mail in the account's Sent folder carried.
  virtual void saveMailEvent(const std::string& account, const std::string& eventJson) = 0;
  // Updates the stored event a received mail speaks of ("UID", "METHOD", "AttendeeStatus", "SEQ").
  virtual void applyMailIcalHeaders(const std::string& account, const std::string& from,
                                    const std::map<std::string, std::string>& headers) = 0;
};

// Replaces the registered calendar (null removes it).
void registerCalendarMail(std::shared_ptr<CalendarMail> calendar);
std::shared_ptr<CalendarMail> calendarMail();

// Folder flags the hand-over tells apart.
constexpr int kFolderInbox = 16;
constexpr int kFolderSent = 32;
constexpr int kFolderTrash = 256;
constexpr int kFolderDrafts = 512;
constexpr int kFolderArchive = 4096;

}  // namespace calendar_handover

// `protocol`: "imap" or "pop3"; `parser` and `header`: the stored mail's parse; `mail`: its record
// as stored (its From text is read); `accountAddress`: the receiving account's address;
// `folderFlag`: the flag of the folder the mail was stored in. Never throws; nothing is returned.
void text_calendar_proc(const std::string& protocol, mailcore::MessageParser* parser,
                        mailcore::MessageHeader* header, const MailRecord& mail, const std::string& accountAddress,
                        int folderFlag);
