"""Events after 2582, the last year libical works a zone's changes out for, through the real service,
checked with Python's zoneinfo, which reads the same tzdata and goes on with each zone's rule in
every year: a daily, a weekly and a yearly rule, with starts, UNTIL and excluded dates after 2582,
list the times of the zones' summer and winter clocks; events in a calendar's own zone that does not
repeat every 400 years start as its observances say (python-dateutil's rrule listed their onsets);
and a service started with its clock in 2600 lists its zone's times after every start."""

import datetime
import json
import os
import unittest
from zoneinfo import ZoneInfo

import calendar_client as cc
import plimo_harness as h

import json_interface_pb2
import json_interface_pb2_grpc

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


# A calendar's own zones whose offsets do not repeat every 400 years, each observance as
# (DTSTART, TZOFFSETFROM, TZOFFSETTO, RRULE, RDATEs); the years looked at after 2582, the offset at
# their start and the changes in them (UTC, the offset from then on), as python-dateutil's rrule
# lists the observances' onsets (their wall times less TZOFFSETFROM).
def summer_zone(daylight_start, daylight_rule, standard_start, standard_rule):
    return [("19700101T000000", "+0100", "+0100", "", []),
            (daylight_start, "+0100", "+0200", daylight_rule, []),
            (standard_start, "+0200", "+0100", standard_rule, [])]


OWN_ZONES = {
    "counted": (summer_zone("19700329T020000", "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;COUNT=650",
                            "19701025T030000", "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;COUNT=650"), (2618, 2621), 3600,
                [("2618-03-29T01:00", 7200), ("2618-10-25T01:00", 3600), ("2619-03-28T01:00", 7200),
                 ("2619-10-31T01:00", 3600)]),
    "third-year": (summer_zone("19710328T020000", "FREQ=YEARLY;INTERVAL=3;BYMONTH=3;BYDAY=-1SU",
                               "19711031T030000", "FREQ=YEARLY;INTERVAL=3;BYMONTH=10;BYDAY=-1SU"), (2599, 2603),
                   3600, [("2601-03-29T01:00", 7200), ("2601-10-25T01:00", 3600)]),
    # January and February of 2600 only.
    "second-week": ([("19700105T000000", "+0000", "+0100", "FREQ=WEEKLY;INTERVAL=2", []),
                     ("19700112T000000", "+0100", "+0000", "FREQ=WEEKLY;INTERVAL=2", [])], (2600, 2600), 0,
                    [("2600-01-06T00:00", 3600), ("2600-01-12T23:00", 0), ("2600-01-20T00:00", 3600),
                     ("2600-01-26T23:00", 0), ("2600-02-03T00:00", 3600), ("2600-02-09T23:00", 0),
                     ("2600-02-17T00:00", 3600), ("2600-02-23T23:00", 0)]),
    "late-until": (summer_zone("19700329T020000", "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;UNTIL=26500401T000000Z",
                               "19701025T030000", "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU"), (2649, 2652), 3600,
                   [("2649-03-25T01:00", 7200), ("2649-10-28T01:00", 3600), ("2650-03-31T01:00", 7200),
                    ("2650-10-27T01:00", 3600)]),
    "late-start": (summer_zone("25900326T020000", "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU",
                               "25901029T030000", "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU"), (2589, 2592), 3600,
                   [("2590-03-26T01:00", 7200), ("2590-10-29T01:00", 3600), ("2591-03-27T01:00", 7200),
                    ("2591-10-30T01:00", 3600), ("2592-03-25T01:00", 7200), ("2592-10-28T01:00", 3600)]),
    "monthly-set": (summer_zone("20000326T020000", "FREQ=MONTHLY;INTERVAL=12;BYDAY=-1SU;COUNT=700",
                                "20001029T030000", "FREQ=YEARLY;BYMONTH=10;BYMONTHDAY=25,26,27,28,29,30,31;BYDAY=SU"),
                    (2598, 2601), 3600,
                    [("2598-03-25T01:00", 7200), ("2598-10-28T01:00", 3600), ("2599-03-31T01:00", 7200),
                     ("2599-10-27T01:00", 3600), ("2600-03-30T01:00", 7200), ("2600-10-26T01:00", 3600),
                     ("2601-03-29T01:00", 7200), ("2601-10-25T01:00", 3600)]),
}


def offset_seconds(text):
    sign = -1 if text[0] == "-" else 1
    return sign * (int(text[1:3]) * 3600 + int(text[3:5]) * 60)


def offset_at(start_offset, changes, instant):
    offset = start_offset
    for moment, after in changes:
        if seconds(datetime.datetime.strptime(moment, "%Y-%m-%dT%H:%M").replace(tzinfo=UTC)) > instant:
            break
        offset = after
    return offset


def own_zone_text(name, observances, events):
    lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Example Mail//Calendar//EN", "BEGIN:VTIMEZONE",
             "TZID:" + name]
    for index, (start, offset_from, offset_to, rule, rdates) in enumerate(observances):
        kind = "DAYLIGHT" if offset_seconds(offset_to) > offset_seconds(offset_from) else "STANDARD"
        lines += ["BEGIN:" + kind, "DTSTART:" + start, "TZOFFSETFROM:" + offset_from, "TZOFFSETTO:" + offset_to]
        lines += (["RRULE:" + rule] if rule else []) + ["RDATE:" + r for r in rdates] + ["END:" + kind]
    lines.append("END:VTIMEZONE")
    for uid, moment in events:
        stamp = moment.strftime("%Y%m%dT%H%M%S")
        lines += ["BEGIN:VEVENT", "UID:" + uid, "DTSTAMP:20260101T000000Z", "SUMMARY:" + uid,
                  "DTSTART;TZID=%s:%s" % (name, stamp), "DTEND;TZID=%s:%s" % (name, stamp), "END:VEVENT"]
    return "\r\n".join(lines + ["END:VCALENDAR", ""])


class CalendarOwnZoneAfter2582Test(cc.ServedCalendarCase):
    """Events received in a calendar's own zone whose offsets do not repeat every 400 years (a COUNT, an
    interval that does not fit 400 years, an UNTIL or an onset after 2182), at 09:00 of their days after
    2582: each starts at the instant the zone's observances give (OWN_ZONES); the 15th of every month
    and the days around each change."""

    ZONE = "Europe/Berlin"

    def test_events_in_an_own_zone_that_does_not_repeat_start_as_its_observances_say(self):
        for name, (observances, (first, last), start_offset, changes) in OWN_ZONES.items():
            days = {datetime.date(year, month, 15) for year in range(first, last + 1) for month in range(1, 13)}
            for moment, _ in changes:
                day = datetime.date.fromisoformat(moment[:10])
                days.update(day + n * DAY for n in (-1, 0, 1))
            if name == "second-week":
                days = {d for d in days if d.month <= 2}
            events = [("own-%s-%s@far" % (name, d.isoformat()), datetime.datetime(d.year, d.month, d.day, 9))
                      for d in sorted(days)]
            code, _ = self.call("CreateVEventByICalString",
                                {"icalString": own_zone_text("Own " + name, observances, events), "CalendarID": 1})
            self.assertEqual(code, 0)
            code, text = self.call("GetEventList", {"start": local("UTC", first, 1, 1, 0) - 86400,
                                                    "end": local("UTC", last + 1, 1, 1, 0) + 86400, "CalendarID": 1})
            self.assertEqual(code, 0)
            listed = {e["Uid"]: e["DTStart"] for e in json.loads(text) if e["Uid"].startswith("own-%s-" % name)}
            wrong = []
            for uid, moment in events:
                naive = seconds(moment.replace(tzinfo=UTC))
                expected = naive - offset_at(start_offset, changes, naive - offset_at(start_offset, changes, naive))
                if listed.get(uid) != expected:
                    wrong.append("%s: %s, the rules give %d" % (uid, listed.get(uid), expected))
            with self.subTest(zone=name):
                self.assertEqual(wrong, [], "%d of %d events" % (len(wrong), len(events)))


class CalendarClockAfter2582Test(unittest.TestCase):
    """The service started with its clock in 2600, its local zone Europe/Berlin and a reminded daily
    series there: at each start the reminder plan and the watcher of the local day reach the zone's
    years after 2582 at once, and every start lists the series at 09:00 on the zone's summer and
    winter clocks, in 2600 and in 2026, as Python's zoneinfo gives them."""

    ZONE = "Europe/Berlin"
    NOW = datetime.datetime(2600, 7, 10, 6, 0, tzinfo=UTC)
    # Each start is a try of the race: a few for a plain run, more with PLIMO_TEST_SCALE.
    STARTS = max(1, int(6 * float(os.environ.get("PLIMO_TEST_SCALE", "1") or 1)))

    def setUp(self):
        self.inst = h.Installation()
        self.addCleanup(self.inst.cleanup)
        shift = seconds(self.NOW) - seconds(datetime.datetime.now(UTC))
        asan = os.environ.get("ASAN_OPTIONS", "")
        self.env = {"LOCAL_TIME_ZONE_ID": self.ZONE, "LD_PRELOAD": os.environ["PLIMO_CLOCK_SHIFT"],
                    "PLIMO_CLOCK_SHIFT_SECONDS": str(shift),
                    # The preloaded library comes before AddressSanitizer's runtime in a sanitized build.
                    "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}

    def serve(self):
        process = self.inst.serve(env=self.env)
        stub = json_interface_pb2_grpc.json_interfaceStub(process.channel())

        def call(name, param):
            answer = stub.CallJsonFunc(json_interface_pb2.json_input_parameter(func_name=name,
                                                                               json_param=json.dumps(param)),
                                       timeout=cc.ServedCalendarCase.CALL_TIMEOUT)
            return answer.code, answer.json
        return process, call

    def test_every_start_after_2582_lists_the_zones_times(self):
        process, call = self.serve()
        code, _ = call("CreateVEventByICalString", {"icalString": calendar_text("reminded@2600", self.ZONE, [
            "DTSTART;TZID={zone}:20260105T090000", "DTEND;TZID={zone}:20260105T093000", "RRULE:FREQ=DAILY",
            "BEGIN:VALARM", "ACTION:DISPLAY", "TRIGGER:-PT15M", "END:VALARM"]), "CalendarID": 1})
        self.assertEqual(code, 0)
        for start in range(self.STARTS):
            self.assertEqual(process.interrupt(), 0)
            process, call = self.serve()
            for year, month in ((2600, 7), (2600, 12), (2601, 3), (2026, 7), (2026, 1)):
                expected = [local(self.ZONE, year, month, day) for day in (10, 11)]
                code, text = call("GetEventList", {"start": expected[0] - 3600, "end": expected[1] + 3600,
                                                   "CalendarID": 1})
                self.assertEqual(code, 0)
                listed = sorted(e["DTStart"] for e in json.loads(text) if e["Uid"] == "reminded@2600")
                self.assertEqual(listed, expected, "start %d, %d-%02d" % (start, year, month))
