// The manager's events: creation and change with their reminder and attendees, the exclusion of
// one occurrence, which events count as active, and the listing of a window with its recurrences.
#include <algorithm>
#include <string>

#include "calendar/CCalendarMgr.h"
#include "calendar/IcalConvert.h"
#include "calendar/Recurrence.h"
#include "calendar/RecurrenceRuleCheck.h"
#include "calendar/RecurrenceScale.h"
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

bool CCalendarMgr::refusesRule(const EventRecord& event, const char* call, const std::string* stored) {
  if (event.RRule.empty() || (stored != nullptr && *stored == event.RRule)) return false;
  const calendar::RuleVerdict verdict = calendar::checkRecurrenceRule(event.RRule);
  if (verdict.accepted) return false;
  LOG_ERROR("%s: event %s (%s) not stored: rule %s is refused: %s", call, event.Uid.c_str(), event.Summary.c_str(),
            event.RRule.c_str(), verdict.fault.c_str());
  return true;
}

void CCalendarMgr::warnRefusedRule(const EventRecord& event, const char* source) {
  if (event.RRule.empty()) return;
  const calendar::RuleVerdict verdict = calendar::checkRecurrenceRule(event.RRule);
  if (verdict.accepted) return;
  claimRefusalWarning(event);
  LOG_WARN("%s event %d (%s): rule %s is refused, no occurrence is listed: %s", source, event.Id, event.Uid.c_str(),
           event.RRule.c_str(), verdict.fault.c_str());
}

int CCalendarMgr::CreateVEvent(EventRecord& event) {
  // The front end is never told of an event that would list as another rule, or not at all.
  if (refusesRule(event, "CreateVEvent")) return kRefusedRule;
  return createEvent(event);
}

int CCalendarMgr::createEvent(EventRecord& event, const char* source) {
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
    if (source != nullptr) warnRefusedRule(event, source);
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
  // What a walk of the series learnt, and the excluded dates kept beside it, may be stale now.
  forgetSeries(event.Id);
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
  if (!event.RRule.empty()) {
    // A change that keeps the stored rule (a new title, an excluded date) is not refused for it.
    std::vector<EventRecord> stored;
    if (event.Id != 0) store_->GetEventByID(event.Id, stored);
    if (refusesRule(event, "ModifyVEvent", stored.empty() ? nullptr : &stored.front().RRule)) return kRefusedRule;
  }
  return changeEvent(event, bump);
}

int CCalendarMgr::changeEvent(EventRecord& event, bool bump, const char* source) {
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
    if (source != nullptr) warnRefusedRule(event, source);
    transaction.commit();
  } catch (const CppSQLite3Exception& e) {
    LOG_ERROR("event %d not changed, errcode : %d  msg: %s", event.Id, e.errorCode(), e.errorMessage());
    return -1;
  }
  forgetSeries(event.Id);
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
  // Only the times and the trigger decide the reminder: the event's texts, of any size, stay out
  // of the VEVENT built for it.
  EventRecord times;
  times.DTStart = event.DTStart;
  times.DTEnd = event.DTEnd;
  times.AllDay = event.AllDay;
  times.HasAlarm = event.HasAlarm;
  times.Alarm.Trigger = event.Alarm.Trigger;
  times.Alarm.ActionType = event.Alarm.ActionType;
  const calendar::ComponentPtr vevent = EventToVEvent(times);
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

calendar::RecurrenceClock CCalendarMgr::seriesClock(const EventRecord& event) {
  // A series with a zone runs on that zone's clock; floating and all-day series on the local one.
  // The zone is that of the received text's DTSTART (the listing reads events without their text).
  const icaltimezone* clockZone = localZone_;
  if (!event.AllDay) {
    std::string raw;
    if (store_->GetEventRaw(event.Id, raw) == 0) clockZone = calendar::startZoneOf(raw, localZone_);
  }
  return {clockZone, event.AllDay};
}

namespace {

// Whether libical reads the rule at all: parses it and makes an iterator of it from the start. A
// rule of another scale libical parses is taken as read: making its iterator searches the scale's
// calendar for the first date inside the call, for minutes with some refused shapes.
bool libicalReads(const std::string& rrule, std::int64_t dtStart) {
  icalerror_clear_errno();
  struct icalrecurrencetype rule = icalrecurrencetype_from_string(rrule.c_str());
  bool read = rule.freq != ICAL_NO_RECURRENCE && icalerrno == ICAL_NO_ERROR;
  if (read && calendar::isGregorianScale(rule.rscale)) {
    icalrecur_iterator* iterator = icalrecur_iterator_new(rule, calendar::secondsToIcalTime(dtStart, nullptr, false));
    read = iterator != nullptr;
    if (iterator != nullptr) icalrecur_iterator_free(iterator);
  }
  icalerror_clear_errno();
  // The scale's name is libical's copy.
  if (rule.rscale != nullptr) icalmemory_free_buffer(rule.rscale);
  return read;
}

bool knowsSomething(const calendar::RecurrenceMemo& memo) {
  return memo.ended || memo.holdsPoint() || memo.namesDates || memo.refused;
}

}  // namespace

calendar::RecurrenceMemo CCalendarMgr::seriesMemo(const EventRecord& event, calendar::RecurrenceClock clock) {
  std::lock_guard<std::mutex> lock(seriesMemoMutex_);
  const auto found = seriesMemos_.find(event.Id);
  if (found == seriesMemos_.end()) return {};
  const SeriesMemo& kept = found->second;
  if (kept.rrule != event.RRule || kept.dtStart != event.DTStart || kept.zone != clock.zone ||
      kept.allDay != clock.allDay) {
    return {};
  }
  return kept.memo;
}

bool CCalendarMgr::keepSeriesMemo(const EventRecord& event, calendar::RecurrenceClock clock,
                                  const calendar::RecurrenceMemo& memo, bool capped) {
  if (!knowsSomething(memo) && !capped) return false;
  std::lock_guard<std::mutex> lock(seriesMemoMutex_);
  SeriesMemo& kept = seriesMemos_[event.Id];
  if (kept.rrule != event.RRule || kept.dtStart != event.DTStart || kept.zone != clock.zone ||
      kept.allDay != clock.allDay) {
    SeriesMemo fresh{event.RRule,   event.DTStart, clock.zone,           clock.allDay, {}, false,
                     kept.exDate,   kept.excluded, kept.exDateStored};
    kept = std::move(fresh);
  }
  // Another thread may have learnt something else meanwhile.
  calendar::keepLearnt(kept.memo, memo);
  if (!capped || kept.cappedReported) return false;
  kept.cappedReported = true;
  return true;
}

bool CCalendarMgr::claimRefusalWarning(const EventRecord& event) {
  std::lock_guard<std::mutex> lock(seriesMemoMutex_);
  const auto [warned, first] = refusalsWarned_.try_emplace(event.Id, event.RRule);
  if (first) return true;
  if (warned->second == event.RRule) return false;
  warned->second = event.RRule;
  return true;
}

std::shared_ptr<const calendar::ExcludedDates> CCalendarMgr::seriesExcluded(const EventRecord& event) {
  static const auto kNone = std::make_shared<const calendar::ExcludedDates>();
  if (event.ExDate.empty()) return kNone;
  {
    std::lock_guard<std::mutex> lock(seriesMemoMutex_);
    const auto found = seriesMemos_.find(event.Id);
    if (found != seriesMemos_.end() && found->second.excluded != nullptr && found->second.exDate == event.ExDate) {
      return found->second.excluded;
    }
  }
  auto excluded =
      std::make_shared<const calendar::ExcludedDates>(calendar::ExcludedDates::fromText(event.ExDate, localZone_));
  std::lock_guard<std::mutex> lock(seriesMemoMutex_);
  SeriesMemo& kept = seriesMemos_[event.Id];
  if (kept.exDate != event.ExDate) {
    // A text read with the rest of the event may be one a change has replaced since.
    kept.exDate = event.ExDate;
    kept.exDateStored = false;
  }
  kept.excluded = excluded;
  return excluded;
}

bool CCalendarMgr::storedExDate(int eventId, std::size_t bytes, std::string& exDate) {
  exDate.clear();
  if (bytes == 0) return true;
  std::uint64_t forgotten = 0;
  {
    std::lock_guard<std::mutex> lock(seriesMemoMutex_);
    const auto found = seriesMemos_.find(eventId);
    if (found != seriesMemos_.end() && found->second.exDateStored && found->second.exDate.size() == bytes) {
      exDate = found->second.exDate;
      return true;
    }
    forgotten = seriesForgotten_;
  }
  if (store_->GetEventExDate(eventId, exDate) != 0) return false;
  std::lock_guard<std::mutex> lock(seriesMemoMutex_);
  // A change stored meanwhile may have replaced what was read: it is not kept then.
  if (seriesForgotten_ != forgotten) return true;
  SeriesMemo& kept = seriesMemos_[eventId];
  if (kept.exDate != exDate) {
    kept.exDate = exDate;
    kept.excluded = nullptr;
  }
  kept.exDateStored = true;
  return true;
}

void CCalendarMgr::forgetSeries(int eventId) {
  std::lock_guard<std::mutex> lock(seriesMemoMutex_);
  seriesMemos_.erase(eventId);
  ++seriesForgotten_;
}

calendar::RecurrenceResult CCalendarMgr::seriesStarts(const EventRecord& event, calendar::RecurrenceClock clock, std::int64_t lasting,
                                                 calendar::RecurrenceWindow window, std::size_t most,
                                                 std::vector<std::int64_t>& starts) {
  calendar::RecurrenceMemo memo = seriesMemo(event, clock);
  const std::shared_ptr<const calendar::ExcludedDates> excluded = seriesExcluded(event);
  const calendar::RecurrenceResult walked = calendar::expandRecurrenceExcluding(
      event.RRule, event.DTStart, lasting, clock, localZone_, window, *excluded, {kMaxRecurrenceSteps, most},
      [&](std::int64_t occurrence) { starts.push_back(occurrence); }, &memo);
  // A series stopped by the step bound is reported once: it stops at the same point every time.
  if (keepSeriesMemo(event, clock, memo, walked.capped)) {
    LOG_WARN("event %d (%s): rule %s stopped after %zu occurrences", event.Id, event.Uid.c_str(),
             event.RRule.c_str(), walked.steps);
  }
  // A stored rule that libical takes but that is refused here listed once and lists nothing now: it
  // is reported once a run, unless it was named when it was stored in this run. One libical
  // rejects was never listed, and stays silent.
  if (memo.refused && claimRefusalWarning(event) && libicalReads(event.RRule, event.DTStart)) {
    const calendar::RuleVerdict verdict = calendar::checkRecurrenceRule(event.RRule);
    LOG_WARN("event %d (%s): stored rule %s is refused, no occurrence is listed: %s", event.Id, event.Uid.c_str(),
             event.RRule.c_str(), verdict.accepted ? "its shape cannot be listed" : verdict.fault.c_str());
  }
  return walked;
}

void CCalendarMgr::appendOccurrences(const EventRecord& event, std::int64_t start, std::int64_t end,
                                     std::size_t most, std::vector<std::int64_t>& starts) {
  if (seriesStarts(event, seriesClock(event), event.DTEnd - event.DTStart, {start, end}, most, starts).overflowed) {
    LOG_WARN("event %d (%s): rule %s has more than %zu occurrences in the window: the later ones are left out",
             event.Id, event.Uid.c_str(), event.RRule.c_str(), most);
  }
}

namespace {

// The bytes an event takes in a listing's JSON: its form and a separator, with room for the
// longer numbers of another occurrence.
std::size_t listedBytes(const EventRecord& event) {
  constexpr std::size_t kNumberRoom = 64;
  return calendar::dumpJson(nlohmann::json(event)).size() + 1 + kNumberRoom;
}

// The most occurrences every series may keep so that the series together stay within `countRoom`
// records and `byteRoom` bytes: the same share for each, so that a series with a few occurrences
// keeps them all whatever another one asks for.
std::size_t seriesShare(const std::vector<std::size_t>& counts, const std::vector<std::size_t>& bytes,
                        std::size_t countRoom, std::size_t byteRoom) {
  const auto fits = [&](std::size_t share) {
    std::size_t total = 0;
    std::size_t totalBytes = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      const std::size_t kept = std::min(counts[i], share);
      total += kept;
      totalBytes += kept * bytes[i];
      if (total > countRoom || totalBytes > byteRoom) return false;
    }
    return true;
  };
  std::size_t low = 0;  // fits
  std::size_t high = counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
  if (fits(high)) return high;
  while (high - low > 1) {  // `high` does not fit
    const std::size_t middle = low + (high - low) / 2;
    (fits(middle) ? low : high) = middle;
  }
  return low;
}

}  // namespace

std::vector<EventRecord> CCalendarMgr::GetEventList(int calendarId, std::int64_t start, std::int64_t end) {
  ScopeTimer timer("CCalendarMgr::GetEventList");
  std::vector<EventRecord> recurring;
  store_->GetEventList(calendarId, start, end, recurring, true);
  std::vector<EventRecord> single;
  store_->GetEventList(calendarId, start, end, single, false);

  // The single events come first in the bounds: a flood of occurrences must not hide them.
  std::vector<EventRecord> kept;
  std::size_t keptBytes = 0;
  std::size_t leftOut = 0;
  for (EventRecord& event : single) {
    if (IsEventActive(event) == 0) continue;
    const std::size_t bytes = listedBytes(event);
    if (kept.size() >= kMaxListedEvents || keptBytes + bytes > kMaxListingBytes) {
      ++leftOut;
      continue;
    }
    keptBytes += bytes;
    kept.push_back(std::move(event));
  }
  if (leftOut != 0) {
    LOG_WARN("calendar %d: %zu single events of the window are left out: a listing holds at most %zu events of %zu "
             "bytes",
             calendarId, leftOut, kMaxListedEvents, kMaxListingBytes);
  }

  std::vector<std::size_t> active;
  for (std::size_t i = 0; i < recurring.size(); ++i) {
    if (IsEventActive(recurring[i]) != 0) active.push_back(i);
  }
  // Each series' occurrences, bounded so that the expansion's memory stays bounded too.
  const std::size_t most = active.empty() ? 0
                                          : std::min(kMaxOccurrencesPerEvent,
                                                     std::max<std::size_t>(1, kMaxExpandedOccurrences / active.size()));
  std::vector<std::int64_t> starts;
  std::vector<std::size_t> firstOf(active.size() + 1, 0);
  std::vector<std::size_t> counts(active.size(), 0);
  std::vector<std::size_t> bytes(active.size(), 0);
  for (std::size_t n = 0; n < active.size(); ++n) {
    firstOf[n] = starts.size();
    appendOccurrences(recurring[active[n]], start, end, most, starts);
    counts[n] = starts.size() - firstOf[n];
    if (counts[n] != 0) bytes[n] = listedBytes(recurring[active[n]]);
  }
  firstOf[active.size()] = starts.size();

  const std::size_t share =
      seriesShare(counts, bytes, kMaxListedEvents - kept.size(), kMaxListingBytes - keptBytes);
  std::size_t listed = kept.size();
  for (std::size_t n = 0; n < active.size(); ++n) listed += std::min(counts[n], share);

  // The records are copied once, into their final place.
  std::vector<EventRecord> events;
  events.reserve(listed);
  for (std::size_t n = 0; n < active.size(); ++n) {
    const EventRecord& event = recurring[active[n]];
    if (counts[n] > share) {
      LOG_WARN("event %d (%s): %zu of its %zu occurrences in the window are left out: a listing holds at most %zu "
               "events of %zu bytes",
               event.Id, event.Uid.c_str(), counts[n] - share, counts[n], kMaxListedEvents, kMaxListingBytes);
    }
    const std::int64_t duration = event.DTEnd - event.DTStart;
    const std::size_t last = firstOf[n] + std::min(counts[n], share);
    for (std::size_t i = firstOf[n]; i < last; ++i) {
      events.push_back(event);
      EventRecord& copy = events.back();
      copy.DTStart = starts[i];
      copy.DTEnd = starts[i] + duration;
      if (copy.HasAlarm != 0) copy.Alarm.AlarmTime += starts[i];
    }
  }
  for (EventRecord& event : kept) events.push_back(std::move(event));
  LOG_DEBUG("%s(calid:%d, start:%lld, end:%lld) return event count:%d", "CCalendarMgr::GetEventList", calendarId,
            static_cast<long long>(start), static_cast<long long>(end), static_cast<int>(events.size()));
  return events;
}
