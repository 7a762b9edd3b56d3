/*
 * Turns each named calendar request into a call on the process's calendar manager or its store,
 * and writes the outcome back as a code plus, in some cases, a JSON text. Every handler parses the
 * request's JSON parameter and reads its members through the strict readers at the top. It then
 * calls the manager and answers through answer, answerCode or answerWhenDone, which decide whether
 * the `json` field is filled. Requests that name a mail attachment go through mailAttachment,
 * which walks account, folder and mail in the mail store and then pulls the part's bytes from the
 * parsed message. calendarJsonFuncs lists the calendar handlers by request name; three more
 * handlers follow outside that list.
 */
#include "calendar/CalendarJsonFuncs.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/CCalendarMgr.h"
#include "json_interface.pb.h"
#include "mailcore/MailCore.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"
#include "runtime/SysUtil.h"
#include "store/AccountManager.h"
#include "store/CFolder.h"
#include "store/CFolderManager.h"
#include "store/CMail.h"

using nlohmann::json;

namespace {

// ---- strict reading of the arguments: a missing member or one of another type throws ----

const json& member(const json& object, const char* name) {
  // Checked first because find on a non-object returns end(), which would otherwise report every
  // member as missing.
  if (!object.is_object()) throw std::invalid_argument("the arguments are not a JSON object");
  const auto found = object.find(name);
  if (found == object.end()) throw std::invalid_argument(std::string("missing member \"") + name + "\"");
  return *found;
}

const json& numberMember(const json& object, const char* name) {
  const json& value = member(object, name);
  // Integers and floating-point numbers both pass; the get<> in the callers converts, so 2.7 read
  // through intArg gives 2.
  if (!value.is_number()) throw std::invalid_argument(std::string("member \"") + name + "\" is not a number");
  return value;
}

int intArg(const json& object, const char* name) { return numberMember(object, name).get<int>(); }

std::int64_t int64Arg(const json& object, const char* name) {
  return numberMember(object, name).get<std::int64_t>();
}

std::string textArg(const json& object, const char* name) {
  const json& value = member(object, name);
  if (!value.is_string()) throw std::invalid_argument(std::string("member \"") + name + "\" is not a text");
  return value.get<std::string>();
}

std::vector<int> intListArg(const json& object, const char* name) {
  const json& value = member(object, name);
  if (!value.is_array()) throw std::invalid_argument(std::string("member \"") + name + "\" is not a list");
  std::vector<int> list;
  // One non-number element rejects the whole list; an empty array gives an empty vector.
  for (const json& item : value) {
    if (!item.is_number()) throw std::invalid_argument(std::string("member \"") + name + "\" holds a non-number");
    list.push_back(item.get<int>());
  }
  return list;
}

// json::parse throws on text that is not JSON, which leaves the handler before anything is written
// to the response.
json parseParam(const GRPC::json_input_parameter* request) { return json::parse(request->json_param()); }

// Code and dumped value are set together; importICalFile passes 0 here even when its inner step
// failed, carrying that code inside the value.
void answer(GRPC::json_result* response, int code, const json& value) {
  response->set_code(code);
  response->set_json(calendar::dumpJson(value));
}

// The code alone; `json` stays empty.
void answerCode(GRPC::json_result* response, int code) { response->set_code(code); }

// The value (an event, the request as read, a result list) goes with the code when the operation
// succeeded; `json` stays empty otherwise.
void answerWhenDone(GRPC::json_result* response, int result, const json& value) {
  // Example: a create returning 0 answers code 0 with the record; one returning -2 answers -2 with
  // `json` left empty.
  if (result == 0) {
    answer(response, result, value);
  } else {
    answerCode(response, result);
  }
}

CCalendarMgr& manager() { return *CCalendarMgr::getInstance(); }

// Only Id is set and every other field keeps EventRecord's defaults, so handlers that answer with
// it send an event carrying just its id.
EventRecord blankEvent(int id) {
  EventRecord event;
  event.Id = id;
  return event;
}

// ---- the handlers ----

grpc::Status getEventList(grpc::ServerContext*, const GRPC::json_input_parameter* request,
                          GRPC::json_result* response) {
  const json param = parseParam(request);
  // Members are read as end, start, CalendarID, so a request missing several of them reports end
  // first.
  const std::int64_t end = int64Arg(param, "end");
  const std::int64_t start = int64Arg(param, "start");
  const int calendarId = intArg(param, "CalendarID");
  // Always code 0; the list is written by dumpEventList, which shares one dumped text across
  // consecutive occurrences of the same event.
  response->set_code(0);
  response->set_json(calendar::dumpEventList(manager().GetEventList(calendarId, start, end)));
  return grpc::Status::OK;
}

grpc::Status getCalendarList(grpc::ServerContext*, const GRPC::json_input_parameter* request,
                             GRPC::json_result* response) {
  const json param = parseParam(request);
  answer(response, 0, manager().GetCalendarList(textArg(param, "Account")));
  return grpc::Status::OK;
}

grpc::Status createCalendar(grpc::ServerContext*, const GRPC::json_input_parameter* request,
                            GRPC::json_result* response) {
  // get<CalendarRecord> goes through from_json, whose at() calls throw when any calendar key is
  // missing.
  CalendarRecord calendar = parseParam(request).get<CalendarRecord>();
  const int result = manager().store().CreateCalendar(calendar);
  // Answered with the record as it stands after the store call, and only when that call returned
  // 0.
  answerWhenDone(response, result, calendar);
  return grpc::Status::OK;
}

grpc::Status modifyCalendar(grpc::ServerContext*, const GRPC::json_input_parameter* request,
                            GRPC::json_result* response) {
  const CalendarRecord calendar = parseParam(request).get<CalendarRecord>();
  const int result = manager().store().ModifyCalendar(calendar);
  // The timer is flushed after the store change whatever result came back; createCalendar does not
  // flush.
  manager().FlushTimer();
  answerCode(response, result);
  return grpc::Status::OK;
}

grpc::Status deleteCalendar(grpc::ServerContext*, const GRPC::json_input_parameter* request,
                            GRPC::json_result* response) {
  const CalendarRecord calendar = parseParam(request).get<CalendarRecord>();
  const int result = manager().store().DeleteCalendar(calendar);
  manager().FlushTimer();
  answerCode(response, result);
  return grpc::Status::OK;
}

grpc::Status createVEvent(grpc::ServerContext*, const GRPC::json_input_parameter* request,
                          GRPC::json_result* response) {
  EventRecord event = parseParam(request).get<EventRecord>();
  // Unlike the calendar calls this goes through the manager, not straight to the store, and the
  // answer carries the event after that call.
  const int result = manager().CreateVEvent(event);
  answerWhenDone(response, result, event);
  return grpc::Status::OK;
}

grpc::Status createVEventByICalString(grpc::ServerContext*, const GRPC::json_input_parameter* request,
                                      GRPC::json_result* response) {
  const json param = parseParam(request);
  const std::string text = textArg(param, "icalString");
  const int calendarId = intArg(param, "CalendarID");
  const int result = manager().CreateVEventByICalString(calendarId, text);
  // On success the answer echoes the parsed request, not a stored event.
  answerWhenDone(response, result, param);
  return grpc::Status::OK;
}

grpc::Status modifyVEvent(grpc::ServerContext*, const GRPC::json_input_parameter* request,
                          GRPC::json_result* response) {
  EventRecord event = parseParam(request).get<EventRecord>();
  const int result = manager().ModifyVEvent(event, true);
  answerWhenDone(response, result, event);
  return grpc::Status::OK;
}

grpc::Status deleteVEvent(grpc::ServerContext*, const GRPC::json_input_parameter* request,
                          GRPC::json_result* response) {
  // Only EventId is read; on success the answer is the blank event from blankEvent.
  const EventRecord event = blankEvent(intArg(parseParam(request), "EventId"));
  const int result = manager().store().DeleteVEvent(event.Id);
  // Flushed after the delete regardless of its result, as for calendars.
  manager().FlushTimer();
  answerWhenDone(response, result, event);
  return grpc::Status::OK;
}

grpc::Status modifyRRuleVEvent(grpc::ServerContext*, const GRPC::json_input_parameter* request,
                               GRPC::json_result* response) {
  const json param = parseParam(request);
  // Times after 2038 are valid occurrences too.
  const std::int64_t exDate = int64Arg(param, "ExDate");
  // NewEvent must be a whole event record; its ID names the series being changed and is taken out
  // before the record goes to the manager.
  EventRecord event = member(param, "NewEvent").get<EventRecord>();
  const int seriesId = event.Id;
  // Both ids are cleared so the record handed on carries no id of the series or of its alarm; the
  // series id travels as a separate argument.
  event.Id = 0;
  event.Alarm.Id = 0;
  const int result = manager().ModifyRRuleVEvent(event, seriesId, exDate);
  answerWhenDone(response, result, event);
  return grpc::Status::OK;
}

grpc::Status deleteRRuleVEvent(grpc::ServerContext*, const GRPC::json_input_parameter* request,
                               GRPC::json_result* response) {
  const json param = parseParam(request);
  const EventRecord event = blankEvent(intArg(param, "EventId"));
  const std::int64_t exDate = int64Arg(param, "ExDate");
  // Removing one occurrence is done by AddExDate on the series with the occurrence's time, not by
  // a store delete.
  const int result = manager().AddExDate(event, exDate);
  answerWhenDone(response, result, event);
  return grpc::Status::OK;
}

grpc::Status convertIcalStringToJson(grpc::ServerContext*, const GRPC::json_input_parameter* request,
                                     GRPC::json_result* response) {
  // The member is "IcalString" here, while createVEventByICalString reads "icalString"; names are
  // matched case-sensitively.
  const std::string text = textArg(parseParam(request), "IcalString");
  json events;
  // The manager fills `events`; they are answered only when it returns 0.
  const int result = manager().IcalStringToJson(text, events);
  answerWhenDone(response, result, events);
  return grpc::Status::OK;
}

// The stored mail a request names, with the text of its attachment at "Index".
struct MailAttachment {
  // Stays false until account, folder and mail are all found.
  bool found = false;
  std::string missing;  // when not found: what the request names that is not stored
  std::string accountAddress;
  std::string mailId;
  std::string from;
  std::string text;
  // -1 until attachmentBytes runs; then -1 (no stored message data), -3 (no parts of the chosen
  // kind), 1 (row index past the parsed list) or 0 (read).
  int readCode = -1;
};

// The bytes of a stored mail's attachment: its part in the stored message, among the HTML-inline
// parts or the attachments as the row says. A position beyond the list is a part inside a TNEF
// container, read at position 0 (read code 1).
std::string attachmentBytes(CMail& mail, const AttachRecord& attachment, int& readCode) {
  // The pool releases the parser and arrays made in this call when the function returns; the bytes
  // are copied into a std::string before then.
  mailcore::AutoreleasePool pool;
  readCode = -1;
  mailcore::Data* data = mail.getMailData();
  if (data == nullptr) return std::string();
  mailcore::MessageParser* parser = mailcore::MessageParser::messageParserWithData(data);
  // is_inline == 1 picks the HTML-inline list; any other value picks the attachments list.
  mailcore::Array* parts = attachment.is_inline == 1 ? parser->htmlInlineAttachments() : parser->attachments();
  if (parts == nullptr || parts->count() == 0) {
    readCode = -3;
    return std::string();
  }
  // A negative row index is read as position 0.
  unsigned int position = attachment.index >= 0 ? static_cast<unsigned int>(attachment.index) : 0;
  readCode = 0;
  // Example: a row with index 3 and a parsed list of 2 parts sets read code 1; the text then comes
  // back empty, since only read code 0 returns bytes.
  if (position >= parts->count()) {
    readCode = 1;
    position = 0;
  }
  auto* part = dynamic_cast<mailcore::Attachment*>(parts->objectAtIndex(position));
  if (part == nullptr || part->data() == nullptr || readCode != 0) return std::string();
  // Copied with an explicit length, so zero bytes inside the part are kept.
  return std::string(part->data()->bytes(), part->data()->length());
}

MailAttachment mailAttachment(const json& param) {
  MailAttachment result;
  // All four members are read before any lookup, so a malformed request throws even when the
  // account does not exist.
  const int accountId = intArg(param, "AccountId");
  const int folderId = intArg(param, "FolderId");
  const int emailId = intArg(param, "EmailId");
  const int index = intArg(param, "Index");
  AccountManager* accounts = AccountManager::getInstance();
  const AccountRecord* account = accounts->getAccountById(accountId);
  // A missing account and an account without a folder manager both end with the same message.
  CFolderManager* folders = account != nullptr ? accounts->folderManagerOf(accountId) : nullptr;
  if (folders == nullptr) {
    result.missing = "no account " + std::to_string(accountId);
    return result;
  }
  const auto folder = folders->folder(folderId);
  if (folder == nullptr) {
    result.missing = "no folder " + std::to_string(folderId) + " in account " + std::to_string(accountId);
    return result;
  }
  const auto mail = folder->getMailById(static_cast<unsigned>(emailId));
  if (mail == nullptr) {
    result.missing = "no mail " + std::to_string(emailId) + " in folder " + std::to_string(folderId) +
                     " of account " + std::to_string(accountId);
    return result;
  }
  const CMail::Record record = mail->getEmailInfo(false);
  const std::vector<AttachRecord> attachments = mail->attachments();
  // The index is checked against the mail's stored attachment rows, not the parsed message; out of
  // range throws, unlike the not-found cases, which return.
  if (index < 0 || static_cast<std::size_t>(index) >= attachments.size()) {
    throw std::out_of_range("attachment index " + std::to_string(index) + " outside the mail's list");
  }
  result.found = true;
  result.accountAddress = account->email;
  result.mailId = std::to_string(mail->id());
  result.from = record->from;
  // readCode is written through the reference as the bytes are read.
  result.text = attachmentBytes(*mail, attachments[static_cast<std::size_t>(index)], result.readCode);
  return result;
}

// The bare address of a From text, parsed as one mailbox; empty when it holds none.
std::string senderAddress(const std::string& from) {
  // The pool frees the parsed address when the function returns; the mailbox text is copied into
  // the std::string first.
  mailcore::AutoreleasePool pool;
  mailcore::Address* address =
      mailcore::Address::addressWithRFC822String(mailcore::String::stringWithUTF8Characters(from.c_str()));
  // A From text with a display name and angle brackets yields only the mailbox part; text that
  // parses to no mailbox yields empty.
  if (address == nullptr || address->mailbox() == nullptr) return std::string();
  return address->mailbox()->UTF8Characters();
}

// A request whose account, folder or mail is not stored did nothing: -1, and `json` stays empty.
grpc::Status answerNotFound(GRPC::json_result* response, const char* call, const MailAttachment& attachment) {
  // Logged with the calling request's name and the text mailAttachment built.
  LOG_ERROR("%s: %s", call, attachment.missing.c_str());
  answerCode(response, -1);
  return grpc::Status::OK;
}

grpc::Status convertIcalAttachmentToJson(grpc::ServerContext*, const GRPC::json_input_parameter* request,
                                         GRPC::json_result* response) {
  const MailAttachment attachment = mailAttachment(parseParam(request));
  // An attachment index out of range has already thrown inside mailAttachment; only not-found
  // cases reach answerNotFound.
  if (!attachment.found) return answerNotFound(response, "ConvertIcalAttachmentToJson", attachment);
  json events;
  const int result = manager().IcalStringToJson(attachment.text, events);
  answerWhenDone(response, result, events);
  return grpc::Status::OK;
}

grpc::Status deleteAlerts(grpc::ServerContext*, const GRPC::json_input_parameter* request,
                          GRPC::json_result* response) {
  const json param = parseParam(request);
  // Keeps the first nonzero result while every id is still tried; example: results 0, -5, -7
  // answer -5.
  int firstFailure = 0;
  for (int id : intListArg(param, "AlertIDs")) {
    const int result = manager().store().DeleteAlert(id);
    if (firstFailure == 0) firstFailure = result;
  }
  answerWhenDone(response, firstFailure, param);
  return grpc::Status::OK;
}

grpc::Status remindLateAlert(grpc::ServerContext*, const GRPC::json_input_parameter* request,
                             GRPC::json_result* response) {
  const json param = parseParam(request);
  const std::vector<int> ids = intListArg(param, "AlertIDs");
  const std::int64_t newTime = int64Arg(param, "NewTime");
  // One manager call for all ids; the answer echoes the request on success.
  const int result = manager().RemindLateAlert(ids, newTime);
  answerWhenDone(response, result, param);
  return grpc::Status::OK;
}

grpc::Status getEventStatus(grpc::ServerContext*, const GRPC::json_input_parameter* request,
                            GRPC::json_result* response) {
  // Not const: GetEventStatus receives param as its last argument, and the answer is this same
  // object after the call.
  json param = parseParam(request);
  const MailAttachment attachment = mailAttachment(param);
  if (!attachment.found) return answerNotFound(response, "GetEventStatus", attachment);
  manager().GetEventStatus(attachment.accountAddress, senderAddress(attachment.from), "email", attachment.mailId,
                           attachment.text, param);
  // The code is the attachment's read code, not anything from GetEventStatus, so a read code of 1
  // answers 1 with `json` empty even though the manager ran.
  answerWhenDone(response, attachment.readCode, param);
  return grpc::Status::OK;
}

grpc::Status importPublishCal(grpc::ServerContext*, const GRPC::json_input_parameter* request,
                              GRPC::json_result* response) {
  const json param = parseParam(request);
  const MailAttachment attachment = mailAttachment(param);
  if (!attachment.found) return answerNotFound(response, "ImportPublishCal", attachment);
  manager().ImportPublishCal(senderAddress(attachment.from), "email", attachment.mailId, attachment.text);
  // As in getEventStatus, the answer's code comes from reading the attachment, not from
  // ImportPublishCal.
  answerWhenDone(response, attachment.readCode, param);
  return grpc::Status::OK;
}

grpc::Status exportPublishCal(grpc::ServerContext*, const GRPC::json_input_parameter* request,
                              GRPC::json_result* response) {
  std::vector<int> ids = intListArg(parseParam(request), "EventIDs");
  // Starts as an array, so if the manager adds nothing the answer is "[]" rather than null; the
  // code is always 0.
  json events = json::array();
  manager().ExportPublishCal(ids, events);
  answer(response, 0, events);
  return grpc::Status::OK;
}

grpc::Status importICalFile(grpc::ServerContext*, const GRPC::json_input_parameter* request,
                            GRPC::json_result* response) {
  const json param = parseParam(request);
  const std::string path = textArg(param, "path");
  const int calendarId = intArg(param, "calId");
  CalendarRecord calendar;
  json result;
  // The outer code is always 0; the lookup's or import's code travels inside the value as "code",
  // with "json" holding {"count": n} only when both return 0.
  result["code"] = manager().store().GetCalendarById(calendarId, calendar);
  // Compares the stored JSON number with 0; the import runs only when the calendar was found.
  if (result["code"] == 0) {
    int count = 0;
    result["code"] = manager().ImportICalFile(calendar, path, &count);
    if (result["code"] == 0) result["json"] = json{{"count", count}};
  }
  answer(response, 0, result);
  return grpc::Status::OK;
}


}  // namespace

// A function-local static is built once on first call, so every caller gets the same vector in the
// same order.
const std::vector<CalendarJsonFunc>& calendarJsonFuncs() {
  // In registration order.
  static const std::vector<CalendarJsonFunc> funcs = {
      {"GetEventList", &getEventList},
      {"GetCalendarList", &getCalendarList},
      {"CreateCalendar", &createCalendar},
      {"ModifyCalendar", &modifyCalendar},
      {"DeleteCalendar", &deleteCalendar},
      {"CreateVEvent", &createVEvent},
      {"CreateVEventByICalString", &createVEventByICalString},
      {"ModifyVEvent", &modifyVEvent},
      {"DeleteVEvent", &deleteVEvent},
      {"ModifyRRuleVEvent", &modifyRRuleVEvent},
      {"DeleteRRuleVEvent", &deleteRRuleVEvent},
      {"ConvertIcalStringToJson", &convertIcalStringToJson},
      {"ConvertIcalAttachmentToJson", &convertIcalAttachmentToJson},
      {"DeleteAlerts", &deleteAlerts},
      {"RemindLateAlert", &remindLateAlert},
      {"GetEventStatus", &getEventStatus},
      {"ImportPublishCal", &importPublishCal},
      {"ExportPublishCal", &exportPublishCal},
      {"ImportICalFile", &importICalFile},
  };
  return funcs;
}

grpc::Status IsAutoRun(grpc::ServerContext*, const GRPC::json_input_parameter* request,
                       GRPC::json_result* response) {
  // Reads a text under the current user's registry root and answers 1 when it equals expectValue,
  // else 0; `json` stays empty.
  const json param = parseParam(request);
  const std::string path = textArg(param, "path");
  const std::string key = textArg(param, "key");
  const std::string expected = textArg(param, "expectValue");
  std::string value;
  SysUtil::readRegistryString(StrUtil::utf8ToWide(path), StrUtil::utf8ToWide(key), platform::RegistryRoot::CurrentUser,
                              value);
  answerCode(response, value == expected ? 1 : 0);
  return grpc::Status::OK;
}

grpc::Status CancelSendMail(grpc::ServerContext*, const GRPC::json_input_parameter* request,
                            GRPC::json_result* response) {
  // An id that names no running send (or no number at all) is answered like any other: 0.
  answerCode(response, AccountManager::getInstance()->cancelSendMail(textArg(parseParam(request), "sessionID")));
  return grpc::Status::OK;
}

grpc::Status RegisterDeviceChangeNotify(grpc::ServerContext*, const GRPC::json_input_parameter* request,
                                        GRPC::json_result* response) {
  // The handle is only checked to be a number; the call then answers 0.
  intArg(parseParam(request), "handle");
  answerCode(response, 0);
  return grpc::Status::OK;
}
