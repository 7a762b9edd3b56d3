"""Changing mails through the real service against a private Dovecot, each change checked on the
server with Python's imaplib: flags, moving, copying, deleting; the raw source; attachments saved
into a folder and into temporary files; and the error answers of these rpcs."""

import os
import re
import shutil
import subprocess
import sys

import plimo_harness as h
from plimo_harness import grpc  # the stubs need it loaded first

import common_pb2
import email_manager_pb2
import label_manager_pb2_grpc
from mail_account import MailAccountCase

USER, PASSWORD = "alice@example.test", "secret1"
ATTACHMENT = bytes(range(256)) * 12 + b"\x00tail"
EXCEPTION_LINE = re.compile(rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d : GRPC Exception ! \r\n")
Attr = email_manager_pb2.SetEmailAttrParams


def plain(subject):
    return ("From: Bob <bob@example.test>\r\nTo: %s\r\nSubject: %s\r\n"
            "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\nMessage-ID: <%s@example.test>\r\n\r\n"
            "Body of %s.\r\n" % (USER, subject, subject.replace(" ", "-"), subject)).encode()


def with_attachment(subject):
    import base64
    encoded = base64.encodebytes(ATTACHMENT).replace(b"\n", b"\r\n")
    return (("From: Bob <bob@example.test>\r\nTo: %s\r\nSubject: %s\r\n"
             "Date: Mon, 01 Jan 2024 11:00:00 +0000\r\nMessage-ID: <attach@example.test>\r\n"
             "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
             "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBody of %s.\r\n"
             "--b1\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
             "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n" % (USER, subject, subject)).encode()
            + encoded + b"--b1--\r\n")


def invalid_utf8(subject):
    return (("From: Bob <bob@example.test>\r\nTo: %s\r\nSubject: %s\r\n"
             "Date: Mon, 01 Jan 2024 12:00:00 +0000\r\nMessage-ID: <raw@example.test>\r\n"
             "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
             "Body of %s.\r\n" % (USER, subject, subject)).encode() + b"bad bytes \xff\xfe\xc3 end\r\n")


class MailOpsCase(MailAccountCase):
    USER, PASSWORD = USER, PASSWORD
    HOOKS = True  # the deletion of opened attachments waits a tenth of a second instead of 15 s
    SUBJECTS = ("Ops Answered", "Ops Copy", "Ops Move", "Ops Delete", "Ops Pair", "Ops Trash")

    @classmethod
    def service_env(cls):
        return {"PLIMO_TEST_OPENED_FILE_PAUSE_MS": "100"}

    @classmethod
    def seed(cls, imap):
        imap.create("Archive")
        for subject in cls.SUBJECTS:
            flags = "(\\Answered)" if subject == "Ops Answered" else ""
            imap.append("INBOX", flags, None, plain(subject))
        imap.append("INBOX", "", None, with_attachment("Ops Attachment"))
        imap.append("INBOX", "", None, invalid_utf8("Ops Raw"))

    def setUp(self):
        if not hasattr(type(self), "account"):
            account = self.login()
            stream = self.receive(account.id, self.inbox(account).id)
            type(self).account = account
            type(self).ids = {m.email.subject: m.email.id for m in stream if m.code == 3}
        self.inbox_id = self.inbox(self.account).id
        self.archive_id = self.folder(self.account, "Archive").id

    def mail(self, subject, folder_id=None):
        return common_pb2.EmailInfo(account_id=self.account.id, folder_id=folder_id or self.inbox_id,
                                    id=self.ids[subject])

    def server_flags(self, folder, subject):
        """The flags of the undeleted mails of that subject in the server's folder."""
        with self.imap() as imap:
            imap.select(folder, readonly=True)
            numbers = imap.search(None, "UNDELETED", "SUBJECT", '"%s"' % subject)[1][0].split()
            return [imap.fetch(n, "(FLAGS)")[1][0].decode() for n in numbers]

    def listed_subjects(self, folder_id):
        return [m.subject for m in self.page(self.account.id, folder_id, 0, 0)]

    def exception_lines(self):
        log = os.path.join(self.inst.user_dir, "logs", "GrpcException.log")
        if not os.path.exists(log):
            return []
        with open(log, "rb") as f:
            lines = [line + b"\n" for line in f.read().split(b"\n") if line]
        for line in lines:
            self.assertRegex(line, EXCEPTION_LINE)
        return lines

    def attachment_info(self):
        read = self.read_mail(self.account.id, self.inbox_id, self.ids["Ops Attachment"], "Body of Ops Attachment")
        self.assertEqual(read.code, 0)
        return next(a for a in read.email.attach_info if a.name == "data.bin")


class MailOpsTest(MailOpsCase):
    def test_1_flags_reach_the_server_and_keep_answered(self):
        mail = self.mail("Ops Answered")
        for attr in (Attr.READ, Attr.FLAG):
            answer = self.mails.SetEmailAttr(Attr(email=[mail], folder_id=self.inbox_id, attr_type=attr), timeout=60)
            self.assertEqual((answer.code, answer.msg), (0, ""))

        def flagged():
            flags = self.server_flags("INBOX", "Ops Answered")
            return len(flags) == 1 and all(f in flags[0] for f in ("\\Seen", "\\Flagged", "\\Answered"))
        h.wait_for(flagged, timeout=60, what="\\Seen and \\Flagged on the server")
        listed = next(m for m in self.page(self.account.id, self.inbox_id, 0, 0) if m.id == mail.id)
        self.assertEqual((listed.isread, listed.flag & 4), (1, 4))  # 4: flagged

        self.mails.SetEmailAttr(Attr(email=[mail], folder_id=self.inbox_id, attr_type=Attr.UNFLAG), timeout=60)
        h.wait_for(lambda: "\\Flagged" not in self.server_flags("INBOX", "Ops Answered")[0], timeout=60,
                   what="\\Flagged removed on the server")
        self.mails.SetEmailAttr(Attr(email=[mail], folder_id=self.inbox_id, attr_type=Attr.UNREAD), timeout=60)
        h.wait_for(lambda: "\\Seen" not in self.server_flags("INBOX", "Ops Answered")[0], timeout=60,
                   what="\\Seen removed on the server")
        self.assertIn("\\Answered", self.server_flags("INBOX", "Ops Answered")[0])

        # Moving to or from the trash through the flags changes nothing.
        trash = self.mail("Ops Trash")
        before = self.server_flags("INBOX", "Ops Trash")
        answer = self.mails.SetEmailAttr(Attr(email=[trash], folder_id=self.inbox_id, attr_type=Attr.TRASH), timeout=60)
        self.assertEqual((answer.code, answer.msg), (0, ""))
        self.assertEqual(self.server_flags("INBOX", "Ops Trash"), before)
        self.assertIn("Ops Trash", self.listed_subjects(self.inbox_id))

    def test_2_copy_keeps_the_mail_and_the_destination_receives_it(self):
        answer = self.mails.CopyEmail(email_manager_pb2.RemoveEmailParams(
            email=[self.mail("Ops Copy")], dest_folder_id=self.archive_id), timeout=60)
        self.assertEqual((answer.code, answer.msg), (0, ""))
        self.assertEqual(len(self.server_flags("Archive", "Ops Copy")), 1)
        self.assertEqual(len(self.server_flags("INBOX", "Ops Copy")), 1)
        h.wait_for(lambda: self.listed_subjects(self.archive_id).count("Ops Copy") == 1, timeout=60,
                   what="the copy listed in Archive")
        self.assertIn("Ops Copy", self.listed_subjects(self.inbox_id))

    def test_3_move_leaves_the_source_and_the_destination_receives_it(self):
        answer = self.mails.RemoveEmail(email_manager_pb2.RemoveEmailParams(
            email=[self.mail("Ops Move")], dest_folder_id=self.archive_id), timeout=60)
        self.assertEqual((answer.code, answer.msg), (0, ""))
        self.assertEqual(self.server_flags("INBOX", "Ops Move"), [])
        self.assertEqual(len(self.server_flags("Archive", "Ops Move")), 1)
        self.assertNotIn("Ops Move", self.listed_subjects(self.inbox_id))
        h.wait_for(lambda: "Ops Move" in self.listed_subjects(self.archive_id), timeout=60,
                   what="the moved mail listed in Archive")

        same = self.mails.RemoveEmail(email_manager_pb2.RemoveEmailParams(
            email=[self.mail("Ops Trash")], dest_folder_id=self.inbox_id), timeout=60)
        self.assertEqual((same.code, same.msg), (202005, "源文件夹与目标文件夹相同!"))

    def test_4_delete_removes_it_here_and_on_the_server(self):
        answer = self.mails.DeleteEmail(email_manager_pb2.RemoveEmailParams(email=[self.mail("Ops Delete")]), timeout=60)
        self.assertEqual((answer.code, answer.msg), (0, ""))
        self.assertEqual(self.server_flags("INBOX", "Ops Delete"), [])
        self.assertNotIn("Ops Delete", self.listed_subjects(self.inbox_id))

        # One of two mails missing: that mail's text, and the other one still goes.
        missing = common_pb2.EmailInfo(account_id=self.account.id, folder_id=self.inbox_id, id=999999)
        pair = self.mails.DeleteEmail(email_manager_pb2.RemoveEmailParams(
            email=[self.mail("Ops Pair"), missing]), timeout=60)
        self.assertEqual((pair.code, pair.msg), (202003, "源邮件不存在!\n"))
        self.assertEqual(self.server_flags("INBOX", "Ops Pair"), [])

    def test_5_empty_lists_answer_nothing(self):
        empty = email_manager_pb2.RemoveEmailParams(dest_folder_id=self.archive_id)
        for rpc in (self.mails.DeleteEmail, self.mails.RemoveEmail, self.mails.CopyEmail):
            answer = rpc(empty, timeout=30)
            self.assertEqual((answer.code, answer.msg), (0, ""))

    def test_6_source_code_with_invalid_bytes_arrives_decodable(self):
        self.read_mail(self.account.id, self.inbox_id, self.ids["Ops Raw"], "Body of Ops Raw")
        answer = self.mails.GetEmailSourceCode(self.mail("Ops Raw"), timeout=60)
        self.assertEqual((answer.code, answer.msg), (0, "success"))
        self.assertIn("Subject: Ops Raw", answer.email_source_code)
        self.assertIn("bad bytes \ufffd\ufffd\ufffd end", answer.email_source_code)
        unknown = self.mails.GetEmailSourceCode(common_pb2.EmailInfo(
            account_id=self.account.id, folder_id=self.inbox_id, id=999999), timeout=60)
        self.assertEqual((unknown.code, unknown.msg, unknown.email_source_code), (202006, "邮件源码查看失败", ""))

    def test_6b_a_stored_file_of_another_user_is_not_read(self):
        # Every stored mail file in the account's folders below the user data folder: given to another
        # user, then replaced by another user's FIFO. Neither is read, and the source is answered as
        # one that cannot be read, in time; each is put back afterwards.
        other = 54321
        files = [os.path.join(folder, name) for folder, _, names in os.walk(self.inst.user_dir)
                 for name in names if name.endswith(".eml") and folder != self.inst.user_dir]
        self.assertTrue(files)
        for path in files:
            self.assertTrue(os.path.dirname(os.path.relpath(path, self.inst.user_dir)))  # two levels down or more
            self.assertEqual(os.stat(os.path.dirname(path)).st_mode & 0o022, 0)  # in a closed folder
            os.rename(path, path + ".kept")
            self.addCleanup(os.replace, path + ".kept", path)
            shutil.copy2(path + ".kept", path)
            os.chown(path, other, other)
        unreadable = (202006, "邮件源码查看失败", "")

        def source():
            answer = self.mails.GetEmailSourceCode(self.mail("Ops Raw"), timeout=30)
            return answer.code, answer.msg, answer.email_source_code
        self.assertEqual(source(), unreadable)
        for path in files:
            os.remove(path)
            os.mkfifo(path, 0o600)
            os.chown(path, other, other)
        self.assertEqual(source(), unreadable)
        for path in files:
            os.remove(path)
        # Each folder holding them replaced by another user's link to a folder of theirs, where a copy of
        # the user's own file lies under its name: no link below the user data folder is followed.
        for folder in sorted({os.path.dirname(path) for path in files}):
            elsewhere = folder + ".elsewhere"
            os.rename(folder, folder + ".away")
            os.mkdir(elsewhere)
            for path in files:
                if os.path.dirname(path) == folder:
                    shutil.copy2(os.path.join(folder + ".away", os.path.basename(path) + ".kept"),
                                 os.path.join(elsewhere, os.path.basename(path)))
            os.chown(elsewhere, other, other)
            os.symlink(elsewhere, folder)
            os.lchown(folder, other, other)
            self.addCleanup(shutil.rmtree, elsewhere)
            self.addCleanup(os.rename, folder + ".away", folder)
            self.addCleanup(os.remove, folder)
        self.assertEqual(source(), unreadable)
        lines = [m for m in h.messages(self.inst.log_records(), "ERROR") if ": not read" in m]
        self.assertTrue(any("belongs to uid %d, not to this user (uid 0)" % other in m for m in lines), lines)
        self.assertTrue(any("is not a regular file" in m for m in lines), lines)
        self.assertTrue(any("lies beyond the symbolic link" in m for m in lines), lines)

    def test_7_save_as_writes_the_attachment_and_reports_the_first_failure(self):
        attachment = self.attachment_info()
        target = os.path.join(self.inst.root, "saved")
        os.makedirs(target)
        self.addCleanup(shutil.rmtree, target, True)
        answer = self.mails.SaveAsAttach(email_manager_pb2.AttachList(attachment=[attachment],
                                                                      dest_local_path=target), timeout=60)
        self.assertEqual((answer.code, answer.msg), (0, "success"))
        with open(os.path.join(target, "data.bin"), "rb") as f:
            self.assertEqual(f.read(), ATTACHMENT)

        # An unknown mail first, then a good one: the failure is answered, the good one still written.
        os.remove(os.path.join(target, "data.bin"))
        unknown = common_pb2.AttachInfo(account_id=self.account.id, folder_id=self.inbox_id, email_id=999999, index=0)
        mixed = self.mails.SaveAsAttach(email_manager_pb2.AttachList(attachment=[unknown, attachment],
                                                                     dest_local_path=target + "/"), timeout=60)
        self.assertEqual((mixed.code, mixed.msg), (202008, "保存附件失败"))
        self.assertTrue(os.path.exists(os.path.join(target, "data.bin")))

        # An index the mail does not have is a failed save like any other: answered 202008, last or
        # not, the other attachments still written, nothing in the exception log.
        before = len(self.exception_lines())
        beyond = common_pb2.AttachInfo(account_id=self.account.id, folder_id=self.inbox_id,
                                       email_id=attachment.email_id, index=99)
        for order in ([attachment, beyond], [beyond, attachment]):
            os.remove(os.path.join(target, "data.bin"))
            answer = self.mails.SaveAsAttach(email_manager_pb2.AttachList(attachment=order, dest_local_path=target),
                                             timeout=60)
            self.assertEqual((answer.code, answer.msg), (202008, "保存附件失败"))
            with open(os.path.join(target, "data.bin"), "rb") as f:
                self.assertEqual(f.read(), ATTACHMENT)
        self.assertEqual(len(self.exception_lines()), before)

    def test_7b_search_finds_an_attachment_name_and_an_empty_keyword_everything(self):
        self.attachment_info()  # the attachment's name is known once the whole mail is stored

        def search(keyword):
            found = self.mails.SearchEmail(common_pb2.EmailInfo(account_id=self.account.id, subject=keyword),
                                           timeout=60)
            self.assertEqual((found.code, found.msg), (0, "success"))
            return [e.subject for e in found.email_info]

        self.assertEqual(search("data.bin"), ["Ops Attachment"])
        self.assertEqual(sorted(search("")), sorted(self.listed_subjects(self.inbox_id)
                                                    + self.listed_subjects(self.archive_id)))

    def test_8_temporary_attachment_is_written_once(self):
        attachment = self.attachment_info()
        ask = common_pb2.AttachInfo(account_id=self.account.id, folder_id=self.inbox_id,
                                    email_id=attachment.email_id, index=attachment.index, local_path="data.bin")
        first = self.mails.TmpAttach(ask, timeout=60)
        self.assertEqual(first.code, 0, first.msg)
        path = first.msg
        self.assertTrue(os.path.realpath(path).startswith(os.path.realpath(self.inst.user_dir) + os.sep), path)
        self.assertEqual(os.path.basename(path), "data.bin")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), ATTACHMENT)
        written = os.stat(path)
        self.assertEqual(written.st_mode & 0o777, 0o600)
        second = self.mails.TmpAttach(ask, timeout=60)
        self.assertEqual((second.code, second.msg), (0, path))
        again = os.stat(path)
        self.assertEqual((again.st_ino, again.st_mtime_ns), (written.st_ino, written.st_mtime_ns))

        for name in ("../escape.bin", "a/b", ".", ""):
            ask.local_path = name
            refused = self.mails.TmpAttach(ask, timeout=60)
            self.assertEqual((refused.code, refused.msg), (202008, "保存附件失败"), name)

        # Once the front end has opened it, the temporary file is deleted by the background thread.
        self.mails.OpenEmailWithAttach(common_pb2.AttachInfo(local_path=path), timeout=30)
        h.wait_for(lambda: not os.path.exists(path), timeout=60, what="the opened file deleted")

    def test_8b_a_temporary_attachment_held_open_stays_until_it_is_closed(self):
        attachment = self.attachment_info()
        ask = common_pb2.AttachInfo(account_id=self.account.id, folder_id=self.inbox_id,
                                    email_id=attachment.email_id, index=attachment.index, local_path="held.bin")
        written = self.mails.TmpAttach(ask, timeout=60)
        self.assertEqual(written.code, 0, written.msg)
        path = written.msg
        waiting = "delete %s later: it is still open" % path

        def passes_while_held():
            return h.messages(self.inst.log_records(), "DEBUG").count(waiting)

        # A viewer: another process that holds the file open until its input closes.
        with subprocess.Popen([sys.executable, "-c", "import sys\nf = open(sys.argv[1], 'rb')\n"
                               "print('open', flush=True)\nsys.stdin.read()", path],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE) as viewer:
            try:
                self.assertEqual(viewer.stdout.readline(), b"open\n")
                self.mails.OpenEmailWithAttach(common_pb2.AttachInfo(local_path=path), timeout=30)
                # Two passes of the deletion thread past its pause found the file held.
                h.wait_for(lambda: passes_while_held() >= 2 or not os.path.exists(path), timeout=60,
                           what="two deletion passes")
                self.assertTrue(os.path.exists(path))
            finally:
                viewer.stdin.close()
            self.assertEqual(viewer.wait(30), 0)
        h.wait_for(lambda: not os.path.exists(path), timeout=60, what="the closed file deleted")

    def test_9_tag_and_untag(self):
        labels = label_manager_pb2_grpc.LabelManagerStub(self.process.channel())
        self.assertEqual(labels.AddLabel(common_pb2.LabelInfo(label_name="工作", color="#ff0000"), timeout=30).code, 0)
        label = next(l for l in labels.GetLabelList(common_pb2.NullParam(), timeout=30).label_info
                     if l.label_name == "工作")
        mail = self.mail("Ops Trash")
        mail.tag.CopyFrom(common_pb2.LabelInfo(id=label.id, label_name=label.label_name))
        ask = email_manager_pb2.GetEmailParams(email=self.mail("Ops Trash"))
        self.mails.SetEmailAttr(Attr(email=[mail], folder_id=self.inbox_id, attr_type=Attr.TAG), timeout=60)
        self.assertEqual(self.mails.GetEmail(ask, timeout=60).email.tag.id, label.id)
        self.mails.SetEmailAttr(Attr(email=[mail], folder_id=self.inbox_id, attr_type=Attr.UNTAG), timeout=60)
        self.assertFalse(self.mails.GetEmail(ask, timeout=60).email.HasField("tag"))


if __name__ == "__main__":
    import unittest
    unittest.main()
