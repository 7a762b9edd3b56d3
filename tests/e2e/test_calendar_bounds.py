"""Hostile invitations through the real service: rules asking for an occurrence every second, a
hundred million times, imported from their calendar files and listed with "GetEventList" over a day
and over a month. The answers stay within their bounds and the user's own events are exact."""

import json
import os
import sys
import tempfile
import time
import unittest

import plimo_harness as h

import calendar_client as cc

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "calendar", "fixtures")
FLOOD_START = 1898812800  # 2030-03-04T00:00:00Z, the invitations' DTSTART
DAY = 86400
FLOODS = 20
MAX_REPLY = 64 * 1024 * 1024


def own_event(uid, start, duration, rrule=""):
    return cc.event_record(uid, start, start + duration, rrule)


def peak_resident_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class CalendarBoundsTest(cc.ServedCalendarCase):
    CALL_TIMEOUT = 120

    def import_invitations(self):
        with open(os.path.join(FIXTURES, "secondly_invitation.ics"), "rb") as f:
            invitation = f.read()
        folder = tempfile.mkdtemp(dir=self.inst.root)
        for i in range(FLOODS):
            path = os.path.join(folder, "invitation-%d.ics" % i)
            with open(path, "wb") as f:
                f.write(invitation.replace(b"UID:every-second@", b"UID:every-second-%d@" % i))
            code, text = self.call("ImportICalFile", {"path": path, "calId": 1})
            self.assertEqual(code, 0)
            self.assertEqual(json.loads(text), {"code": 0, "json": {"count": 1}})

    def listing(self, start, end):
        began = time.monotonic()
        code, text = self.call("GetEventList", {"end": end, "start": start, "CalendarID": 1})
        seconds = time.monotonic() - began
        self.assertEqual(code, 0)
        events = json.loads(text)
        sys.stderr.write("GetEventList over %d days: %.2f s, %d bytes, %d events, peak RSS %d MB\n" % (
            (end - start + 1) // DAY, seconds, len(text.encode()), len(events),
            peak_resident_kb(self.process.popen.pid) // 1024))
        return text, events

    def test_flood_of_occurrences_is_listed_within_the_bounds(self):
        self.import_invitations()
        daily = own_event("daily@own", FLOOD_START - 3 * DAY + 3600, 1800, "FREQ=DAILY")
        single = own_event("single@own", FLOOD_START + 7200, 600)
        for event in (daily, single):
            self.assertEqual(self.call("CreateVEvent", event)[0], 0)

        for days in (1, 30):
            with self.subTest(days=days):
                start, end = FLOOD_START, FLOOD_START + days * DAY - 1
                text, events = self.listing(start, end)
                self.assertLessEqual(len(text.encode()), MAX_REPLY)
                self.assertLessEqual(len(events), 100000)
                starts = {}
                for event in events:
                    starts.setdefault(event["Uid"], []).append(event["DTStart"])
                self.assertEqual(starts["daily@own"], [FLOOD_START + 3600 + n * DAY for n in range(days)])
                self.assertEqual(starts["single@own"], [FLOOD_START + 7200])
                for i in range(FLOODS):
                    flood = starts["every-second-%d@invite.example.net" % i]
                    self.assertLessEqual(len(flood), 10000)
                    self.assertEqual(flood, [FLOOD_START + n for n in range(len(flood))])
        h.wait_for(lambda: any("occurrences in the window are left out" in m
                               for m in h.messages(self.inst.log_records(), "WARN")),
                   timeout=10, what="the WARN line of the left-out occurrences")

    def received(self, uid, dtstart, rrule):
        text = ("BEGIN:VCALENDAR\r\nPRODID:-//Example Mail//Calendar 115.0//EN\r\nVERSION:2.0\r\n"
                "METHOD:PUBLISH\r\nBEGIN:VEVENT\r\nUID:%s\r\nDTSTAMP:20300301T000000Z\r\n"
                "DTSTART:%s\r\nDTEND:%s\r\nRRULE:%s\r\nSUMMARY:scale\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n" % (
                    uid, time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(dtstart)),
                    time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(dtstart + 1800)), rrule))
        return self.call("CreateVEventByICalString", {"icalString": text, "CalendarID": 1})[0]

    def test_rules_of_other_calendar_scales_are_refused_or_listed_and_the_service_lives(self):
        today = int(time.time()) // DAY * DAY
        week_ago = today - 7 * DAY + 9 * 3600
        weeks = ";BYWEEKNO="
        refused = [
            "RSCALE=CHINESE;FREQ=YEARLY" + weeks + ",".join(str(n) for n in range(1, 31)),
            "RSCALE=CHINESE;FREQ=YEARLY" + weeks + "1",
            "RSCALE=HEBREW;FREQ=YEARLY" + weeks + ",".join(str(n) for n in range(1, 54)),
            "RSCALE=KLINGON;FREQ=YEARLY",
        ]
        every_day = ";BYDAY=MO,TU,WE,TH,FR,SA,SU"
        listed = {  # the rule, and its starts in the coming day from midnight UTC
            "RSCALE=HEBREW;FREQ=DAILY": [today + 9 * 3600],
            "RSCALE=HEBREW;FREQ=WEEKLY;COUNT=1000000" + every_day: [today + 9 * 3600],
            "RSCALE=CHINESE;FREQ=HOURLY;INTERVAL=6": [today + 3 * 3600 + n * 6 * 3600 for n in range(4)],
        }
        for n, rule in enumerate(refused):
            with self.subTest(rule=rule):
                event = own_event("refused-%d@scale" % n, week_ago, 1800, rule)
                self.assertEqual(self.call("CreateVEvent", event)[0], -1)
                self.assertEqual(self.received("received-%d@scale" % n, week_ago, rule), 0)
        # A blank inside a value is refused like every other blank.
        for n, rule in enumerate(["FREQ=MONTHLY;BYDAY=1 MO", "FREQ=WEEKLY;BYDAY=MO, TU", "FREQ=MONTHLY;BYDAY=+1 MO"]):
            self.assertEqual(self.call("CreateVEvent", own_event("blank-%d@scale" % n, week_ago, 1800, rule))[0], -1)
        for n, rule in enumerate(listed):
            with self.subTest(rule=rule):
                self.assertEqual(self.call("CreateVEvent", own_event("own-%d@scale" % n, week_ago, 1800, rule))[0], 0)
                self.assertEqual(self.received("listed-%d@scale" % n, week_ago, rule), 0)
        # The service still answers, and each series lists what its rule names in the coming day.
        code, text = self.call("GetEventList", {"end": today + DAY - 1, "start": today, "CalendarID": 1})
        self.assertEqual(code, 0)
        starts = {}
        for event in json.loads(text):
            starts.setdefault(event["Uid"], []).append(event["DTStart"])
        for n in range(len(refused)):
            self.assertNotIn("refused-%d@scale" % n, starts)
            self.assertNotIn("received-%d@scale" % n, starts)
        self.assertFalse([uid for uid in starts if uid.startswith("blank-")])
        for n, expected in enumerate(listed.values()):
            self.assertEqual(starts.get("own-%d@scale" % n), expected)
            self.assertEqual(starts.get("listed-%d@scale" % n), expected)
        self.assertEqual(self.process.popen.poll(), None)
        for n in range(len(refused)):
            h.wait_for(lambda: any("received-%d@scale" % n in m and "refused" in m
                                   for m in h.messages(self.inst.log_records(), "WARN")),
                       timeout=10, what="the WARN line of the received refused rule %d" % n)

    def test_monthly_and_yearly_rules_of_other_scales_list_their_scales_dates(self):
        # Dates checked by hand against ICU's calendars: the first Saturday and last Friday of the
        # Hebrew months (Kislev 24, Tevet 2), counted since 1900; the first of the Chinese sixth month
        # in 2031, which has no leap fifth month; the sixth day of the thirteenth Coptic month of
        # 1743, a leap year.
        cases = [
            ("RSCALE=HEBREW;FREQ=MONTHLY;COUNT=5000;BYDAY=1SA,-1FR", -2208956400,  # 1900-01-01T09:00Z
             (1796083200, 1798761599), [1796374800, 1797066000]),  # December 2026: 12-04, 12-12
            ("RSCALE=CHINESE;FREQ=YEARLY;BYMONTH=5L;SKIP=FORWARD", 1796806800,  # 2026-12-09T09:00Z
             (1924992000, 1956527999), [1942218000]),  # 2031: 07-19
            ("RSCALE=COPTIC;FREQ=YEARLY;BYMONTH=13;BYMONTHDAY=6;SKIP=BACKWARD", 1796806800,
             (1798761600, 1830297599), [1820653200]),  # 2027: 09-11
        ]
        for n, (rule, start, window, expected) in enumerate(cases):
            with self.subTest(rule=rule):
                uid = "scale-period-%d@scale" % n
                self.assertEqual(self.call("CreateVEvent", own_event(uid, start, 1800, rule))[0], 0)
                code, text = self.call("GetEventList", {"start": window[0], "end": window[1], "CalendarID": 1})
                self.assertEqual(code, 0)
                self.assertEqual([e["DTStart"] for e in json.loads(text) if e["Uid"] == uid], expected)
        # The thirteenth month of a scale that has twelve is refused.
        for n, rule in enumerate(["FREQ=YEARLY;BYMONTH=13", "RSCALE=HEBREW;FREQ=YEARLY;BYMONTH=13"]):
            self.assertEqual(self.call("CreateVEvent", own_event("month-13-%d@scale" % n, 1796806800, 1800, rule))[0],
                             -1)


if __name__ == "__main__":
    unittest.main()
