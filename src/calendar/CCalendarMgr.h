#pragma once
// The calendar manager: the process-wide owner of calendars.db, the calendar's local time zone,
// the built-in calendars (work, life, holidays and the yearly work days) and the iCalendar
// exchange: invitations, replies, cancellations and published calendars carried by mail.
//
// The local zone of every calendar rule (all-day dates, floating times) is the manager's zone:
// "LOCAL_TIME_ZONE_ID" when set, else "Asia/Shanghai"; never the process's TZ.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/CStore.h"
#include "calendar/CalendarRecords.h"
#include "calendar/IcalSupport.h"
#include "calendar/Recurrence.h"
#include "calendar/Timer.h"

class CCalendarMgr {
 public:
  // Seconds since 1970 (UTC).
  using Clock = std::function<std::int64_t()>;

  struct Options {
    std::string installDir;  // holds "config/" (zone data, holiday and work-day files)
    std::string userDir;     // holds calendars.db and the list of imported work-day files
    Clock clock;             // the system clock when empty
    // Runs inside the first run's transaction right after the schema statements (crash tests).
    std::function<void()> afterSchemaHook;
    // Runs inside an import's transaction after each stored event (crash tests).
    std::function<void()> afterImportedEventHook;
    // Runs inside the recompute of stored instants after each event read again (crash tests).
    std::function<void()> afterRecomputedEventHook;
    // The reminder timer's clock; the system's when empty. Without `clock`, the manager reads the
    // time from it too.
    std::shared_ptr<TimerClock> timerClock;
    // Whether the reminder timer's threads run; without them FlushTimer computes nothing.
    bool runTimer = true;
    // Where front-end events go (type, text); the front-end event queue when empty.
    std::function<void(const std::string&, const std::string&)> frontPush;
  };

  // The most steps one recurring event may walk from its first occurrence (or within one window):
  // rules received by mail may ask for millions (a SECONDLY rule with a huge COUNT and a BYHOUR, a
  // window of centuries). Where such a walk stopped is kept per series, so it is walked once.
  static constexpr std::size_t kMaxRecurrenceSteps = 100000;
  // The most occurrences of one event in one listing, and the most records of one listing.
  static constexpr std::size_t kMaxOccurrencesPerEvent = 10000;
  static constexpr std::size_t kMaxListedEvents = 100000;
  // The most occurrences expanded at once, over all events of a listing (the memory of the walk).
  static constexpr std::size_t kMaxExpandedOccurrences = 1000000;
  // The most bytes the JSON form of one listing may take.
  static constexpr std::size_t kMaxListingBytes = 32 * 1024 * 1024;
  // The reminder computation's look-ahead.
  static constexpr std::int64_t kAlertWindowSeconds = 86400;

  // The process-wide calendar manager over the executable's folder and the user data directory,
  // created on first use; never fails for the caller.
  static CCalendarMgr* getInstance();

  // Builds a manager of its own (tests); never calls getInstance.
  explicit CCalendarMgr(Options options);
  virtual ~CCalendarMgr();
  CCalendarMgr(const CCalendarMgr&) = delete;
  CCalendarMgr& operator=(const CCalendarMgr&) = delete;

  // ---- set-up, zones, calendars ----
  // Sets the local zone; a zone that cannot be found is a FATAL line (and stderr) and leaves the
  // zone empty (dates are then read in UTC). Always 0.
  int SetLocalTimeZoneByTzID(const std::string& tzid);
  const std::string& localTimeZoneId() const { return localZoneId_; }
  const icaltimezone* localTimeZone() const { return localZone_; }

  // Every calendar, whatever account is given.
  std::vector<CalendarRecord> GetCalendarList(const std::string& account);
  // The calendars whose owner is exactly `owner`, in the store's order.
  std::vector<CalendarRecord> GetCalendarsByOwner(const std::string& owner);
  // The first calendar named "节假日"; `calendar` untouched when there is none. Always 0.
  int GetHolidayCalendar(CalendarRecord& calendar);
  // The owner's first calendar, created (named after the owner) when it has none; 0 on failure.
  int GetOwnerCalendarId(const std::string& owner);
  // The highest invitation sequence seen for the UID and account.
  int SetEventSeq(const std::string& account, const std::string& uid, int sequence);
  int GetEventSeq(const std::string& account, const std::string& uid);
  // Recomputes the reminders and wakes the timer. Inside a store transaction of the calling
  // thread the flush waits until the outermost one has ended (the timer's threads need the store).
  int FlushTimer();

  CStore& store() { return *store_; }
  // Null when the timer does not run.
  Timer* timer() { return timer_.get(); }

  // ---- events ----
  // Store the event with its reminder and attendees in one transaction: 0, or the first failure
  // (nothing stored then). A rule that calendar::checkRecurrenceRule refuses is such a failure:
  // kRefusedRule, with the rule's fault in an ERROR line.
  int CreateVEvent(EventRecord& event);
  // A change bumps the sequence (when asked and the event is the user's own or published),
  // rewrites the reminder and its alerts and replaces the attendees, in one transaction. A new rule
  // that is refused fails as in CreateVEvent, nothing changed; the stored event's own rule is kept
  // as it stands.
  int ModifyVEvent(EventRecord& event, bool bump);
  static constexpr int kRefusedRule = -1;
  // Leaves the occurrence starting at `occurrence` out of the series: its local date joins ExDate.
  // 0, 1 when there is no such event, else the change's failure.
  int AddExDate(const EventRecord& event, std::int64_t occurrence);
  // One occurrence of the series `seriesId` becomes the event of its own `event`: the event is
  // created and the occurrence at `occurrence` left out of the series, both or neither. 0 or the
  // first failure.
  int ModifyRRuleVEvent(EventRecord& event, int seriesId, std::int64_t occurrence);
  // The reminder's offset from the event's start, from its trigger; unchanged without one.
  void CalcAlarmTime(EventRecord& event);
  // 0 for cancelled events, declined replies and invitations the calendar's owner has not
  // answered; else 1.
  int IsEventActive(const EventRecord& event);
  // One record per occurrence in [start, end] of the active events of the calendar (0: every
  // shown calendar): the recurring events' occurrences first, then the single events. A listing
  // holds at most kMaxListedEvents records of at most kMaxListingBytes in JSON, and at most
  // kMaxOccurrencesPerEvent occurrences of one event: single events are kept first (in the
  // store's order), then every series gets the same number of occurrences at most, its earliest,
  // as many as the bounds allow; what is left out is a WARN line.
  std::vector<EventRecord> GetEventList(int calendarId, std::int64_t start, std::int64_t end);

  // ---- reminders ----
  // Creates and moves the alerts of the occurrences of the next day, then splits the stored
  // alerts into those still to come and those due. 0.
  int MakeAlerts(std::vector<AlertRecord>& future, std::vector<AlertRecord>& due);
  // The timer's computation: the due alerts are sent as late; the future ones are returned.
  std::vector<AlertRecord> CalendarTimerCallback();
  // Sends alerts (kinds 0 and 1: those not yet sent at their time) or clock news (2, 3).
  void NotifyAlert(std::vector<AlertRecord> alerts, int kind);
  // Postpones the alerts to `newTime`. 0, or the first store failure (every id still tried).
  int RemindLateAlert(const std::vector<int>& alertIds, std::int64_t newTime);
  void AddNotifiedAlert(const AlertRecord& alert);
  void RemoveNotifiedAlert(int reminderId);
  std::map<int, AlertRecord> GetNotifiedAlerts();
  static AlertRecord MakeAlertRecord(const EventRecord& occurrence);

  // ---- iCalendar ----
  calendar::ComponentPtr EventToVEvent(const EventRecord& event);
  calendar::ComponentPtr EventToVCalendar(const EventRecord& event);
  calendar::ComponentPtr EventsToVCalendar(const std::vector<EventRecord>& events, const std::string& methodLine);
  std::string EventToIcalString(const EventRecord& event);
  std::string EventsToIcalString(const std::vector<EventRecord>& events, const std::string& methodLine);
  // The calendar part of a mail: a JSON array of events as one "METHOD:PUBLISH" calendar, one
  // event object as its own calendar. 0. Throws nlohmann::json::exception on JSON that is not an
  // event form.
  int MakeMailIcal(const std::string& sender, const std::string& eventJson, std::string& icalText);
  int ParseIcalString(const std::string& text, std::vector<EventRecord>& events);
  int IcalStringToJson(const std::string& text, nlohmann::json& json);

  // Stores every event of the text in the calendar, each with its reminder and attendees, all in
  // one transaction. 0 (the count is the number of events parsed), -1 when it could not be stored.
  int CreateVEventByICalString(int calendarId, const std::string& text, int* count = nullptr);
  // Imports a regular, readable file of at most kMaxImportBytes; a calendar of id 0 is created
  // first, in the same transaction. 0, or -1 (nothing created) when the file cannot be used.
  int ImportICalFile(CalendarRecord& calendar, const std::string& path, int* count = nullptr);
  static constexpr std::int64_t kMaxImportBytes = 64 * 1024 * 1024;

  // A published calendar received by mail: 0 imported, 1 already imported from this mail, 2 no
  // event in the text, -1 no sender or a store failure.
  int ImportPublishCal(const std::string& sender, const std::string& kind, const std::string& mailId,
                       const std::string& text);
  // The stored events of the ids, without id, calendar and alarm; `ids` keeps the found ones.
  int ExportPublishCal(std::vector<int>& ids, nlohmann::json& json);
  // The invitation status code (0 to 6) of a received calendar text; `json` the events to show.
  int GetEventStatus(const std::string& account, const std::string& sender, const std::string& kind,
                     const std::string& mailId, const std::string& text, nlohmann::json& json);
  // Applies the calendar headers of a received mail ("UID", "METHOD", "AttendeeStatus", "SEQ").
  // 1 when an attendee's answer was stored, else 0.
  int ApplyMailIcalHeaders(const std::string& account, const std::string& from,
                           const std::map<std::string, std::string>& headers);
  // Records the event a sent mail carried; `eventJson` gets the event's id and calendar. The result
  // of the last store write, 0 when nothing was written. Throws nlohmann::json::exception on JSON
  // that is not an event form (nothing stored then).
  int SaveMailEvent(const std::string& account, nlohmann::json& eventJson);
  // The sequence number an outgoing invitation of the event must carry. Throws as SaveMailEvent.
  int GetNextSequence(const std::string& account, const std::string& eventJson);

 private:
  std::int64_t now() const;
  std::string configPath(const std::string& name) const;
  void createFirstRunCalendars(CStore& store);
  // Once per store: the instants of the stored events read again from their received texts with
  // the present zone files (see ZoneRecompute.h). Resumes where a stop left it.
  void recomputeStoredInstants();
  void importWorkDays();
  // The events of the UID in the account's calendars; false on a store failure.
  bool storedEvents(const std::string& uid, const std::string& account, std::vector<EventRecord>& events);
  int storeParsedEvents(int calendarId, const std::vector<EventRecord>& events);
  int storeEvent(EventRecord& event);
  int storeChange(EventRecord& event);
  // CreateVEvent and ModifyVEvent without the judgement of the rule: received and imported events
  // are kept with their rule as written (a refused one lists nothing). With a `source`, a refused
  // rule gets warnRefusedRule's line before the event can be listed.
  int createEvent(EventRecord& event, const char* source = nullptr);
  int changeEvent(EventRecord& event, bool bump, const char* source = nullptr);
  // Whether the rule given to `call` is refused (an ERROR line then); `stored` is the event's rule
  // as it stands, which a change may keep.
  bool refusesRule(const EventRecord& event, const char* call, const std::string* stored = nullptr);
  // The WARN line of a received or imported event whose rule is refused, once it has its id and
  // before its store transaction commits: no listing names the rule again in this run.
  void warnRefusedRule(const EventRecord& event, const char* source);
  // The clock the recurring event runs on.
  calendar::RecurrenceClock seriesClock(const EventRecord& event);
  // Appends the start of each occurrence of the recurring event that lasts into the window, taken
  // as lasting `lasting` seconds, in time order, at most `most`.
  calendar::RecurrenceResult seriesStarts(const EventRecord& event, calendar::RecurrenceClock clock,
                                          std::int64_t lasting, calendar::RecurrenceWindow window, std::size_t most,
                                          std::vector<std::int64_t>& starts);
  // The start of the last occurrence of the recurring event that lasts into [from, to].
  bool lastStartIn(const EventRecord& event, calendar::RecurrenceClock clock, std::int64_t from, std::int64_t to,
                   std::int64_t& last);
  // What earlier walks of the series learnt, for its present rule, start and clock (nothing when
  // the event changed since).
  calendar::RecurrenceMemo seriesMemo(const EventRecord& event, calendar::RecurrenceClock clock);
  // Claims the one WARN line a run that names the series' refused rule: true the first time the
  // rule is claimed in this run (at its storing or at a listing).
  bool claimRefusalWarning(const EventRecord& event);
  // The series' excluded dates, read from its ExDate at the first expansion and kept beside its memo.
  std::shared_ptr<const calendar::ExcludedDates> seriesExcluded(const EventRecord& event);
  // The ExDate text of a series read without it (`bytes`: the text's length): the one kept beside
  // its memo when that was read from the store with no change of the series since, and is as long;
  // otherwise the store's. False when the store cannot give it.
  bool storedExDate(int eventId, std::size_t bytes, std::string& exDate);
  // Keeps what a walk of the series learnt; true when it stopped at the step bound and had not
  // been reported yet.
  bool keepSeriesMemo(const EventRecord& event, calendar::RecurrenceClock clock, const calendar::RecurrenceMemo& memo,
                      bool capped);
  void forgetSeries(int eventId);
  // Appends the start of each occurrence of the recurring event in [start, end], at most `most`.
  void appendOccurrences(const EventRecord& event, std::int64_t start, std::int64_t end, std::size_t most,
                         std::vector<std::int64_t>& starts);
  // The event occurrences a reminder computation over [from, to] looks at (see the definition).
  std::vector<EventRecord> reminderOccurrences(std::int64_t from, std::int64_t to);
  // `recomputeAt`: the earliest time at which an alert row must move on, 0 when none waits.
  int makeAlertsLocked(std::vector<AlertRecord>& future, std::vector<AlertRecord>& due, std::int64_t* recomputeAt);
  void placeAlerts(const std::vector<const EventRecord*>& occurrences, std::int64_t from, std::int64_t current,
                   std::vector<AlertRecord>& created, std::int64_t& recomputeAt);
  Timer::Plan timerPlan();
  int localDay(std::int64_t seconds) const;
  void pushFront(const std::string& type, const std::string& text);
  void startTimer();

  Options options_;
  std::shared_ptr<TimerClock> timerClock_;
  std::string localZoneId_;
  icaltimezone* localZone_ = nullptr;
  std::unique_ptr<CStore> store_;
  // One reminder computation at a time: flushes run on the timer's threads and on RPC threads.
  std::mutex alertComputation_;
  std::mutex notifiedMutex_;
  std::map<int, AlertRecord> notified_;  // alert id -> the alert as sent
  // Listings (RPC threads) and the reminder computation (the timer's thread) share what the walks
  // of series from their first occurrence learnt, so that no change walks a series again.
  struct SeriesMemo {
    std::string rrule;
    std::int64_t dtStart = 0;
    const icaltimezone* zone = nullptr;
    bool allDay = false;
    calendar::RecurrenceMemo memo;
    bool cappedReported = false;
    // The series' excluded dates, read once from its ExDate text.
    std::string exDate;
    std::shared_ptr<const calendar::ExcludedDates> excluded;
    // `exDate` is the stored text: read from the store by itself, and no change of the series was
    // stored since (a change forgets the series). Only the manager writes events, and an event's
    // id is never used again.
    bool exDateStored = false;
  };
  std::mutex seriesMemoMutex_;
  std::map<int, SeriesMemo> seriesMemos_;  // event id -> its series' memo
  std::uint64_t seriesForgotten_ = 0;     // changes of series so far
  // Event id -> the refused rule of the series a WARN line named in this run. Kept apart from the
  // memo, which every change of the event forgets: a rule named once is not named again.
  std::map<int, std::string> refusalsWarned_;
  std::unique_ptr<Timer> timer_;
};
