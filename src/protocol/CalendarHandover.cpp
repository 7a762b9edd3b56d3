/*
 * Keeps one registered calendar behind a mutex and, for each stored mail, gathers four calendar
 * fields (UID, METHOD, AttendeeStatus, SEQ), either from the mail's X-P-ICAL-* extra headers or
 * from its text/calendar parts. It then either saves the event a mail in an IMAP Sent folder
 * carried, or hands the fields to the calendar to update the stored event. text_calendar_proc
 * takes its own reference to the registered calendar, so a concurrent re-registration cannot
 * destroy the object in use, and it catches every exception.
 */
#include "protocol/CalendarHandover.h"

#include <strings.h>

#include <exception>
#include <mutex>
#include <optional>

#include "mailcore/MailCore.h"
#include "runtime/Logger.h"

namespace calendar_handover {

namespace {

// A function-local static is built on first use, and C++11 makes that first use thread-safe.
std::mutex& registryMutex() {
  static std::mutex mutex;
  return mutex;
}

// Read and replaced only while registryMutex is held.
std::shared_ptr<CalendarMail>& registered() {
  static std::shared_ptr<CalendarMail> calendar;
  return calendar;
}

constexpr std::size_t kMailtoLength = 7;  // "mailto:"

using HeaderMap = std::map<std::string, std::string>;

// A null string gives "", so a missing header value reads the same as an empty one.
std::string utf8(mailcore::String* text) { return text != nullptr ? text->UTF8Characters() : std::string(); }

std::string extraHeader(mailcore::MessageHeader* header, const char* name) {
  return utf8(header->extraHeaderValueForName(mailcore::String::stringWithUTF8Characters(name)));
}

// Checks the header names rather than the value, because extraHeader returns "" both for an absent
// header and for an empty one.
bool hasExtraHeader(mailcore::MessageHeader* header, const char* name) {
  mailcore::Array* names = header->allExtraHeadersNames();
  return names != nullptr && names->containsObject(mailcore::String::stringWithUTF8Characters(name));
}

// MIME types compare without regard to case.
bool isCalendarPart(mailcore::Attachment* part) {
  return part->mimeType() != nullptr && ::strcasecmp(part->mimeType()->UTF8Characters(), "text/calendar") == 0;
}

// The four keys start out empty, so applyMailIcalHeaders always receives all of them. `held` is
// the first event found, and `done` stops the scan once the sender's own attendee entry has been
// found.
struct Scan {
  HeaderMap headers{{"UID", ""}, {"METHOD", ""}, {"AttendeeStatus", ""}, {"SEQ", ""}};
  std::optional<MailEvent> held;
  bool done = false;
};

// One part of the mail's attachment lists.
void scanPart(CalendarMail& calendar, mailcore::Object* object, const std::string& from, Scan& scan) {
  auto* part = dynamic_cast<mailcore::Attachment*>(object);
  if (part == nullptr) {
    LOG_WARN("unkown part not Attachment type is: %s", utf8(object != nullptr ? object->className() : nullptr).c_str());
    return;
  }
  // A part with no data is skipped, so there is nothing to parse.
  if (!isCalendarPart(part) || part->data() == nullptr) return;
  const std::vector<MailEvent> events =
      calendar.parseEvents(std::string(part->data()->bytes(), part->data()->length()));
  if (events.empty()) return;
  const MailEvent& event = events.front();
  // Only the first event found is held, but each later part with events overwrites UID, METHOD and
  // SEQ. With two calendar parts, the headers come from the second and `held` from the first,
  // unless the first matched the sender.
  if (!scan.held) scan.held = event;
  scan.headers["UID"] = event.uid;
  scan.headers["METHOD"] = event.method;
  scan.headers["SEQ"] = std::to_string(event.sequence);
  for (const auto& attendee : event.attendees) {
    if (attendee.first.size() < kMailtoLength) continue;
    if (from.find(attendee.first.substr(kMailtoLength)) != std::string::npos) {
      scan.headers["AttendeeStatus"] = attendee.second;
      scan.done = true;
      return;
    }
  }
}

void scanList(CalendarMail& calendar, mailcore::Array* parts, const std::string& from, Scan& scan) {
  if (parts == nullptr) return;
  // The loop condition ends the scan as soon as a part sets `done`; the inline list is then
  // scanned without entering its loop.
  for (unsigned int i = 0; i < parts->count() && !scan.done; ++i) scanPart(calendar, parts->objectAtIndex(i), from, scan);
}

void handOver(CalendarMail& calendar, const std::string& protocol, mailcore::MessageParser* parser,
              mailcore::MessageHeader* header, const MailRecord& mail, const std::string& account, int folderFlag) {
  Scan scan;
  const char* source = "Attachments";
  // The extra headers win, and attachments are not parsed at all. SEQ defaults to "0". `held`
  // stays empty, so such a mail is never saved as a Sent event.
  if (header != nullptr && hasExtraHeader(header, "X-P-ICAL-UID")) {
    source = "Extra Header";
    scan.headers["UID"] = extraHeader(header, "X-P-ICAL-UID");
    scan.headers["METHOD"] = extraHeader(header, "X-P-ICAL-METHOD");
    scan.headers["AttendeeStatus"] = extraHeader(header, "X-P-ICAL-ATTENDEE-STATUS");
    scan.headers["SEQ"] = hasExtraHeader(header, "X-P-ICAL-SEQ") ? extraHeader(header, "X-P-ICAL-SEQ") : "0";
  } else if (parser != nullptr) {
    scanList(calendar, parser->attachments(), mail.from, scan);
    scanList(calendar, parser->htmlInlineAttachments(), mail.from, scan);
  }

  // An IMAP mail in Sent that carried an event is saved, and its fields are not applied.
  if (protocol == "imap" && folderFlag == kFolderSent && scan.held) {
    calendar.saveMailEvent(account, scan.held->json);
    return;
  }
  // The flags are compared as whole values. For example, 32 (Sent, POP3 or no event) passes, 256
  // fails, and anything below 16 fails.
  const bool calendarFolder = folderFlag >= kFolderInbox && folderFlag != kFolderTrash &&
                              folderFlag != kFolderDrafts && folderFlag != kFolderArchive;
  if (scan.headers["UID"].empty() || !calendarFolder) return;
  LOG_INFO("EventStatusUpdateOnRecv by %s! uid:%s, status:%s, method:%s, from:%s", source,
           scan.headers["UID"].c_str(), scan.headers["AttendeeStatus"].c_str(), scan.headers["METHOD"].c_str(),
           mail.from.c_str());
  calendar.applyMailIcalHeaders(account, mail.from, scan.headers);
}

}  // namespace

void registerCalendarMail(std::shared_ptr<CalendarMail> calendar) {
  std::lock_guard<std::mutex> lock(registryMutex());
  registered() = std::move(calendar);
}

std::shared_ptr<CalendarMail> calendarMail() {
  std::lock_guard<std::mutex> lock(registryMutex());
  return registered();
}

}  // namespace calendar_handover

void text_calendar_proc(const std::string& protocol, mailcore::MessageParser* parser,
                        mailcore::MessageHeader* header, const MailRecord& mail, const std::string& accountAddress,
                        int folderFlag) {
  // This copy keeps the calendar alive even if registerCalendarMail(nullptr) runs meanwhile.
  const std::shared_ptr<calendar_handover::CalendarMail> calendar = calendar_handover::calendarMail();
  if (!calendar) return;
  // The mail is stored already: nothing here may break the receive that called.
  try {
    // The pool spans the whole hand-over, including the header-name strings it creates.
    mailcore::AutoreleasePool pool;
    calendar_handover::handOver(*calendar, protocol, parser, header, mail, accountAddress, folderFlag);
  } catch (const std::exception& e) {
    LOG_ERROR("calendar hand-over of mail %d failed: %s", mail.id, e.what());
  } catch (...) {
    LOG_ERROR("calendar hand-over of mail %d failed with an unknown exception", mail.id);
  }
}
