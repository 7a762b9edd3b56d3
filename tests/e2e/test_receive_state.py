"""What a receive leaves behind, through the real service against a private Dovecot, checked on the
server with Python's imaplib: the unread counts after the first receive of a mailbox that holds seen
mails, marks set while Dovecot is stopped (also over a kill and restart of the service), and a
receive whose connection a relay drops in the middle of the header fetch."""

import plimo_harness as h
from plimo_harness import grpc  # noqa: F401  (the stubs need it loaded first)

import email_manager_pb2
import common_pb2
from loopback_relay import LoopbackRelay
from mail_account import MailAccountCase

USER, PASSWORD = "alice@example.test", "secret1"
Attr = email_manager_pb2.SetEmailAttrParams
CONNECTION_LOST = "与服务器的连接中断，邮件未收取完整!"
CONNECTION_FAILED = "连接服务器失败，请检查帐号设置!"


def message(subject):
    return ("From: Bob <bob@example.test>\r\nTo: %s\r\nSubject: %s\r\n"
            "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\nMessage-ID: <%s@example.test>\r\n\r\n"
            "Body of %s.\r\n" % (USER, subject, subject.replace(" ", "-"), subject)).encode()


class ReceiveStateCase(MailAccountCase):
    USER, PASSWORD = USER, PASSWORD

    def inbox_listed(self, account_id):
        """The inbox as GetAccountList lists it now."""
        account = next(a for a in self.account_list() if a.id == account_id)
        return self.inbox(account)

    def mark(self, account_id, folder_id, mail_id, attr):
        mail = common_pb2.EmailInfo(account_id=account_id, folder_id=folder_id, id=mail_id)
        answer = self.mails.SetEmailAttr(Attr(email=[mail], folder_id=folder_id, attr_type=attr), timeout=60)
        self.assertEqual(answer.code, 0)

    def server_flags(self, subject):
        with self.imap() as imap:
            imap.select("INBOX", readonly=True)
            numbers = imap.search(None, "SUBJECT", '"%s"' % subject)[1][0].split()
            return [imap.fetch(n, "(FLAGS)")[1][0].decode() for n in numbers]


class ReceiveUnreadCountsTest(ReceiveStateCase):
    """201 mails, 20 of them seen on the server."""

    @classmethod
    def seed(cls, imap):
        for n in range(1, 202):
            imap.append("INBOX", "(\\Seen)" if n % 10 == 0 and n <= 200 else "", None, message("Count %d" % n))

    def test_the_first_receive_counts_the_seen_mails_as_read(self):
        account = self.login()
        inbox = self.inbox(account)
        stream = self.receive(account.id, inbox.id)
        self.assertEqual(len([m for m in stream if m.code == 3]), 201)
        self.assertNotIn(-2, [m.code for m in stream])

        listed = self.inbox_listed(account.id)
        self.assertEqual((listed.totalcount, listed.unreadcount), (201, 181))
        mails = self.page(account.id, inbox.id, 0, 0)
        self.assertEqual(len(mails), 201)
        unread = [m for m in mails if not m.isread]
        self.assertEqual(len(unread), 181)

        # READ and UNREAD move the count by one from there.
        self.mark(account.id, inbox.id, unread[0].id, Attr.READ)
        self.assertEqual(self.inbox_listed(account.id).unreadcount, 180)
        self.mark(account.id, inbox.id, unread[0].id, Attr.UNREAD)
        self.assertEqual(self.inbox_listed(account.id).unreadcount, 181)

        # A second receive keeps it.
        again = self.receive(account.id, inbox.id)
        self.assertEqual([m for m in again if m.code == 3], [])
        self.assertEqual(self.inbox_listed(account.id).unreadcount, 181)
        self.assertEqual(len([m for m in self.page(account.id, inbox.id, 0, 0) if not m.isread]), 181)


class ReceiveMarkWhileServerStoppedTest(ReceiveStateCase):
    @classmethod
    def seed(cls, imap):
        for n in range(1, 4):
            imap.append("INBOX", "", None, message("Mark %d" % n))

    def test_a_read_mark_set_while_dovecot_is_stopped_reaches_it_after_the_next_receive(self):
        account = self.login()
        inbox = self.inbox(account)
        stream = self.receive(account.id, inbox.id)
        ids = {m.email.subject: m.email.id for m in stream if m.code == 3}
        self.assertEqual(len(ids), 3)

        self.peers.stop_dovecot()
        try:
            self.mark(account.id, inbox.id, ids["Mark 2"], Attr.READ)
            listed = {m.subject: m.isread for m in self.page(account.id, inbox.id, 0, 0)}
            self.assertEqual(listed["Mark 2"], 1)
        finally:
            self.peers.start_dovecot()
        # Whether the server has the mark yet is not asked here: the mark waits in the task queue, whose
        # retry may hand it over as soon as the server is back, before the receive below.

        # The receive after the server is back keeps the mark; the server hears of it.
        self.receive(account.id, inbox.id)
        listed = {m.subject: m.isread for m in self.page(account.id, inbox.id, 0, 0)}
        self.assertEqual(listed, {"Mark 1": 0, "Mark 2": 1, "Mark 3": 0})
        self.assertEqual(self.inbox_listed(account.id).unreadcount, 2)
        h.wait_for(lambda: "\\Seen" in self.server_flags("Mark 2")[0], timeout=120, what="\\Seen on the server")
        self.assertNotIn("\\Seen", self.server_flags("Mark 1")[0])
        self.receive(account.id, inbox.id)
        listed = {m.subject: m.isread for m in self.page(account.id, inbox.id, 0, 0)}
        self.assertEqual(listed["Mark 2"], 1)


class ReceiveMarksOverARestartTest(ReceiveStateCase):
    """Marks set while Dovecot is stopped, then the service killed and started again before Dovecot
    is back: the restarted service keeps every mark until the server has taken it."""
    COUNT = 20
    SEEN, FLAGGED = (3, 7), (4, 8)
    MARKS = ((1, Attr.READ), (2, Attr.FLAG), (3, Attr.UNREAD), (4, Attr.UNFLAG),
             (5, Attr.READ), (6, Attr.FLAG), (7, Attr.UNREAD), (8, Attr.UNFLAG))

    @classmethod
    def seed(cls, imap):
        for n in range(1, cls.COUNT + 1):
            flags = "(\\Seen)" if n in cls.SEEN else "(\\Flagged)" if n in cls.FLAGGED else ""
            imap.append("INBOX", flags, None, message("Restart %d" % n))

    def expected(self):
        """subject -> (read, flagged) once every mark is taken."""
        marks = {}
        for n in range(1, self.COUNT + 1):
            marks["Restart %d" % n] = (n in self.SEEN, n in self.FLAGGED)
        changes = {Attr.READ: (0, True), Attr.UNREAD: (0, False), Attr.FLAG: (1, True), Attr.UNFLAG: (1, False)}
        for n, attr in self.MARKS:
            which, value = changes[attr]
            mark = list(marks["Restart %d" % n])
            mark[which] = value
            marks["Restart %d" % n] = tuple(mark)
        return marks

    def server_marks(self):
        with self.imap() as imap:
            imap.select("INBOX", readonly=True)
            marks = {}
            for n in range(1, self.COUNT + 1):
                number = imap.search(None, "SUBJECT", '"Restart %d"' % n)[1][0].split()[0]
                flags = imap.fetch(number, "(FLAGS)")[1][0].decode()
                marks["Restart %d" % n] = ("\\Seen" in flags, "\\Flagged" in flags)
            return marks

    def listed_marks(self, account_id, folder_id):
        return {m.subject: (m.isread == 1, m.flag & 4 == 4) for m in self.page(account_id, folder_id, 0, 0)}

    def mark_runs(self):
        """The mark tasks the running service has run so far (its task timer's lines)."""
        pid = self.process.popen.pid
        return len([r for r in self.inst.log_records()
                    if int(r[5]) == pid and "IMAPTaskManager work taskType=1 " in r[2]])

    def test_marks_set_while_dovecot_is_stopped_reach_it_after_a_kill_and_restart(self):
        account = self.login()
        inbox = self.inbox(account)
        stream = self.receive(account.id, inbox.id)
        ids = {m.email.subject: m.email.id for m in stream if m.code == 3}
        self.assertEqual(len(ids), self.COUNT)

        self.peers.stop_dovecot()
        try:
            for n, attr in self.MARKS:
                self.mark(account.id, inbox.id, ids["Restart %d" % n], attr)
            failed = self.receive(account.id, inbox.id)
            self.assertIn((-2, CONNECTION_FAILED), [(m.code, m.msg) for m in failed])
            self.process.popen.kill()  # SIGKILL
            self.process.wait()
            type(self).start()
            # The restarted service runs the stored marks at once, the server still away.
            h.wait_for(lambda: self.mark_runs() >= len(self.MARKS), timeout=120, what="the stored marks run")
        finally:
            self.peers.start_dovecot()

        self.receive(account.id, inbox.id)
        expected = self.expected()
        h.wait_for(lambda: self.server_marks() == expected, timeout=120, what="every mark on the server")
        self.assertEqual(self.listed_marks(account.id, inbox.id), expected)
        self.receive(account.id, inbox.id)
        self.assertEqual(self.listed_marks(account.id, inbox.id), expected)


class DroppingRelay(LoopbackRelay):
    """A loopback relay in front of the server's IMAP port. Once armed, it drops both connections of
    the header fetch it is told to (the n-th command that asks for headers, counted from arming),
    as a network that fails in the middle of a receive; it passes everything else."""

    def __init__(self, host, port):
        self.drop_at = 0
        self.fetches = 0
        self.dropped = 0
        super().__init__(host, port)

    def arm(self, nth_header_fetch):
        with self.lock:
            self.drop_at, self.fetches = nth_header_fetch, 0

    def forward(self, data, from_client, state):
        if from_client and b"BODY.PEEK[HEADER]" in data.upper():
            with self.lock:
                self.fetches += 1
                drop = self.drop_at != 0 and self.fetches == self.drop_at
                if drop:
                    self.drop_at = 0
                    self.dropped += 1
            if drop:
                return None
        return True


class ReceiveCutShortTest(ReceiveStateCase):
    """30 new mails: a first header batch of the 10 newest, then one of the other 20."""

    @classmethod
    def seed(cls, imap):
        for n in range(1, 31):
            imap.append("INBOX", "", None, message("Cut %d" % n))

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.relay = DroppingRelay(cls.peers.ports["host"], cls.peers.ports["imap"])
        cls.stopped_first.append(cls.relay)

    def test_a_receive_whose_connection_drops_ends_with_an_error_event_and_the_next_completes(self):
        account = self.login(income_port=self.relay.port)
        inbox = self.inbox(account)
        self.relay.arm(2)
        stream = self.receive(account.id, inbox.id)
        self.assertEqual(self.relay.dropped, 1)
        codes = [m.code for m in stream]
        # Progress (3) is written only when it rises, and headers are stored on a thread of their
        # own: the stored mails are counted in the folder, not in the progress lines.
        self.assertIn(3, codes)
        # The error event comes last, after the mails that were stored, and says what happened.
        self.assertEqual(codes[-1], -2, codes)
        self.assertEqual(stream[-1].msg, CONNECTION_LOST)
        self.assertEqual(len(self.page(account.id, inbox.id, 0, 0)), 10)

        following = self.receive(account.id, inbox.id)
        self.assertNotIn(-2, [m.code for m in following])
        self.assertEqual(following[-1].code, 5, [(m.code, m.msg) for m in following])
        subjects = sorted(m.subject for m in self.page(account.id, inbox.id, 0, 0))
        self.assertEqual(subjects, sorted("Cut %d" % n for n in range(1, 31)))
