"""Received messages whose header or attachments are hostile, through the real service against a
private Dovecot: a header block of 50 MB among ordinary mails (the reader stops at 1 MiB, the rest
is body, and the inbox is received whole), and a TNEF container whose documents name paths."""

import base64
import struct
import unittest

import plimo_harness as h
from plimo_harness import grpc  # noqa: F401  (the stubs need it loaded first)

import common_pb2
from mail_account import MailAccountCase

USER, PASSWORD = "alice@example.test", "secret1"
HUGE_HEADER_BYTES = 50 * 1024 * 1024


def plain(subject, n):
    return ("From: Sender <sender@example.test>\r\nTo: %s\r\nSubject: %s\r\n"
            "Date: Mon, 01 Jan 2024 10:%02d:00 +0000\r\nMessage-ID: <plain%d@example.test>\r\n\r\n"
            "Body of %s.\r\n" % (USER, subject, n, n, subject)).encode()


def huge_header():
    """A message whose header block holds 50 MB of fields with different names."""
    head = ("From: Big Header <big@example.test>\r\nTo: %s\r\nSubject: Huge header\r\n"
            "Date: Mon, 01 Jan 2024 09:00:00 +0000\r\nMessage-ID: <huge@example.test>\r\n" % USER).encode()
    fields = []
    size = len(head)
    n = 0
    while size < HUGE_HEADER_BYTES:
        field = b"X-Filler-%d: a value that fills the header block of this message\r\n" % n
        fields.append(field)
        size += len(field)
        n += 1
    return head + b"".join(fields) + b"\r\nBody of the huge header.\r\n"


class TnefWriter:
    """A TNEF container of file documents, written from the published format."""

    def __init__(self):
        self.out = struct.pack("<IH", 0x223E9F78, 0x0001)
        self.attribute(1, (0x0008 << 16) | 0x9006, b"\x00\x00\x01\x00")

    def attribute(self, level, tag, data):
        self.out += struct.pack("<BII", level, tag, len(data)) + data + struct.pack("<H", sum(data) & 0xFFFF)

    def add(self, title, data, long_name=None):
        self.attribute(2, (0x0006 << 16) | 0x9002, struct.pack("<HIHHI", 1, 0xFFFFFFFF, 0, 0, 0))
        self.attribute(2, (0x0001 << 16) | 0x8010, title.encode() + b"\x00")
        self.attribute(2, (0x0006 << 16) | 0x800F, data)
        props = [(0x37050003, None)]
        if long_name is not None:
            props.append((0x3707001E, long_name.encode() + b"\x00"))
        block = struct.pack("<I", len(props))
        for tag, value in props:
            if value is None:
                block += struct.pack("<II", tag, 1)  # attached by value
                continue
            block += struct.pack("<III", tag, 1, len(value)) + value
            block += b"\x00" * (-len(block) % 4)
        self.attribute(2, (0x0006 << 16) | 0x9005, block)
        return self


def with_tnef():
    container = TnefWriter().add("../../../tmp/x", b"first document") \
        .add("EVIL.TXT", b"second document", long_name="..\\..\\Windows\\evil.txt").out
    encoded = base64.encodebytes(container).replace(b"\n", b"\r\n")
    return (("From: Bob <bob@example.test>\r\nTo: %s\r\nSubject: Tnef names\r\n"
             "Date: Mon, 01 Jan 2024 11:00:00 +0000\r\nMessage-ID: <tnef@example.test>\r\n"
             "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
             "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBody of the TNEF mail.\r\n"
             "--b1\r\nContent-Type: application/ms-tnef; name=\"winmail.dat\"\r\n"
             "Content-Disposition: attachment; filename=\"winmail.dat\"\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n" % USER).encode() + encoded + b"--b1--\r\n")


class ReceivedHeadersCase(MailAccountCase):
    USER, PASSWORD = USER, PASSWORD
    PLAIN_BEFORE, PLAIN_AFTER = 5, 5

    @classmethod
    def special(cls, imap):
        """Appends the class's own messages between the ordinary ones."""

    @classmethod
    def seed(cls, imap):
        for n in range(cls.PLAIN_BEFORE):
            imap.append("INBOX", "", None, plain("Before %d" % n, n))
        cls.special(imap)
        for n in range(cls.PLAIN_AFTER):
            imap.append("INBOX", "", None, plain("After %d" % n, 30 + n))

    def received(self):
        account = self.login()
        inbox = self.inbox(account)
        stream = self.receive(account.id, inbox.id)
        self.assertIn(0, [m.code for m in stream])
        return account, inbox, {m.email.subject: m.email for m in stream if m.code == 3}


class LargeHeaderTest(ReceivedHeadersCase):
    @classmethod
    def special(cls, imap):
        imap.append("INBOX", "", None, huge_header())

    def test_a_header_of_50_mb_is_read_up_to_its_bound_and_the_inbox_is_received(self):
        account, inbox, mails = self.received()
        expected = {"Before %d" % n for n in range(self.PLAIN_BEFORE)} | \
            {"After %d" % n for n in range(self.PLAIN_AFTER)} | {"Huge header"}
        self.assertEqual(set(mails), expected)
        huge = mails["Huge header"]
        self.assertIn("big@example.test", huge.__getattribute__("from"))
        self.assertTrue(huge.send_date.startswith("2024-01-01"), huge.send_date)
        listed = {m.subject for m in self.page(account.id, inbox.id, 0, 0)}
        self.assertEqual(listed, expected)
        # The other mails are read whole while the large one is in the folder.
        read = self.read_mail(account.id, inbox.id, mails["After 4"].id, "Body of After 4")
        self.assertEqual((read.code, read.msg), (0, "success"))
        self.assertIn("Body of After 4", read.email.body)


class TnefNamesTest(ReceivedHeadersCase):
    PLAIN_BEFORE, PLAIN_AFTER = 1, 1

    @classmethod
    def special(cls, imap):
        imap.append("INBOX", "", None, with_tnef())

    def test_documents_inside_a_tnef_container_name_no_path(self):
        account, inbox, mails = self.received()
        read = self.read_mail(account.id, inbox.id, mails["Tnef names"].id, "Body of the TNEF mail")
        self.assertEqual((read.code, read.msg), (0, "success"))
        names = [a.name for a in read.email.attach_info]
        self.assertIn("winmail.dat", names)
        self.assertIn("x", names)
        self.assertIn("evil.txt", names)
        self.assertFalse([n for n in names if "/" in n or "\\" in n or n in ("", ".", "..")], names)


if __name__ == "__main__":
    unittest.main()
