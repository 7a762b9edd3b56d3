"""What the calendar's end-to-end tests share: an event as CreateVEvent takes it, and a test case
that serves one installation for the whole class and calls its JSON functions."""

import json
import unittest

import plimo_harness as h

import json_interface_pb2
import json_interface_pb2_grpc


def event_record(uid, start, end, rrule="", all_day=False, summary=None):
    """An event of calendar 1 with no alarm and no attendee, as CreateVEvent and ModifyVEvent take it."""
    return {"ID": 0, "Summary": uid if summary is None else summary, "Uid": uid, "CalendarId": 1, "Method": "",
            "Location": "", "Description": "", "Status": "", "DTStart": start, "DTEnd": end, "DTStamp": 0,
            "LastModified": 0, "Sequence": 0, "AllDay": all_day, "TimeZone": "", "RRule": rrule, "ExDate": "",
            "HasAlarm": 0, "HasAttendee": 0, "Organizer": "", "Raw": ""}


class ServedCalendarCase(unittest.TestCase):
    """One service for the class, its calendar on the clock of ZONE; a subclass may stage files in
    the installation first (prepare) and add to the service's environment (serve_env)."""

    ZONE = "Asia/Shanghai"
    CALL_TIMEOUT = 60

    @classmethod
    def prepare(cls):
        pass

    @classmethod
    def serve_env(cls):
        return {"LOCAL_TIME_ZONE_ID": cls.ZONE}

    @classmethod
    def setUpClass(cls):
        cls.inst = h.Installation()
        try:
            cls.prepare()
            cls.process = cls.inst.serve(env=cls.serve_env())
            cls.stub = json_interface_pb2_grpc.json_interfaceStub(cls.process.channel())
        except Exception:
            cls.inst.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.inst.cleanup()

    def call(self, name, param):
        """The function's code and JSON answer; `param` is a JSON text or what json.dumps takes."""
        text = param if isinstance(param, str) else json.dumps(param)
        answer = self.stub.CallJsonFunc(json_interface_pb2.json_input_parameter(func_name=name, json_param=text),
                                        timeout=self.CALL_TIMEOUT)
        return answer.code, answer.json
