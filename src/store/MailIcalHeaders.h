#pragma once
// The calendar headers of an invitation, a reply or a cancellation that goes out by mail: the
// event's UID, method, the sender's own participation and the sequence number, taken from the
// event JSON of the mail's calendar entry, which is rewritten to match.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/MailBuilder.h"

namespace mail_ical {

// Results of addIcalHeaders and prepareIcalAttachment.
constexpr int kNoHeaders = 0;
constexpr int kHeadersWritten = 1;
// The calendar JSON does not parse, or an invitation has no numeric "Sequence".
constexpr int kInvalidJson = -1;

// Writes "X-P-ICAL-*" headers for an event with the method REQUEST, REPLY or CANCEL and rewrites the
// event into `event`. `accountEmail` picks the sender's own attendee entry.
int addIcalHeaders(const std::string& accountEmail, const std::string& json, mail_builder::HeaderMap& headers,
                   nlohmann::json& event);

// Finds the first calendar entry that is an invitation, writes its headers and replaces the entry
// by the rewritten event; `eventJson` receives that event's text. Stored calendar parts hold
// iCalendar text rather than event JSON, so references never give headers.
int prepareIcalAttachment(const std::string& accountEmail, std::vector<std::string>& entries,
                          mail_builder::HeaderMap& headers, std::string& eventJson);

}  // namespace mail_ical
