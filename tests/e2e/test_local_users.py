"""Only the service's own user drives it: calls from a process of another local user are refused
before anything of them runs, the service listens on loopback only, one user data folder has one
service, and files written where a caller names never go through a symbolic link.

Another user's process is a Python child started as `nobody` (the tests run as root; without root
they are skipped)."""

import base64
import importlib
import json
import os
import re
import socket
import stat
import subprocess
import unittest

import plimo_harness as h

import account_manager_pb2
import addressbook_manager_pb2 as ab
import addressbook_manager_pb2_grpc
import common_pb2
import email_manager_pb2
import email_manager_pb2_grpc
import folder_manager_pb2
import folder_manager_pb2_grpc
import plimo_test_hooks_pb2 as hooks_pb2
import plimo_test_hooks_pb2_grpc as hooks_grpc

NOBODY = 65534
TIMEOUT = 30
SERVICE_MODULES = ["account_manager", "addressbook_manager", "folder_manager", "label_manager", "json_interface",
                   "email_manager", "private_key_manager", "system_manager", "plimo_test_hooks"]
REFUSED_LINE = re.compile(r"^connection from 127\.0\.0\.1:\d+ refused: the caller runs as uid %d, this service as "
                          r"uid %d$" % (NOBODY, os.geteuid()))

# Runs in the child as another user: the rpcs named on standard input, each with its serialized
# request, through the generic calls of grpc (no stubs needed); answers one JSON line per call.
FOREIGN_CLIENT = r"""
import base64, json, sys
import grpc
job = json.load(sys.stdin)
channel = grpc.insecure_channel(job["address"])
answers = []
for path, streaming, request in job["calls"]:
    payload = base64.b64decode(request)
    messages = 0
    try:
        if streaming:
            for _ in channel.unary_stream(path)(payload, timeout=job["timeout"]):
                messages += 1
        else:
            channel.unary_unary(path)(payload, timeout=job["timeout"])
        answers.append([path, "OK", "", messages])
    except grpc.RpcError as error:
        answers.append([path, error.code().name, error.details() or "", messages])
print(json.dumps(answers))
"""

# Holds an abstract socket name (listening) as another user until its standard input closes.
NAME_SQUATTER = r"""
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind("\0" + sys.argv[1])
s.listen(1)
print("holding", flush=True)
sys.stdin.read()
"""


def as_nobody(argv, **kwargs):
    """Runs the program as nobody with no supplementary groups, from the root folder."""
    return subprocess.Popen(argv, user=NOBODY, group=NOBODY, extra_groups=[], cwd="/",
                            env={"PATH": "/usr/bin:/bin", "PYTHONDONTWRITEBYTECODE": "1"}, **kwargs)


def foreign_calls(address, calls):
    """[(path, code name, details, messages received)] for each (path, streaming, request bytes), called
    by a process of another user."""
    job = {"address": address, "timeout": TIMEOUT,
           "calls": [[path, streaming, base64.b64encode(request).decode()] for path, streaming, request in calls]}
    child = as_nobody(["/usr/bin/python3", "-c", FOREIGN_CLIENT], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                      stderr=subprocess.PIPE)
    out, err = child.communicate(json.dumps(job).encode(), timeout=TIMEOUT * 4 + len(calls) * TIMEOUT)
    if child.returncode != 0:
        raise AssertionError("the foreign client failed: %s" % err.decode(errors="replace"))
    return [tuple(answer) for answer in json.loads(out)]


def every_rpc():
    """(path, server streaming) of every rpc of the schema and of the test hooks."""
    rpcs = []
    for module in SERVICE_MODULES:
        descriptor = importlib.import_module(module + "_pb2").DESCRIPTOR
        for service in descriptor.services_by_name.values():
            for method in service.methods:
                rpcs.append(("/%s/%s" % (service.full_name, method.name), method.server_streaming))
    return rpcs


def root_only_folder(parent, name):
    folder = os.path.join(parent, name)
    os.makedirs(folder)
    os.chmod(folder, 0o700)
    return folder


class ForeignUserCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root to run a client as another user")
        cls.inst = h.Installation(hooks=True)
        try:
            cls.process = cls.inst.serve()
        except BaseException:
            cls.inst.cleanup()
            raise
        cls.channel = cls.process.channel()
        cls.hooks = hooks_grpc.TestHooksStub(cls.channel)

    @classmethod
    def tearDownClass(cls):
        cls.inst.cleanup()

    def warnings(self):
        return h.messages(self.inst.log_records(), "WARN")


class ForeignUserTest(ForeignUserCase):
    """Every rpc, unary or streaming, schema or json_interface or test hook, is out of another user's reach."""

    def own_call(self, path, request=b""):
        return self.channel.unary_unary(path)(request, timeout=TIMEOUT)

    def test_another_users_calls_never_reach_the_server_and_the_own_users_are_served(self):
        account_id = self.hooks.AddStoredAccount(hooks_pb2.Account(email="alice@example.test", password="alice-pw"),
                                                 timeout=TIMEOUT).value
        self.assertGreater(account_id, 0)
        secret = os.path.join(self.inst.root, "secret.eml")
        with open(secret, "wb") as f:
            f.write(b"Subject: private\r\n\r\nonly root reads this\r\n")
        os.chmod(secret, 0o600)
        closed = root_only_folder(self.inst.root, "closed")

        tmp = folder_manager_pb2.FolderResponseResult.FromString(
            self.own_call("/GRPC.FolderManager/GetSysTmpFolder", common_pb2.NullParam().SerializeToString()))
        attach = common_pb2.AttachInfo(account_id=tmp.folder.account_id, folder_id=tmp.folder.id, email_id=1, index=0)
        requests = {
            "/GRPC.FolderManager/ImportEmail": folder_manager_pb2.ImportEmailParams(
                folder=tmp.folder, local_path=secret),
            "/GRPC.EmailManager/GetEmailSourceCode": common_pb2.EmailInfo(
                account_id=tmp.folder.account_id, folder_id=tmp.folder.id, id=1),
            "/GRPC.EmailManager/SaveAsAttach": email_manager_pb2.AttachList(attachment=[attach], dest_local_path=closed),
            "/GRPC.FolderManager/ExportEmail": folder_manager_pb2.ExportEmailParams(
                email_info=[common_pb2.EmailInfo(account_id=tmp.folder.account_id, folder_id=tmp.folder.id, id=1)],
                dest_local_path=closed),
            "/GRPC.AddressBookManager/ExportContact": ab.ExportContactParams(
                contact_info=[common_pb2.ContactInfo(id=1, display_name="x")], file_path=closed),
        }
        rpcs = every_rpc()
        self.assertEqual(len(rpcs), 119 + len(hooks_pb2.DESCRIPTOR.services_by_name["TestHooks"].methods))
        answers = foreign_calls(self.process.address, [
            (path, streaming, requests[path].SerializeToString() if path in requests else b"")
            for path, streaming in rpcs])

        # Another user's connections are closed before the server reads them: no call reaches a handler.
        self.assertEqual([(path, code) for path, code, details, messages in answers if code != "UNAVAILABLE"], [])
        for path, code, details, messages in answers:
            self.assertEqual(messages, 0, path)

        # Nothing of the refused calls ran: no file written, the service still up, and the refusals logged.
        self.assertEqual(os.listdir(closed), [])
        refusals = [m for m in self.warnings() if REFUSED_LINE.match(m)]
        self.assertGreaterEqual(len(refusals), 1)
        self.assertLessEqual(len(refusals), 10)
        self.assertIsNone(self.process.popen.poll())

        own = account_manager_pb2.AccountResponseResult.FromString(
            self.own_call("/GRPC.AccountManager/GetAccountList", common_pb2.NullParam().SerializeToString()))
        self.assertIn("alice@example.test", [a.email for a in own.account_info])
        self.assertEqual(self.own_call("/GRPC.SystemManager/test"), b"")


class LoopbackOnlyTest(unittest.TestCase):
    def stage(self):
        inst = h.Installation()
        self.addCleanup(inst.cleanup)
        return inst

    def test_an_address_beyond_loopback_ends_with_1_and_says_why(self):
        inst = self.stage()
        port = h.free_port()
        for address in ("0.0.0.0:%d" % port, "[::]:%d" % port, "192.168.1.1:%d" % port, "dataUpdate",
                        "unix:%s" % os.path.join(inst.root, "plimo.sock")):
            with self.subTest(address=address):
                self.assertEqual(inst.start(address).wait(), 1)
                fatal = h.messages(inst.log_records(), "FATAL")
                self.assertTrue(any(m.startswith('listen address "%s" refused: ' % address) and
                                    m.endswith("only loopback addresses (127.0.0.0/8, [::1], localhost) are served, "
                                               "exit return 1") for m in fatal), fatal)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            self.assertNotEqual(probe.connect_ex(("127.0.0.1", port)), 0)

    def test_loopback_addresses_serve(self):
        inst = self.stage()
        for host in ("localhost", "127.0.0.1"):
            with self.subTest(host=host):
                process = inst.serve(host=host)
                self.assertEqual(process.channel().unary_unary("/GRPC.SystemManager/test")(b"", timeout=TIMEOUT), b"")
                self.assertEqual(process.interrupt(), 0)


class UserDataFolderTest(unittest.TestCase):
    def test_a_second_service_on_the_same_user_data_folder_ends_with_1(self):
        inst = h.Installation()
        self.addCleanup(inst.cleanup)
        first = inst.serve()
        second = inst.start("127.0.0.1:%d" % h.free_port())
        self.assertEqual(second.wait(), 1)
        lock = os.path.join(inst.user_dir, "plimo.lock")
        self.assertIn("the user data folder %s is in use by another plimo (%s is locked), exit return 1"
                      % (inst.user_dir, lock), h.messages(inst.log_records(), "FATAL"))
        self.assertEqual(stat.S_IMODE(os.stat(lock).st_mode), 0o600)
        # The schema update of an installer never runs under a live service either.
        self.assertEqual(inst.start("dataupdate").wait(), 1)
        self.assertNotIn("dataupdate OK!", h.messages(inst.log_records(), "INFO"))
        self.assertEqual(first.channel().unary_unary("/GRPC.SystemManager/test")(b"", timeout=TIMEOUT), b"")
        self.assertEqual(first.interrupt(), 0)
        # Once the first has ended the folder is free again.
        self.assertEqual(inst.serve().interrupt(), 0)

    def test_another_users_process_on_the_port_mutex_does_not_stop_the_start(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to hold the name as another user")
        inst = h.Installation()
        self.addCleanup(inst.cleanup)
        # The port is part of the mutex name, so a port another program takes before the service
        # binds it means a new port and a new squatter.
        for attempt in range(3):
            port = h.free_port()
            squatter = self.squat("plimo-mutex.%d.__Plimo_Mutex__%d" % (os.geteuid(), port))
            try:
                process = inst.start("127.0.0.1:%d" % port).wait_serving()
                break
            except h.PortTaken:
                if attempt == 2:
                    raise
            finally:
                squatter.stdin.close()
                squatter.wait(timeout=TIMEOUT)
        self.assertIn("instance mutex __Plimo_Mutex__%d is held by a process of another user: not a running plimo, "
                      "starting" % port, h.messages(inst.log_records(), "WARN"))
        self.assertEqual(process.interrupt(), 0)

    def squat(self, name):
        """A process of nobody holding the abstract socket name until its input closes."""
        squatter = as_nobody(["/usr/bin/python3", "-c", NAME_SQUATTER, name], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE)
        self.addCleanup(squatter.stdout.close)
        self.assertEqual(squatter.stdout.readline(), b"holding\n")
        return squatter


class CallerPathLinkTest(ForeignUserCase):
    """A symbolic link planted where the caller names a file is neither followed nor replaced."""

    def setUp(self):
        self.files = root_only_folder(self.inst.root, "files-%s" % self._testMethodName)
        self.victim = os.path.join(self.files, "victim")
        with open(self.victim, "wb") as f:
            f.write(b"keep")

    def plant(self, path):
        os.symlink(self.victim, path)

    def assert_untouched(self, link):
        self.assertTrue(os.path.islink(link))
        self.assertEqual(os.readlink(link), self.victim)
        with open(self.victim, "rb") as f:
            self.assertEqual(f.read(), b"keep")

    def imported(self, message):
        stub = folder_manager_pb2_grpc.FolderManagerStub(self.channel)
        tmp = stub.GetSysTmpFolder(common_pb2.NullParam(), timeout=TIMEOUT).folder
        source = os.path.join(self.files, "in.eml")
        with open(source, "wb") as f:
            f.write(message)
        answer = stub.ImportEmail(folder_manager_pb2.ImportEmailParams(folder=tmp, local_path=source), timeout=TIMEOUT)
        self.assertEqual((answer.code, answer.msg), (0, "success"))
        return stub, tmp, answer.email_info[0].id

    def test_export_contact_refuses_a_link_and_replaces_a_file(self):
        stub = addressbook_manager_pb2_grpc.AddressBookManagerStub(self.channel)
        saved = stub.SaveContact(common_pb2.ContactInfo(display_name="Linked Ann", email="ann@example.test",
                                                        group_id=1), timeout=TIMEOUT)
        self.assertEqual(saved.code, 0)
        link = os.path.join(self.files, "Linked Ann.vcf")
        self.plant(link)
        answer = stub.ExportContact(ab.ExportContactParams(contact_info=[saved.contact], file_path=self.files + "/"),
                                    timeout=TIMEOUT)
        self.assertEqual((answer.code, answer.msg), (1, "导出联系人失败:" + link))
        self.assert_untouched(link)

        os.remove(link)
        with open(link, "wb") as f:
            f.write(b"old")
        answer = stub.ExportContact(ab.ExportContactParams(contact_info=[saved.contact], file_path=self.files + "/"),
                                    timeout=TIMEOUT)
        self.assertEqual((answer.code, answer.msg), (0, ""))
        with open(link, "rb") as f:
            self.assertIn(b"FN:Linked Ann\r\n", f.read())

    def test_save_as_attach_refuses_a_link_by_either_form_of_path(self):
        message = (b"Subject: With file\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                   b"--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
                   b"--b\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
                   b"Content-Disposition: attachment; filename=\"data.bin\"\r\n\r\nattached bytes\r\n--b--\r\n")
        _, tmp, mail_id = self.imported(message)
        mails = email_manager_pb2_grpc.EmailManagerStub(self.channel)
        read = mails.GetEmail(email_manager_pb2.GetEmailParams(
            email=common_pb2.EmailInfo(account_id=tmp.account_id, folder_id=tmp.id, id=mail_id)), timeout=TIMEOUT)
        self.assertEqual(read.code, 0)
        attachment = next(a for a in read.email.attach_info if a.name == "data.bin")
        link = os.path.join(self.files, "data.bin")
        self.plant(link)
        for target in (link, self.files + "/"):
            with self.subTest(target=target):
                answer = mails.SaveAsAttach(email_manager_pb2.AttachList(attachment=[attachment],
                                                                         dest_local_path=target), timeout=TIMEOUT)
                self.assertNotEqual(answer.code, 0)
                self.assert_untouched(link)
        os.remove(link)
        answer = mails.SaveAsAttach(email_manager_pb2.AttachList(attachment=[attachment], dest_local_path=link),
                                    timeout=TIMEOUT)
        self.assertEqual((answer.code, answer.msg), (0, "success"))
        with open(link, "rb") as f:
            self.assertEqual(f.read(), b"attached bytes")

    def test_export_email_leaves_a_link_alone_and_takes_the_next_free_name(self):
        stub, tmp, mail_id = self.imported(b"Subject: Linked\r\n\r\nthe body\r\n")
        link = os.path.join(self.files, "Linked.eml")
        self.plant(link)
        answer = stub.ExportEmail(folder_manager_pb2.ExportEmailParams(
            email_info=[common_pb2.EmailInfo(id=mail_id, account_id=tmp.account_id, folder_id=tmp.id)],
            dest_local_path=self.files), timeout=TIMEOUT)
        self.assertEqual((answer.code, answer.msg), (0, ""))
        self.assert_untouched(link)
        with open(os.path.join(self.files, "Linked (2).eml"), "rb") as f:
            self.assertTrue(f.read().endswith(b"\r\n\r\nthe body\r\n"))


if __name__ == "__main__":
    unittest.main()
