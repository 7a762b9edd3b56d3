"""Receiving an IMAP inbox into a user data folder on a small file system that fills up: each mail is
announced on the back-end event stream as "MsgDone" only once its file is stored, and as "MsgError"
when its file found no space; every later receive ends with an error event naming the failed write;
once space is freed one receive stores every mail with its body; a service killed while the disk is
full still tells of the failed writes on its first receive after the restart. A large POP3 receive
(stored in groups, the first group's commit failing) that fills the file system, main.db's commits
included: every mail it announced is listed with its body after a restart, no id names two mails,
and once space is freed one receive brings every mail of the server. An account added before a kill
is listed after a restart on the full disk, its address still taken. The user data folder (main.db
with it) is a tmpfs mounted for the test (skipped where mounting is not permitted)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import plimo_harness as h
from plimo_harness import grpc  # noqa: F401  (the stubs need it loaded first)

import common_pb2
import email_manager_pb2
from mail_account import MailAccountCase, POP3

USER, PASSWORD = "alice@example.test", "secret1"
MAILS = 60
BODY_BYTES = 60000
DISK_BYTES = 24 << 20
# Room left for the receive: the headers and some of the bodies fit, the rest do not.
ROOM_BYTES = 1200 << 10
PATIENCE = 240  # seconds to wait for the downloads of the task queue; never a measured bound
NO_SPACE = re.compile(r"No space left on device|database or disk is full")


def message(n, body_bytes=BODY_BYTES):
    body = ("Line %d of the body of message %d.\r\n" % (n, n)) * (body_bytes // 40)
    return ("From: Sender <sender@example.test>\r\nTo: %s\r\nSubject: Full disk %d\r\n"
            "Date: Mon, 01 Jan 2024 10:%02d:00 +0000\r\nMessage-ID: <full%d@example.test>\r\n\r\n%s"
            % (USER, n, n % 60, n, body)).encode()


class SmallDisk:
    """A tmpfs of `size` bytes mounted on `path`, keeping what the folder held before."""

    def __init__(self, path, size):
        self.path = path
        os.makedirs(path, exist_ok=True)
        kept = tempfile.mkdtemp(prefix="plimo-e2e-kept-")
        shutil.rmtree(kept)
        shutil.copytree(path, kept, symlinks=True)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", path],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if mounted.returncode != 0:
            shutil.rmtree(kept, ignore_errors=True)
            raise unittest.SkipTest("mounting a tmpfs is not permitted here: " + mounted.stdout.strip())
        shutil.copytree(kept, path, symlinks=True, dirs_exist_ok=True)
        shutil.rmtree(kept, ignore_errors=True)
        self.filler = os.path.join(path, "filler")

    def fill(self, room):
        info = os.statvfs(self.path)
        free = info.f_bavail * info.f_frsize
        with open(self.filler, "wb") as f:
            f.write(b"\0" * max(0, free - room))
            f.flush()
            os.fsync(f.fileno())

    def leave_room(self, room):
        """Shrinks the filler until `room` bytes are free (or it is empty)."""
        info = os.statvfs(self.path)
        free = info.f_bavail * info.f_frsize
        if free < room:
            os.truncate(self.filler, max(0, os.path.getsize(self.filler) - (room - free)))

    def free_space(self):
        os.unlink(self.filler)

    def keep(self, folder):
        """Copies what the small disk holds (the filler left out) to `folder`, which outlives it."""
        shutil.copytree(self.path, folder, symlinks=True, dirs_exist_ok=True,
                        ignore=lambda parent, names: ["filler"] if parent == self.path else [])

    def unmount(self):
        subprocess.run(["umount", "-l", self.path], check=False)


class DiskFullCase(MailAccountCase):
    USER, PASSWORD = USER, PASSWORD
    MAILS = MAILS
    BODY_BYTES = BODY_BYTES
    disk = None

    @classmethod
    def seed(cls, imap):
        for n in range(1, cls.MAILS + 1):
            imap.append("INBOX", "", None, message(n, cls.BODY_BYTES))

    @classmethod
    def start(cls):
        cls.disk = SmallDisk(cls.inst.user_dir, DISK_BYTES)
        super().start()

    @classmethod
    def tearDownClass(cls):
        for process in cls.inst.processes:
            process.kill()
        if cls.disk is not None:
            if cls.inst.failing() or os.environ.get("PLIMO_E2E_KEEP"):
                # The user data folder of a failed test stays; the small disk it was on goes.
                kept = cls.inst.user_dir + "-kept"
                cls.disk.keep(kept)
                sys.stderr.write("==== the small disk's user data kept in %s\n" % kept)
            cls.disk.unmount()
        super().tearDownClass()


class DiskFullReceiveTest(DiskFullCase):
    def errors_of(self, stream):
        return [m.msg for m in stream if m.code < 0]

    def body_of(self, account_id, folder_id, mail_id):
        ask = email_manager_pb2.GetEmailParams(email=common_pb2.EmailInfo(account_id=account_id,
                                                                          folder_id=folder_id, id=mail_id))
        return self.mails.GetEmail(ask, timeout=60).email.body

    def test_a_full_disk_is_told_and_one_receive_with_space_completes_every_mail(self):
        account = self.login()
        inbox = self.inbox(account)
        events = h.EventReader(self.process.channel())
        self.addCleanup(events.stop)
        self.disk.fill(ROOM_BYTES)

        # Every mail's body download ends with exactly one of the two events.
        stream = self.receive(account.id, inbox.id)
        self.assertEqual(len([m for m in stream if m.code == 3]), MAILS)
        h.wait_for(lambda: len(events.mail_ids("MsgDone")) + len(events.mail_ids("MsgError")) >= MAILS,
                   timeout=PATIENCE, what="an event for every body")
        done, failed = events.mail_ids("MsgDone"), events.mail_ids("MsgError")
        self.assertEqual(len(done) + len(failed), MAILS)
        self.assertTrue(done and failed, (len(done), len(failed)))
        self.assertFalse(set(done) & set(failed))
        # A mail announced as done has its body; none was announced before its file was stored.
        for mail_id in done:
            self.assertIn("of the body of message", self.body_of(account.id, inbox.id, mail_id))

        # While mail lacks its file and there is still no space, every receive tells of the failed write.
        for _ in range(2):
            errors = self.errors_of(self.receive(account.id, inbox.id))
            self.assertEqual(len(errors), 1, errors)
            self.assertRegex(errors[0], NO_SPACE)

        # Space again: one receive completes every mail.
        self.disk.free_space()
        self.assertEqual(self.errors_of(self.receive(account.id, inbox.id)), [])
        h.wait_for(lambda: len(set(events.mail_ids("MsgDone"))) >= MAILS, timeout=PATIENCE,
                   what="every mail done")
        done = events.mail_ids("MsgDone")
        self.assertEqual(len(set(done)), MAILS)
        # Stored once, announced once: a mail another download stored meanwhile is not told again.
        self.assertEqual(len(done), MAILS, sorted(done))
        for mail_id in set(events.mail_ids("MsgDone")):
            self.assertIn("of the body of message", self.body_of(account.id, inbox.id, mail_id))


POP3_MAILS = 150  # more than a large receive's 100: stored in groups, each with one commit
POP3_BODY_BYTES = 16000
# Room for the first groups: the files and rows of the rest do not fit.
POP3_ROOM_BYTES = 2 << 20
RESTART_ROOM_BYTES = 2 << 20


def pop3_message(n):
    body = ("Line %d of the body of POP3 message %d.\r\n" % (n, n)) * (POP3_BODY_BYTES // 40)
    return ("From: Sender <sender@example.test>\r\nTo: %s\r\nSubject: Full disk POP3 %d\r\n"
            "Date: Mon, 01 Jan 2024 11:%02d:00 +0000\r\nMessage-ID: <pop3full%d@example.test>\r\n\r\n%s"
            % (USER, n, n % 60, n, body)).encode()


class Pop3DiskFullCase(DiskFullCase):
    INCOME_SERVER = POP3
    HOOKS = True

    @classmethod
    def service_env(cls):
        # The first group's commit fails besides those that meet the full disk: its mails are then
        # committed one by one while there is still room.
        return {"PLIMO_TEST_FAILED_GROUP_COMMITS": "1"}

    @classmethod
    def seed(cls, imap):
        for n in range(1, POP3_MAILS + 1):
            imap.append("INBOX", "", None, pop3_message(n))

    @classmethod
    def restart(cls):
        """Kills the service (the disk stays as it is), starts it again on the same user folder and
        waits for its engine to have logged the store key in."""
        logins = cls.store_key_logins()
        cls.process.kill()
        super(DiskFullCase, cls).start()
        cls.wait_for_store_key(logins, PATIENCE)


class Pop3DiskFullReceiveTest(Pop3DiskFullCase):
    def body_of(self, account_id, folder_id, mail_id):
        ask = email_manager_pb2.GetEmailParams(email=common_pb2.EmailInfo(account_id=account_id,
                                                                          folder_id=folder_id, id=mail_id))
        answer = self.mails.GetEmail(ask, timeout=60)
        return answer.email.subject, answer.email.body

    def assert_listed_with_bodies(self, account_id, folder_id, subjects):
        """Every mail of `subjects` (id: subject) is listed under its id and reads its own body."""
        listed = self.page(account_id, folder_id, 0, 0)
        ids = [m.id for m in listed]
        self.assertEqual(len(ids), len(set(ids)), "an id is listed twice")
        by_id = {m.id: m.subject for m in listed}
        for mail_id, subject in subjects.items():
            self.assertEqual(by_id.get(mail_id), subject, "mail %d" % mail_id)
            shown, body = self.body_of(account_id, folder_id, mail_id)
            self.assertEqual(shown, subject)
            number = int(subject.rsplit(" ", 1)[1])
            self.assertIn("of the body of POP3 message %d." % number, body, "mail %d" % mail_id)
        return listed

    def test_a_receive_that_fills_the_disk_loses_no_mail_over_a_restart(self):
        account = self.login()
        inbox = self.inbox(account)
        self.disk.fill(POP3_ROOM_BYTES)

        stream = self.receive(account.id, 0)
        announced = {m.email.id: m.email.subject for m in stream if m.code == 3}
        self.assertEqual(len(announced), len([m for m in stream if m.code == 3]), "an id announced twice")
        self.assertLess(len(announced), POP3_MAILS)
        self.assertGreater(len(announced), 0)
        errors = [m.msg for m in stream if m.code < 0]
        self.assertTrue(errors, "the full disk was not told")
        self.assertRegex(errors[0], NO_SPACE)

        # After a restart every announced mail is there with its body. (The log took the last bytes
        # of the full disk: the service is given a little room to start in.)
        filler = os.path.getsize(self.disk.filler)
        os.truncate(self.disk.filler, max(0, filler - RESTART_ROOM_BYTES))
        self.restart()
        self.assert_listed_with_bodies(account.id, inbox.id, announced)

        # Space again: one receive brings every mail of the server, each once.
        self.disk.free_space()
        again = self.receive(account.id, 0)
        self.assertEqual([m.msg for m in again if m.code < 0], [])
        listed = self.page(account.id, inbox.id, 0, 0)
        self.assertEqual(sorted(m.subject for m in listed),
                         sorted("Full disk POP3 %d" % n for n in range(1, POP3_MAILS + 1)))
        self.assert_listed_with_bodies(account.id, inbox.id, {m.id: m.subject for m in listed})
        self.assertEqual([m for m in self.receive(account.id, 0) if m.code == 3], [])


class DiskFullRestartTest(DiskFullCase):
    MAILS = 6
    BODY_BYTES = 1 << 20
    # The headers fit, no body does; after the restart also the service's start (its log tells the
    # harness that it serves, its databases recover).
    ROOM_BYTES = 640 << 10

    def test_a_service_killed_while_the_disk_is_full_tells_of_the_failed_writes_after_its_restart(self):
        account = self.login()
        inbox = self.inbox(account)
        events = h.EventReader(self.process.channel())
        self.disk.fill(self.ROOM_BYTES)
        self.receive(account.id, inbox.id)
        h.wait_for(lambda: len(events.mail_ids("MsgDone")) + len(events.mail_ids("MsgError")) >= self.MAILS,
                   timeout=PATIENCE, what="an event for every body")
        self.assertEqual(len(events.mail_ids("MsgError")), self.MAILS)
        events.stop()

        # kill -9 while the disk is still full, then the service again.
        self.process.popen.kill()
        self.process.popen.wait()
        self.process.kill()
        key_logins = self.store_key_logins()
        self.disk.leave_room(self.ROOM_BYTES)
        super(DiskFullCase, type(self)).start()  # the service alone: the small disk stays as it is
        # Until then a store fails for want of the key, not of space.
        self.wait_for_store_key(key_logins, PATIENCE)
        # The same account and folder, known by their ids.
        errors = [m.msg for m in self.receive(account.id, inbox.id) if m.code < 0]
        self.assertEqual(len(errors), 1, errors)
        self.assertRegex(errors[0], NO_SPACE)

        # Space again: one receive brings every mail with its body.
        self.disk.free_space()
        self.assertEqual([m.msg for m in self.receive(account.id, inbox.id) if m.code < 0], [])
        h.wait_for(lambda: all(m.done >= 4 for m in self.page(account.id, inbox.id, 0, 0)), timeout=PATIENCE,
                   what="every mail with its body")
        listed = self.page(account.id, inbox.id, 0, 0)
        self.assertEqual(len(listed), self.MAILS)
        for mail in listed:
            ask = email_manager_pb2.GetEmailParams(email=common_pb2.EmailInfo(account_id=account.id,
                                                                              folder_id=inbox.id, id=mail.id))
            self.assertIn("of the body of message", self.mails.GetEmail(ask, timeout=60).email.body)


class DiskFullStartTest(DiskFullCase):
    MAILS = 1
    BODY_BYTES = 4000
    # The service's start fits (its log tells the harness that it serves), little else does.
    ROOM_BYTES = 640 << 10

    def test_an_account_added_before_a_kill_is_listed_after_a_restart_on_a_full_disk(self):
        account = self.login()
        self.process.popen.kill()
        self.process.popen.wait()
        self.process.kill()
        self.disk.fill(self.ROOM_BYTES)
        super(DiskFullCase, type(self)).start()  # the service alone: the small disk stays as it is

        self.assertEqual([(a.id, a.email) for a in self.account_list()], [(account.id, self.USER)])
        again = self.accounts.Login(self.account_info(), timeout=120)
        self.assertEqual(again.code, 201001, again.msg)


if __name__ == "__main__":
    unittest.main()
