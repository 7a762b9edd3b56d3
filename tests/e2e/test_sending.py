"""The sending rpcs through the real service. Without an account: every answer names the failure,
the streams end cleanly and nothing is sent. With an IMAP account on the private Dovecot: the
progress stream, what the sink receives, the Sent copy here and on the server, drafts, quick send
and read receipts; and, against the sink that holds DATA, cancellation and a service killed in the
middle of a send."""

import base64
import email
import json
import re
import socket
import threading
import unittest
import uuid

import plimo_harness as h
from plimo_harness import grpc  # the stubs need it loaded first

import common_pb2
import email_manager_pb2_grpc as pb_grpc
import json_interface_pb2
import json_interface_pb2_grpc
from loopback_relay import LoopbackRelay
from mail_account import MailAccountCase

TIMEOUT = 120
CANCEL_TEXT = "用户取消发送!"
RECEIPT_SUBJECT = "Please confirm"
FORWARDED_SUBJECT = "The figures"
FIGURES = b"quarter,total\r\n1,100\r\n"


class SendingWithoutAccountTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = h.Installation()
        try:
            cls.process = cls.inst.serve()
            cls.stub = pb_grpc.EmailManagerStub(cls.process.channel())
        except Exception:
            cls.inst.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.inst.cleanup()

    def mail(self):
        mail = common_pb2.EmailInfo(account_id=4242, subject="hello", to="bob@example.test", body="<p>hi</p>")
        mail.attach_info.add(local_path="/nonexistent/file.pdf")
        return mail

    def test_save_email_of_an_unknown_account_answers_202002(self):
        answer = self.stub.SaveEmail(self.mail(), timeout=TIMEOUT)
        self.assertEqual((answer.code, answer.msg), (202002, "保存邮件失败"))

    def test_send_streams_of_an_unknown_account_end_without_a_message(self):
        for call in (self.stub.OutcomeEmail, self.stub.OutcomeEmailInDraftOrOutbox, self.stub.QuickSend):
            with self.subTest(call=call):
                self.assertEqual(list(call(self.mail(), timeout=TIMEOUT)), [])
        self.assertEqual(list(self.stub.OutcomeEmailList(common_pb2.EmailList(), timeout=TIMEOUT)), [])

    def test_return_receipt_of_an_unknown_mail_answers_202004(self):
        answer = self.stub.ReturnReceipt(common_pb2.EmailInfo(account_id=4242, folder_id=1, id=1, receipt_type=1),
                                         timeout=TIMEOUT)
        self.assertEqual((answer.code, answer.msg), (202004, "发送回执失败"))


class SendingCase(MailAccountCase):
    """One logged-in account per class; each test sends mails of its own subject."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.account = None

    def setUp(self):
        if type(self).account is None:
            type(self).account = self.login(**self.login_fields())
        self.sent = self.folder(self.account, "Sent")
        self.drafts = self.folder(self.account, "Drafts")

    def login_fields(self):
        return {}

    def new_mail(self, subject, **fields):
        values = dict(account_id=self.account.id, subject=subject, to="Bob <bob@example.test>",
                      cc="carol@example.test", bcc="dave@example.test", body="<p>hello %s</p>" % subject,
                      priority=3)
        values.update(fields)
        return common_pb2.EmailInfo(**values)

    @staticmethod
    def subject():
        return "Plans " + uuid.uuid4().hex[:12]

    def sink_messages(self, subject):
        return [m for m in self.peers.sink_messages() if ("Subject: " + subject).encode() in m]

    def listed(self, folder, subject):
        return [m for m in self.page(self.account.id, folder.id, 0, 0) if m.subject == subject]

    def on_server(self, folder, subject):
        """The uids of the server folder's mails with the subject, deleted ones left out."""
        with self.imap() as imap:
            imap.select(folder)
            kind, data = imap.uid("SEARCH", None, "UNDELETED", "SUBJECT", '"%s"' % subject)
            self.assertEqual(kind, "OK")
            return data[0].split()

    def wait_on_server(self, folder, subject, count):
        h.wait_for(lambda: len(self.on_server(folder, subject)) == count, timeout=60,
                   what="%d mail(s) '%s' in the server's %s" % (count, subject, folder))

    def save(self, mail):
        answer = self.mails.SaveEmail(mail, timeout=TIMEOUT)
        self.assertEqual((answer.code, answer.msg), (0, "success"))
        return answer.email


class SendingThroughAnAccountTest(SendingCase):
    @classmethod
    def seed(cls, imap):
        imap.append("INBOX", "", None, (
            "From: Carol <carol@example.test>\r\nTo: %s\r\nSubject: %s\r\n"
            "Date: Mon, 07 Dec 2026 10:00:00 +0000\r\nMessage-ID: <receipt@example.test>\r\n"
            "Disposition-Notification-To: carol@example.test\r\n\r\nPlease tell me you read this.\r\n"
            % (cls.USER, RECEIPT_SUBJECT)).encode())
        imap.append("INBOX", "", None, (
            "From: Carol <carol@example.test>\r\nTo: %s\r\nSubject: %s\r\n"
            "Date: Mon, 07 Dec 2026 11:00:00 +0000\r\nMessage-ID: <figures@example.test>\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
            "See the figures.\r\n--b\r\nContent-Type: text/csv; name=\"figures.csv\"\r\n"
            "Content-Disposition: attachment; filename=\"figures.csv\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n%s\r\n--b--\r\n"
            % (cls.USER, FORWARDED_SUBJECT, base64.b64encode(FIGURES).decode())).encode())

    def test_new_mail_reaches_the_sink_once_and_its_sent_copy_is_filed_once(self):
        subject = self.subject()
        events = list(self.mails.OutcomeEmail(self.new_mail(subject), timeout=TIMEOUT))

        self.assertEqual(events[0].code, 5)
        self.assertGreater(int(events[0].msg), 0)
        texts = [e.msg for e in events if e.code == 0]
        for text in ("正在建立邮件...", "开始发送...", "开始连接服务器...", "开始登录服务器...", "正在发送..."):
            self.assertIn(text, texts)
        progress = [e.progress for e in events if e.code == 2]
        self.assertTrue(progress, events)
        self.assertEqual(progress, sorted(set(progress)))
        self.assertEqual(progress[-1], 100)
        self.assertEqual(events[-1].code, 4)
        uid, cuid = events[-1].msg.split("|")
        self.assertTrue(uid)
        self.assertEqual(cuid, uid)
        self.assertNotIn(9999, [e.code for e in events])

        messages = self.sink_messages(subject)
        self.assertEqual(len(messages), 1)
        self.assertIn(b"X-RcptTo: bob@example.test, carol@example.test, dave@example.test", messages[0])
        self.assertNotIn(b"\nBcc:", messages[0])
        self.assertIn(("X-P-CUID: " + cuid).encode(), messages[0])

        listed = self.listed(self.sent, subject)
        self.assertEqual([m.id for m in listed], [events[-1].current_num])
        self.assertEqual(self.listed(self.drafts, subject), [])
        self.wait_on_server("Sent", subject, 1)

        # The next receive of Sent joins the server's copy to the one stored here.
        self.receive(self.account.id, self.sent.id)
        self.assertEqual([m.id for m in self.listed(self.sent, subject)], [listed[0].id])
        self.assertEqual(len(self.on_server("Sent", subject)), 1)

    def test_an_attachment_of_a_received_mail_is_forwarded_by_reference(self):
        inbox = self.inbox(self.account)
        self.receive(self.account.id, inbox.id)
        received = next(m for m in self.page(self.account.id, inbox.id, 0, 0) if m.subject == FORWARDED_SUBJECT)
        self.read_mail(self.account.id, inbox.id, received.id, "See the figures")
        # Its file is whole once the mail's state says so (3 while the body is being stored).
        h.wait_for(lambda: all(m.done >= 4 for m in self.page(self.account.id, inbox.id, 0, 0)
                               if m.id == received.id), timeout=120, what="the received mail's file")
        subject = self.subject()
        mail = self.new_mail(subject)
        mail.attach_info.add(email_id=received.id, index=0)
        events = list(self.mails.OutcomeEmail(mail, timeout=TIMEOUT))
        self.assertEqual(events[-1].code, 4, events)
        forwarded = email.message_from_bytes(self.sink_messages(subject)[0])
        parts = [(p.get_filename(), p.get_payload(decode=True)) for p in forwarded.walk() if p.get_filename()]
        self.assertEqual(parts, [("figures.csv", FIGURES)])

        # A reference to nothing ends the build: nothing sent, nothing stored.
        missing = self.new_mail(self.subject())
        missing.attach_info.add(email_id=received.id, index=7)
        events = list(self.mails.OutcomeEmail(missing, timeout=TIMEOUT))
        self.assertEqual([(e.code, e.msg) for e in events[1:]],
                         [(0, "正在建立邮件..."), (-1, "引用原始邮件附件失败")])
        self.assertEqual(self.sink_messages(missing.subject), [])
        self.assertEqual(self.listed(self.drafts, missing.subject), [])

    def test_save_email_answers_by_its_code_table(self):
        subject = self.subject()
        busy = self.new_mail(subject)
        busy.attach_info.add(local_path="/nonexistent/plans.pdf")
        unknown = self.new_mail(subject)
        unknown.attach_info.add(email_id=987654, index=0)
        for mail, expected in ((busy, (202010, "添加附件文件失败,文件可能被占用")), (unknown, (-103, ""))):
            answer = self.mails.SaveEmail(mail, timeout=TIMEOUT)
            self.assertEqual((answer.code, answer.msg), expected)
            self.assertEqual(answer.email.id, 0)
        self.assertEqual(self.listed(self.drafts, subject), [])
        saved = self.save(self.new_mail(subject))
        self.assertGreater(saved.id, 0)
        self.assertTrue(saved.uid)
        self.assertTrue(saved.cuid)
        self.assertEqual([m.id for m in self.listed(self.drafts, subject)], [saved.id])

    def test_protection_flags_other_than_one_digit_are_refused(self):
        # encrypted and signed are one decimal digit each (2 is the separate-mode encryption); other
        # values (the extremes overflowed the mode) are refused.
        subject = self.subject()
        for fields in ({"encrypted": 2147483647}, {"encrypted": -2147483648}, {"encrypted": 10},
                       {"issigned": 2147483647}, {"encrypted": 1, "issigned": -1}):
            with self.subTest(**fields):
                answer = self.mails.SaveEmail(self.new_mail(subject, **fields), timeout=TIMEOUT)
                self.assertEqual((answer.code, answer.msg, answer.email.id), (202002, "保存邮件失败", 0))
                for rpc in (self.mails.OutcomeEmail, self.mails.OutcomeEmailInDraftOrOutbox):
                    events = list(rpc(self.new_mail(subject, **fields), timeout=TIMEOUT))
                    self.assertEqual([e.code for e in events[1:]], [0, -1], events)
                    self.assertEqual(events[1].msg, "正在建立邮件...")
        self.assertEqual(self.listed(self.drafts, subject), [])
        self.assertEqual(self.listed(self.sent, subject), [])
        self.assertEqual(self.sink_messages(subject), [])

    def test_a_stored_draft_sent_leaves_drafts_here_and_on_the_server(self):
        subject = self.subject()
        draft = self.save(self.new_mail(subject))
        self.assertEqual([m.id for m in self.listed(self.drafts, subject)], [draft.id])
        self.wait_on_server("Drafts", subject, 1)

        events = list(self.mails.OutcomeEmailInDraftOrOutbox(
            self.new_mail(subject, id=draft.id, folder_id=self.drafts.id, uid=draft.uid, cuid=draft.cuid),
            timeout=TIMEOUT))
        self.assertEqual(events[-1].code, 4, events)
        self.assertEqual(len(self.sink_messages(subject)), 1)
        self.assertEqual(self.listed(self.drafts, subject), [])
        self.assertEqual(len(self.listed(self.sent, subject)), 1)
        self.wait_on_server("Drafts", subject, 0)
        self.wait_on_server("Sent", subject, 1)

    def test_quick_send_sends_a_stored_draft_as_stored_and_files_it_in_sent(self):
        subject = self.subject()
        draft = self.save(self.new_mail(subject))
        events = list(self.mails.QuickSend(common_pb2.EmailInfo(
            account_id=self.account.id, folder_id=self.drafts.id, id=draft.id, uid=draft.uid), timeout=TIMEOUT))
        self.assertEqual(events[-1].code, 4, events)
        messages = self.sink_messages(subject)
        self.assertEqual(len(messages), 1)
        self.assertIn(("X-P-CUID: " + draft.cuid).encode(), messages[0])
        self.assertEqual(self.listed(self.drafts, subject), [])
        self.assertEqual(len(self.listed(self.sent, subject)), 1)
        self.wait_on_server("Drafts", subject, 0)

    def test_return_receipt_reaches_the_sink_and_is_marked_done(self):
        inbox = self.inbox(self.account)
        self.receive(self.account.id, inbox.id)
        mail = next(m for m in self.page(self.account.id, inbox.id, 0, 0) if m.subject == RECEIPT_SUBJECT)
        before = len(self.peers.sink_messages())

        # Type 0: only marked, no server contacted.
        request = common_pb2.EmailInfo(account_id=self.account.id, folder_id=inbox.id, id=mail.id, receipt_type=0)
        answer = self.mails.ReturnReceipt(request, timeout=TIMEOUT)
        self.assertEqual((answer.code, answer.msg), (0, "success"))
        self.assertEqual(len(self.peers.sink_messages()), before)

        request.receipt_type = 1
        answer = self.mails.ReturnReceipt(request, timeout=TIMEOUT)
        self.assertEqual((answer.code, answer.msg), (0, "success"))
        receipts = self.peers.sink_messages()[before:]
        self.assertEqual(len(receipts), 1)
        self.assertIn(b"X-RcptTo: carol@example.test", receipts[0])
        self.assertIn(b"References: <receipt@example.test>", receipts[0])
        listed = next(m for m in self.page(self.account.id, inbox.id, 0, 0) if m.id == mail.id)
        self.assertEqual(listed.receipt_done, 1)


class SendingCancelTest(SendingCase):
    SLOW_SINK = True

    def login_fields(self):
        return {"outcome_port": self.peers.ports["smtp_slow"]}

    def cancel(self, session_id):
        stub = json_interface_pb2_grpc.json_interfaceStub(self.process.channel())
        answer = stub.CallJsonFunc(json_interface_pb2.json_input_parameter(
            func_name="CancelSendMail", json_param=json.dumps({"sessionID": session_id})), timeout=60)
        return answer.code

    def send_until_held(self, subject):
        """Starts a send whose events a thread collects; returns once the sink holds its DATA."""
        held = self.peers.held()
        stream = self.mails.OutcomeEmail(self.new_mail(subject), timeout=TIMEOUT)
        events = []

        def collect():
            try:
                for event in stream:
                    events.append(event)
            except grpc.RpcError:
                pass  # the service was killed

        reader = threading.Thread(target=collect)
        reader.start()
        h.wait_for(lambda: self.peers.held() > held, timeout=60, what="the sink to hold DATA")
        return stream, events, reader

    def test_cancel_during_data_keeps_the_mail_as_a_draft(self):
        subject = self.subject()
        stream, events, reader = self.send_until_held(subject)
        self.assertEqual(events[0].code, 5)
        self.assertEqual(self.cancel(events[0].msg), 0)
        reader.join(timeout=TIMEOUT)
        self.assertFalse(reader.is_alive())

        self.assertIn((9999, CANCEL_TEXT), [(e.code, e.msg) for e in events])
        self.assertNotIn((2, 100, 100), [(e.code, e.current_num, e.total_count) for e in events])
        self.assertEqual(events[-1].code, 4, events)
        self.assertEqual(self.sink_messages(subject), [])
        self.assertEqual([m.id for m in self.listed(self.drafts, subject)], [events[-1].current_num])
        self.assertEqual(self.listed(self.sent, subject), [])
        self.wait_on_server("Drafts", subject, 1)
        self.assertEqual(self.on_server("Sent", subject), [])
        # Unknown and non-numeric ids are answered like any other.
        for text in ("", "abc", "99999"):
            self.assertEqual(self.cancel(text), 0)

    def test_kill_during_data_leaves_the_mail_in_drafts_after_the_restart(self):
        subject = self.subject()
        stream, events, reader = self.send_until_held(subject)
        self.process.popen.kill()
        self.process.wait()
        reader.join(timeout=TIMEOUT)
        self.assertNotIn(4, [e.code for e in events])
        type(self).start()
        self.assertEqual(len(self.listed(self.drafts, subject)), 1)
        self.assertEqual(self.listed(self.sent, subject), [])
        self.assertEqual(self.sink_messages(subject), [])

# "发信人被拒绝，配额不足" as a Chinese server writes it: GBK, not UTF-8.
GBK_REFUSAL = "发信人被拒绝，配额不足".encode("gbk")


class GbkRefusingSmtp:
    """A scripted SMTP server on loopback that takes any log-in and refuses every sender with a text
    in GBK; commands() lists the commands it was sent."""

    def __init__(self, host):
        self.lock = threading.Lock()
        self.received = []
        self.listener = socket.create_server((host, 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(connection,), daemon=True).start()

    def serve(self, connection):
        prompts = 0  # continuation lines of a log-in still to come
        with connection, connection.makefile("rb") as lines:
            connection.sendall(b"220 refusing sink ready\r\n")
            for line in lines:
                command = line.rstrip(b"\r\n")
                with self.lock:
                    self.received.append(command)
                words = command.upper().split()
                verb = words[0] if words else b""
                if prompts > 0:
                    prompts -= 1
                    answer = b"334 \r\n" if prompts > 0 else b"235 ok\r\n"
                elif verb == b"EHLO":
                    answer = b"250-refusing sink\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n"
                elif verb == b"AUTH":
                    # PLAIN: one line (unless given at once); LOGIN: name and password, each prompted.
                    prompts = (1 if words[1:2] == [b"PLAIN"] else 2) - len(words[2:])
                    answer = b"334 \r\n" if prompts > 0 else b"235 ok\r\n"
                elif verb == b"MAIL":
                    answer = b"550 " + GBK_REFUSAL + b"\r\n"
                elif verb == b"QUIT":
                    connection.sendall(b"221 bye\r\n")
                    return
                elif verb in (b"HELO", b"RSET", b"NOOP"):
                    answer = b"250 ok\r\n"
                else:
                    answer = b"500 unknown\r\n"
                connection.sendall(answer)

    def commands(self, verb):
        with self.lock:
            return [c for c in self.received if c.upper().startswith(verb)]

    def stop(self):
        self.listener.close()


class SendingRefusedInGbkTest(SendingCase):
    """The server refuses the send in GBK: every text of the send stream still arrives as UTF-8 the
    client can decode, the refusal's bytes replaced as the receive stream replaces them."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.refusing = GbkRefusingSmtp(cls.peers.ports["host"])
        cls.stopped_first.append(cls.refusing)

    def login_fields(self):
        return {"outcome_port": self.refusing.port}

    def test_a_refusal_in_gbk_arrives_as_valid_utf8(self):
        subject = self.subject()
        events = list(self.mails.OutcomeEmail(self.new_mail(subject), timeout=TIMEOUT))
        self.assertTrue(self.refusing.commands(b"MAIL FROM"))
        # The failed step carries the server's text: UTF-8 the client decoded, the bytes that are not
        # UTF-8 replaced by U+FFFD.
        refusals = [e for e in events if e.code == 9999]
        self.assertEqual(len(refusals), 1, events)
        self.assertIn("\ufffd", refusals[0].msg)
        self.assertNotIn("发信人", refusals[0].msg)
        self.assertEqual(events[-1].code, 4, events)  # kept as a draft, as any failed send
        self.assertEqual(self.sink_messages(subject), [])


class AnswerHoldingProxy(LoopbackRelay):
    """A loopback relay in front of the server's IMAP port. While holding, the server's answer to an
    APPEND (all but a "+" continuation) never reaches the client, as when a service dies between the
    server's storing and its reading of the answer; held() counts the answers kept back and
    commands() lists what the clients sent, line by line."""

    def __init__(self, host, port):
        self.holding = True
        self.withheld = 0
        self.sent = []
        super().__init__(host, port)

    def connection_state(self):
        return threading.Event()  # set once the client sent an APPEND while holding

    def forward(self, data, from_client, appending):
        if from_client:
            with self.lock:
                self.sent += [line for line in data.split(b"\r\n") if line[:1].isalnum()]
            if self.holding and re.search(rb"^\S+ APPEND ", data, re.I | re.M):
                appending.set()
        elif appending.is_set() and not data.startswith(b"+"):
            with self.lock:
                self.withheld += 1
            return False
        return True

    def held(self):
        with self.lock:
            return self.withheld

    def commands(self, pattern):
        with self.lock:
            return [line for line in self.sent if re.search(pattern, line, re.I)]


class SendingCrashDuringAppendTest(SendingCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.proxy = AnswerHoldingProxy(cls.peers.ports["host"], cls.peers.ports["imap"])
        cls.stopped_first.append(cls.proxy)

    def login_fields(self):
        return {"income_port": self.proxy.port}

    def test_kill_while_the_sent_copy_is_appended_leaves_it_once_on_the_server(self):
        subject = self.subject()
        events = list(self.mails.OutcomeEmail(self.new_mail(subject), timeout=TIMEOUT))
        self.assertEqual(events[-1].code, 4, events)
        cuid = events[-1].msg.split("|")[1]
        # The server has the copy; the service has not heard so.
        h.wait_for(lambda: self.proxy.held() > 0, timeout=60, what="the server's answer to the APPEND")
        self.wait_on_server("Sent", subject, 1)
        self.process.popen.kill()
        self.process.wait()
        self.proxy.holding = False
        appends = len(self.proxy.commands(rb" APPEND "))
        self.assertEqual(appends, 1)

        type(self).start()
        h.wait_for(lambda: self.proxy.commands(rb"SEARCH .*X-P-CUID.*" + re.escape(cuid.encode())), timeout=60,
                   what="the restarted append to look for its mail")
        h.wait_for(lambda: self.listed(self.sent, subject) and self.listed(self.sent, subject)[0].uid != cuid,
                   timeout=60, what="the Sent copy to take the server's uid")
        self.assertEqual(len(self.proxy.commands(rb" APPEND ")), appends)
        self.assertEqual(len(self.on_server("Sent", subject)), 1)
        self.receive(self.account.id, self.sent.id)
        self.assertEqual(len(self.listed(self.sent, subject)), 1)
        self.assertEqual(len(self.on_server("Sent", subject)), 1)


if __name__ == "__main__":
    unittest.main()
