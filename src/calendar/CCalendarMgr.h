#pragma once
// The calendar manager: the process-wide owner of calendars.db, time zones, holidays and reminders.
// So far only its creation exists, which the start-up commits as a job to the worker pool.

class CCalendarMgr {
 public:
  // The process-wide calendar manager, created on first use; never fails for the caller.
  static CCalendarMgr* getInstance();

  CCalendarMgr(const CCalendarMgr&) = delete;
  CCalendarMgr& operator=(const CCalendarMgr&) = delete;

 private:
  CCalendarMgr() = default;
  ~CCalendarMgr() = default;
};
