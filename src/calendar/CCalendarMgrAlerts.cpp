// The manager's reminders: the alerts of the coming day, their sending to the front end (once per
// alert and time), postponing, and the timer that drives them.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>

#include "calendar/CCalendarMgr.h"
#include "database/CppSQLite3.h"
#include "runtime/FrontMessageQueue.h"
#include "runtime/Logger.h"

namespace {

constexpr const char* kLastMakeAlertTime = "LAST_MAKE_ALERT_TIME";
constexpr int kStatusPostponed = 4;

bool parseSeconds(const std::string& text, std::int64_t& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  value = parsed;
  return true;
}

// Of a reminder's occurrences in the window (in time order), the one its alert row belongs to:
// the earliest whose reminder is still to come; when every reminder in the window lies before it
// (a reminder set days ahead of its event), the last one.
const EventRecord& alertOccurrence(const std::vector<const EventRecord*>& occurrences, std::int64_t from) {
  for (const EventRecord* occurrence : occurrences) {
    if (occurrence->Alarm.AlarmTime >= from) return *occurrence;
  }
  return *occurrences.back();
}

void takeTexts(AlertRecord& alert, const AlarmRecord& alarm) {
  alert.ActionType = alarm.ActionType;
  alert.Summary = alarm.Summary;
  alert.Description = alarm.Description;
}

}  // namespace

AlertRecord CCalendarMgr::MakeAlertRecord(const EventRecord& occurrence) {
  AlertRecord alert;
  alert.ReminderId = occurrence.Alarm.Id;
  takeTexts(alert, occurrence.Alarm);
  alert.Status = occurrence.Alarm.Status;
  alert.AlarmTime = occurrence.Alarm.AlarmTime;
  alert.StartTime = occurrence.DTStart;
  return alert;
}

void CCalendarMgr::placeAlerts(const std::vector<const EventRecord*>& occurrences, std::int64_t from,
                               std::int64_t current, std::vector<AlertRecord>& created, std::int64_t& recomputeAt) {
  const EventRecord& target = alertOccurrence(occurrences, from);
  std::vector<AlertRecord> rows;
  if (store_->GetAlerts(rows, target.Alarm.Id) != 0) return;
  if (rows.empty()) {
    created.push_back(MakeAlertRecord(target));
    return;
  }
  const std::int64_t duration = target.DTEnd - target.DTStart;
  for (AlertRecord& row : rows) {
    takeTexts(row, target.Alarm);
    const std::int64_t rowEnd = row.StartTime + duration;
    if (row.Status == kStatusPostponed && row.AlarmTime >= from) {
      // A postponed alert keeps its time and occurrence until it has been sent.
    } else if (row.StartTime == target.DTStart) {
      if (row.Status != kStatusPostponed) row.AlarmTime = target.Alarm.AlarmTime;
    } else if (row.StartTime < target.DTStart && rowEnd >= current && target.Alarm.AlarmTime > current) {
      // The row's occurrence is still going on: the user may still dismiss or postpone what was
      // shown for it. It moves on when that occurrence ends or the next reminder is due.
      const std::int64_t moveAt = std::min(rowEnd + 1, target.Alarm.AlarmTime);
      recomputeAt = recomputeAt == 0 ? moveAt : std::min(recomputeAt, moveAt);
    } else {
      // Another occurrence: its reminder is a new one, live again even when the last one was
      // dismissed or postponed.
      row.StartTime = target.DTStart;
      row.AlarmTime = target.Alarm.AlarmTime;
      row.Status = target.Alarm.Status;
    }
    store_->UpdateAlert(row);
  }
}

// What the reminder computation over [from, to] looks at, in the form GetEventList gives it, of the
// events of every shown calendar that are active and have a reminder: each single event of the window
// and the following day, and of each series at most two occurrences: the one its alert row goes with
// (the earliest of the window whose reminder is still to come, else the last of the window) and its
// first after the window. Listing every occurrence of the window instead would cost a series that
// recurs every second 86,400 occurrences for its one alert, at every change of the calendar.
std::vector<EventRecord> CCalendarMgr::reminderOccurrences(std::int64_t from, std::int64_t to) {
  const std::int64_t lookAhead = to + kAlertWindowSeconds;
  // The series are read without their excluded dates, which the series' memo mostly holds.
  std::vector<EventRecord> recurring;
  std::vector<std::size_t> exDateBytes;
  store_->GetRecurringEventsWithoutExDates(recurring, exDateBytes);
  std::vector<EventRecord> single;
  store_->GetEventList(0, from, lookAhead, single, false);
  const auto reminded = [this](const EventRecord& event) {
    return event.HasAlarm != 0 && event.Alarm.Id != 0 && IsEventActive(event) != 0;
  };

  std::vector<EventRecord> found;
  for (std::size_t n = 0; n < recurring.size(); ++n) {
    EventRecord& series = recurring[n];
    if (!reminded(series)) continue;
    if (!storedExDate(series.Id, exDateBytes[n], series.ExDate)) {
      LOG_ERROR("event %d (%s): its excluded dates are not read; its reminder waits for the next computation",
                series.Id, series.Uid.c_str());
      continue;
    }
    const calendar::RecurrenceClock clock = seriesClock(series);
    const std::int64_t duration = series.DTEnd - series.DTStart;
    // The stored reminder is an offset from the start.
    const std::int64_t reminderOffset = series.Alarm.AlarmTime;
    std::vector<std::int64_t> starts;
    // Occurrences are asked for by their start alone (lasting 0): one still lasting at `from`
    // starts at `from - duration` or later.
    const calendar::RecurrenceResult first =
        seriesStarts(series, clock, 0, {std::max(from - duration, from - reminderOffset), to}, 1, starts);
    if (first.capped) continue;  // the later windows would stop there too
    std::int64_t last = 0;
    if (starts.empty() && lastStartIn(series, clock, from, to, last)) starts.push_back(last);
    seriesStarts(series, clock, 0, {to + 1, lookAhead}, 1, starts);
    // What follows needs no excluded dates, which may be long.
    series.ExDate.clear();
    series.ExDate.shrink_to_fit();
    for (const std::int64_t start : starts) {
      found.push_back(series);
      EventRecord& occurrence = found.back();
      occurrence.DTStart = start;
      occurrence.DTEnd = start + duration;
      occurrence.Alarm.AlarmTime += start;
    }
  }
  for (EventRecord& event : single) {
    if (reminded(event)) found.push_back(std::move(event));
  }
  return found;
}

bool CCalendarMgr::lastStartIn(const EventRecord& event, calendar::RecurrenceClock clock, std::int64_t from,
                               std::int64_t to, std::int64_t& last) {
  // Windows growing back from `to` keep the walk short where the expansion starts near its window:
  // a series that recurs every second has 86,400 occurrences in a day. A rule walked from its first
  // occurrence anyway is walked once.
  const std::int64_t earliest = from - (event.DTEnd - event.DTStart);
  const bool startsNear = calendar::startsNearWindow(event.RRule, clock.allDay);
  for (std::int64_t span = 60;; span *= 2) {
    const std::int64_t start = startsNear ? std::max(earliest, to - span) : earliest;
    std::vector<std::int64_t> starts;
    const calendar::RecurrenceResult walked =
        seriesStarts(event, clock, 0, {start, to}, kMaxOccurrencesPerEvent, starts);
    if (!starts.empty()) {
      last = starts.back();
      return true;
    }
    if (start <= earliest || walked.capped) return false;
  }
}

int CCalendarMgr::makeAlertsLocked(std::vector<AlertRecord>& future, std::vector<AlertRecord>& due,
                                   std::int64_t* recomputeAt) {
  const std::int64_t current = now();
  std::int64_t from = current;
  std::string stored;
  std::int64_t last = 0;
  // A time stored by a clock that was ahead counts as now: it must not silence the reminders
  // until then.
  if (store_->GetConfig(kLastMakeAlertTime, stored) == 0 && parseSeconds(stored, last)) {
    from = std::min(last, current) + 1;
  }
  const std::int64_t to = current + kAlertWindowSeconds;
  // One more day is read only to know when the next occurrence beyond the window needs its alert.
  const std::vector<EventRecord> occurrences = reminderOccurrences(from, to);

  // One alert row per reminder: a recurring event's occurrences share theirs.
  std::map<int, std::vector<const EventRecord*>> byReminder;
  std::map<int, const EventRecord*> beyondWindow;
  std::vector<int> order;
  for (const EventRecord& occurrence : occurrences) {
    if (occurrence.HasAlarm == 0 || occurrence.Alarm.Id == 0) continue;
    if (occurrence.DTStart > to) {
      beyondWindow.emplace(occurrence.Alarm.Id, &occurrence);
      continue;
    }
    std::vector<const EventRecord*>& list = byReminder[occurrence.Alarm.Id];
    if (list.empty()) order.push_back(occurrence.Alarm.Id);
    list.push_back(&occurrence);
  }
  // The computation runs again just before the reminder of an occurrence that is not in the window
  // yet: by then that occurrence is in it, and its alert is on time. (A reminder set a day or more
  // ahead of its event is found only when the event enters the window, and is sent late.)
  std::int64_t moveAt = 0;
  for (const auto& entry : beyondWindow) {
    const EventRecord& next = *entry.second;
    const std::int64_t reminder = next.Alarm.AlarmTime;
    if (reminder < from || next.DTStart - reminder >= kAlertWindowSeconds) continue;
    moveAt = moveAt == 0 ? reminder - 1 : std::min(moveAt, reminder - 1);
  }
  try {
    CStore::Transaction transaction(*store_);
    std::vector<AlertRecord> created;
    for (int reminderId : order) placeAlerts(byReminder[reminderId], from, current, created, moveAt);
    store_->CreateAlerts(created);
    store_->SetConfig(kLastMakeAlertTime, std::to_string(current));
    transaction.commit();
  } catch (const CppSQLite3Exception& e) {
    LOG_ERROR("alerts not made, errcode : %d  msg: %s", e.errorCode(), e.errorMessage());
  }
  if (recomputeAt != nullptr) *recomputeAt = moveAt;
  store_->GetAlerts(future, due, from);
  return 0;
}

int CCalendarMgr::MakeAlerts(std::vector<AlertRecord>& future, std::vector<AlertRecord>& due) {
  std::lock_guard<std::mutex> computing(alertComputation_);
  return makeAlertsLocked(future, due, nullptr);
}

Timer::Plan CCalendarMgr::timerPlan() {
  Timer::Plan plan;
  std::vector<AlertRecord> due;
  // The due alerts are sent before another computation can move their rows.
  std::lock_guard<std::mutex> computing(alertComputation_);
  makeAlertsLocked(plan.future, due, &plan.recomputeAt);
  if (!due.empty()) NotifyAlert(std::move(due), Timer::kLate);
  return plan;
}

std::vector<AlertRecord> CCalendarMgr::CalendarTimerCallback() { return timerPlan().future; }

void CCalendarMgr::NotifyAlert(std::vector<AlertRecord> alerts, int kind) {
  if (kind == Timer::kClockChange || kind == Timer::kDayChange) {
    pushFront(kind == Timer::kClockChange ? "TIMECHANGE" : "DAYCHANGE", std::to_string(now()));
    return;
  }
  std::vector<AlertRecord> sending;
  {
    std::lock_guard<std::mutex> lock(notifiedMutex_);
    for (AlertRecord& alert : alerts) {
      // Sent once for its id and time: a row that moved to a later occurrence is a new reminder.
      const auto found = notified_.find(alert.Id);
      if (found != notified_.end() && found->second.AlarmTime == alert.AlarmTime) continue;
      alert.NotifyType = kind;
      notified_[alert.Id] = alert;
      sending.push_back(std::move(alert));
    }
  }
  if (!sending.empty()) pushFront("NotifyAlert", calendar::dumpJson(nlohmann::json(sending)));
}

void CCalendarMgr::pushFront(const std::string& type, const std::string& text) {
  if (options_.frontPush) {
    options_.frontPush(type, text);
  } else {
    FrontMessageQueue::getInstance()->push(nullptr, type, text);
  }
}

int CCalendarMgr::RemindLateAlert(const std::vector<int>& alertIds, std::int64_t newTime) {
  int firstFailure = 0;
  for (int id : alertIds) {
    AlertRecord alert;
    int result = store_->GetAlertByID(id, alert);
    if (result == 0 && alert.Id != 0) {
      alert.AlarmTime = newTime;
      alert.Status = kStatusPostponed;
      result = store_->UpdateAlert(alert);
      if (result == 0) RemoveNotifiedAlert(alert.ReminderId);
    }
    if (firstFailure == 0) firstFailure = result;
  }
  FlushTimer();
  return firstFailure;
}

void CCalendarMgr::AddNotifiedAlert(const AlertRecord& alert) {
  std::lock_guard<std::mutex> lock(notifiedMutex_);
  notified_[alert.Id] = alert;
}

void CCalendarMgr::RemoveNotifiedAlert(int reminderId) {
  std::lock_guard<std::mutex> lock(notifiedMutex_);
  for (auto entry = notified_.begin(); entry != notified_.end(); ++entry) {
    if (entry->second.ReminderId == reminderId) {
      notified_.erase(entry);
      return;
    }
  }
}

std::map<int, AlertRecord> CCalendarMgr::GetNotifiedAlerts() {
  std::lock_guard<std::mutex> lock(notifiedMutex_);
  return notified_;
}

int CCalendarMgr::FlushTimer() {
  if (!timer_) return 0;
  // The timer's threads need the store, which this thread's transaction holds: the operation that
  // opened it flushes once it has ended.
  if (CStore::Transaction::openOnThisThread()) return 0;
  return timer_->FlushTimer();
}

int CCalendarMgr::localDay(std::int64_t seconds) const {
  return calendar::secondsToIcalTime(seconds, localZone_, true).day;
}

void CCalendarMgr::startTimer() {
  timer_ = std::make_unique<Timer>(
      timerClock_, [this](std::vector<AlertRecord> alerts, int kind) { NotifyAlert(std::move(alerts), kind); },
      [this] { return timerPlan(); }, [this](std::int64_t seconds) { return localDay(seconds); });
  timer_->Start();
  timer_->StartTimeWatcher();
}
