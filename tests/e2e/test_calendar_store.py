"""The calendar's database as the real service makes it at start-up: calendars.db, its key, the
first run's calendars and the holiday and work-day imports."""

import contextlib
import os
import sqlite3
import stat
import unittest

import plimo_harness as h

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "calendar", "fixtures")
SCHEMA = ["Alerts", "Attendees", "AttendeesIndexOfEventId", "Calendars", "CalendarsCleanup", "Configs",
          "Events", "EventsCleanup", "EventsIndexOfCalendarId", "EventsIndexOfDTStart", "EventsIndexOfUid",
          "Reminders", "RemindersCleanup", "RemindersIndexOfEventId", "version"]


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


class CalendarStartTest(unittest.TestCase):
    def setUp(self):
        self.inst = h.Installation()
        self.addCleanup(self.inst.cleanup)
        self.db = os.path.join(self.inst.user_dir, "calendars.db")
        for source, target in (("holidays.ics", "CN_zh_holidays.ics"),
                               ("workdays_2026.ics", "CN_zh_workdays_2026.ics")):
            with open(self.inst.path("config", target), "wb") as f:
                f.write(fixture(source))

    def run_once(self, expect_ready=True):
        """Starts the service, waits until its calendar manager has been built, and stops it."""
        process = self.inst.serve()
        line = "calendar ready" if expect_ready else "calendars.db cannot be used"
        h.wait_for(lambda: any(m.startswith(line) for m in h.messages(self.log_of(process))),
                   what=line)
        self.assertEqual(process.interrupt(), 0)

    def log_of(self, process):
        return [r for r in self.inst.log_records() if int(r[5]) == process.popen.pid]

    def query(self, sql):
        # Closed at once: a connection left to the garbage collector would hold the file open
        # while the service starts (the service's close then is not the last one).
        with contextlib.closing(sqlite3.connect("file:%s?mode=ro" % self.db, uri=True)) as db:
            return db.execute(sql).fetchall()

    def test_two_plain_starts_make_the_first_run_once(self):
        self.inst.write("DEBUG_DB", "")
        self.run_once()
        self.run_once()
        self.assertEqual(stat.S_IMODE(os.stat(self.db).st_mode), 0o600)
        names = [r[0] for r in self.query(
            "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name")]
        self.assertEqual(names, SCHEMA)
        self.assertEqual(self.query("SELECT value FROM version"), [(1,)])
        self.assertEqual(self.query("SELECT DisplayName, OwnerAccount, Status FROM Calendars ORDER BY Id"),
                         [("工作", "GLOBE_LOCAL", 1), ("生活", "GLOBE_LOCAL", 1), ("节假日", "GLOBE_LOCAL", 3)])
        summaries = sorted(r[0] for r in self.query(
            "SELECT Summary FROM Events WHERE CalendarId = (SELECT Id FROM Calendars WHERE Status = 3)"))
        self.assertEqual(summaries, sorted(["元旦", "国庆节", "班"]))
        with open(os.path.join(self.inst.user_dir, "importICS.conf")) as f:
            self.assertEqual(f.read(), "config/CN_zh_workdays_2026.ics\n")
        self.assertFalse(os.path.exists(self.inst.path("config", "importICS.conf")))

    def test_keyed_file_is_not_plain_and_is_left_alone_under_debug_db(self):
        self.run_once()
        self.assertEqual(stat.S_IMODE(os.stat(self.db).st_mode), 0o600)
        with self.assertRaises(sqlite3.DatabaseError):
            self.query("SELECT count(*) FROM sqlite_master")
        with open(self.db, "rb") as f:
            before = f.read()
        self.inst.write("DEBUG_DB", "")
        self.run_once(expect_ready=False)
        with open(self.db, "rb") as f:
            self.assertEqual(f.read(), before)
        errors = h.messages(self.inst.log_records(), "ERROR")
        self.assertTrue(any(m.startswith("db init error code : 26") for m in errors), errors)


if __name__ == "__main__":
    unittest.main()
