"""The core service as a process: start-up, exit statuses, user data directory, log format,
services, exception guard, message size, crash dumps and the crash reporter."""

import glob
import hashlib
import importlib
import os
import re
import signal
import socket
import stat
import unittest

from google.protobuf import descriptor_pb2

import plimo_harness as h
from plimo_harness import grpc

import plimo_test_hooks_pb2 as hooks_pb2
import plimo_test_hooks_pb2_grpc as hooks_grpc

SERVICE_FILES = {
    "AccountManager": "account_manager",
    "EmailManager": "email_manager",
    "FolderManager": "folder_manager",
    "AddressBookManager": "addressbook_manager",
    "LabelManager": "label_manager",
    "SystemManager": "system_manager",
    "PrivateKeyManager": "private_key_manager",
    "json_interface": "json_interface",
}
RPC_COUNTS = {"AccountManager": 11, "AddressBookManager": 16, "FolderManager": 13,
              "LabelManager": 4, "json_interface": 1, "EmailManager": 36,
              "PrivateKeyManager": 20, "SystemManager": 18}
# What is built answers for itself in its own tests: whole services, or single rpcs ("Service/Method").
# (SystemManager's shutdown would end the process, so that service is never called here.)
BUILT_SERVICES = {"AccountManager", "AddressBookManager", "json_interface", "LabelManager", "SystemManager"}
BUILT_RPCS = {"EmailManager/" + name for name in (
    "GetRules", "AddRule", "DelRule", "SaveRule", "SortRule", "CondtionCapacity", "ActionCapacity",
    "TimingCapacity", "MatchCapacity", "MatchFlagCapacity", "BoolOperCapacity",
    "SaveEmail", "OutcomeEmail", "OutcomeEmailInDraftOrOutbox", "OutcomeEmailList", "QuickSend", "ReturnReceipt",
    "GetEmail", "SearchEmail", "SaveComment", "IncomeEmailOfAccount", "DeleteAttach", "ForwardAttach",
    "OpenEmailWithAttach", "GetContactEmail", "SaveEmailTableHeader", "GetMailSecurityStatus",
    "DeleteEmail", "RemoveEmail", "CopyEmail", "SetEmailAttr", "GetEmailSourceCode", "SaveAsAttach", "TmpAttach")}
BUILT_RPCS |= {"FolderManager/GetEmailOfFolder"}
# The PrivateKeyManager service is built apart from these two rpcs.
BUILT_SERVICES_EXCEPT = {"PrivateKeyManager": {"ModifyUSBKeyPwd", "RegisterMail"}}
BUILT_SERVICES |= {"FolderManager"}
SERVER_STREAMS = {"ProtocolDetect", "IncomeEmailOfAccount", "OutcomeEmail",
                  "OutcomeEmailInDraftOrOutbox", "OutcomeEmailList", "QuickSend",
                  "callFromBackend", "test_stream"}
ALICE_DIR = "data_6384e2b2184bcbf58eccf10ca7a6563c"
UNEXPECTED = "Unexpected error in RPC handling"
EXCEPTION_LINE = re.compile(rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d : GRPC Exception ! \r\n")


class StagedTestCase(unittest.TestCase):
    def stage(self, **kwargs):
        installation = h.Installation(**kwargs)
        self.addCleanup(installation.cleanup)
        return installation

    def serve(self, installation, *args, **kwargs):
        return installation.serve(*args, **kwargs)


class ExitStatusTest(StagedTestCase):
    def test_dataupdate_deletes_update_and_ends_with_0(self):
        inst = self.stage()
        inst.write("update", "pending")
        self.assertEqual(inst.start("dataupdate").wait(), 0)
        self.assertFalse(os.path.exists(inst.path("update")))
        self.assertEqual(h.messages(inst.log_records(), "INFO")[-4:], [
            "dataupdate DBManager::VersionCheck...", "dataupdate SecurityTool::VersionCheck...",
            "update FerrixDataVersion file ver:0 to 1", "dataupdate OK!"])

    def test_dataupdate_without_update_file_ends_with_0(self):
        inst = self.stage()
        self.assertEqual(inst.start("dataupdate").wait(), 0)
        self.assertIn("dataupdate OK!", h.messages(inst.log_records()))

    def test_fixdata_only_logs_and_ends_with_0(self):
        inst = self.stage()
        inst.write("update", "pending")
        self.assertEqual(inst.start("fixdata").wait(), 0)
        self.assertTrue(os.path.exists(inst.path("update")))
        self.assertEqual(h.messages(inst.log_records(), "INFO")[-2:], [
            "dataupdate DBManager::VersionCheck...", "fixdata OK!"])

    def test_mode_word_in_another_case_is_an_address(self):
        inst = self.stage()
        # Taken as a listen address, which is no loopback one: refused before anything else.
        self.assertEqual(inst.start("dataUpdate").wait(), 1)
        self.assertIn('listen address "dataUpdate" refused: not of the form host:port; only loopback addresses '
                      '(127.0.0.0/8, [::1], localhost) are served, exit return 1',
                      h.messages(inst.log_records(), "FATAL"))

    def test_second_instance_on_the_same_port_ends_with_0_and_another_port_runs(self):
        inst = self.stage()
        first = self.serve(inst)
        second = inst.start(first.address)
        self.assertEqual(second.wait(), 0)
        self.assertIn("already plimo runing, exit! ", h.messages(inst.log_records(), "WARN"))
        # Another port runs, with a user data folder of its own (one folder has one service).
        other = self.serve(self.stage())
        self.assertEqual(other.interrupt(), 0)
        self.assertEqual(first.interrupt(), 0)

    def test_user_data_directory_not_creatable_ends_with_1(self):
        inst = self.stage(store_path=None)
        blocker = os.path.join(inst.root, "a-file")
        with open(blocker, "w") as f:
            f.write("not a folder")
        inst.write("StorePath", os.path.join(blocker, "userdata"))
        address = "127.0.0.1:%d" % h.free_port()
        process = inst.start(address)
        self.assertEqual(process.wait(), 1)
        self.assertIn("plimo FATAL: init user dir fail! exit return 1: the user data folder %s is refused: "
                      "mkdirat(%s) failed: Not a directory\n" % (os.path.join(blocker, "userdata"),
                                                                  os.path.join(blocker, "userdata")),
                      process.output())

    def test_busy_port_ends_with_minus_1(self):
        inst = self.stage()
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
            # The holder allows port sharing: only the service's own refusal can make it fail.
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            address = "127.0.0.1:%d" % holder.getsockname()[1]
            self.assertEqual(inst.start(address).wait(), 255)
        self.assertIn("Server fail! maybe addr(%s)error or port has been already occupied" % address,
                      h.messages(inst.log_records(), "FATAL"))
        # Start-up jobs still run on the pool while the main thread ends: "exit plimo!" need not be
        # the very last record.
        self.assertIn("exit plimo!", h.messages(inst.log_records(), "INFO"))

    def test_sigint_ends_with_0_and_logs_the_signal(self):
        inst = self.stage()
        process = self.serve(inst)
        self.assertEqual(process.interrupt(), 0)
        self.assertIn("!!!!!!!!!!! recv signal 2, !!!!!!!!!!!",
                      h.messages(inst.log_records(), "WARN"))

    def test_a_signal_while_the_user_directory_is_chosen_ends_the_start_there(self):
        # SIGINT and SIGTERM end a start at any point. Before the user data directory is settled no
        # log is opened for the record (it would be made under the placeholder "user1", or in a
        # folder not yet judged): it goes to standard error.
        for signum, status in ((signal.SIGINT, 0), (signal.SIGTERM, -signal.SIGTERM)):
            with self.subTest(signal=signum):
                inst = self.stage(store_path=None, hooks=True)
                process = inst.start("127.0.0.1:%d" % h.free_port(), env={
                    "PLIMO_TEST_USER_NAME": "alice", "PLIMO_TEST_SIGNAL_IN_NAME_QUERY": str(int(signum))})
                self.assertEqual(process.wait(timeout=15), status, process.output())
                self.assertFalse(os.path.exists(inst.path("user1")))
                self.assertFalse(os.path.exists(inst.path(ALICE_DIR)))
                if signum == signal.SIGINT:
                    self.assertIn("plimo WARN: !!!!!!!!!!! recv signal 2, !!!!!!!!!!! during the start\n",
                                  process.output())


    def test_an_abort_signal_while_the_user_directory_is_chosen_makes_nothing_before_it_is_accepted(self):
        # SIGABRT from outside is told and the start goes on. Before the user data directory is
        # accepted no handler and no record makes a folder or a file: the signal's record goes to
        # standard error, and the log opens in the accepted folder with every record of the start.
        # An earlier start made that folder and its log, so that nothing made in the installation
        # meanwhile could be moved into it unseen.
        inst = self.stage(store_path=None, hooks=True)
        alice = {"PLIMO_TEST_USER_NAME": "alice"}
        self.assertEqual(inst.start("fixdata", env=alice).wait(), 0)
        installed = set(os.listdir(inst.dir))
        process = inst.serve(env=dict(alice, PLIMO_TEST_SIGNAL_IN_NAME_QUERY=str(int(signal.SIGABRT))))
        self.assertEqual(set(os.listdir(inst.dir)), installed)
        self.assertIn("plimo WARN: !!!!!!!!!!! recv signal 6, !!!!!!!!!!! during the start\n", process.output())
        self.assertEqual(process.interrupt(), 0)
        self.assertEqual(inst.log_paths(), [inst.log_path(inst.path(ALICE_DIR))])
        records = [r for r in inst.log_records(inst.path(ALICE_DIR)) if r[5] == str(process.popen.pid)]
        self.assertEqual((records[0][1], records[0][2], records[0][3]),
                         ("INFO", "user_dir_path:" + ALICE_DIR, "set_user_path"))
        warnings = h.messages(records, "WARN")
        self.assertNotIn("!!!!!!!!!!! recv signal 6, !!!!!!!!!!!", warnings)
        self.assertIn("!!!!!!!!!!! recv signal 2, !!!!!!!!!!!", warnings)


class UserDirTest(StagedTestCase):
    def assertLogIn(self, user_dir):
        self.assertTrue(os.path.isfile(os.path.join(user_dir, "logs", "plimo.log")), user_dir)

    def run_fixdata(self, inst, user_name=None):
        env = None if user_name is None else {"PLIMO_TEST_USER_NAME": user_name}
        self.assertEqual(inst.start("fixdata", env=env).wait(), 0)

    def test_store_path_names_the_directory(self):
        inst = self.stage()
        self.run_fixdata(inst)
        self.assertLogIn(inst.user_dir)
        self.assertIn("StorePath : user_dir_path:" + inst.user_dir, h.messages(inst.log_records()))

    def test_store_path_with_trailing_line_end_is_trimmed(self):
        inst = self.stage(store_path=None)
        inst.write("StorePath", inst.user_dir + "\r\n")
        self.run_fixdata(inst)
        self.assertLogIn(inst.user_dir)
        self.assertEqual([n for n in os.listdir(inst.root) if n.startswith("userdata")],
                         ["userdata"])

    def test_relative_store_path_lies_beside_the_executable(self):
        inst = self.stage(store_path="mydata")
        self.run_fixdata(inst)
        self.assertLogIn(inst.path("mydata"))

    def test_empty_store_path_keeps_user1(self):
        inst = self.stage(store_path="", hooks=True)
        self.run_fixdata(inst, user_name="alice")
        self.assertLogIn(inst.path("user1"))
        self.assertFalse(os.path.exists(inst.path(ALICE_DIR)))

    def test_user_name_gives_data_md5(self):
        inst = self.stage(store_path=None, hooks=True)
        self.run_fixdata(inst, user_name="alice")
        self.assertLogIn(inst.path(ALICE_DIR))
        self.assertIn("user_dir_path:" + ALICE_DIR,
                      h.messages(inst.log_records(inst.path(ALICE_DIR))))

    def test_non_ascii_user_name_is_digested_as_utf8(self):
        inst = self.stage(store_path=None, hooks=True)
        name = "张三"
        self.run_fixdata(inst, user_name=name)
        self.assertLogIn(inst.path("data_" + hashlib.md5(name.encode()).hexdigest()))

    def test_unreadable_user_name_keeps_user1(self):
        inst = self.stage(store_path=None, hooks=True)
        self.run_fixdata(inst, user_name="")
        self.assertLogIn(inst.path("user1"))

    def make_legacy(self, inst):
        os.makedirs(inst.path("user1", "mail"))
        with open(inst.path("user1", "mail", "1.eml"), "w") as f:
            f.write("old mail")
        os.makedirs(inst.path("ibc", "keys"))
        with open(inst.path("ibc", "sec_db"), "w") as f:
            f.write("seed")
        with open(inst.path("ibc", "keys", "alice.key"), "w") as f:
            f.write("key")

    def test_user1_is_moved_and_ibc_copied_into_it(self):
        inst = self.stage(store_path=None, hooks=True)
        self.make_legacy(inst)
        self.run_fixdata(inst, user_name="alice")
        target = inst.path(ALICE_DIR)
        self.assertFalse(os.path.exists(inst.path("user1")))
        with open(os.path.join(target, "mail", "1.eml")) as f:
            self.assertEqual(f.read(), "old mail")
        with open(os.path.join(target, "sec_db")) as f:
            self.assertEqual(f.read(), "seed")
        with open(os.path.join(target, "keys", "alice.key")) as f:
            self.assertEqual(f.read(), "key")
        self.assertTrue(os.path.exists(inst.path("ibc", "sec_db")))

    def test_user1_is_left_alone_with_store_path(self):
        inst = self.stage(hooks=True)
        self.make_legacy(inst)
        self.run_fixdata(inst, user_name="alice")
        self.assertTrue(os.path.isfile(inst.path("user1", "mail", "1.eml")))
        self.assertFalse(os.path.exists(inst.path(ALICE_DIR)))


class LogFormatTest(StagedTestCase):
    def test_first_lines(self):
        inst = self.stage()
        process = inst.serve("x", "7")
        address = process.address
        pid = str(process.popen.pid)
        self.assertEqual(process.interrupt(), 0)
        # A start that found its free port taken meanwhile logged before this one.
        self.assertTrue({r[5] for r in inst.log_records()} <=
                        {str(p.popen.pid) for p in inst.processes})
        records = [r for r in inst.log_records() if r[5] == pid]
        first = [(priority, message, function) for (_, priority, message, function, _, _)
                 in records[:6]]
        self.assertEqual(first, [
            ("INFO", "StorePath : user_dir_path:" + inst.user_dir, "set_user_path"),
            ("INFO", "initing...", "PlimoMain"),
            ("INFO", "----------- plimo(version:0.9.1 rev:1121m) service start... -----------",
             "PlimoMain"),
            ("INFO", "argv[1] = " + address, "PlimoMain"),
            ("INFO", "argv[2] = x", "PlimoMain"),
            ("INFO", "argv[3] = 7", "PlimoMain")])
        # Level 7 is INFO: the timer's DEBUG lines are not written.
        self.assertNotIn("DEBUG", [record[1] for record in records])
        raw = h.read_text(inst.log_path())
        line = "%s:INFO: initing...\t<PlimoMainL%s>\n\n" % (records[1][0], records[1][4] + "P" + pid)
        self.assertIn(line, raw)

    def test_without_level_argument_debug_is_written(self):
        inst = self.stage()
        self.assertEqual(inst.start("fixdata").wait(), 0)
        last = inst.log_records()[-1]
        self.assertEqual((last[1], last[3]), ("DEBUG", "PrintCurrTimeCost"))
        self.assertRegex(last[2], r"^It took me \d+ microseconds, PlimoMain\(\)$")


class ServicesTest(StagedTestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = h.Installation()
        try:
            cls.process = cls.inst.serve()
        except Exception:
            cls.inst.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.inst.cleanup()

    def services(self):
        for service, stem in SERVICE_FILES.items():
            module = importlib.import_module(stem + "_pb2")
            yield service, module, importlib.import_module(stem + "_pb2_grpc")

    def test_every_rpc_not_built_answers_unimplemented_through_the_generated_stubs(self):
        channel = self.process.channel()
        for service, module, stubs in self.services():
            descriptor = module.DESCRIPTOR.services_by_name[service]
            self.assertEqual(len(descriptor.methods), RPC_COUNTS[service], service)
            if service in BUILT_SERVICES:
                continue
            stub = getattr(stubs, service + "Stub")(channel)
            for method in descriptor.methods:
                if service in BUILT_SERVICES_EXCEPT and method.name not in BUILT_SERVICES_EXCEPT[service]:
                    continue
                if "%s/%s" % (service, method.name) in BUILT_RPCS:
                    continue
                proto = descriptor_pb2.MethodDescriptorProto()
                method.CopyToProto(proto)
                self.assertFalse(proto.client_streaming)
                self.assertEqual(proto.server_streaming, method.name in SERVER_STREAMS, method.name)
                request_module = importlib.import_module(
                    method.input_type.file.name.replace(".proto", "_pb2"))
                request = getattr(request_module, method.input_type.name)()
                with self.subTest(rpc="/GRPC.%s/%s" % (service, method.name)):
                    with self.assertRaises(grpc.RpcError) as caught:
                        answer = getattr(stub, method.name)(request, timeout=30)
                        if proto.server_streaming:
                            list(answer)
                    self.assertEqual(caught.exception.code(), grpc.StatusCode.UNIMPLEMENTED)

    def test_five_megabyte_request_passes(self):
        import common_pb2
        import account_manager_pb2_grpc
        stub = account_manager_pb2_grpc.AccountManagerStub(self.process.channel())
        request = common_pb2.AccountInfo(email="a@example.com", password="p" * (5 * 1024 * 1024))
        # Answered by the handler (no receiving protocol for the empty account), not refused by a
        # size limit (which would be RESOURCE_EXHAUSTED).
        self.assertEqual(stub.Login(request, timeout=60).code, 1)

    def test_schema_details_on_the_wire(self):
        import common_pb2
        import email_manager_pb2
        self.assertEqual(common_pb2.NullParam().SerializeToString(), b"")
        fields = common_pb2.EmailInfo.DESCRIPTOR.fields_by_number
        self.assertNotIn(21, fields)
        self.assertEqual(fields[22].name, "receipt_done")
        self.assertEqual(common_pb2.FolderInfo(id=0).SerializeToString(), b"")
        self.assertEqual(email_manager_pb2.SetEmailAttrParams.UNTAG, 7)
        self.assertEqual(common_pb2.DESCRIPTOR.package, "GRPC")
        with self.assertRaises(Exception):
            common_pb2.StringParam.FromString(b"\x0a\x02\xff\xfe")


class GuardTest(StagedTestCase):
    def setUp(self):
        self.inst = self.stage(hooks=True)
        self.process = self.serve(self.inst)
        self.stub = hooks_grpc.TestHooksStub(self.process.channel())
        self.log = os.path.join(self.inst.user_dir, "logs", "GrpcException.log")

    def exception_lines(self):
        with open(self.log, "rb") as f:
            text = f.read()
        lines = [line + b"\n" for line in text.split(b"\n") if line]
        for line in lines:
            self.assertRegex(line, EXCEPTION_LINE)
        return lines

    def test_throwing_handler_answers_unknown_and_logs_one_line(self):
        with self.assertRaises(grpc.RpcError) as caught:
            self.stub.Throw(hooks_pb2.Blob(), timeout=30)
        self.assertEqual(caught.exception.code(), grpc.StatusCode.UNKNOWN)
        self.assertEqual(caught.exception.details(), UNEXPECTED)
        self.assertEqual(len(self.exception_lines()), 1)
        self.assertEqual(os.stat(self.log).st_mode & 0o777, 0o600)

    def test_throwing_stream_answers_unknown_after_its_messages(self):
        received = []
        with self.assertRaises(grpc.RpcError) as caught:
            for message in self.stub.ThrowStream(hooks_pb2.Blob(data=b"first"), timeout=30):
                received.append(message.data)
        self.assertEqual(received, [b"first"])
        self.assertEqual(caught.exception.code(), grpc.StatusCode.UNKNOWN)
        self.assertEqual(caught.exception.details(), UNEXPECTED)
        self.assertEqual(len(self.exception_lines()), 1)

    def test_lines_accumulate_and_the_service_goes_on(self):
        for _ in range(3):
            with self.assertRaises(grpc.RpcError):
                self.stub.Throw(hooks_pb2.Blob(), timeout=30)
        self.assertEqual(len(self.exception_lines()), 3)
        self.assertEqual(self.stub.Echo(hooks_pb2.Blob(data=b"ok"), timeout=30).data, b"ok")

    def test_nothing_goes_to_a_logs_folder_of_the_installation(self):
        os.mkdir(self.inst.path("logs"))
        with self.assertRaises(grpc.RpcError) as caught:
            self.stub.Throw(hooks_pb2.Blob(), timeout=30)
        self.assertEqual(caught.exception.details(), UNEXPECTED)
        self.assertEqual(os.listdir(self.inst.path("logs")), [])
        self.assertEqual(len(self.exception_lines()), 1)

    def test_five_megabytes_both_ways(self):
        data = os.urandom(5 * 1024 * 1024)
        self.assertEqual(self.stub.Echo(hooks_pb2.Blob(data=data), timeout=60).data, data)


class CrashTest(StagedTestCase):
    def crash(self, rpc):
        """Serves the test build, calls the hook `rpc` that crashes it; the installation and process."""
        inst = self.stage(hooks=True)
        # In a sanitizer build the crash must reach the dump handler, not the sanitizer's.
        asan = os.environ.get("ASAN_OPTIONS", "") + ":handle_segv=0"
        process = self.serve(inst, env={"ASAN_OPTIONS": asan})
        stub = hooks_grpc.TestHooksStub(process.channel())
        with self.assertRaises(grpc.RpcError):
            getattr(stub, rpc)(hooks_pb2.Blob(), timeout=60)
        return inst, process

    def test_crash_leaves_a_dump_in_the_user_data_folder_and_fatal_lines(self):
        inst, process = self.crash("Crash")
        self.assertEqual(process.wait(), -11)
        logs = os.path.join(inst.user_dir, "logs")
        dumps = glob.glob(os.path.join(logs, "*.dmp"))
        self.assertEqual(len(dumps), 1)
        self.assertGreater(os.path.getsize(dumps[0]), 0)
        # Neither the installation nor the starting directory gets a "logs" folder.
        self.assertFalse(os.path.exists(inst.path("logs")))
        self.assertFalse(os.path.exists(os.path.join(inst.root, "logs")))
        guid = os.path.basename(dumps[0])[:-len(".dmp")]
        self.assertEqual(h.messages(inst.log_records(), "FATAL")[-2:], [
            "!!!!!!!!!!!crash crash crash!!!!!!!!!!!",
            "path:(%s), dump guid is %s" % (logs, guid)])

    def test_crash_inside_the_log_still_ends_the_process(self):
        # The crash happens while the log's lock is held, so the crash records cannot be written;
        # the process must end all the same (and leave its dump) rather than hang on that lock.
        inst, process = self.crash("CrashWhileLogging")
        self.assertLess(process.wait(), 0)
        self.assertEqual(len(glob.glob(os.path.join(inst.user_dir, "logs", "*.dmp"))), 1)


class CrashReporterTest(StagedTestCase):
    def test_vantrel_beside_the_executable_is_started_with_start(self):
        inst = self.stage()
        marker = os.path.join(inst.root, "vantrel.args")
        # Records its arguments and its blocked signals: it must not inherit the service's mask.
        inst.write("Vantrel", "\n".join([
            "#!/usr/bin/python3",
            "import os, sys",
            "status = open('/proc/self/status').read().split('SigBlk:')[1].split()[0]",
            "with open(%r, 'w') as f:" % (marker + ".part"),
            "    f.write('|'.join(sys.argv[1:]) + '\\n' + status)",
            "os.rename(%r, %r)" % (marker + ".part", marker), ""]), mode=stat.S_IRWXU)
        process = self.serve(inst)
        h.wait_for(lambda: os.path.exists(marker), what="the crash reporter")
        with open(marker) as f:
            arguments, blocked = f.read().split("\n")
        self.assertEqual(arguments, "start")
        self.assertEqual(int(blocked, 16), 0)
        self.assertEqual(process.interrupt(), 0)


if __name__ == "__main__":
    unittest.main()
