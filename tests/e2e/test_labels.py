"""The LabelManager service of the real service: tags added, renamed, deleted and listed through
gRPC, kept in main.db across restarts, and used from several clients at once."""

import threading
import unittest

import plimo_harness as h
from plimo_harness import grpc  # noqa: F401  (the stubs need it loaded first)

import common_pb2
import label_manager_pb2
import label_manager_pb2_grpc

BUILT_IN = [("重要", "rgba(255, 69, 0, 1)"), ("工作", "rgba(255, 215, 0, 1)"), ("延后", "rgba(199, 21, 133, 1)")]


class LabelCase(unittest.TestCase):
    def setUp(self):
        self.inst = h.Installation()
        self.addCleanup(self.inst.cleanup)
        self.start()

    def start(self):
        self.process = self.inst.serve()
        self.stub = label_manager_pb2_grpc.LabelManagerStub(self.process.channel())

    def labels(self, stub=None):
        answer = (stub or self.stub).GetLabelList(common_pb2.NullParam(), timeout=30)
        self.assertEqual((answer.code, answer.msg), (0, "success"))
        self.assertFalse(answer.HasField("label"))
        return [(label.id, label.label_name, label.color) for label in answer.label_info]

    def add(self, name, color, stub=None):
        answer = (stub or self.stub).AddLabel(common_pb2.LabelInfo(label_name=name, color=color), timeout=30)
        self.assertEqual(answer, label_manager_pb2.ResponseResult())


class LabelManagerTest(LabelCase):
    def test_a_new_installation_lists_the_built_in_tags(self):
        labels = self.labels()
        self.assertEqual([(name, color) for _, name, color in labels], BUILT_IN)
        self.assertEqual([i for i, _, _ in labels], sorted(i for i, _, _ in labels))

    def test_add_update_delete_and_list_in_order_across_restarts(self):
        for name, color in (("first", "#111111"), ("middle", "#222222"), ("last", "#333333")):
            self.add(name, color)
        listed = self.labels()
        self.assertEqual([(n, c) for _, n, c in listed][3:],
                         [("first", "#111111"), ("middle", "#222222"), ("last", "#333333")])
        first, middle, last = listed[3:]

        answer = self.stub.UpdateLabel(common_pb2.LabelInfo(id=first[0], label_name="首个", color="red"), timeout=30)
        self.assertEqual(answer, label_manager_pb2.ResponseResult())
        unknown = max(i for i, _, _ in listed) + 100
        self.stub.UpdateLabel(common_pb2.LabelInfo(id=unknown, label_name="ghost", color="x"), timeout=30)
        self.assertEqual(self.stub.DeleteLabel(common_pb2.LabelInfo(id=middle[0]), timeout=30),
                         label_manager_pb2.ResponseResult())
        self.stub.DeleteLabel(common_pb2.LabelInfo(id=unknown), timeout=30)
        expected = listed[:3] + [(first[0], "首个", "red"), last]
        self.assertEqual(self.labels(), expected)

        self.assertEqual(self.process.interrupt(), 0)
        self.start()
        self.assertEqual(self.labels(), expected)

        # Every answered change is in main.db, whatever ends the service.
        self.add("after", "blue")
        expected = self.labels()
        self.process.popen.kill()
        self.process.wait()
        self.start()
        self.assertEqual(self.labels(), expected)

    def test_same_name_twice_gives_two_tags(self):
        self.add("twin", "c")
        self.add("twin", "c")
        twins = [i for i, name, _ in self.labels() if name == "twin"]
        self.assertEqual(len(twins), 2)
        self.assertNotEqual(twins[0], twins[1])


class LabelManagerClientsTest(LabelCase):
    def test_concurrent_adds_and_lists_from_several_clients(self):
        clients, per_client = 6, 15
        errors = []
        stop = threading.Event()

        def writer(number):
            try:
                with h.grpc.insecure_channel(self.process.address) as channel:
                    stub = label_manager_pb2_grpc.LabelManagerStub(channel)
                    for i in range(per_client):
                        self.add("c%d-%d" % (number, i), "#%06d" % i, stub)
            except Exception as error:  # noqa: BLE001 - reported below
                errors.append(error)

        def reader():
            try:
                with h.grpc.insecure_channel(self.process.address) as channel:
                    stub = label_manager_pb2_grpc.LabelManagerStub(channel)
                    while not stop.is_set():
                        ids = [i for i, _, _ in self.labels(stub)]
                        if ids != sorted(ids) or len(set(ids)) != len(ids):
                            errors.append(AssertionError("list out of order: %r" % ids))
            except Exception as error:  # noqa: BLE001 - reported below
                errors.append(error)

        readers = [threading.Thread(target=reader) for _ in range(2)]
        writers = [threading.Thread(target=writer, args=(n,)) for n in range(clients)]
        for thread in readers + writers:
            thread.start()
        for thread in writers:
            thread.join()
        stop.set()
        for thread in readers:
            thread.join()
        self.assertEqual(errors, [])

        names = [name for _, name, _ in self.labels()][len(BUILT_IN):]
        self.assertEqual(sorted(names), sorted("c%d-%d" % (n, i) for n in range(clients) for i in range(per_client)))
        for n in range(clients):
            own = [name for name in names if name.startswith("c%d-" % n)]
            self.assertEqual(own, ["c%d-%d" % (n, i) for i in range(per_client)])


if __name__ == "__main__":
    unittest.main()
