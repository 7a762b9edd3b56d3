// The manager's events: creation and change with their reminder and attendees, the exclusion of
// one occurrence, which events count as active, and the listing of a window with its recurrences.
#include <string>

#include "calendar/CCalendarMgr.h"
#include "calendar/IcalConvert.h"
#include "calendar/Recurrence.h"
#include "database/CppSQLite3.h"
#include "runtime/Logger.h"

namespace {

bool contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

}  // namespace

int CCalendarMgr::storeEvent(EventRecord& event) {
  int result = store_->CreateVEvent(event);
  if (result != 0) return result;
  if (event.HasAlarm != 0) {
    event.Alarm.EventId = event.Id;
    event.Alarm.Summary = event.Summary;
    event.Alarm.Description = event.Description;
    if ((result = store_->CreateVAlarm(event.Alarm)) != 0) return result;
  }
  if (event.HasAttendee != 0) {
    for (AttendeeRecord& attendee : event.Atts) {
      attendee.EventId = event.Id;
      if ((result = store_->CreateAttendees(attendee)) != 0) return result;
    }
  }
  return 0;
}

int CCalendarMgr::CreateVEvent(EventRecord& event) {
  event.TimeStamp = event.LastModified = now();
  if (event.HasAlarm != 0) CalcAlarmTime(event);
  const int givenId = event.Id;
  try {
    CStore::Transaction transaction(*store_);
    const int result = storeEvent(event);
    if (result != 0) {
      event.Id = givenId;
      return result;
    }
    transaction.commit();
  } catch (const CppSQLite3Exception& e) {
    LOG_ERROR("event %s not stored, errcode : %d  msg: %s", event.Uid.c_str(), e.errorCode(), e.errorMessage());
    event.Id = givenId;
    return -1;
  }
  if (event.HasAlarm != 0) FlushTimer();
  return 0;
}

int CCalendarMgr::storeChange(EventRecord& event) {
  int result = store_->ModifyVEvent(event);
  if (result != 0) return result;
  if (event.HasAlarm != 0) {
    CalcAlarmTime(event);
    event.Alarm.Summary = event.Summary;
    event.Alarm.Description = event.Description;
    if (event.Alarm.Id != 0) {
      if ((result = store_->ModifyVAlarm(event.Alarm)) != 0) return result;
      EventRecord reset = event;
      if ((result = store_->UpdateAlertsByEvent(reset, true, 0)) != 0) return result;
    } else {
      AlarmRecord stored;
      if ((result = store_->GetAlarmByEvtID(event.Id, stored)) != 0) return result;
      if (stored.Id != 0) {
        event.Alarm.Id = stored.Id;
        result = store_->ModifyVAlarm(event.Alarm);
      } else {
        event.Alarm.EventId = event.Id;
        result = store_->CreateVAlarm(event.Alarm);
      }
      if (result != 0) return result;
    }
    RemoveNotifiedAlert(event.Alarm.Id);
  } else if ((result = store_->DeleteVAlarmByEventID(event.Id)) != 0) {
    return result;
  }
  if ((result = store_->DeleteAttendeesByEventID(event.Id)) != 0) return result;
  if (event.HasAttendee != 0) {
    for (AttendeeRecord& attendee : event.Atts) {
      attendee.Id = 0;
      attendee.EventId = event.Id;
      if ((result = store_->CreateAttendees(attendee)) != 0) return result;
    }
  }
  return 0;
}

int CCalendarMgr::ModifyVEvent(EventRecord& event, bool bump) {
  const bool ownOrPublished = event.Method.empty() || contains(event.Method, "PUBLISH");
  if (bump && ownOrPublished) {
    ++event.Sequence;
    event.LastModified = now();
  }
  if (event.Id == 0) return 0;
  try {
    CStore::Transaction transaction(*store_);
    const int result = storeChange(event);
    if (result != 0) return result;
    transaction.commit();
  } catch (const CppSQLite3Exception& e) {
    LOG_ERROR("event %d not changed, errcode : %d  msg: %s", event.Id, e.errorCode(), e.errorMessage());
    return -1;
  }
  FlushTimer();
  return 0;
}

int CCalendarMgr::AddExDate(const EventRecord& event, std::int64_t occurrence) {
  std::vector<EventRecord> stored;
  store_->GetEventByID(event.Id, stored);
  if (stored.empty()) return 1;
  EventRecord series = stored.front();
  // Occurrences are matched by their local date, for timed and all-day events alike.
  const std::string date = calendar::localDateDigits(occurrence, localZone_);
  series.ExDate = series.ExDate.empty() ? date : series.ExDate + "," + date;
  return ModifyVEvent(series, true);
}

int CCalendarMgr::ModifyRRuleVEvent(EventRecord& event, int seriesId, std::int64_t occurrence) {
  const int givenId = event.Id;
  try {
    CStore::Transaction transaction(*store_);
    int result = CreateVEvent(event);
    if (result == 0) {
      EventRecord series;
      series.Id = seriesId;
      result = AddExDate(series, occurrence);
    }
    if (result != 0) {
      event.Id = givenId;
      return result;
    }
    transaction.commit();
  } catch (const CppSQLite3Exception& e) {
    LOG_ERROR("occurrence of event %d not split off, errcode : %d  msg: %s", seriesId, e.errorCode(), e.errorMessage());
    event.Id = givenId;
    return -1;
  }
  FlushTimer();
  return 0;
}

void CCalendarMgr::CalcAlarmTime(EventRecord& event) {
  const calendar::ComponentPtr vevent = EventToVEvent(event);
  const calendar::ZoneScope zones(vevent.get(), localZone_);
  AlarmRecord alarm;
  if (calendar::ParseVAlarm(zones, vevent.get(), alarm) != 0) return;
  event.Alarm.AlarmTime = alarm.AlarmTime - event.DTStart;
}

int CCalendarMgr::IsEventActive(const EventRecord& event) {
  if (contains(event.Status, "CANCELLED") || contains(event.Method, "CANCEL")) return 0;
  if (contains(event.Method, "REPLY") && event.HasAttendee != 0) {
    for (const AttendeeRecord& attendee : event.Atts) {
      if (contains(attendee.Partstat, "DECLINED")) return 0;
    }
  }
  if (contains(event.Method, "REQUEST")) {
    CalendarRecord calendar;
    if (store_->GetCalendarById(event.CalendarId, calendar) == 0 && calendar.ID != 0) {
      for (const AttendeeRecord& attendee : event.Atts) {
        if (attendee.Partstat.empty() && !calendar.Account.empty() &&
            attendee.Email.find(calendar.Account) != std::string::npos) {
          return 0;
        }
      }
    }
  }
  return 1;
}

void CCalendarMgr::appendOccurrences(const EventRecord& event, std::int64_t start, std::int64_t end,
                                     std::vector<std::int64_t>& starts) {
  const calendar::RecurrenceResult walked = calendar::expandRecurrence(
      event.RRule, event.DTStart, event.DTEnd - event.DTStart, localZone_, {start, end},
      calendar::excludedDates(event.ExDate), kMaxRecurrenceSteps,
      [&](std::int64_t occurrence) { starts.push_back(occurrence); });
  if (walked.capped) {
    LOG_WARN("event %d (%s): rule %s stopped after %zu occurrences", event.Id, event.Uid.c_str(),
             event.RRule.c_str(), walked.steps);
  }
}

std::vector<EventRecord> CCalendarMgr::GetEventList(int calendarId, std::int64_t start, std::int64_t end) {
  ScopeTimer timer("CCalendarMgr::GetEventList");
  std::vector<EventRecord> recurring;
  store_->GetEventList(calendarId, start, end, recurring, true);
  std::vector<EventRecord> single;
  store_->GetEventList(calendarId, start, end, single, false);

  // The occurrences are counted first: the records are copied once, into their final place.
  std::vector<std::int64_t> starts;
  std::vector<std::size_t> firstOf(recurring.size() + 1, 0);
  for (std::size_t i = 0; i < recurring.size(); ++i) {
    firstOf[i] = starts.size();
    if (IsEventActive(recurring[i]) != 0) appendOccurrences(recurring[i], start, end, starts);
  }
  firstOf[recurring.size()] = starts.size();

  std::vector<EventRecord> events;
  events.reserve(starts.size() + single.size());
  for (std::size_t i = 0; i < recurring.size(); ++i) {
    const EventRecord& event = recurring[i];
    const std::int64_t duration = event.DTEnd - event.DTStart;
    for (std::size_t n = firstOf[i]; n < firstOf[i + 1]; ++n) {
      events.push_back(event);
      EventRecord& copy = events.back();
      copy.DTStart = starts[n];
      copy.DTEnd = starts[n] + duration;
      if (copy.HasAlarm != 0) copy.Alarm.AlarmTime += starts[n];
    }
  }
  for (EventRecord& event : single) {
    if (IsEventActive(event) != 0) events.push_back(std::move(event));
  }
  LOG_DEBUG("%s(calid:%d, start:%lld, end:%lld)\n return event count:%d", "CCalendarMgr::GetEventList", calendarId,
            static_cast<long long>(start), static_cast<long long>(end), static_cast<int>(events.size()));
  return events;
}
