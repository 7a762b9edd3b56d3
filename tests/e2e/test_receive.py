"""Accounts, receiving and reading mail through the real service against a private Dovecot, each
step checked on the server with Python's imaplib, and the identity key downloaded from the key
server program when the account is saved."""

import getpass
import os
import socket
import threading
import unittest

import plimo_harness as h
from plimo_harness import grpc  # the stubs need it loaded first

import common_pb2
import email_manager_pb2
from mail_account import MailAccountCase

USER, PASSWORD = "alice@example.test", "secret1"
INBOX_MAILS = 300


def message(n):
    return ("From: Sender %d <sender%d@example.test>\r\nTo: %s\r\nSubject: Message %d 报告\r\n"
            "Date: Mon, 01 Jan 2024 10:%02d:00 +0000\r\nMessage-ID: <m%d@example.test>\r\n\r\n"
            "Body of message %d.\r\n" % (n, n % 7, USER, n, n % 60, n, n)).encode()


class ReceiveCase(MailAccountCase):
    USER, PASSWORD = USER, PASSWORD

    @classmethod
    def seed(cls, imap):
        for n in range(1, INBOX_MAILS + 1):
            imap.append("INBOX", "", None, message(n))


class ReceiveFlowTest(ReceiveCase):
    def test_flow(self):
        # A wrong password: the server's words reach the client, nothing is stored.
        refused = self.accounts.Login(self.account_info("wrong"), timeout=120)
        self.assertEqual(refused.code, 5)
        self.assertTrue(refused.msg.startswith("登录失败!请检查帐号和密码 信息: "), refused.msg)
        self.assertEqual(self.account_list(), [])

        answer = self.accounts.Login(self.account_info(), timeout=120)
        self.assertEqual((answer.code, answer.msg), (0, "success"))
        self.assertEqual(self.accounts.Login(self.account_info(), timeout=60).code, 201001)
        known = list(self.accounts.ProtocolDetect(common_pb2.AccountInfo(email=USER.upper()), timeout=60))
        self.assertEqual([(m.code, m.msg, m.progress) for m in known], [(201001, "账户已存在", 0)])
        accounts = self.account_list()
        self.assertEqual([a.email for a in accounts], [USER])
        account = accounts[0]
        inbox = self.inbox(account)

        stream = self.receive(account.id, inbox.id)
        codes = [m.code for m in stream]
        self.assertIn(1, codes)
        self.assertIn(0, codes)
        self.assertEqual(max(m.total_count for m in stream if m.code == 0), INBOX_MAILS)
        received = [m.email for m in stream if m.code == 3]
        self.assertEqual(len(received), INBOX_MAILS)
        self.assertTrue(all(e.id > 0 and e.subject.startswith("Message ") for e in received))
        progress = [m.progress for m in stream if m.code == 2]
        self.assertEqual(progress, sorted(set(progress)))

        first, second = self.page(account.id, inbox.id, 0, 50), self.page(account.id, inbox.id, 50, 50)
        self.assertEqual((len(first), len(second)), (50, 50))
        self.assertFalse({m.id for m in first} & {m.id for m in second})

        found = self.mails.SearchEmail(common_pb2.EmailInfo(account_id=account.id, subject="Message 17 "), timeout=60)
        self.assertEqual([e.subject for e in found.email_info], ["Message 17 报告"])
        chinese = self.mails.SearchEmail(common_pb2.EmailInfo(account_id=account.id, subject="报告"), timeout=60)
        self.assertEqual(len(chinese.email_info), INBOX_MAILS)
        by_sender = self.mails.SearchEmail(common_pb2.EmailInfo(account_id=account.id, subject="sender3@"), timeout=60)
        self.assertTrue(by_sender.email_info and all("sender3@" in e.__getattribute__("from") for e in by_sender.email_info))
        percent = self.mails.SearchEmail(common_pb2.EmailInfo(account_id=account.id, subject="%"), timeout=60)
        self.assertEqual(len(percent.email_info), 0)
        unknown = self.mails.SearchEmail(common_pb2.EmailInfo(account_id=4711, subject=""), timeout=60)
        self.assertEqual((unknown.code, len(unknown.email_info)), (0, 0))

        with self.imap() as imap:
            server_count = int(imap.select("INBOX")[1][0])
        state = self.accounts.GetInboxState(common_pb2.AccountInfo(id=account.id), timeout=60)
        self.assertEqual((state.code, state.count), (0, server_count))

        mail = first[0]
        self.mails.SaveComment(common_pb2.EmailInfo(account_id=account.id, folder_id=inbox.id, id=mail.id,
                                                    comment="备注"), timeout=30)
        listed = next(m for m in self.page(account.id, inbox.id, 0, 50) if m.id == mail.id)
        self.assertEqual(listed.comment, "备注")
        # The whole mail: its body arrives through the task queue after the headers.
        read = self.read_mail(account.id, inbox.id, mail.id, "Body of message")
        self.assertEqual((read.code, read.msg), (0, "success"))
        self.assertEqual((read.email.id, read.email.subject, read.email.comment), (mail.id, mail.subject, "备注"))
        self.assertIn("Body of message", read.email.body)
        self.assertEqual(read.email.message_id, "")
        missing = self.mails.GetEmail(email_manager_pb2.GetEmailParams(
            email=common_pb2.EmailInfo(account_id=account.id, folder_id=inbox.id, id=999999)), timeout=60)
        self.assertEqual((missing.code, missing.msg), (-1, "邮件加载失败..."))
        exchanged = self.mails.GetContactEmail(email_manager_pb2.ContactEmailParams(
            account_id=account.id, email=mail.__getattribute__("from").split("<")[-1].rstrip(">")), timeout=60)
        self.assertEqual(exchanged.code, 0)
        self.assertIn(mail.id, [e.id for e in exchanged.email_info])
        status = self.mails.GetMailSecurityStatus(common_pb2.EmailInfo(account_id=account.id, folder_id=inbox.id,
                                                                       id=mail.id), timeout=60)
        self.assertIsNotNone(status.point)

        # Two receives of one folder at once: the second takes the running one over, both end OK, and a
        # listing of the folder meanwhile waits for them.
        outcomes = []

        def receive_once():
            try:
                outcomes.append(("ok", self.receive(account.id, inbox.id)))
            except grpc.RpcError as error:
                outcomes.append(("error", error.code()))

        runs = [threading.Thread(target=receive_once) for _ in range(2)]
        for run in runs:
            run.start()
        self.assertEqual(len(self.page(account.id, inbox.id, 0, 50)), 50)
        for run in runs:
            run.join()
        self.assertEqual([kind for kind, _ in outcomes], ["ok", "ok"], outcomes)

        # Settings, display name and the service's user.
        self.accounts.IncomeSetup(common_pb2.IncomeProperties(income_property=[
            common_pb2.IncomeProperty(account_id=account.id, type="maxFetchNum", value="200"),
            common_pb2.IncomeProperty(account_id=4711, type="maxFetchNum", value="1")]), timeout=30)
        renamed = self.accounts.ModifyAccountDisplayName(common_pb2.AccountInfo(id=account.id, display_name="Ally"),
                                                         timeout=30)
        self.assertEqual((renamed.code, renamed.msg), (0, "success"))
        account = self.account_list()[0]
        self.assertEqual((account.maxNum, account.display_name), ("200", "Ally"))
        self.assertEqual(self.accounts.GetServiceUserName(common_pb2.NullParam(), timeout=30).msg, getpass.getuser())

        # An unknown account's receive ends at once without a message.
        self.assertEqual(self.receive(4711, 0), [])

        # Read and flagged: on the server first, so that the receive after the restart finds them there.
        Attr = email_manager_pb2.SetEmailAttrParams
        for attr in (Attr.READ, Attr.FLAG):
            self.mails.SetEmailAttr(Attr(email=[mail], folder_id=inbox.id, attr_type=attr), timeout=60)

        def server_flags():
            with self.imap() as imap:
                imap.select("INBOX", readonly=True)
                return imap.uid("FETCH", mail.uid, "(FLAGS)")[1][0].decode()
        h.wait_for(lambda: "\\Seen" in server_flags() and "\\Flagged" in server_flags(), timeout=60,
                   what="\\Seen and \\Flagged on the server")

        # The bodies arrive in the background after the headers; the restart waits for them.
        h.wait_for(lambda: all(m.done >= 4 for m in self.page(account.id, inbox.id, 0, 0)), timeout=300,
                   what="every body downloaded")

        # Stop and start on the same user folder: the same account and list; nothing new arrives.
        self.process.interrupt()
        type(self).start()
        again = self.account_list()
        self.assertEqual([(a.id, a.email) for a in again], [(account.id, USER)])
        self.assertEqual({m.id for m in self.page(account.id, inbox.id, 0, 50)}, {m.id for m in first})
        self.assertEqual([m for m in self.receive(account.id, inbox.id) if m.code == 3], [])
        kept = next(m for m in self.page(account.id, inbox.id, 0, 50) if m.id == mail.id)
        self.assertEqual((kept.isread, kept.flag & 4), (1, 4))  # 4: flagged

        deleted = self.accounts.DeleteAccount(common_pb2.AccountInfo(id=account.id), timeout=30)
        self.assertEqual((deleted.code, deleted.msg), (0, "success"))
        self.assertEqual(self.account_list(), [])


class AccountRulesTest(ReceiveCase):
    def test_save_account_needs_every_field(self):
        info = self.account_info()
        info.outcome_port = 0
        answer = self.accounts.SaveAccount(info, timeout=30)
        self.assertEqual((answer.code, answer.msg), (201004, "请将帐户信息填写完整"))

    def test_probe_of_a_new_address_tells_its_steps(self):
        # No server answers for the address's domain: the receiving server stays unknown.
        answers = list(self.accounts.ProtocolDetect(common_pb2.AccountInfo(email="new@example.test"), timeout=120))
        self.assertEqual([(m.code, m.msg, m.progress) for m in answers],
                         [(201000, "正在探测收信服务器...", 0), (201000, "正在探测发信服务器...", 0),
                          (201002, "探测失败", 100)])

    def test_conf_rpcs_answer_empty(self):
        for rpc in ("SaveAccountConf", "GetAccountConf"):
            answer = getattr(self.accounts, rpc)(common_pb2.AccountInfo(), timeout=30)
            self.assertEqual((answer.code, answer.msg), (0, ""))

    def test_unknown_inbox_state(self):
        state = self.accounts.GetInboxState(common_pb2.AccountInfo(id=4711), timeout=30)
        self.assertEqual((state.code, state.count), (-1, 0))

    def test_opened_file_outside_the_temporary_folder_stays(self):
        outside = os.path.join(self.inst.root, "kept.txt")
        with open(outside, "w") as f:
            f.write("x")
        for path in (outside, os.path.join(self.inst.user_dir, "tmp", "..", "..", "kept.txt")):
            self.mails.OpenEmailWithAttach(common_pb2.AttachInfo(local_path=path), timeout=30)
        self.assertTrue(os.path.exists(outside))


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RefusingImapServer:
    """An IMAP server on loopback that refuses every log-in with a text that is not UTF-8 (Dovecot's
    own refusals always are)."""

    REFUSAL = b"NO \xff\xfe refused \xc3("

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.talk, args=(connection,), daemon=True).start()

    def talk(self, connection):
        with connection, connection.makefile("rb") as lines:
            connection.sendall(b"* OK ready\r\n")
            for line in lines:
                tag, _, rest = line.partition(b" ")
                command = rest.split(b" ", 1)[0].strip().upper()
                if command == b"CAPABILITY":
                    connection.sendall(b"* CAPABILITY IMAP4rev1\r\n" + tag + b" OK done\r\n")
                elif command == b"LOGIN":
                    connection.sendall(tag + b" " + self.REFUSAL + b"\r\n")
                elif command == b"LOGOUT":
                    connection.sendall(b"* BYE\r\n" + tag + b" OK done\r\n")
                    return
                else:
                    connection.sendall(tag + b" BAD unknown\r\n")

    def stop(self):
        self.listener.close()


class ProbeAndRefusalTest(MailAccountCase):
    """The test build: server probes of a new address go to the peers by the port they try."""
    HOOKS = True

    @classmethod
    def service_env(cls):
        ports = cls.peers.ports
        return {"PLIMO_TEST_PROBE_PORTS": "995=127.0.0.1:%d,110=%s:%d,25=%s:%d" % (
            closed_port(), ports["host"], ports["pop3"], ports["host"], ports["smtp"])}

    def test_probe_finds_the_receiving_and_sending_servers(self):
        answers = list(self.accounts.ProtocolDetect(common_pb2.AccountInfo(email="bob@probe.test"), timeout=120))
        self.assertEqual([(m.code, m.msg, m.progress) for m in answers],
                         [(201000, "正在探测收信服务器...", 0), (201000, "正在探测发信服务器...", 0),
                          (0, "success", 100)])
        found = answers[-1].account
        self.assertEqual((found.email, found.account, found.income_server), ("bob@probe.test", "bob@probe.test", 1))
        self.assertEqual((found.income_host, found.income_port), ("pop3.probe.test", 110))
        self.assertEqual((found.outcome_host, found.outcome_port), ("smtp.probe.test", 25))
        self.assertEqual(self.account_list(), [])

    def test_refusal_that_is_not_utf8_arrives_decodable(self):
        server = RefusingImapServer()
        try:
            refused = self.accounts.Login(self.account_info(income_host="127.0.0.1", income_port=server.port),
                                          timeout=120)
        finally:
            server.stop()
        self.assertEqual(refused.code, 5)
        self.assertTrue(refused.msg.startswith("登录失败!请检查帐号和密码 信息: "), refused.msg)
        self.assertIn("\ufffd", refused.msg)
        self.assertEqual(self.account_list(), [])


if __name__ == "__main__":
    unittest.main()
