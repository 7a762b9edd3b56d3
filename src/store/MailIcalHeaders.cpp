/*
 * Turns the event JSON of a mail's calendar entry into X-P-ICAL-* headers for a REQUEST, REPLY or
 * CANCEL. prepareIcalAttachment walks the attachment entries, hands each IcalJson value to
 * addIcalHeaders, and on success swaps the entry for the event that call rewrote. For REQUEST and
 * CANCEL the registered calendar may raise the sequence, and every Partstat is cleared.
 */
#include "store/MailIcalHeaders.h"

#include <cctype>
#include <memory>

#include <nlohmann/json.hpp>

#include "runtime/Logger.h"
#include "store/SendCalendar.h"

namespace mail_ical {
namespace {

// A missing key and a non-string value both give "", so callers test only for empty text.
std::string textOf(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Keeps what follows the last colon, upper-cased: "METHOD:request" gives "REQUEST".
std::string methodOf(const nlohmann::json& event) {
  std::string method = textOf(event, "Method");
  const std::size_t colon = method.rfind(':');
  if (colon != std::string::npos) method.erase(0, colon + 1);
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return method;
}

}  // namespace

int addIcalHeaders(const std::string& accountEmail, const std::string& json, mail_builder::HeaderMap& headers,
                   nlohmann::json& event) {
  // Parsing with exceptions off yields a discarded value instead of throwing; `event` is
  // overwritten even when the call then fails.
  event = nlohmann::json::parse(json, nullptr, false);
  if (event.is_discarded()) {
    LOG_ERROR("calendar JSON of the mail does not parse: %.1024s", json.c_str());
    return kInvalidJson;
  }
  if (!event.is_object()) return kNoHeaders;  // a list of events is published, never invited
  const std::string method = methodOf(event);
  const std::string uid = textOf(event, "Uid");
  if (uid.empty() || (method != "REPLY" && method != "REQUEST" && method != "CANCEL")) return kNoHeaders;
  const auto sequenceField = event.find("Sequence");
  if (sequenceField == event.end() || !sequenceField->is_number_integer()) {
    LOG_ERROR("calendar JSON of %s has no numeric Sequence", uid.c_str());
    return kInvalidJson;
  }
  int sequence = sequenceField->get<int>();

  // Headers are written only from here on, so every earlier return leaves `headers` as it was.
  event["Method"] = "METHOD:" + method;
  event["Uid"] = uid;
  headers["X-P-ICAL-UID"] = uid;
  headers["X-P-ICAL-METHOD"] = method;
  const auto attendees = event.find("Atts");
  const bool hasAttendees = attendees != event.end() && attendees->is_array();
  if (hasAttendees) {
    for (const nlohmann::json& attendee : *attendees) {
      if (!attendee.is_object()) continue;
      if (textOf(attendee, "Email").find(accountEmail) != std::string::npos) {
        // Read before the Partstat values are cleared below, so the header carries the sender's
        // status as the JSON gave it.
        headers["X-P-ICAL-ATTENDEE-STATUS"] = textOf(attendee, "Partstat");
        break;
      }
    }
  }
  if (method == "REQUEST" || method == "CANCEL") {
    if (std::shared_ptr<SendCalendar> calendar = send_calendar::calendar()) {
      // Example: the JSON says Sequence 2 and the calendar answers 3, so both the event and
      // X-P-ICAL-SEQ carry 3; an answer of 0 keeps 2.
      const int next = calendar->GetNextSequence(accountEmail, json);
      if (next != 0) {
        sequence = next;
        event["Sequence"] = sequence;
      }
    }
    if (hasAttendees) {
      for (nlohmann::json& attendee : event["Atts"]) {
        if (attendee.is_object()) attendee["Partstat"] = "";
      }
    }
  }
  headers["X-P-ICAL-SEQ"] = std::to_string(sequence);
  return kHeadersWritten;
}

int prepareIcalAttachment(const std::string& accountEmail, std::vector<std::string>& entries,
                          mail_builder::HeaderMap& headers, std::string& eventJson) {
  for (std::string& entry : entries) {
    const auto [type, value] = mail_builder::splitAttachmentEntry(entry);
    if (type != "IcalJson") continue;
    nlohmann::json event;
    const int result = addIcalHeaders(accountEmail, value, headers, event);
    // An unparsable entry ends the search at once, while an entry without headers is passed over
    // and the next IcalJson entry is tried.
    if (result == kInvalidJson) return kInvalidJson;
    if (result == kHeadersWritten) {
      eventJson = event.dump();
      entry = "IcalJson|" + eventJson;
      return kHeadersWritten;
    }
  }
  return kNoHeaders;
}

}  // namespace mail_ical
