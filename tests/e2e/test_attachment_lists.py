"""Long lists through the real service against a private Dovecot: every attachment of a mail of
20,000 parts saved by one SaveAsAttach (the mail is read once for the whole list), a long SaveAsAttach
that is cancelled, and long ExportEmail and ExportContact calls whose deadline passes: they stop,
keeping what they wrote, and write nothing more. (Each of the 100,000 exports takes far longer than a
save, so their deadline, long enough for the call to begin, surely passes in the middle.)"""

import os
import re
import shutil
import unittest

import plimo_harness as h
from plimo_harness import grpc  # the stubs need it loaded first

import addressbook_manager_pb2
import addressbook_manager_pb2_grpc
import common_pb2
import email_manager_pb2
import folder_manager_pb2
from mail_account import MailAccountCase

USER, PASSWORD = "alice@example.test", "secret1"
PARTS = 20000
SUBJECT = "Many parts"
BODY = "Body of the mail of many parts."


def part_name(i):
    return "p%05d.txt" % i


def part_bytes(i):
    return ("part %05d of the mail of many parts\n" % i).encode()


def many_parts():
    """About 3 MB: a text body and PARTS small attachments."""
    import base64
    pieces = [("From: Bob <bob@example.test>\r\nTo: %s\r\nSubject: %s\r\n"
               "Date: Mon, 01 Jan 2024 11:00:00 +0000\r\nMessage-ID: <many@example.test>\r\n"
               "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
               "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n%s\r\n" % (USER, SUBJECT, BODY)).encode()]
    for i in range(PARTS):
        pieces.append(("--b1\r\nContent-Type: text/plain; name=\"%s\"\r\n"
                       "Content-Disposition: attachment; filename=\"%s\"\r\n"
                       "Content-Transfer-Encoding: base64\r\n\r\n" % (part_name(i), part_name(i))).encode()
                      + base64.b64encode(part_bytes(i)) + b"\r\n")
    pieces.append(b"--b1--\r\n")
    return b"".join(pieces)


def written(folder):
    """The finished files of a folder (a save in progress writes a hidden temporary file first)."""
    return sorted(name for name in os.listdir(folder) if not name.startswith("."))


class AttachmentListCase(MailAccountCase):
    USER, PASSWORD = USER, PASSWORD

    @classmethod
    def seed(cls, imap):
        imap.append("INBOX", "", None, many_parts())
        imap.append("INBOX", "", None, ("From: Bob <bob@example.test>\r\nTo: %s\r\nSubject: Small\r\n"
                                        "Date: Mon, 01 Jan 2024 12:00:00 +0000\r\nMessage-ID: <small@example.test>"
                                        "\r\n\r\nA small mail.\r\n" % USER).encode())

    def setUp(self):
        if not hasattr(type(self), "attachments"):
            account = self.login()
            inbox = self.inbox(account).id
            stream = self.receive(account.id, inbox)
            mail_id = next(m.email.id for m in stream if m.code == 3 and m.email.subject == SUBJECT)
            small_id = next(m.email.id for m in stream if m.code == 3 and m.email.subject == "Small")
            self.assertEqual(self.read_mail(account.id, inbox, small_id, "A small mail.").code, 0)
            type(self).small_id = small_id
            self.assertEqual(self.read_mail(account.id, inbox, mail_id, BODY, timeout=300).code, 0)
            # The attachment rows are stored after the body.
            ask = email_manager_pb2.GetEmailParams(email=common_pb2.EmailInfo(account_id=account.id,
                                                                              folder_id=inbox, id=mail_id))
            h.wait_for(lambda: len(self.mails.GetEmail(ask, timeout=60).email.attach_info) >= PARTS, timeout=300,
                       what="the attachment rows stored")
            read = self.mails.GetEmail(ask, timeout=60)
            self.assertEqual(read.code, 0)
            listed = sorted((a for a in read.email.attach_info if a.name.startswith("p")), key=lambda a: a.name)
            self.assertEqual([a.name for a in listed], [part_name(i) for i in range(PARTS)])
            type(self).account, type(self).inbox_id, type(self).mail_id = account, inbox, mail_id
            type(self).attachments = [common_pb2.AttachInfo(account_id=a.account_id, folder_id=a.folder_id,
                                                            email_id=a.email_id, index=a.index) for a in listed]

    def target(self, name):
        folder = os.path.join(self.inst.root, name)
        os.makedirs(folder)
        self.addCleanup(shutil.rmtree, folder, True)
        return folder

    def stops(self, rpc):
        """The counts of the "<rpc> stopped after N of M" lines in the service's log, in order."""
        pattern = re.compile(r"^%s stopped after (\d+) of (\d+) " % rpc)
        return [(int(m.group(1)), int(m.group(2))) for m in
                (pattern.match(record[2]) for record in self.inst.log_records()) if m]

    def wait_for_stop(self, rpc, before):
        h.wait_for(lambda: len(self.stops(rpc)) > before, timeout=120, what="%s to stop" % rpc)
        return self.stops(rpc)[before]


class AttachmentListTest(AttachmentListCase):
    def test_1_every_part_of_a_mail_of_many_parts_is_saved(self):
        folder = self.target("all")
        answer = self.mails.SaveAsAttach(email_manager_pb2.AttachList(attachment=self.attachments,
                                                                      dest_local_path=folder), timeout=600)
        self.assertEqual((answer.code, answer.msg), (0, "success"))
        self.assertEqual(written(folder), [part_name(i) for i in range(PARTS)])
        for i in range(PARTS):
            with open(os.path.join(folder, part_name(i)), "rb") as f:
                self.assertEqual(f.read(), part_bytes(i))

    def check_stopped(self, folder, stop, repeats):
        """What a stopped save of the list repeated that often left: exactly the parts it finished."""
        done, total = stop
        self.assertEqual(total, repeats * PARTS)
        self.assertLess(done, total)
        names = written(folder)
        self.assertEqual(names, [part_name(i) for i in range(min(done, PARTS))])
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                self.assertEqual(f.read(), part_bytes(int(name[1:6])))

    def test_2_a_cancelled_save_stops_and_keeps_what_it_wrote(self):
        folder = self.target("cancelled")
        before = len(self.stops("SaveAsAttach"))
        call = self.mails.SaveAsAttach.future(email_manager_pb2.AttachList(
            attachment=self.attachments * 5, dest_local_path=folder), timeout=600)
        h.wait_for(lambda: len(written(folder)) >= 10, timeout=120, what="the first parts written")
        self.assertTrue(call.cancel())
        stop = self.wait_for_stop("SaveAsAttach", before)
        self.check_stopped(folder, stop, 5)

    def test_3_an_export_past_its_deadline_stops(self):
        folder = self.target("exported")
        mail = common_pb2.EmailInfo(account_id=self.account.id, folder_id=self.inbox_id, id=self.small_id)
        before = len(self.stops("ExportEmail"))
        with self.assertRaises(grpc.RpcError) as caught:
            self.folders.ExportEmail(folder_manager_pb2.ExportEmailParams(email_info=[mail] * 100000,
                                                                          dest_local_path=folder), timeout=10)
        self.assertEqual(caught.exception.code(), grpc.StatusCode.DEADLINE_EXCEEDED)
        done, total = self.wait_for_stop("ExportEmail", before)
        self.assertEqual(total, 100000)
        self.assertLess(done, total)
        # Each export wrote one file under a free name; the one it stopped before was not begun.
        self.assertEqual(len(written(folder)), done)

    def test_4_a_contact_export_past_its_deadline_stops(self):
        contacts = addressbook_manager_pb2_grpc.AddressBookManagerStub(self.process.channel())
        saved = contacts.SaveContact(common_pb2.ContactInfo(display_name="Carol", email="carol@example.test"),
                                     timeout=60)
        self.assertEqual(saved.code, 0, saved.msg)
        folder = self.target("contacts")
        before = len(self.stops("ExportContact"))
        with self.assertRaises(grpc.RpcError) as caught:
            contacts.ExportContact(addressbook_manager_pb2.ExportContactParams(
                contact_info=[saved.contact] * 100000, file_path=folder), timeout=10)
        self.assertEqual(caught.exception.code(), grpc.StatusCode.DEADLINE_EXCEEDED)
        done, total = self.wait_for_stop("ExportContact", before)
        self.assertEqual(total, 100000)
        self.assertLess(done, total)
        self.assertEqual(len(written(folder)), done)


if __name__ == "__main__":
    unittest.main()
