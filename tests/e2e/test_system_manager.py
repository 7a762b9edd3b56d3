"""The SystemManager service in the running service: the back-end event stream with real clients
(one, two, many, a stopped one, a cancelling one), the screen lock over the security bridge and the
account list, the spam filter's switch, counts and lists, test_stream and shutdown."""

import glob
import json
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

import plimo_harness as h
from plimo_harness import grpc

import common_pb2
import json_interface_pb2
import json_interface_pb2_grpc
import system_manager_pb2 as sm_pb2
import system_manager_pb2_grpc as sm_grpc
import plimo_test_hooks_pb2 as hooks_pb2
import plimo_test_hooks_pb2_grpc as hooks_grpc

HERE = os.path.dirname(os.path.abspath(__file__))
NULL = common_pb2.NullParam()
PATIENCE = 30  # seconds a test waits for something that should happen soon; never a measured bound


class ServiceTestCase(unittest.TestCase):
    hooks = True
    env = None

    def setUp(self):
        self.inst = h.Installation(hooks=self.hooks)
        self.addCleanup(self.inst.cleanup)
        self.process = self.inst.serve(env=self.env)
        self.channel = self.process.channel()
        self.stub = sm_grpc.SystemManagerStub(self.channel)
        if self.hooks:
            self.hooks_stub = hooks_grpc.TestHooksStub(self.channel)

    def pace(self, **timing):
        self.hooks_stub.SetStreamTiming(hooks_pb2.StreamTiming(**timing), timeout=10)

    def push(self, *events):
        """Queues (type, msg) pairs in order; msg may be bytes. Answers the queue's size."""
        batch = hooks_pb2.FrontEvents(event=[
            hooks_pb2.FrontEvent(type=t, msg=m if isinstance(m, bytes) else m.encode()) for t, m in events])
        return self.hooks_stub.PushEvents(batch, timeout=PATIENCE).value

    def queued(self):
        return self.hooks_stub.QueuedEvents(hooks_pb2.Blob(), timeout=10).value

    def reader(self, channel=None):
        reader = h.EventReader(channel or self.channel)
        self.addCleanup(reader.call.cancel)
        return reader

    def infos(self):
        return h.messages(self.inst.log_records(), "INFO")

    def warnings(self):
        return h.messages(self.inst.log_records(), "WARN")

    def began_writing(self, number):
        """Whether the stream has taken up the big event of that number (logged just before its write)."""
        logs = "".join(h.read_text(path) for path in glob.glob(self.inst.log_path() + "*"))
        return ("send msg to FRONTEND type:MsgDone msg:%03d:" % number) in logs


class EventStreamTest(ServiceTestCase):
    def setUp(self):
        super().setUp()
        # Short polls; the first delay is left at its length only where a test looks at it.
        self.pace(poll_ms=5, first_delay_ms=1, take_over_bound_ms=1000)

    def test_events_from_several_threads_arrive_in_queue_order(self):
        reader = self.reader()
        producers = [threading.Thread(target=lambda p=p: [self.push(*[("MsgDone", "%d|%d" % (p, b * 10 + i))
                                                                      for i in range(10)]) for b in range(20)])
                     for p in range(4)]
        for producer in producers:
            producer.start()
        for producer in producers:
            producer.join()
        events = reader.wait_events(800)
        self.assertEqual(len(events), 800)
        for p in range(4):
            self.assertEqual([int(m.split("|")[1]) for _, m in events if m.startswith("%d|" % p)], list(range(200)))
        h.wait_for(lambda: self.queued() == 0, what="an empty queue")

    def test_events_queued_while_no_stream_runs_go_to_the_next(self):
        self.push(("MsgDone", "1|2|3"), ("MsgError", "1|2|4"), ("registibc", "a@b.c"))
        self.assertEqual(self.queued(), 3)
        reader = self.reader()
        self.assertEqual(reader.wait_events(3), [("MsgDone", "1|2|3"), ("MsgError", "1|2|4"), ("registibc", "a@b.c")])
        self.assertIn("front callback connected!", self.infos())
        self.assertIn("send msg to FRONTEND type:registibc msg:a@b.c..........", self.infos())

    def test_idle_stream_pings_after_each_120_polls(self):
        start = time.monotonic()
        reader = self.reader()
        h.wait_for(lambda: len(reader.messages) >= 2, timeout=PATIENCE, what="two keep-alives")
        with reader.lock:
            pings = list(reader.messages[:2])
        for _, message in pings:
            self.assertEqual((message.type, message.msg, message.HasField("email")), ("ping", "", False))
        # 120 polls of 5 ms at the least between two keep-alives.
        self.assertGreaterEqual(pings[0][0] - start, 0.6)
        self.assertGreaterEqual(pings[1][0] - pings[0][0], 0.6)
        self.assertGreaterEqual(self.infos().count("PING FRONTEND..........."), 2)

    def test_second_stream_ends_the_first_with_ok_and_takes_the_later_events(self):
        first = self.reader()
        self.push(("MsgDone", "before"))
        self.assertEqual(first.wait_events(1), [("MsgDone", "before")])
        second = self.reader()
        self.assertEqual(first.wait_end(), grpc.StatusCode.OK)
        self.push(("MsgDone", "after 1"), ("DAYCHANGE", "after 2"))
        self.assertEqual(second.wait_events(2), [("MsgDone", "after 1"), ("DAYCHANGE", "after 2")])
        self.assertEqual(first.events(), [("MsgDone", "before")])
        self.assertIn("callFromBackend new connection created, exit!", self.infos())

    def test_fifty_take_overs_while_four_threads_push_ten_thousand_events(self):
        readers = [self.reader()]
        per_thread = 2500

        def produce(p):
            for start in range(0, per_thread, 50):
                self.push(*[("MsgDone", "%d|%d" % (p, i)) for i in range(start, start + 50)])

        producers = [threading.Thread(target=produce, args=(p,)) for p in range(4)]
        for producer in producers:
            producer.start()
        for _ in range(50):
            time.sleep(0.03)
            readers.append(self.reader())
        for producer in producers:
            producer.join()
        h.wait_for(lambda: self.queued() == 0, timeout=120, what="an empty queue")
        # An event leaves the queue once written; its reader may still be taking it in.
        h.wait_for(lambda: sum(len(r.events()) for r in readers) >= 4 * per_thread, timeout=120,
                   what="every event read")
        for reader in readers[:-1]:
            self.assertEqual(reader.wait_end(), grpc.StatusCode.OK)
        seen = {}
        for reader in readers:  # in the order the streams opened: each producer's events stay in order
            for _, msg in reader.events():
                p, i = map(int, msg.split("|"))
                self.assertEqual(seen.get(p, -1) + 1, i, "producer %d" % p)
                seen[p] = i
        self.assertEqual(seen, {p: per_thread - 1 for p in range(4)})

    def test_many_clients_at_once_each_event_reaches_exactly_one(self):
        channels = [grpc.insecure_channel(self.process.address) for _ in range(4)]
        for channel in channels:
            self.addCleanup(channel.close)
        readers = [self.reader(channels[i % 4]) for i in range(20)]
        self.push(*[("MsgDone", str(i)) for i in range(300)])
        h.wait_for(lambda: self.queued() == 0, what="an empty queue")
        # An event leaves the queue once written; its reader may still be taking it in.
        h.wait_for(lambda: sum(len(r.events()) for r in readers) >= 300, what="every event read")
        h.wait_for(lambda: sum(r.thread.is_alive() for r in readers) == 1, what="one stream left")
        received = [msg for reader in readers for _, msg in reader.events()]
        self.assertEqual(sorted(received, key=int), [str(i) for i in range(300)])
        self.assertEqual([r.status for r in readers if not r.thread.is_alive()], [grpc.StatusCode.OK] * 19)

    def test_client_cancelled_mid_stream_loses_nothing(self):
        reader = self.reader()
        self.push(*[("MsgDone", "a%d" % i) for i in range(30)])
        reader.wait_events(30)
        reader.call.cancel()
        self.assertEqual(reader.wait_end(), grpc.StatusCode.CANCELLED)
        self.push(*[("MsgDone", "b%d" % i) for i in range(30)])  # the cancelled stream may not have noticed yet
        # It ends when it notices, idle or at its next write, which fails and keeps the event queued.
        h.wait_for(lambda: any("the front end cancelled the stream" in m or "did not reach the front end" in m
                               for m in self.infos() + self.warnings()),
                   timeout=PATIENCE, what="the cancelled stream to end")
        self.assertEqual(self.queued(), 30)
        following = self.reader()
        self.assertEqual([m for _, m in following.wait_events(30)], ["b%d" % i for i in range(30)])
        self.assertEqual([m for _, m in reader.events()], ["a%d" % i for i in range(30)])

    def test_stopped_client_is_displaced_and_the_next_gets_what_is_still_queued(self):
        output = os.path.join(self.inst.root, "stopped.out")
        client = subprocess.Popen([sys.executable, os.path.join(HERE, "event_client.py"), self.process.address, output],
                                  stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: client.poll() is None and (client.kill(), client.wait()))
        self.push(("MsgDone", "hello"))
        h.wait_for(lambda: os.path.exists(output) and "hello" in h.read_text(output), what="the first event")
        client.send_signal(signal.SIGSTOP)
        big = "x" * (1 << 20)
        self.push(*[("MsgDone", "%03d:%s" % (i, big)) for i in range(48)])
        # The stream writes until flow control holds it: it has begun writing the event at the front
        # of the queue (it logs each event before writing it) and a second later that event is
        # still queued.
        held = None
        deadline = time.monotonic() + 120
        while held is None:
            self.assertLess(time.monotonic(), deadline, "the stopped stream's write was never held")
            front = self.queued()
            self.assertGreater(front, 0, "every event was written: nothing held the stream")
            if self.began_writing(48 - front):
                time.sleep(1.0)
                held = front if self.queued() == front else None
            else:
                time.sleep(0.05)
        expected_first = 48 - held
        following = self.reader()
        # Many MiB through the stream and its log: longer than the usual patience on a busy machine.
        h.wait_for(lambda: len(following.events()) >= held, timeout=240, what="%d events" % held)
        events = following.events()
        self.assertEqual([int(m[:3]) for _, m in events], list(range(expected_first, 48)))
        # The events are logged whole, so the log has rolled over: the line is in one of its files.
        logs = "".join(h.read_text(path) for path in glob.glob(self.inst.log_path() + "*"))
        self.assertIn(":WARN: callFromBackend: the older stream has been writing for 1000 ms; its call is cancelled\t",
                      logs)
        # The stopped client, once it runs again, finds its call ended (cancelled, or its connection
        # dropped with what was still buffered for it) and never saw the event being written to it.
        client.send_signal(signal.SIGCONT)
        client.wait(timeout=PATIENCE)
        lines = h.read_text(output).splitlines()
        self.assertIn(lines[-1], ("END\tCANCELLED", "END\tUNAVAILABLE"))
        # Keep-alives of the idle stream may come between the events.
        received = [line.split("\t", 1)[1] for line in lines[:-1] if line.startswith("MsgDone\t")]
        self.assertEqual(received[0], "hello")
        stopped_ids = [int(m[:3]) for m in received[1:]]
        self.assertEqual(stopped_ids, list(range(len(stopped_ids))))
        self.assertLessEqual(len(stopped_ids), expected_first)

    def test_text_that_is_not_utf8_arrives_as_valid_text_and_the_stream_goes_on(self):
        reader = self.reader()
        self.push(("NotifyAlert", b"a\xffb\xc3"), ("MsgDone", "next"))
        self.assertEqual(reader.wait_events(2), [("NotifyAlert", "a\ufffdb\ufffd"), ("MsgDone", "next")])
        self.assertEqual(reader.status, None)  # still open

    def test_rpcs_answer_while_many_streams_are_open(self):
        self.pace(test_stream_ms=60000)
        held = [self.stub.test_stream(NULL, timeout=120) for _ in range(40)]
        for call in held:
            self.addCleanup(call.cancel)
            self.assertEqual(next(call).msg, "1")
        reader = self.reader()
        self.assertEqual(self.stub.test(NULL, timeout=10), NULL)
        self.assertIn(self.stub.getSpamStatus(NULL, timeout=10).msg, ("0", "1"))
        self.push(("MsgDone", "through"))
        self.assertEqual(reader.wait_events(1), [("MsgDone", "through")])


class FirstDelayTest(ServiceTestCase):
    def test_first_event_of_the_process_waits_once(self):
        self.pace(poll_ms=5, first_delay_ms=1500)
        self.push(("NotifyAlert", "first"))
        opened = time.monotonic()
        reader = self.reader()
        reader.wait_events(1)
        self.assertGreaterEqual(reader.messages[0][0] - opened, 1.4)
        self.push(("NotifyAlert", "second"))
        reader.wait_events(2)
        second = h.EventReader(self.channel)  # a new stream: the delay was the process's, not the stream's
        self.addCleanup(second.call.cancel)
        # Pushed once the new stream has taken over (the old one ends then), or the old one may take it.
        self.assertEqual(reader.wait_end(), grpc.StatusCode.OK)
        self.push(("TIMECHANGE", "third"))
        self.assertEqual(second.wait_events(1), [("TIMECHANGE", "third")])
        debug = h.messages(self.inst.log_records(), "DEBUG")
        self.assertEqual(debug.count("first call delay 5s to send message !"), 1)


class ReminderTest(ServiceTestCase):
    """The real build: the calendar's timer queues the alert, the stream delivers it."""
    hooks = False
    env = {"LOCAL_TIME_ZONE_ID": "Asia/Shanghai"}

    def test_reminder_due_in_eight_seconds_reaches_an_open_stream(self):
        reader = self.reader()
        start = int(time.time()) + 60 + 8
        alarm = {"ID": 0, "EvtID": 0, "TimeStamp": 0, "ActionType": "ACTION:DISPLAY", "Trigger": "TRIGGER:-PT1M",
                 "Method": "", "Uid": "", "AlarmTime": 0, "Summary": "", "Description": "", "Status": 0}
        event = {"ID": 0, "Summary": "stand-up", "Uid": "reminded@e2e", "CalendarId": 1, "Method": "",
                 "Location": "", "Description": "daily", "Status": "", "DTStart": start, "DTEnd": start + 900,
                 "DTStamp": 0, "LastModified": 0, "Sequence": 0, "AllDay": False, "TimeZone": "", "RRule": "",
                 "ExDate": "", "HasAlarm": 1, "HasAttendee": 0, "Organizer": "", "Raw": "", "Alarm": alarm}
        stub = json_interface_pb2_grpc.json_interfaceStub(self.channel)
        answer = stub.CallJsonFunc(json_interface_pb2.json_input_parameter(
            func_name="CreateVEvent", json_param=json.dumps(event)), timeout=PATIENCE)
        self.assertEqual(answer.code, 0, answer.json)
        h.wait_for(lambda: any(t == "NotifyAlert" for t, _ in reader.events()), timeout=60, what="the reminder")
        alerts = [json.loads(m) for t, m in reader.events() if t == "NotifyAlert"]
        self.assertEqual(len(alerts), 1)
        self.assertEqual(len(alerts[0]), 1)
        alert = alerts[0][0]
        self.assertEqual((alert["NotifyType"], alert["Summary"], alert["StartTime"], alert["NotifyTime"]),
                         (0, "stand-up", start, start - 60))
        text = [m for t, m in reader.events() if t == "NotifyAlert"][0]
        self.assertEqual(text, json.dumps(alerts[0], ensure_ascii=False, separators=(",", ":"), sort_keys=True))


class TestRpcsTest(ServiceTestCase):
    def test_test_answers_ok(self):
        self.assertEqual(self.stub.test(NULL, timeout=10), NULL)

    def test_test_stream_writes_one_then_two_and_ends_when_cancelled(self):
        self.pace(test_stream_ms=400)
        call = self.stub.test_stream(NULL, timeout=60)
        first = next(call)
        at_first = time.monotonic()
        second = next(call)
        self.assertEqual((first.msg, second.msg), ("1", "2"))
        self.assertGreaterEqual(time.monotonic() - at_first, 0.35)
        call.cancel()
        with self.assertRaises(grpc.RpcError) as caught:
            next(call)
        self.assertEqual(caught.exception.code(), grpc.StatusCode.CANCELLED)
        # The handler's thread comes back: a fresh stream starts at 1 again.
        self.assertEqual(next(self.stub.test_stream(NULL, timeout=60)).msg, "1")


class ShutdownTest(ServiceTestCase):
    hooks = False

    def test_shutdown_ends_the_process_with_0_without_an_answer(self):
        with self.assertRaises(grpc.RpcError):
            self.stub.shutdown(NULL, timeout=PATIENCE)
        self.assertEqual(self.process.wait(), 0)
        records = self.inst.log_records()
        self.assertEqual(records[-1][2], "plimo core shutdown now!")
        self.assertEqual(records[-1][3], "AccountManager::shutdown")


class ScreenLockTest(ServiceTestCase):
    # Long enough for the refused calls below to come within it on a loaded machine; the test then
    # waits until the back-off is over by asking until the right answer is taken.
    env = {"PLIMO_TEST_SCREEN_LOCK_BACK_OFF_S": "10"}

    def lock(self, rpc, pwd="", newpwd=""):
        answer = getattr(self.stub, rpc)(sm_pb2.LockParams(pwd=pwd, newpwd=newpwd), timeout=PATIENCE)
        return answer.code, answer.msg

    def add_account(self, email, password):
        account_id = self.hooks_stub.AddStoredAccount(hooks_pb2.Account(email=email, password=password),
                                                timeout=PATIENCE).value
        self.assertGreater(account_id, 0)
        return account_id

    def test_lock_rpcs(self):
        self.add_account("alice@example.com", "alice-pw")
        bob = self.add_account("bob@example.com", "bob-pw")
        self.hooks_stub.DeleteStoredAccount(hooks_pb2.Count(value=bob), timeout=PATIENCE)
        ok = (0, "success")
        wrong_lock = (206002, "验证锁屏密码失败")
        no_account = (206005, "该密码不属于任何已配置的邮箱帐户")
        table = [
            (("isSetScreenLock",), (0, "success")),
            (("SetScreenLock", "lock-1"), ok),
            (("isSetScreenLock",), (1, "success")),
            (("ValidScreenLock", "lock-1"), ok),
            (("ValidScreenLock", "alice-pw"), ok),  # an account's password opens the lock too
            (("ValidScreenLock", "bob-pw"), wrong_lock),  # not a deleted account's
            (("ValidScreenLock", ""), wrong_lock),
            (("updateScreenLock", "wrong", "lock-2"), (1, "原密码有误")),
            (("ValidScreenLock", "lock-1"), ok),  # unchanged
            (("updateScreenLock", "lock-1", "lock-2"), ok),
            (("ValidScreenLock", "lock-2"), ok),
            (("ValidScreenLock", "lock-1"), wrong_lock),
            (("forgetScreenLock", "nobody"), no_account),
            (("forgetScreenLock", "bob-pw"), no_account),
            (("forgetScreenLock", ""), no_account),
            (("isSetScreenLock",), (1, "success")),
            (("forgetScreenLock", "alice-pw"), ok),
            (("isSetScreenLock",), (0, "success")),
            (("SetScreenLock", "lock-3"), ok),
            (("SetScreenLock", ""), ok),  # the empty text clears the lock
            (("isSetScreenLock",), (0, "success")),
        ]
        for call, expected in table:
            with self.subTest(call=call):
                self.assertEqual(self.lock(*call), expected)
        self.assertIn("return isSetScreenLock, set_code = 1", self.infos())

    def test_five_wrong_answers_in_a_row_refuse_checks_for_a_while(self):
        self.add_account("alice@example.com", "alice-pw")
        self.assertEqual(self.lock("SetScreenLock", "lock"), (0, "success"))
        for _ in range(5):
            self.assertEqual(self.lock("ValidScreenLock", "guess")[0], 206002)
        # Refused with each rpc's own failure, the right answers included.
        self.assertEqual(self.lock("ValidScreenLock", "lock")[0], 206002)
        self.assertEqual(self.lock("updateScreenLock", "lock", "new"), (1, "原密码有误"))
        self.assertEqual(self.lock("forgetScreenLock", "alice-pw")[0], 206005)
        self.assertEqual(self.lock("isSetScreenLock"), (1, "success"))
        deadline = time.monotonic() + 60
        while self.lock("ValidScreenLock", "lock")[0] == 206002 and time.monotonic() < deadline:
            time.sleep(0.5)
        self.assertEqual(self.lock("ValidScreenLock", "lock"), (0, "success"))
        self.assertIn("screen-lock check refused: 5 wrong answers in a row", h.messages(self.inst.log_records(), "WARN"))


class SpamTest(ServiceTestCase):
    hooks = False

    def test_switch(self):
        for text, expected in [("1", "1"), ("true", "0"), ("1", "1"), ("01", "0"), ("1", "1"), ("", "0")]:
            with self.subTest(text=text):
                self.assertEqual(self.stub.setSpamStatus(common_pb2.StringParam(msg=text), timeout=PATIENCE), NULL)
                self.assertEqual(self.stub.getSpamStatus(NULL, timeout=PATIENCE).msg, expected)

    def test_counts_and_threshold(self):
        status = self.stub.getSpamFilterStatus(NULL, timeout=PATIENCE)
        self.assertEqual((status.spam_word_count, status.normal_word_count), (0, 0))
        self.assertEqual(status.threshold, float(int(status.threshold)))

    def test_an_address_added_twice_is_listed_twice_and_one_delete_removes_one(self):
        for kind in ("Black", "White"):
            with self.subTest(kind=kind):
                add = getattr(self.stub, "add%sList" % kind)
                delete = getattr(self.stub, "del%sList" % kind)
                listed = lambda: list(getattr(self.stub, "get%sList" % kind)(NULL, timeout=PATIENCE).email)
                self.assertEqual(listed(), [])
                add(common_pb2.StringParam(msg="a@example.com"), timeout=PATIENCE)
                add(common_pb2.StringParam(msg="b@example.com"), timeout=PATIENCE)
                add(common_pb2.StringParam(msg="a@example.com"), timeout=PATIENCE)
                self.assertEqual(listed(), ["a@example.com", "b@example.com", "a@example.com"])
                delete(common_pb2.StringParam(msg="a@example.com"), timeout=PATIENCE)
                self.assertEqual(listed(), ["b@example.com", "a@example.com"])
                delete(common_pb2.StringParam(msg="nobody@example.com"), timeout=PATIENCE)
                self.assertEqual(listed(), ["b@example.com", "a@example.com"])

    def test_lists_survive_a_restart(self):
        self.stub.addBlackList(common_pb2.StringParam(msg="a@example.com"), timeout=PATIENCE)
        self.stub.setSpamStatus(common_pb2.StringParam(msg="1"), timeout=PATIENCE)
        self.process.kill()
        process = self.inst.serve()
        stub = sm_grpc.SystemManagerStub(process.channel())
        self.assertEqual(list(stub.getBlackList(NULL, timeout=PATIENCE).email), ["a@example.com"])
        self.assertEqual(stub.getSpamStatus(NULL, timeout=PATIENCE).msg, "1")


if __name__ == "__main__":
    unittest.main()
