"""The enhanced server authentication and DIS-CRAM-SM9 through the real service: the account's IMAP,
POP3 and SMTP sessions go through the scripted gates, which ask the key server program (and its
authentication role) and then relay to Dovecot and the SMTP sink."""

import os
import re
import time
import unittest

import plimo_harness as h
from plimo_harness import grpc  # noqa: F401  (the stubs need it loaded first)

import common_pb2
import plimo_test_hooks_pb2 as hooks_pb2
import plimo_test_hooks_pb2_grpc as hooks_grpc
from mail_account import IMAP, POP3, MailAccountCase

# The bits of "SM_ENHANCED" and the authentication type that chooses from what the server offers.
ENHANCED_IMAP, ENHANCED_POP3, ENHANCED_SMTP = 4, 1, 2
AUTH_CHOOSE = 1024
NEW_DEVICE = ["XAUTH", "XGETENCID", "XREPORTDID", "XAUTH", "XRESP"]
KNOWN_DEVICE = ["XAUTH", "XRESP"]
KEY_NOT_LOADED = -3
ITEM = 3
KEY_NOT_READY_SEND = -2002
BOB = "bob@example.test"
# The key server's answer to a wrong password, as Login words a failed key download.
KEY_SERVER_WRONG_PASSWORD = (20021, "下载私钥失败!错误未知")


def message(n):
    return ("From: Carol <carol@example.test>\r\nTo: alice@example.test\r\nSubject: Gated %d\r\n"
            "Message-ID: <gated%d@example.test>\r\n\r\nBody %d.\r\n" % (n, n, n)).encode()


def command_words(lines, tagged):
    """The command word of each line (for IMAP after its tag)."""
    words = [line.split(" ") for line in lines]
    return [w[1] if tagged and len(w) > 1 else w[0] for w in words]


def enhanced(words):
    return [w for w in words if w.startswith("X")]


class EnhancedAuthCase(MailAccountCase):
    GATES = True
    HOOKS = True

    @classmethod
    def seed(cls, imap):
        for n in (1, 2):
            imap.append("INBOX", "", None, message(n))

    @classmethod
    def start(cls):
        super().start()
        cls.hooks = hooks_grpc.TestHooksStub(cls.process.channel())

    def save(self, account_id, email, gates, enhanced_bits, income_server=IMAP):
        """Points the stored account at the gates with these "SM_ENHANCED" bits (SaveAccount)."""
        income_port = gates.ports["imap"] if income_server == IMAP else gates.ports["pop3"]
        info = self.account_info(id=account_id, email=email, income_server=income_server, income_port=income_port,
                                 income_auth=AUTH_CHOOSE, outcome_port=gates.ports["smtp"],
                                 outcome_auth=AUTH_CHOOSE, enhanced=str(enhanced_bits), isshow=1)
        answer = self.accounts.SaveAccount(info, timeout=60)
        self.assertEqual((answer.code, answer.msg), (0, "success"))

    def assert_refused_before_the_key(self, transcript, **fields):
        """Login with a wrong password while the identity's key is not loaded: the key download that
        the login test asks for refuses the password, the exchange was never sent (it needs the key
        first) and no account is stored."""
        refused = self.accounts.Login(self.account_info(password="not-the-password", **fields), timeout=120)
        self.assertEqual((refused.code, refused.msg), KEY_SERVER_WRONG_PASSWORD)
        self.assertEqual(enhanced(transcript()), [])
        self.assertNotIn(self.USER, [a.email for a in self.account_list()])
        self.assertEqual(self.stored_setting(self.USER, "SM_LOCAL_STORE_SM4KEY"), "")

    def stored_setting(self, email, name):
        """A setting of the service's live account with that address; "" without one."""
        return self.hooks.AccountSetting(hooks_pb2.Blob(data=("%s\n%s" % (email, name)).encode()),
                                         timeout=30).data.decode()

    def send(self, account_id, sender, subject):
        """OutcomeEmail of a new mail to carol: the stream's events."""
        mail = common_pb2.EmailInfo(account_id=account_id, subject=subject, to="carol@example.test",
                                    body="<p>%s</p>" % subject)
        setattr(mail, "from", sender)  # a Python keyword
        return list(self.mails.OutcomeEmail(mail, timeout=120))

    def sink_messages(self):
        """The mails the SMTP sink took, as texts."""
        folder = os.path.join(self.peers.ports["smtp_maildir"], "new")
        return [h.read_text(os.path.join(folder, name)) for name in sorted(os.listdir(folder))] \
            if os.path.isdir(folder) else []


class EnhancedImapAndSendTest(EnhancedAuthCase):
    def test_login_receive_and_send_through_the_gates_and_what_refuses_them(self):
        through_gates = dict(income_port=self.gates.ports["imap"], income_auth=AUTH_CHOOSE,
                             outcome_port=self.gates.ports["smtp"], outcome_auth=AUTH_CHOOSE,
                             enhanced=str(ENHANCED_IMAP | ENHANCED_SMTP))
        self.assert_refused_before_the_key(lambda: command_words(self.gates.transcript("imap"), tagged=True),
                                           **through_gates)
        # Login alone: its first test wants the identity's key, which it downloads; the second test
        # reports the new device, then logs in with DIS-CRAM-SM9; the account keeps choosing from
        # what the server offers. (The new account's first sessions may follow as a known device.)
        account = self.login(**through_gates)
        self.assertEqual((account.income_auth, account.enhanced), (AUTH_CHOOSE, "6"))
        lines = self.gates.transcript("imap")
        words = command_words(lines, tagged=True)
        self.assertEqual(enhanced(words)[:5], NEW_DEVICE)
        self.assertLessEqual(set(enhanced(words)[5:]), set(KNOWN_DEVICE))
        self.assertGreater(words.index("AUTHENTICATE"), words.index("XRESP"))
        self.assertEqual(lines[words.index("AUTHENTICATE")].split(" ", 1)[1], "AUTHENTICATE DIS-CRAM-SM9")

        before = len(lines)
        inbox = self.inbox(account)
        stream = self.receive(account.id, inbox.id)
        received = sorted(m.email.subject for m in stream if m.code == 3)
        self.assertEqual(received, ["Gated 1", "Gated 2"], [(m.code, m.msg) for m in stream])
        lines = self.gates.transcript("imap")[before:]
        words = command_words(lines, tagged=True)
        # The known device goes straight to its answer (the task queue's sessions may follow alike).
        self.assertEqual(enhanced(words)[:2], KNOWN_DEVICE)
        self.assertLessEqual(set(enhanced(words)), set(KNOWN_DEVICE))
        self.assertIn("AUTHENTICATE DIS-CRAM-SM9", [line.split(" ", 1)[-1] for line in lines])

        events = self.send(account.id, self.USER, "Through the SMTP gate")
        h.wait_for(lambda: any("Through the SMTP gate" in m for m in self.sink_messages()), timeout=60,
                   what="the sent mail at the sink: %r" % [(e.code, e.msg) for e in events])
        smtp = self.gates.transcript("smtp")
        self.assertEqual(command_words(smtp, tagged=False)[:3], ["EHLO", "XAUTH", "XRESP"])
        self.assertEqual(smtp[3], "AUTH DIS-CRAM-SM9")

        # With the marker file in the service's folder no session offers DIS-CRAM-SM9: the gate, which
        # takes no other log-in, refuses the account after its device was proved.
        for mail in self.page(account.id, inbox.id, 0, 10):  # the task queue's downloads are done first
            self.read_mail(account.id, inbox.id, mail.id, "Body ")
        # A read mail's flag goes to the server in a session of the task queue, which may still be
        # logging in as it did before the marker: the gate must have heard nothing for a while first.
        quiet = {"lines": -1, "since": time.monotonic()}

        def gate_quiet():
            lines = len(self.gates.transcript("imap"))
            if lines != quiet["lines"]:
                quiet.update(lines=lines, since=time.monotonic())
            return time.monotonic() - quiet["since"] >= 2
        h.wait_for(gate_quiet, timeout=120, what="the task queue's sessions at the IMAP gate to end")
        marker = self.inst.path("DIS-CRAM-SM9")
        open(marker, "w").close()
        before = len(self.gates.transcript("imap"))
        stream = self.receive(account.id, inbox.id)
        os.remove(marker)
        lines = self.gates.transcript("imap")[before:]
        self.assertEqual(set(enhanced(command_words(lines, tagged=True))), set(KNOWN_DEVICE))
        self.assertFalse([line for line in lines if "DIS-CRAM-SM9" in line], lines)
        self.assertIn("LOGIN", command_words(lines, tagged=True))
        self.assertEqual([m.code for m in stream if m.code < 0], [-2], [(m.code, m.msg) for m in stream])

        # Another key server knows another key for the same identity: its gates refuse the device
        # report, and DIS-CRAM-SM9 on its own.
        other = self.key_server("other-keyserver")
        h.UsbKey(self.inst, "Other", "3A1C", "0103", "OTHERALICE", "9&0&0", "other-pin",
                 keys=[(self.USER, self.PASSWORD)], server=other)
        strangers = self.mail_gates(other, "other-gates")
        for bits, exchange in ((ENHANCED_IMAP, ["XAUTH", "XGETENCID", "XREPORTDID"]), (0, [])):
            with self.subTest(enhanced=bits):
                before = len(strangers.transcript("imap"))
                self.save(account.id, self.USER, strangers, bits)
                stream = self.receive(account.id, inbox.id)
                failures = [(m.code, m.msg) for m in stream if m.code < 0]
                self.assertEqual(len(failures), 1, failures)
                self.assertEqual(failures[0][0], -2)
                self.assertTrue(failures[0][1].startswith("认证失败!"), failures)
                lines = strangers.transcript("imap")[before:]
                self.assertEqual(enhanced(command_words(lines, tagged=True)), exchange)
                self.assertEqual(bool(exchange), "AUTHENTICATE DIS-CRAM-SM9" not in
                                 [line.split(" ", 1)[-1] for line in lines])


class EnhancedPop3Test(EnhancedAuthCase):
    INCOME_SERVER = POP3

    def test_receive_through_the_gate(self):
        through_gate = dict(income_port=self.gates.ports["pop3"], income_auth=AUTH_CHOOSE,
                            enhanced=str(ENHANCED_POP3))
        self.assert_refused_before_the_key(lambda: command_words(self.gates.transcript("pop3"), tagged=False),
                                           **through_gate)
        # Login alone, as over IMAP: the key is downloaded between its two tests.
        account = self.login(**through_gate)
        stream = self.receive(account.id, self.inbox(account).id)
        received = sorted(m.email.subject for m in stream if m.code == 3)
        self.assertEqual(received, ["Gated 1", "Gated 2"], [(m.code, m.msg) for m in stream])
        lines = self.gates.transcript("pop3")
        words = command_words(lines, tagged=False)
        # The login test reports the new device; the receive's session goes as a known one.
        self.assertEqual(enhanced(words)[:len(NEW_DEVICE)], NEW_DEVICE)
        self.assertEqual(enhanced(words)[len(NEW_DEVICE):], KNOWN_DEVICE)
        self.assertEqual(lines[words.index("AUTH")], "AUTH DIS-CRAM-SM9")
        self.assertGreater(words.index("AUTH"), words.index("XRESP"))

    def test_an_identity_without_a_loaded_key_sends_nothing(self):
        # An account stored without a key download: its identity's key is not loaded in the engine.
        account_id = self.hooks.AddStoredAccount(hooks_pb2.Account(email=BOB, password="bob-secret"),
                                                 timeout=60).value
        self.assertGreater(account_id, 0)
        self.save(account_id, BOB, self.gates, ENHANCED_POP3 | ENHANCED_SMTP, income_server=POP3)
        account = next(a for a in self.account_list() if a.email == BOB)
        before = len(self.gates.transcript("pop3")), len(self.gates.transcript("smtp"))
        stream = self.receive(account.id, self.inbox(account).id)
        self.assertIn((KEY_NOT_LOADED, "需要先加载私钥!"), [(m.code, m.msg) for m in stream])
        events = self.send(account.id, BOB, "Never sent")
        self.assertIn((ITEM, KEY_NOT_READY_SEND, KEY_NOT_READY_SEND),
                      [(e.code, e.current_num, e.total_count) for e in events])
        # Nothing of the enhanced authentication reached either gate.
        after = self.gates.transcript("pop3")[before[0]:] + self.gates.transcript("smtp")[before[1]:]
        self.assertEqual(enhanced(command_words(after, tagged=False)), [])
        self.assertFalse(any("Never sent" in m for m in self.sink_messages()))


class CramSm9OnlyCase(EnhancedAuthCase):
    """Servers that take DIS-CRAM-SM9 alone, without the enhanced exchange: the IMAP gate offers no
    other mechanism and refuses LOGIN, the POP3 gate (without USER and PASS) likewise."""
    GATES_POP3_USER_PASS = False

    def kind(self):
        return "imap" if self.INCOME_SERVER == IMAP else "pop3"

    def only_cram(self, gates):
        return dict(income_port=gates.ports[self.kind()], income_auth=AUTH_CHOOSE, outcome_port=gates.ports["smtp"],
                    outcome_auth=AUTH_CHOOSE, enhanced="0")

    def command_words(self, gates):
        return command_words(gates.transcript(self.kind()), tagged=self.INCOME_SERVER == IMAP)

    def cram_sm9_answers(self, gates, before=0):
        """The answers the gate received to its DIS-CRAM-SM9 challenges ("*": left unanswered)."""
        lines = gates.transcript(self.kind())[before:]
        return [lines[i + 1] for i, line in enumerate(lines[:-1])
                if re.search(r"(^| )AUTH(ENTICATE)? DIS-CRAM-SM9$", line)]

    def check_login_alone_adds_the_account_and_keeps_a_key_it_downloaded(self):
        self.assert_refused_before_the_key(lambda: self.command_words(self.gates), **self.only_cram(self.gates))
        self.assertEqual(self.cram_sm9_answers(self.gates), ["*"])

        # Gates of another key server, which knows another key for the identity: the key is
        # downloaded (from the service's key server) for the second test, which they refuse as well.
        other = self.key_server("other-keyserver")
        h.UsbKey(self.inst, "Other", "3A1C", "0103", "OTHERALICE", "9&0&0", "other-pin",
                 keys=[(self.USER, self.PASSWORD)], server=other)
        strangers = self.mail_gates(other, "other-gates")
        refused = self.accounts.Login(self.account_info(**self.only_cram(strangers)), timeout=120)
        self.assertEqual(refused.code, 5, refused.msg)
        self.assertTrue(refused.msg.startswith("登录失败!请检查帐号和密码"), refused.msg)
        self.assertNotIn(self.USER, [a.email for a in self.account_list()])
        answers = self.cram_sm9_answers(strangers)
        self.assertEqual(len(answers), 2, answers)
        self.assertEqual(answers[0], "*")
        self.assertNotEqual(answers[1], "*")

        # The downloaded key stays: the first test through the right gates signs with it.
        before = len(self.gates.transcript(self.kind()))
        account = self.login(**self.only_cram(self.gates))
        self.assertEqual((account.income_auth, account.enhanced), (AUTH_CHOOSE, "0"))
        answers = self.cram_sm9_answers(self.gates, before)
        self.assertTrue(answers and "*" not in answers, answers)
        self.assertEqual(enhanced(self.command_words(self.gates)), [])
        self.assertEqual([a.email for a in self.account_list()], [self.USER])


class CramSm9OnlyImapTest(CramSm9OnlyCase):
    def test_login_alone_adds_the_account_and_keeps_a_key_it_downloaded(self):
        self.check_login_alone_adds_the_account_and_keeps_a_key_it_downloaded()


class CramSm9OnlyPop3Test(CramSm9OnlyCase):
    INCOME_SERVER = POP3

    def test_login_alone_adds_the_account_and_keeps_a_key_it_downloaded(self):
        self.check_login_alone_adds_the_account_and_keeps_a_key_it_downloaded()


if __name__ == "__main__":
    unittest.main()
