"""The front end's filter rules through the real service: "filters.xml" in the user data folder, the
built-in rule, the rule changes and kind tables, restarts, broken files, many clients and kill -9."""

import os
import random
import threading
import time
import unittest
import xml.etree.ElementTree as ET

import plimo_harness as h

import common_pb2
import email_manager_pb2 as pb
import email_manager_pb2_grpc as pb_grpc

DEFAULT_FILE = b'<?xml version="1.0" encoding="UTF-8"?>\r\n\t<filter>\r\n\t</filter>\r\n'
BUILTIN = ("", 10000, "Match X-IBC-VeriCode download active", 1, 0, 0)
TIMEOUT = 60


def rule(rule_id, index, name=None, enabled=1, bool_op=0, timing=0, conditions=None, actions=None):
    message = pb.CFilterRule(id=rule_id, index=index, name=name or "rule " + rule_id, enabled=enabled,
                             bool_op=bool_op, timing=timing)
    for cond_type, match_type, match_flag, field, value in conditions or [(0, 0, 0, "subject", "x")]:
        message.cond_info.add(cond_type=cond_type, match_type=match_type, match_flag=match_flag,
                              name=field, value=value)
    for action_type, value in actions or [(1, "INBOX")]:
        message.action_info.add(action_type=action_type, action_value=value)
    return message


def summary(message):
    return (message.id, message.index, message.name, message.enabled, message.bool_op, message.timing)


class RulesTestCase(unittest.TestCase):
    def setUp(self):
        self.inst = h.Installation()
        self.addCleanup(self.inst.cleanup)

    def serve(self):
        self.process = self.inst.serve()
        return pb_grpc.EmailManagerStub(self.process.channel())

    def rules(self, stub):
        answer = stub.GetRules(common_pb2.NullParam(), timeout=TIMEOUT)
        self.assertEqual((answer.code, answer.msg), (0, "success"))
        return list(answer.rule_info)

    def rules_file(self, suffix=""):
        return os.path.join(self.inst.user_dir, "filters.xml" + suffix)

    def write_rules_file(self, text):
        os.makedirs(self.inst.user_dir, exist_ok=True)
        with open(self.rules_file(), "w", newline="") as f:
            f.write(text)

    def file_bytes(self):
        with open(self.rules_file(), "rb") as f:
            return f.read()

    def assert_answer(self, answer, code):
        self.assertEqual((answer.code, answer.msg), (0, "success") if code == 0 else (-1, "xxxxxx"))


class FreshInstallationTest(RulesTestCase):
    def test_builtin_rule_only_and_the_default_file(self):
        self.assertFalse(os.path.exists(self.rules_file()))
        stub = self.serve()
        rules = self.rules(stub)
        self.assertEqual([summary(r) for r in rules], [BUILTIN])
        builtin = rules[0]
        self.assertEqual([(c.cond_type, c.match_type, c.match_flag, c.name, c.value) for c in builtin.cond_info],
                         [(1, 0, 1, "X-IBC-VeriCode", "")])
        self.assertEqual([(a.action_type, a.action_value) for a in builtin.action_info], [(11, "")])
        self.assertEqual(self.file_bytes(), DEFAULT_FILE)
        self.assertEqual(len(DEFAULT_FILE), 63)

    def test_capacity_tables(self):
        stub = self.serve()
        expected = {
            "CondtionCapacity": ["FLT_COND_HEADER:to,cc,bcc,from,subject,sender,date", "", "FLT_COND_BODY"],
            "ActionCapacity": ["FLT_ACTION_NONE", "FLT_ACTION_MOVE", "FLT_ACTION_COPY", "FLT_ACTION_NOT_RECEIVE",
                               "FLT_ACTION_DELETE", "FLT_ACTION_MARK_TAG", "FLT_ACTION_MARK_FLAG",
                               "FLT_ACTION_MARK_READ", "FLT_ACTION_FORWARD", "FLT_ACTION_FORWARD_AS_ATTACHMENT",
                               "FLT_ACTION_SET_COMMENT", ""],
            "TimingCapacity": ["FLT_TIMING_ON_RECEIVE", "FLT_TIMING_ON_SEND", "FLT_TIMING_MANUAL", "FLT_TIMING_ANY"],
            "MatchCapacity": ["FLT_CONTAIN"],
            "MatchFlagCapacity": ["FLT_NONE_FLAG", "FLT_NOT_MATCH"],
            "BoolOperCapacity": ["FLT_OR", "FLT_AND"],
        }
        for rpc, descriptions in expected.items():
            with self.subTest(rpc=rpc):
                answer = getattr(stub, rpc)(common_pb2.NullParam(), timeout=TIMEOUT)
                self.assertEqual((answer.code, answer.msg), (0, ""))
                self.assertEqual([(c.id, c.desc) for c in answer.capacity_info], list(enumerate(descriptions)))


class RuleChangesTest(RulesTestCase):
    def test_add_reads_back_as_written(self):
        stub = self.serve()
        for rule_id, bool_op in (("or", 0), ("and", 1), ("none", 2)):
            self.assert_answer(stub.AddRule(rule(rule_id, 5, bool_op=bool_op), timeout=TIMEOUT), 0)
        self.assert_answer(stub.AddRule(rule("five", 6, enabled=5, conditions=[(2, 0, 1, "", "")],
                                             actions=[(7, ""), (5, "标签")]), timeout=TIMEOUT), 0)
        rules = {r.id: r for r in self.rules(stub)}
        self.assertEqual([rules[i].bool_op for i in ("or", "and", "none")], [0, 1, 1])
        five = rules["five"]
        self.assertEqual(five.enabled, 1)
        self.assertEqual([(c.cond_type, c.match_flag, c.name, c.value) for c in five.cond_info], [(2, 1, "", "")])
        self.assertEqual([(a.action_type, a.action_value) for a in five.action_info], [(7, ""), (5, "标签")])
        root = ET.fromstring(self.file_bytes())
        self.assertEqual([e.find("condition-list").get("bool") for e in root], ["or", "and", "and", "or"])
        self.assertEqual(root[3].get("enabled"), "true")

    def test_unknown_ids_and_sorting(self):
        stub = self.serve()
        for rule_id, index in (("a", 1), ("b", 2), ("c", 3)):
            self.assert_answer(stub.AddRule(rule(rule_id, index), timeout=TIMEOUT), 0)
        before = self.file_bytes()
        self.assert_answer(stub.SaveRule(rule("missing", 1), timeout=TIMEOUT), -1)
        self.assert_answer(stub.DelRule(pb.CFilterRule(id="missing"), timeout=TIMEOUT), -1)
        self.assertEqual(self.file_bytes(), before)
        request = pb.SortPairParam()
        for rule_id, sort in (("c", 1), ("missing", 0), ("a", 20000), ("b", 2)):
            request.sort_pair.add(id=rule_id, sort=sort)
        self.assert_answer(stub.SortRule(request, timeout=TIMEOUT), 0)
        self.assertEqual([r.id or "builtin" for r in self.rules(stub)], ["c", "b", "builtin", "a"])
        self.assert_answer(stub.SaveRule(rule("b", 2, name="renamed", enabled=0), timeout=TIMEOUT), 0)
        self.assert_answer(stub.DelRule(pb.CFilterRule(id="c"), timeout=TIMEOUT), 0)
        self.assertEqual([summary(r) for r in self.rules(stub)],
                         [("b", 2, "renamed", 0, 0, 0), BUILTIN, ("a", 20000, "rule a", 1, 0, 0)])
        # Saved rules move to the end of the file.
        self.assertEqual([e.get("id") for e in ET.fromstring(self.file_bytes())], ["a", "b"])

    def test_rules_survive_a_restart(self):
        stub = self.serve()
        self.assert_answer(stub.AddRule(rule("kept", 3, conditions=[(0, 0, 1, "from", "a&b <c>")]),
                                        timeout=TIMEOUT), 0)
        before = [r.SerializeToString() for r in self.rules(stub)]
        self.assertEqual(self.process.interrupt(), 0)
        stub = self.serve()
        self.assertEqual([r.SerializeToString() for r in self.rules(stub)], before)


class BrokenFileTest(RulesTestCase):
    def test_a_file_that_does_not_parse_is_kept_aside(self):
        broken = b'<?xml version="1.0"?>\r\n<filter><rule id="x" index="1">\r\n'
        self.write_rules_file(broken.decode())
        stub = self.serve()
        self.assertEqual([summary(r) for r in self.rules(stub)], [BUILTIN])
        with open(self.rules_file(".bad"), "rb") as f:
            self.assertEqual(f.read(), broken)
        self.assertEqual(self.file_bytes(), DEFAULT_FILE)
        self.assert_answer(stub.AddRule(rule("new", 1), timeout=TIMEOUT), 0)
        self.assertEqual([r.id for r in self.rules(stub)], ["new", ""])

    def test_rule_elements_without_attributes(self):
        self.write_rules_file('<filter><rule><condition-list><cond/></condition-list>'
                                       '<action-list><action/></action-list></rule>'
                                       '<rule id="only-id"/></filter>')
        stub = self.serve()
        rules = self.rules(stub)
        self.assertEqual([summary(r) for r in rules], [("", 0, "", 1, 1, 0), ("only-id", 0, "", 1, 2, 0), BUILTIN])
        self.assertEqual([(c.cond_type, c.name, c.value) for c in rules[0].cond_info], [(0, "", "")])
        self.assertEqual([(a.action_type, a.action_value) for a in rules[0].action_info], [(0, "")])
        self.assertFalse(os.path.exists(self.rules_file(".bad")))
        self.assert_answer(stub.DelRule(pb.CFilterRule(id=""), timeout=TIMEOUT), 0)
        self.assertEqual([r.id for r in self.rules(stub)], ["only-id", ""])


class ConcurrentClientsTest(RulesTestCase):
    def test_many_clients_adding_and_saving_lose_no_rule(self):
        self.serve()
        clients, per_client = 8, 12
        errors = []

        def client(number):
            try:
                stub = pb_grpc.EmailManagerStub(h.grpc.insecure_channel(self.process.address))
                for k in range(per_client):
                    rule_id = "c%d-%d" % (number, k)
                    self.assertEqual(stub.AddRule(rule(rule_id, k), timeout=TIMEOUT).code, 0)
                    self.assertEqual(stub.SaveRule(rule(rule_id, k, name="saved " + rule_id),
                                                   timeout=TIMEOUT).code, 0)
                    self.assertGreater(len(stub.GetRules(common_pb2.NullParam(), timeout=TIMEOUT).rule_info), k)
            except Exception as e:  # reported from the main thread
                errors.append(e)

        threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(errors, [])
        stub = pb_grpc.EmailManagerStub(self.process.channel())
        names = {r.id: r.name for r in self.rules(stub) if r.id}
        expected = {"c%d-%d" % (n, k): "saved c%d-%d" % (n, k) for n in range(clients) for k in range(per_client)}
        self.assertEqual(names, expected)
        self.assertEqual(len(ET.fromstring(self.file_bytes())), clients * per_client)


class KillDuringSavesTest(RulesTestCase):
    def test_kill_during_a_stream_of_saves_leaves_a_whole_file(self):
        stub = self.serve()
        ids = ["k%d" % i for i in range(20)]
        for i, rule_id in enumerate(ids):
            self.assertEqual(stub.AddRule(rule(rule_id, i), timeout=TIMEOUT).code, 0)
        version = 0
        for _ in range(3):
            version = self.saves_until_killed(stub, ids, version)
            stub = self.serve()
            self.assertEqual(sorted(r.id for r in self.rules(stub) if r.id), sorted(ids))

    def saves_until_killed(self, stub, ids, version):
        """Saves renamed rules from another thread until the service is killed at a random moment;
        checks the file left behind and returns the last version sent."""
        answered = {}  # id -> the last name answered 0
        sent = {}  # id -> every version sent
        stop = threading.Event()
        counter = [version]

        def saver():
            while not stop.is_set():
                rule_id = random.choice(ids)
                counter[0] += 1
                sent.setdefault(rule_id, set()).add(counter[0])
                try:
                    name = "v%d" % counter[0]
                    if stub.SaveRule(rule(rule_id, 1, name=name), timeout=TIMEOUT).code == 0:
                        answered[rule_id] = counter[0]
                except h.grpc.RpcError:
                    return

        thread = threading.Thread(target=saver)
        thread.start()
        h.wait_for(lambda: len(answered) >= 10, what="some answered saves")
        time.sleep(random.uniform(0.02, 0.3))
        self.process.popen.kill()
        self.process.popen.wait()
        stop.set()
        thread.join()

        root = ET.fromstring(self.file_bytes())
        names = {e.get("id"): e.get("name") for e in root}
        self.assertEqual(sorted(names), sorted(ids))
        self.assertEqual(len(root), len(ids))
        for rule_id, last in answered.items():
            # The answered version, or one sent later whose answer the kill cut off.
            later = {"v%d" % v for v in sent[rule_id] if v >= last}
            self.assertIn(names[rule_id], later, rule_id)
        return counter[0]


if __name__ == "__main__":
    unittest.main()
