"""Events after 2582, the last year libical works a zone's changes out for, through the real service,
checked with Python's zoneinfo, which reads the same tzdata and goes on with each zone's rule in
every year: a daily, a weekly and a yearly rule, with starts, UNTIL and excluded dates after 2582,
list the times of the zones' summer and winter clocks."""

import datetime
import json
import unittest
from zoneinfo import ZoneInfo

import calendar_client as cc

UTC = datetime.timezone.utc
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=UTC)
DAY = datetime.timedelta(days=1)
ZONES = ("Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "America/Santiago")


def seconds(moment):
    return (moment - EPOCH) // datetime.timedelta(seconds=1)


def local(zone, year, month, day, hour=9, minute=0):
    return seconds(datetime.datetime(year, month, day, hour, minute, tzinfo=ZoneInfo(zone)))


def calendar_text(uid, zone, lines):
    return ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example Mail//Calendar//EN\r\nBEGIN:VEVENT\r\n"
            "UID:%s\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:%s\r\n%s\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n" % (
                uid, uid, "\r\n".join(line.replace("{zone}", zone) for line in lines)))


class CalendarFarZonesTest(cc.ServedCalendarCase):
    ZONE = "Europe/Berlin"

    def receive(self, uid, zone, lines):
        code, _ = self.call("CreateVEventByICalString",
                            {"icalString": calendar_text(uid, zone, lines), "CalendarID": 1})
        self.assertEqual(code, 0)

    def starts(self, uid, start, end):
        code, text = self.call("GetEventList", {"start": start, "end": end, "CalendarID": 1})
        self.assertEqual(code, 0)
        return sorted(e["DTStart"] for e in json.loads(text) if e["Uid"] == uid)

    def test_a_daily_rule_from_2000_lists_summer_and_winter_days_after_2582(self):
        for zone in ZONES:
            uid = "daily-%s@far" % zone
            self.receive(uid, zone, ["DTSTART;TZID={zone}:20000103T090000", "DTEND;TZID={zone}:20000103T093000",
                                     "RRULE:FREQ=DAILY"])
            for year, month in ((2583, 1), (2583, 7), (2590, 1), (2590, 7), (4321, 7)):
                with self.subTest(zone=zone, year=year, month=month):
                    expected = [local(zone, year, month, day) for day in (10, 11)]
                    self.assertEqual(self.starts(uid, expected[0] - 3600, expected[1] + 3600), expected)

    def test_weekly_and_yearly_rules_starting_after_2582_keep_their_until_and_excluded_dates(self):
        for zone in ZONES:
            with self.subTest(zone=zone, rule="weekly"):
                uid = "weekly-%s@far" % zone
                # Tuesdays from 2 March to the end of May 2590, over the spring change in the north and
                # the autumn one in the south, one of them excluded.
                self.receive(uid, zone, ["DTSTART;TZID={zone}:25900302T100000",
                                         "DTEND;TZID={zone}:25900302T110000",
                                         "RRULE:FREQ=WEEKLY;UNTIL=25900531T000000Z",
                                         "EXDATE;TZID={zone}:25900406T100000"])
                first = datetime.date(2590, 3, 2)
                dates = [first + 7 * n * DAY for n in range(13) if first + 7 * n * DAY != datetime.date(2590, 4, 6)]
                expected = [local(zone, d.year, d.month, d.day, 10) for d in dates]
                self.assertEqual(self.starts(uid, local(zone, 2590, 2, 1), local(zone, 2590, 7, 1)), expected)
            with self.subTest(zone=zone, rule="yearly"):
                uid = "yearly-%s@far" % zone
                self.receive(uid, zone, ["DTSTART;TZID={zone}:26000115T083000",
                                         "DTEND;TZID={zone}:26000115T090000",
                                         "RRULE:FREQ=YEARLY;BYMONTH=1,7;BYMONTHDAY=15;UNTIL=27000101T000000Z",
                                         "EXDATE;TZID={zone}:26500715T083000",
                                         "BEGIN:VALARM", "ACTION:DISPLAY", "TRIGGER:-PT15M", "END:VALARM"])
                expected = [local(zone, year, month, 15, 8, 30) for year in range(2600, 2700) for month in (1, 7)
                            if (year, month) != (2650, 7)]
                self.assertEqual(self.starts(uid, local(zone, 2599, 1, 1), local(zone, 2701, 1, 1)), expected)


if __name__ == "__main__":
    unittest.main()
