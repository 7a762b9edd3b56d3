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
                               std::vector<AlertRecord>& created) {
  const EventRecord& target = alertOccurrence(occurrences, from);
  std::vector<AlertRecord> rows;
  if (store_->GetAlerts(rows, target.Alarm.Id) != 0) return;
  if (rows.empty()) {
    created.push_back(MakeAlertRecord(target));
    return;
  }
  for (AlertRecord& row : rows) {
    takeTexts(row, target.Alarm);
    if (row.Status == kStatusPostponed && row.AlarmTime >= from) {
      // A postponed alert keeps its time and occurrence until it has been sent.
    } else if (row.StartTime != target.DTStart) {
      // Another occurrence: its reminder is a new one, live again even when the last one was
      // dismissed or postponed.
      row.StartTime = target.DTStart;
      row.AlarmTime = target.Alarm.AlarmTime;
      row.Status = target.Alarm.Status;
    } else if (row.Status != kStatusPostponed) {
      row.AlarmTime = target.Alarm.AlarmTime;
    }
    store_->UpdateAlert(row);
  }
}

int CCalendarMgr::makeAlertsLocked(std::vector<AlertRecord>& future, std::vector<AlertRecord>& due) {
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
  const std::vector<EventRecord> occurrences = GetEventList(0, from, to);

  // One alert row per reminder: a recurring event's occurrences share theirs.
  std::map<int, std::vector<const EventRecord*>> byReminder;
  std::vector<int> order;
  for (const EventRecord& occurrence : occurrences) {
    if (occurrence.HasAlarm == 0 || occurrence.Alarm.Id == 0) continue;
    std::vector<const EventRecord*>& list = byReminder[occurrence.Alarm.Id];
    if (list.empty()) order.push_back(occurrence.Alarm.Id);
    list.push_back(&occurrence);
  }
  try {
    CStore::Transaction transaction(*store_);
    std::vector<AlertRecord> created;
    for (int reminderId : order) placeAlerts(byReminder[reminderId], from, created);
    store_->CreateAlerts(created);
    store_->SetConfig(kLastMakeAlertTime, std::to_string(current));
    transaction.commit();
  } catch (const CppSQLite3Exception& e) {
    LOG_ERROR("alerts not made, errcode : %d  msg: %s", e.errorCode(), e.errorMessage());
  }
  store_->GetAlerts(future, due, from);
  return 0;
}

int CCalendarMgr::MakeAlerts(std::vector<AlertRecord>& future, std::vector<AlertRecord>& due) {
  std::lock_guard<std::mutex> computing(alertComputation_);
  return makeAlertsLocked(future, due);
}

std::vector<AlertRecord> CCalendarMgr::CalendarTimerCallback() {
  std::vector<AlertRecord> future;
  std::vector<AlertRecord> due;
  // The due alerts are sent before another computation can move their rows.
  std::lock_guard<std::mutex> computing(alertComputation_);
  makeAlertsLocked(future, due);
  if (!due.empty()) NotifyAlert(std::move(due), Timer::kLate);
  return future;
}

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
      [this] { return CalendarTimerCallback(); }, [this](std::int64_t seconds) { return localDay(seconds); });
  timer_->Start();
  timer_->StartTimeWatcher();
}
