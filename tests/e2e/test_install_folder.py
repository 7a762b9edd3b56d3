"""The installation folder is shared by every user of the machine and may be read-only: the service
keeps everything it creates or changes (filter rules, spam lists and counts, the engine's exchange
folder, logs, the exception log, dumps) under the user data folder and writes nothing into the
installation or the directory it was started from. Rules and lists that an older version left in the
installation are taken over once."""

import os
import shutil
import stat
import unittest

import plimo_harness as h
from plimo_harness import grpc  # noqa: F401  (the stubs need it loaded first)

import account_manager_pb2_grpc
import addressbook_manager_pb2_grpc
import common_pb2
import email_manager_pb2 as em_pb2
import email_manager_pb2_grpc as em_grpc
import folder_manager_pb2_grpc
import label_manager_pb2_grpc
import plimo_test_hooks_pb2 as hooks_pb2
import plimo_test_hooks_pb2_grpc as hooks_grpc
import system_manager_pb2_grpc as sm_grpc
from mail_account import MailAccountCase

NULL = common_pb2.NullParam()
PATIENCE = 60
ATTACHMENT = b"attached bytes\x00\xff" * 64
SPAM_DATA = os.path.join("spam_filter", "classify_data")


def with_attachment(user, subject):
    import base64
    encoded = base64.encodebytes(ATTACHMENT).replace(b"\n", b"\r\n")
    return (("From: Bob <bob@example.test>\r\nTo: %s\r\nSubject: %s\r\n"
             "Date: Mon, 01 Jan 2024 11:00:00 +0000\r\nMessage-ID: <install@example.test>\r\n"
             "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
             "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBody of %s.\r\n"
             "--b1\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
             "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n" % (user, subject, subject)).encode()
            + encoded + b"--b1--\r\n")


def rule(rule_id, index):
    message = em_pb2.CFilterRule(id=rule_id, index=index, name="rule " + rule_id, enabled=1)
    message.cond_info.add(cond_type=0, match_type=0, match_flag=0, name="subject", value="x")
    message.action_info.add(action_type=1, action_value="INBOX")
    return message


def without_store_path(entries):
    """A snapshot without "StorePath", which the test itself rewrites between starts."""
    return {path: entry for path, entry in entries.items() if path != "StorePath"}


class InstallationUntouchedCase(MailAccountCase):
    """A mail account served from an installation that the service must not change; READ_ONLY serves
    it from a read-only mount of the installation (seen by the service alone)."""

    HOOKS = True
    READ_ONLY = False
    SUBJECT = "Install Attachment"

    @classmethod
    def setUpClass(cls):
        if cls is InstallationUntouchedCase:
            raise unittest.SkipTest("the cases run in the classes below")
        if cls.READ_ONLY:
            refusal = h.read_only_mount_refusal()
            if refusal is not None:
                raise unittest.SkipTest(refusal)
        super().setUpClass()

    @classmethod
    def seed(cls, imap):
        imap.append("INBOX", "", None, with_attachment(cls.USER, cls.SUBJECT))

    @classmethod
    def service_env(cls):
        return {"PLIMO_TEST_OPENED_FILE_PAUSE_MS": "100"}

    @classmethod
    def start(cls):
        cls.installed = h.tree_snapshot(cls.inst.dir)
        cls.started_in = sorted(os.listdir(cls.inst.root))
        cls.process = cls.inst.serve(env=cls.service_env(), read_only=cls.READ_ONLY)
        channel = cls.process.channel()
        cls.accounts = account_manager_pb2_grpc.AccountManagerStub(channel)
        cls.mails = em_grpc.EmailManagerStub(channel)
        cls.folders = folder_manager_pb2_grpc.FolderManagerStub(channel)
        cls.system = sm_grpc.SystemManagerStub(channel)
        cls.hooks = hooks_grpc.TestHooksStub(channel)

    def user_file(self, *parts):
        return os.path.join(self.inst.user_dir, *parts)

    def assert_installation_untouched(self):
        self.assertEqual(h.tree_snapshot(self.inst.dir), self.installed)
        # The starting directory gets nothing either (the service's own output file is the harness's).
        now = [name for name in os.listdir(self.inst.root) if not name.startswith("plimo-")]
        self.assertEqual(sorted(now), [name for name in self.started_in if not name.startswith("plimo-")])

    def test_rules_lists_logs_and_mail_work_and_nothing_is_written_there(self):
        # Filter rules.
        self.assertEqual(self.mails.AddRule(rule("r1", 1), timeout=PATIENCE).code, 0)
        rules = self.mails.GetRules(NULL, timeout=PATIENCE).rule_info
        self.assertIn("r1", [r.id for r in rules])
        self.assertIn(b'id="r1"', open(self.user_file("filters.xml"), "rb").read())

        # The spam filter's switch and lists.
        self.system.setSpamStatus(common_pb2.StringParam(msg="1"), timeout=PATIENCE)
        self.assertEqual(self.system.getSpamStatus(NULL, timeout=PATIENCE).msg, "1")
        self.system.addBlackList(common_pb2.StringParam(msg="spam@example.test"), timeout=PATIENCE)
        self.system.addWhiteList(common_pb2.StringParam(msg="friend@example.test"), timeout=PATIENCE)
        self.assertEqual(list(self.system.getBlackList(NULL, timeout=PATIENCE).email), ["spam@example.test"])
        self.assertEqual(list(self.system.getWhiteList(NULL, timeout=PATIENCE).email), ["friend@example.test"])
        for name in ("black.txt", "white.txt"):
            self.assertTrue(os.path.isfile(self.user_file(SPAM_DATA, name)), name)

        # Labels and contacts (main.db and the contacts' store).
        labels = label_manager_pb2_grpc.LabelManagerStub(self.process.channel())
        self.assertEqual(labels.AddLabel(common_pb2.LabelInfo(label_name="work", color="#00ff00"),
                                         timeout=PATIENCE).code, 0)
        self.assertIn("work", [l.label_name for l in labels.GetLabelList(NULL, timeout=PATIENCE).label_info])
        book = addressbook_manager_pb2_grpc.AddressBookManagerStub(self.process.channel())
        saved = book.SaveContact(common_pb2.ContactInfo(display_name="Bob", email="bob@example.test"),
                                 timeout=PATIENCE)
        self.assertEqual((saved.code, saved.msg), (0, "success"))

        # Mail: log-in, receipt, a temporary attachment opened and deleted.
        account = self.login()
        inbox = self.inbox(account).id
        stored = [m.email for m in self.receive(account.id, inbox) if m.code == 3]
        self.assertEqual([m.subject for m in stored], [self.SUBJECT])
        read = self.read_mail(account.id, inbox, stored[0].id, "Body of")
        attachment = next(a for a in read.email.attach_info if a.name == "data.bin")
        ask = common_pb2.AttachInfo(account_id=account.id, folder_id=inbox, email_id=stored[0].id,
                                    index=attachment.index, local_path="data.bin")
        written = self.mails.TmpAttach(ask, timeout=PATIENCE)
        self.assertEqual(written.code, 0, written.msg)
        with open(written.msg, "rb") as f:
            self.assertEqual(f.read(), ATTACHMENT)
        self.mails.OpenEmailWithAttach(common_pb2.AttachInfo(local_path=written.msg), timeout=PATIENCE)
        h.wait_for(lambda: not os.path.exists(written.msg), timeout=PATIENCE, what="the opened file deleted")

        # The exception log, the service's log and the engine's exchange folder.
        with self.assertRaises(grpc.RpcError):
            self.hooks.Throw(hooks_pb2.Blob(), timeout=PATIENCE)
        self.assertIn(b"GRPC Exception", open(self.user_file("logs", "GrpcException.log"), "rb").read())
        self.assertIn("Server listening on", h.read_text(self.inst.log_path()))
        h.wait_for(lambda: os.path.isfile(self.user_file("CrossDomain", "get_param.asn")),
                   what="the engine's exchange folder")
        self.assertEqual(stat.S_IMODE(os.stat(self.user_file("CrossDomain", "get_param.asn")).st_mode), 0o600)

        # The authentication library's log (a failed signing step) goes beside the service's own.
        self.hooks.AuthLog(hooks_pb2.Blob(data=b"GMCryptSignHash failed"), timeout=PATIENCE)
        auth_log = self.user_file("logs", "auth.log")
        self.assertEqual(open(auth_log, "rb").read(), b"GMCryptSignHash failed\r\n")
        self.assertEqual(stat.S_IMODE(os.stat(auth_log).st_mode), 0o600)

        self.assertEqual(self.process.interrupt(), 0)
        self.assert_installation_untouched()


class WritableInstallationTest(InstallationUntouchedCase):
    READ_ONLY = False


class ReadOnlyInstallationTest(InstallationUntouchedCase):
    READ_ONLY = True


class OlderVersionFilesTest(unittest.TestCase):
    """Rules and lists an older version kept in the installation are copied into a user data folder
    that has none, once; the installation's files stay as they are."""

    def setUp(self):
        self.inst = h.Installation()
        self.addCleanup(self.inst.cleanup)

    def serve_as(self, user_dir):
        self.inst.write("StorePath", user_dir)
        process = self.inst.serve()
        return process, em_grpc.EmailManagerStub(process.channel()), sm_grpc.SystemManagerStub(process.channel())

    def rule_ids(self, mails):
        return [r.id for r in mails.GetRules(NULL, timeout=PATIENCE).rule_info if r.id]

    def test_rules_and_lists_of_the_installation_are_taken_over_once(self):
        # Files as an older version wrote them into the installation: made here by a service whose
        # user data folder is then copied into the installation's places.
        earlier = os.path.join(self.inst.root, "earlier")
        process, mails, system = self.serve_as(earlier)
        self.assertEqual(mails.AddRule(rule("old", 1), timeout=PATIENCE).code, 0)
        system.addBlackList(common_pb2.StringParam(msg="old@example.test"), timeout=PATIENCE)
        process.kill()
        shutil.copy2(os.path.join(earlier, "filters.xml"), self.inst.path("filters.xml"))
        os.makedirs(self.inst.path(SPAM_DATA))
        shutil.copy2(os.path.join(earlier, SPAM_DATA, "black.txt"), self.inst.path(SPAM_DATA, "black.txt"))
        installed = h.tree_snapshot(self.inst.dir)

        # Every user without files of their own gets the installation's.
        for name in ("alice", "bob"):
            with self.subTest(user=name):
                user_dir = os.path.join(self.inst.root, name)
                process, mails, system = self.serve_as(user_dir)
                self.assertEqual(self.rule_ids(mails), ["old"])
                self.assertEqual(list(system.getBlackList(NULL, timeout=PATIENCE).email), ["old@example.test"])
                self.assertTrue(os.path.isfile(os.path.join(user_dir, "filters.xml")))
                if name == "alice":
                    self.assertEqual(mails.DelRule(em_pb2.CFilterRule(id="old"), timeout=PATIENCE).code, 0)
                    system.delBlackList(common_pb2.StringParam(msg="old@example.test"), timeout=PATIENCE)
                process.kill()

        # Copied once: what alice changed stays changed at her next start.
        process, mails, system = self.serve_as(os.path.join(self.inst.root, "alice"))
        self.assertEqual(self.rule_ids(mails), [])
        self.assertEqual(list(system.getBlackList(NULL, timeout=PATIENCE).email), [])
        self.assertEqual(without_store_path(h.tree_snapshot(self.inst.dir)), without_store_path(installed))


if __name__ == "__main__":
    unittest.main()
