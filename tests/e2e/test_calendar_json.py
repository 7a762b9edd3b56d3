"""The calendar's JSON functions through the real service's CallJsonFunc, with the generated zone
data, holiday and work-day files staged and the calendar's zone set to Asia/Shanghai."""

import json
import os
import tempfile
import unittest

import grpc

import plimo_harness as h

import calendar_client as cc

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "calendar", "fixtures")
NAMES = ["GetEventList", "GetCalendarList", "CreateCalendar", "ModifyCalendar", "DeleteCalendar", "CreateVEvent",
         "CreateVEventByICalString", "ModifyVEvent", "DeleteVEvent", "ModifyRRuleVEvent", "DeleteRRuleVEvent",
         "ConvertIcalStringToJson", "ConvertIcalAttachmentToJson", "DeleteAlerts", "RemindLateAlert",
         "GetEventStatus", "ImportPublishCal", "ExportPublishCal", "ImportICalFile", "IsAutoRun",
         "CancelSendMail", "RegisterDeviceChangeNotify"]
MONDAY = 1898816400  # 2030-03-04 09:00 in Shanghai
WEEK = 7 * 86400
RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run"


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


def event(uid, start=MONDAY, rrule="FREQ=WEEKLY"):
    return cc.event_record(uid, start, start + 3600, rrule, summary="weekly")


class CalendarJsonTest(cc.ServedCalendarCase):
    @classmethod
    def prepare(cls):
        for source, target in (("holidays.ics", "CN_zh_holidays.ics"),
                               ("workdays_2026.ics", "CN_zh_workdays_2026.ics")):
            with open(cls.inst.path("config", target), "wb") as f:
                f.write(fixture(source))
        cls.config = os.path.join(cls.inst.root, "xdg")
        os.makedirs(os.path.join(cls.config, "plimo"))
        with open(os.path.join(cls.config, "plimo", "registry.ini"), "w") as f:
            f.write("[HKEY_CURRENT_USER\\%s]\nplimo=/opt/plimo/plimo\n" % RUN_KEY)

    @classmethod
    def serve_env(cls):
        return {"LOCAL_TIME_ZONE_ID": cls.ZONE, "XDG_CONFIG_HOME": cls.config}

    def listed(self, start, end):
        code, text = self.call("GetEventList", {"end": end, "start": start, "CalendarID": 1})
        self.assertEqual(code, 0)
        return json.loads(text)

    def log_messages(self, priority):
        return h.messages(self.inst.log_records(), priority)

    def test_every_name_is_registered(self):
        for name in NAMES:
            with self.subTest(name=name):
                self.call(name, "{}")
        errors = self.log_messages("ERROR")
        for name in NAMES:
            self.assertNotIn("call %s() not found!" % name, errors)

    def test_cancel_send_mail_without_a_running_send_answers_0(self):
        for session_id in ["12345", "abc", "", "99999999999"]:
            with self.subTest(session_id=session_id):
                self.assertEqual(self.call("CancelSendMail", {"sessionID": session_id})[0], 0)
        h.wait_for(lambda: "cancel send mail session id:abc" in self.log_messages("INFO"), timeout=10,
                   what="the cancel's log line")

    def test_unknown_name_invalid_json_and_wrong_types_answer_minus_one_and_empty(self):
        cases = [("Nope", "{}", "ERROR", "call Nope() not found!"),
                 ("getEventList", "{}", "ERROR", "call getEventList() not found!"),
                 ("GetEventList", "not json", "FATAL", "call GetEventList() catch Exception! request.json:not json"),
                 ("DeleteRRuleVEvent", '{"EventId":"1","ExDate":0}', "FATAL",
                  "call DeleteRRuleVEvent() catch Exception! request.json:{\"EventId\":\"1\",\"ExDate\":0}"),
                 ("CreateVEvent", '{"Summary":"partial","CalendarId":1,"DTStart":1900000000,"DTEnd":1900003600}',
                  "FATAL", "call CreateVEvent() catch Exception! request.json:{\"Summary\":\"partial\"")]
        for name, param, priority, line in cases:
            with self.subTest(name=name, param=param):
                self.assertEqual(self.call(name, param), (-1, ""))
                h.wait_for(lambda: any(m.startswith(line) for m in self.log_messages(priority)), timeout=10,
                           what=line)

    def test_failed_call_logs_the_first_kilobyte_of_its_request(self):
        huge = '{"icalString":' + "1" * 100000 + "}"
        self.assertEqual(self.call("CreateVEventByICalString", huge), (-1, ""))
        prefix = "call CreateVEventByICalString() catch Exception! request.json:" + huge[:20]
        h.wait_for(lambda: any(m.startswith(prefix) for m in self.log_messages("FATAL")), timeout=10, what=prefix)
        line = [m for m in self.log_messages("FATAL") if m.startswith(prefix)][0]
        self.assertTrue(line.startswith(prefix + huge[20:1024] + " reason:"), line[:200])
        self.assertNotIn(huge[:1025], line)

    def test_calendars_of_the_first_run_are_listed(self):
        code, text = self.call("GetCalendarList", {"Account": "anyone@example.com"})
        self.assertEqual(code, 0)
        names = [c["Name"] for c in json.loads(text)]
        self.assertEqual(names[:3], ["工作", "生活", "节假日"])
        self.assertEqual(text, json.dumps(json.loads(text), ensure_ascii=False, separators=(",", ":"),
                                          sort_keys=True))

    def test_weekly_event_listed_deleted_and_split(self):
        code, text = self.call("CreateVEvent", event("weekly@e2e"))
        self.assertEqual(code, 0)
        series = json.loads(text)
        start, end = MONDAY - 3600, MONDAY + 4 * WEEK + 3600
        occurrences = [e for e in self.listed(start, end) if e["Uid"] == "weekly@e2e"]
        self.assertEqual([e["DTStart"] for e in occurrences], [MONDAY + i * WEEK for i in range(5)])

        code, text = self.call("DeleteRRuleVEvent", {"EventId": series["ID"], "ExDate": MONDAY + WEEK})
        self.assertEqual(code, 0)
        self.assertEqual(json.loads(text)["ID"], series["ID"])
        self.assertEqual(len([e for e in self.listed(start, end) if e["Uid"] == "weekly@e2e"]), 4)

        moved = dict(series, RRule="", Summary="moved", DTStart=MONDAY + 2 * WEEK + 7200,
                     DTEnd=MONDAY + 2 * WEEK + 10800)
        code, text = self.call("ModifyRRuleVEvent", {"ExDate": MONDAY + 2 * WEEK, "NewEvent": moved})
        self.assertEqual(code, 0)
        self.assertNotEqual(json.loads(text)["ID"], series["ID"])
        listed = [(e["Summary"], e["DTStart"]) for e in self.listed(start, end) if e["Uid"] == "weekly@e2e"]
        self.assertEqual(sorted(listed), sorted([("weekly", MONDAY), ("weekly", MONDAY + 3 * WEEK),
                                                 ("weekly", MONDAY + 4 * WEEK), ("moved", MONDAY + 2 * WEEK + 7200)]))

    def test_refused_rule_is_answered_with_an_error_and_nothing_is_stored(self):
        start, end = MONDAY - WEEK, MONDAY + 4 * WEEK + 3600
        # libical refuses the first; it reads the others as every Monday and as an interval of 20864 s.
        rules = ["FREQ=MONTHLY;BYDAY=MO;BYSETPOS=0", "FREQ=WEEKLY;BYDAY=0MO", "FREQ=SECONDLY;INTERVAL=86400"]
        for n, rule in enumerate(rules):
            uid = "refused-%d@e2e" % n
            with self.subTest(rule=rule):
                self.assertEqual(self.call("CreateVEvent", event(uid, rrule=rule)), (-1, ""))
                self.assertEqual([e for e in self.listed(start, end) if e["Uid"] == uid], [])
                h.wait_for(lambda: any(uid in m and rule in m and "refused" in m for m in self.log_messages("ERROR")),
                           timeout=10, what="the refused rule's line")

        code, text = self.call("CreateVEvent", event("kept@e2e"))
        self.assertEqual(code, 0)
        series = json.loads(text)
        kept = [("weekly", MONDAY + i * WEEK) for i in range(5)]
        changed = dict(series, RRule="FREQ=WEEKLY;BYDAY=0MO", Summary="changed")
        self.assertEqual(self.call("ModifyVEvent", changed), (-1, ""))
        split = dict(series, RRule="FREQ=DAILY;INTERVAL=65537", Summary="split", DTStart=MONDAY + WEEK + 7200,
                     DTEnd=MONDAY + WEEK + 10800)
        self.assertEqual(self.call("ModifyRRuleVEvent", {"ExDate": MONDAY + WEEK, "NewEvent": split}), (-1, ""))
        listed = [(e["Summary"], e["DTStart"]) for e in self.listed(start, end) if e["Uid"] == "kept@e2e"]
        self.assertEqual(sorted(listed), kept)

    def test_received_rules_are_shown_and_stored_as_libical_writes_them_and_skip_is_honoured(self):
        # 2030-01-31 09:00 in Shanghai; a rule the producer spelled its own way, and a monthly rule
        # on the 31st that RFC 7529's SKIP=BACKWARD moves to the last day of the shorter months.
        text = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example Mail//Calendar//EN\r\n"
                "BEGIN:VEVENT\r\nUID:spelled@e2e\r\nDTSTAMP:20300101T000000Z\r\nSUMMARY:spelled\r\n"
                "DTSTART:20300204T010000Z\r\nDTEND:20300204T020000Z\r\nRRULE:freq=weekly;byday=mo\r\n"
                "END:VEVENT\r\n"
                "BEGIN:VEVENT\r\nUID:last-day@e2e\r\nDTSTAMP:20300101T000000Z\r\nSUMMARY:last day\r\n"
                "DTSTART:20300131T010000Z\r\nDTEND:20300131T020000Z\r\n"
                "RRULE:RSCALE=GREGORIAN;FREQ=MONTHLY;SKIP=BACKWARD;COUNT=4\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")
        code, shown = self.call("ConvertIcalStringToJson", {"IcalString": text})
        self.assertEqual(code, 0)
        shown_rules = {e["Uid"]: e["RRule"] for e in json.loads(shown)}
        self.assertEqual(shown_rules["spelled@e2e"], "FREQ=WEEKLY;BYDAY=MO")
        self.assertEqual(self.call("CreateVEventByICalString", {"icalString": text, "CalendarID": 1})[0], 0)
        listed = self.listed(1896051600 - 3600, 1905642000)  # 2030-01-31 .. 2030-05-22
        stored_rules = {e["Uid"]: e["RRule"] for e in listed}
        self.assertEqual(stored_rules["spelled@e2e"], shown_rules["spelled@e2e"])
        self.assertEqual(stored_rules["last-day@e2e"], shown_rules["last-day@e2e"])
        last_days = sorted(e["DTStart"] for e in listed if e["Uid"] == "last-day@e2e")
        # 31 January, 28 February, 31 March, 30 April 2030 at 09:00 in Shanghai
        self.assertEqual(last_days, [1896051600, 1898470800, 1901149200, 1903741200])

    def test_import_file_reports_inside_its_json(self):
        folder = tempfile.mkdtemp(dir=self.inst.root)
        path = os.path.join(folder, "server.ics")
        with open(path, "wb") as f:
            f.write(fixture("server_export.ics"))
        code, text = self.call("ImportICalFile", {"path": path, "calId": 2})
        self.assertEqual(code, 0)
        answer = json.loads(text)
        self.assertEqual(answer["code"], 0)
        self.assertGreater(answer["json"]["count"], 0)
        self.assertEqual(self.call("ImportICalFile", {"path": os.path.join(folder, "missing.ics"), "calId": 2}),
                         (0, '{"code":-1}'))

    def test_files_of_other_programs_are_imported_and_listed_as_meant(self):
        folder = tempfile.mkdtemp(dir=self.inst.root)
        cases = [("folded_utf8.ics", 2), ("unreal_dtstart.ics", 1), ("allday_until.ics", 1), ("berlin_dst.ics", 4)]
        for name, count in cases:
            with self.subTest(name=name):
                path = os.path.join(folder, name)
                with open(path, "wb") as f:
                    f.write(fixture(name))
                code, text = self.call("ImportICalFile", {"path": path, "calId": 2})
                self.assertEqual((code, json.loads(text)), (0, {"code": 0, "json": {"count": count}}))
        h.wait_for(lambda: any(m.startswith("VEVENT hour-99@phone.example.com skipped: DTSTART")
                               for m in self.log_messages("ERROR")), timeout=10, what="the skipped event's line")
        code, text = self.call("GetEventList", {"end": 1793491200, "start": 1748736000, "CalendarID": 2})
        self.assertEqual(code, 0)
        listed = sorted((e["Summary"], e["DTStart"]) for e in json.loads(text))
        shanghai_midnight = [1749139200 + n * WEEK for n in range(4)]  # 2025-06-06 .. 2025-06-27
        berlin = [("autumn night", 1792888200), ("spring night", 1774747800)]
        berlin += [("monday meeting", t) for t in (1773648000, 1774252800, 1774854000, 1776063600)]
        berlin += [("tuesday call", t) for t in (1773763200, 1774368000, 1774969200, 1776178800)]
        self.assertEqual([item for item in listed if item[0] in ("Gym day",)],
                         [("Gym day", t) for t in shanghai_midnight])
        self.assertEqual([item for item in listed if item[0].endswith(("night", "meeting", "call"))], sorted(berlin))
        self.assertIn("项目季度评审会议：研发部、市场部与质量部共同参加，请提前准备材料", [s for s, _ in listed])
        self.assertNotIn("month thirteen", [s for s, _ in listed])

    def test_is_auto_run_reads_the_current_users_registry(self):
        cases = [("plimo", "/opt/plimo/plimo", 1), ("plimo", "/elsewhere", 0), ("other", "", 1), ("other", "x", 0)]
        for key, expected, code in cases:
            with self.subTest(key=key, expected=expected):
                self.assertEqual(self.call("IsAutoRun", {"path": RUN_KEY, "key": key, "expectValue": expected}),
                                 (code, ""))

    def test_small_functions(self):
        self.assertEqual(self.call("RegisterDeviceChangeNotify", {"handle": 3}), (0, ""))
        self.assertEqual(self.call("ConvertIcalStringToJson", {"IcalString": "none"}), (0, "[]"))
        self.assertEqual(self.call("DeleteAlerts", {"AlertIDs": []}), (0, '{"AlertIDs":[]}'))
        self.assertEqual(self.call("ExportPublishCal", {"EventIDs": [999999]}), (0, "[]"))
        # An attachment of an account, folder or mail that is not stored was not read: -1.
        for name in ("ConvertIcalAttachmentToJson", "GetEventStatus", "ImportPublishCal"):
            self.assertEqual(self.call(name, {"AccountId": 999, "FolderId": 1, "EmailId": 1, "Index": 0}), (-1, ""))
            h.wait_for(lambda: "%s: no account 999" % name in self.log_messages("ERROR"), timeout=10,
                       what="the log line of %s" % name)


if __name__ == "__main__":
    unittest.main()
