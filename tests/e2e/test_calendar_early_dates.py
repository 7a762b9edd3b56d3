"""Events of the years before 1753 through the real service, checked with Python's datetime, whose
calendar is the proleptic Gregorian one that RFC 5545 uses in every year: 1700 is no leap year, so
28 February 1700 is followed by 1 March, and a start written in iCalendar text, a rule's instances,
its UNTIL and its excluded dates land on the days that calendar gives.

The service's zone files give each zone's offsets from 1970 on and an earlier time the offset they
open with: Berlin's +01:00 in 1700 (Python's zoneinfo would give the local mean time of those
years, which the service's zone data does not hold), so Berlin's clock is written here as a fixed
+01:00."""

import datetime
import json
import os
import tempfile
import unittest

import calendar_client as cc

UTC = datetime.timezone.utc
BERLIN = datetime.timezone(datetime.timedelta(hours=1))
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=UTC)
DAY = datetime.timedelta(days=1)


def seconds(moment):
    """Seconds since 1970 of an aware datetime, by Python's own calendar arithmetic."""
    return (moment - EPOCH) // datetime.timedelta(seconds=1)


def at(year, month, day, hour=0, minute=0, zone=UTC):
    return seconds(datetime.datetime(year, month, day, hour, minute, tzinfo=zone))


def calendar_text(uid, lines):
    return ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example Mail//Calendar//EN\r\nBEGIN:VEVENT\r\n"
            "UID:%s\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:%s\r\n%s\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n" % (
                uid, uid, "\r\n".join(lines)))


own_event = cc.event_record


class CalendarEarlyDatesTest(cc.ServedCalendarCase):
    ZONE = "Europe/Berlin"

    def receive(self, uid, lines):
        code, _ = self.call("CreateVEventByICalString", {"icalString": calendar_text(uid, lines), "CalendarID": 1})
        self.assertEqual(code, 0)

    def create(self, event):
        self.assertEqual(self.call("CreateVEvent", event)[0], 0)

    def listed(self, uid, start, end):
        """The (start, end) of each occurrence of the event `uid` in the window, in order."""
        code, text = self.call("GetEventList", {"start": start, "end": end, "CalendarID": 1})
        self.assertEqual(code, 0)
        return sorted((e["DTStart"], e["DTEnd"]) for e in json.loads(text) if e["Uid"] == uid)

    def starts(self, uid, start, end):
        return [s for s, _ in self.listed(uid, start, end)]

    def test_a_start_of_1_march_1700_in_icalendar_text_is_stored_at_that_instant(self):
        march1 = at(1700, 3, 1, 9)
        self.assertEqual(march1, -8515206000)
        window = (at(1700, 2, 27), at(1700, 3, 4))
        lines = ["DTSTART:17000301T090000Z", "DTEND:17000301T100000Z"]
        self.receive("received@early", lines)
        self.assertEqual(self.listed("received@early", *window), [(march1, at(1700, 3, 1, 10))])
        # The same text imported from a file.
        path = os.path.join(tempfile.mkdtemp(dir=self.inst.root), "early.ics")
        with open(path, "w", newline="") as f:
            f.write(calendar_text("imported@early", lines))
        code, text = self.call("ImportICalFile", {"path": path, "calId": 1})
        self.assertEqual((code, json.loads(text)), (0, {"code": 0, "json": {"count": 1}}))
        self.assertEqual(self.listed("imported@early", *window), [(march1, at(1700, 3, 1, 10))])
        # A start on 29 February 1700, a day that never was, is no event.
        self.receive("unreal@early", ["DTSTART:17000229T090000Z"])
        self.assertEqual(self.listed("unreal@early", at(1700, 2, 1), at(1700, 3, 31)), [])

    def test_gregorian_rules_list_the_days_of_the_proleptic_calendar(self):
        first = datetime.datetime(1700, 2, 27, 9, tzinfo=UTC)
        window = (at(1700, 2, 20), at(1700, 3, 10))
        with self.subTest("daily"):
            daily = [seconds(first + n * DAY) for n in range(11)]
            self.assertIn(at(1700, 3, 1, 9), daily)
            self.create(own_event("daily@early", seconds(first), seconds(first) + 1800, "FREQ=DAILY"))
            self.assertEqual(self.starts("daily@early", *window), daily)

        with self.subTest("until"):
            self.create(own_event("until@early", seconds(first), seconds(first) + 1800,
                                  "FREQ=DAILY;UNTIL=17000301T090000Z"))
            self.assertEqual(self.starts("until@early", *window),
                             [at(1700, 2, 27, 9), at(1700, 2, 28, 9), at(1700, 3, 1, 9)])

        with self.subTest("the first of every month at 09:00 in Berlin"):
            self.receive("monthly@early", ["DTSTART;TZID=Europe/Berlin:16991201T090000",
                                           "DTEND;TZID=Europe/Berlin:16991201T093000",
                                           "RRULE:FREQ=MONTHLY;BYMONTHDAY=1"])
            months = [(1699, 12)] + [(year, month) for year in (1700, 1701) for month in range(1, 13)]
            self.assertEqual(self.starts("monthly@early", at(1699, 11, 15), at(1701, 12, 31)),
                             [at(year, month, 1, 9, zone=BERLIN) for year, month in months])

        with self.subTest("all-day, on Berlin's dates from their midnight"):
            midnight = datetime.datetime(1700, 2, 26, tzinfo=BERLIN)
            self.create(own_event("allday@early", seconds(midnight), seconds(midnight + DAY), "FREQ=DAILY",
                                  all_day=True))
            self.assertEqual(self.starts("allday@early", at(1700, 2, 25, 12), at(1700, 3, 5, 12)),
                             [seconds(midnight + n * DAY) for n in range(8)])

        with self.subTest("an excluded date is Berlin's: 23:30 in UTC on 28 February is 1 March there"):
            late = datetime.datetime(1700, 2, 26, 23, 30, tzinfo=UTC)
            self.receive("excluded@early", ["DTSTART:17000226T233000Z", "DTEND:17000227T000000Z",
                                            "RRULE:FREQ=DAILY;COUNT=5", "EXDATE:17000228T233000Z"])
            self.assertEqual(self.starts("excluded@early", *window),
                             [seconds(late + n * DAY) for n in (0, 1, 3, 4)])

    def test_buddhist_rules_list_the_gregorian_months_and_year_days(self):
        # The Buddhist scale has the Gregorian calendar's months and days; only its years are numbered
        # otherwise.
        start = at(1699, 1, 1, 9)
        for uid, rule in (("buddhist-months@early", "RSCALE=BUDDHIST;FREQ=MONTHLY;BYMONTHDAY=1"),
                          ("buddhist-ends@early", "RSCALE=BUDDHIST;FREQ=MONTHLY;BYMONTHDAY=-1")):
            self.create(own_event(uid, start, start + 1800, rule))
        self.create(own_event("buddhist-days@early", start, start + 1800,
                              "RSCALE=BUDDHIST;FREQ=YEARLY;BYYEARDAY=1,60,-1"))
        window = (at(1699, 1, 1), at(1701, 12, 31, 23, 59))
        months = [(year, month) for year in (1699, 1700, 1701) for month in range(1, 13)]
        self.assertEqual(self.starts("buddhist-months@early", *window), [at(y, m, 1, 9) for y, m in months])
        month_ends = [seconds(datetime.datetime(y + m // 12, m % 12 + 1, 1, 9, tzinfo=UTC) - DAY) for y, m in months]
        self.assertEqual(self.starts("buddhist-ends@early", *window), month_ends)
        year_days = []
        for year in (1699, 1700, 1701):
            january1 = datetime.datetime(year, 1, 1, 9, tzinfo=UTC)
            year_days += [seconds(january1), seconds(january1 + 59 * DAY), at(year, 12, 31, 9)]
        self.assertEqual(self.starts("buddhist-days@early", *window), year_days)
        self.assertIn(at(1700, 3, 1, 9), year_days)  # the 60th day of 1700


if __name__ == "__main__":
    unittest.main()
