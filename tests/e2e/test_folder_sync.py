"""Folders and mails of an IMAP account kept in step with a private Dovecot through the FolderManager
service: folders made, renamed and deleted here and by another client, a folder emptied or marked
read, mails imported and exported. Each step is checked on the server with imaplib."""

import base64
import os
import re
import unittest

import plimo_harness as h
from plimo_harness import grpc  # noqa: F401  (the stubs need it loaded first)

import common_pb2
import folder_manager_pb2
import plimo_test_hooks_pb2 as hooks_pb2
import plimo_test_hooks_pb2_grpc as hooks_grpc
from mail_account import MailAccountCase

STORED = 4  # the receive stream's code of a stored item; folder changes come as its text


def utf7_name(name):
    """A folder name as IMAP writes it on the wire (modified UTF-7)."""
    out, pending = [], []

    def flush():
        if pending:
            raw = "".join(pending).encode("utf-16-be")
            out.append("&" + base64.b64encode(raw).decode().rstrip("=").replace("/", ",") + "-")
            pending.clear()

    for char in name:
        if 0x20 <= ord(char) <= 0x7e:
            flush()
            out.append("&-" if char == "&" else char)
        else:
            pending.append(char)
    flush()
    return "".join(out)


def utf8_name(wire):
    def decode(match):
        text = match.group(1)
        if not text:
            return "&"
        raw = text.replace(",", "/")
        return base64.b64decode(raw + "=" * (-len(raw) % 4)).decode("utf-16-be")
    return re.sub(r"&([^-]*)-", decode, wire)


def quoted(name):
    return '"' + utf7_name(name) + '"'


def message(subject, body="body", extra=""):
    return ("From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: %s\r\n%s"
            "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\n\r\n%s\r\n" % (subject, extra, body)).encode()


class FolderSyncTest(MailAccountCase):
    @classmethod
    def seed(cls, imap):
        imap.append("INBOX", "", None, message("Eingang 1"))
        for name in ("Flaggen", "Export", "Seiten"):
            imap.create(name)
        imap.append("Flaggen", "(\\Answered)", None, message("beantwortet"))
        imap.append("Flaggen", "($Wichtig)", None, message("mit Stichwort"))
        imap.append("Flaggen", "", None, message("neu"))
        for n in (1, 2):
            imap.append("Export", "", None, message("Gleich", "Text %d" % n, "X-Nummer: %d\r\n" % n))
        for n in range(12):
            imap.append("Seiten", "", None, message("Seite %02d" % n))

    def setUp(self):
        if not hasattr(type(self), "account_id"):
            type(self).account_id = self.login().id

    # ---- helpers ----

    def folder_here(self, name):
        return self.folders_here()[name]

    def server_folders(self):
        with self.imap() as imap:
            kind, lines = imap.list()
        names = []
        for line in lines:
            wire = line.decode().rsplit(' "/" ', 1)[1].strip('"')
            names.append(utf8_name(wire))
        return names

    def server_mails(self, name):
        """uid -> (flags, bytes) of a server folder."""
        with self.imap() as imap:
            imap.select(quoted(name), readonly=True)
            kind, data = imap.uid("FETCH", "1:*", "(FLAGS BODY.PEEK[])")
        mails = {}
        for item in data:
            if not isinstance(item, tuple):
                continue
            head = item[0].decode()
            uid = int(re.search(r"UID (\d+)", head).group(1))
            flags = set(re.search(r"FLAGS \(([^)]*)\)", head).group(1).split())
            mails[uid] = (flags, item[1])
        return mails

    def receive_all(self):
        """An account-wide receive: the stored mails and the folder lines it reported."""
        stream = self.receive(self.account_id, 0)
        lines = [m.msg for m in stream if m.code == STORED and (m.msg.startswith("add|") or
                                                              m.msg.startswith("delete|"))]
        return stream, lines

    def save_folder(self, name, path="", folder_id=0):
        return self.folders.SaveFolder(common_pb2.FolderInfo(id=folder_id, account_id=self.account_id,
                                                             pretty_name=name, path=path), timeout=120)

    def subjects(self, folder_id):
        return sorted(m.subject for m in self.page(self.account_id, folder_id, 0, 0))

    # ---- tests ----

    def test_folders_made_renamed_and_deleted_here(self):
        made = self.save_folder("项目")
        self.assertEqual((made.code, made.msg), (0, "success"))
        self.assertEqual((made.folder.folder_name, made.folder.pretty_name), ("项目", "项目"))
        nested = self.save_folder("二〇二六", "/项目/")
        self.assertEqual((nested.code, nested.msg), (0, "success"))
        self.assertEqual((nested.folder.folder_name, nested.folder.pretty_name), ("项目/二〇二六", "二〇二六"))
        self.assertGreater(nested.folder.id, made.folder.id)
        self.assertTrue({"项目", "项目/二〇二六"} <= set(self.server_folders()))
        self.assertEqual(self.save_folder("带/斜线").code, 203001)

        # Mails another client put into the nested folder, received here.
        with self.imap() as imap:
            for n in (1, 2):
                imap.append(quoted("项目/二〇二六"), "", None, message("Jahr %d" % n))
        stream = self.receive(self.account_id, nested.folder.id)
        self.assertEqual(len([m for m in stream if m.code == 3]), 2)
        before = {m.id for m in self.page(self.account_id, nested.folder.id, 0, 0)}
        self.assertEqual(len(before), 2)

        renamed = self.save_folder("旧年", folder_id=nested.folder.id)
        self.assertEqual((renamed.code, renamed.msg), (0, "success"))
        self.assertEqual((renamed.folder.id, renamed.folder.folder_name, renamed.folder.pretty_name),
                         (nested.folder.id, "项目/旧年", "旧年"))
        names = self.server_folders()
        self.assertIn("项目/旧年", names)
        self.assertNotIn("项目/二〇二六", names)
        self.assertEqual(len(self.server_mails("项目/旧年")), 2)
        # The next receive finds the renamed folder as it is: nothing deleted, nothing fetched again.
        stream, lines = self.receive_all()
        self.assertNotIn("delete|%d|%d" % (self.account_id, nested.folder.id), lines)
        self.assertFalse([m for m in stream if m.code == 3 and m.email.folder_id == nested.folder.id])
        self.assertEqual({m.id for m in self.page(self.account_id, nested.folder.id, 0, 0)}, before)
        self.assertEqual(self.folder_here("项目/旧年").id, nested.folder.id)

        # A name the server already has is refused there; nothing changes here.
        self.assertEqual(self.save_folder("旧年", "/项目/").code, 203001)
        clash = self.save_folder("项目", folder_id=nested.folder.id)
        self.assertEqual((clash.code, clash.msg), (0, "success"))  # "项目/项目" is free
        self.assertEqual(self.save_folder("旧年", folder_id=nested.folder.id).code, 0)
        self.assertEqual(self.folder_here("项目/旧年").id, nested.folder.id)

        deleted = self.folders.DeleteFolder(common_pb2.FolderInfo(id=nested.folder.id, account_id=self.account_id),
                                            timeout=120)
        self.assertEqual(deleted.code, 0)
        self.assertNotIn("项目/旧年", self.server_folders())
        self.assertNotIn("项目/旧年", self.folders_here())
        self.assertIn("项目", self.folders_here())

    def test_folders_changed_by_another_client(self):
        with self.imap() as imap:
            imap.create(quoted("外来"))
            imap.create("Lokal")
        stream, lines = self.receive_all()
        here = self.folders_here()
        foreign, local = here["外来"], here["Lokal"]
        self.assertIn("add|%d|%d|外来|0" % (self.account_id, foreign.id), lines)
        self.assertIn("add|%d|%d|Lokal|0" % (self.account_id, local.id), lines)

        # A mail that exists only here (imported, not uploaded).
        source = os.path.join(self.inst.root, "lokal.eml")
        with open(source, "wb") as f:
            f.write(message("nur hier"))
        imported = self.folders.ImportEmail(folder_manager_pb2.ImportEmailParams(
            folder=common_pb2.FolderInfo(id=local.id, account_id=self.account_id), local_path=source), timeout=60)
        self.assertEqual(imported.code, 0)

        with self.imap() as imap:
            imap.rename(quoted("外来"), quoted("改名"))
            imap.rename("Lokal", "Weg")
        stream, lines = self.receive_all()
        here = self.folders_here()
        self.assertIn("delete|%d|%d" % (self.account_id, foreign.id), lines)
        self.assertIn("add|%d|%d|改名|0" % (self.account_id, here["改名"].id), lines)
        self.assertIn("add|%d|%d|Weg|0" % (self.account_id, here["Weg"].id), lines)
        # The folder holding mail found nowhere else stays, offline, with that mail.
        self.assertNotIn("delete|%d|%d" % (self.account_id, local.id), lines)
        self.assertEqual(here["Lokal"].isoffline, 1)
        self.assertEqual(self.subjects(local.id), ["nur hier"])

        with self.imap() as imap:
            imap.delete(quoted("改名"))
        stream, lines = self.receive_all()
        self.assertIn("delete|%d|%d" % (self.account_id, here["改名"].id), lines)
        self.assertNotIn("改名", self.folders_here())

    def test_mark_all_read_keeps_answered_and_keywords_then_empty(self):
        folder = self.folder_here("Flaggen")
        self.receive(self.account_id, folder.id)
        self.assertEqual(self.subjects(folder.id), ["beantwortet", "mit Stichwort", "neu"])
        # A whole folder cannot be marked unread: refused, and nothing changes.
        read_before = {m.subject: m.isread for m in self.page(self.account_id, folder.id, 0, 0)}
        self.assertEqual(read_before["neu"], 0)
        refused = self.folders.SetAllEmailAttr(folder_manager_pb2.SetAllEmailAttrParams(
            account_id=self.account_id, folder_id=folder.id,
            read_type=folder_manager_pb2.SetAllEmailAttrParams.UNREAD), timeout=60)
        self.assertNotEqual(refused.code, 0)
        self.assertEqual(refused.msg, "不支持将整个邮件夹设为未读")
        self.assertEqual({m.subject: m.isread for m in self.page(self.account_id, folder.id, 0, 0)}, read_before)
        self.assertNotIn("\\Seen", next(flags for flags, body in self.server_mails("Flaggen").values()
                                         if b"Subject: neu\r\n" in body))
        answer = self.folders.SetAllEmailAttr(folder_manager_pb2.SetAllEmailAttrParams(
            account_id=self.account_id, folder_id=folder.id), timeout=60)
        self.assertEqual(answer.code, 0)
        self.assertTrue(all(m.isread for m in self.page(self.account_id, folder.id, 0, 0)))
        h.wait_for(lambda: all("\\Seen" in flags for flags, _ in self.server_mails("Flaggen").values()),
                   timeout=60, what="every mail seen on the server")
        by_subject = {re.search(rb"Subject: (.*)\r\n", body).group(1).decode(): flags
                      for flags, body in self.server_mails("Flaggen").values()}
        self.assertEqual(by_subject["beantwortet"], {"\\Seen", "\\Answered"})
        self.assertEqual(by_subject["mit Stichwort"], {"\\Seen", "$Wichtig"})
        self.assertEqual(by_subject["neu"], {"\\Seen"})

        emptied = self.folders.EmptyFolder(common_pb2.FolderInfo(id=folder.id, account_id=self.account_id),
                                           timeout=60)
        self.assertEqual(emptied.code, 0)
        self.assertEqual(self.server_mails("Flaggen"), {})
        self.assertEqual(self.page(self.account_id, folder.id, 0, 0), [])
        self.receive(self.account_id, folder.id)
        self.assertEqual(self.page(self.account_id, folder.id, 0, 0), [])

    def test_import_with_upload_lands_once(self):
        made = self.save_folder("Einfuhr")
        self.assertEqual(made.code, 0)
        source = os.path.join(self.inst.root, "einfuhr.eml")
        with open(source, "wb") as f:
            f.write(message("eingeführt", extra="X-P-CUID: fremd\r\n"))
        # isoffline 1 asks for the upload.
        imported = self.folders.ImportEmail(folder_manager_pb2.ImportEmailParams(
            folder=common_pb2.FolderInfo(id=made.folder.id, account_id=self.account_id, isoffline=1),
            local_path=source), timeout=60)
        self.assertEqual((imported.code, imported.msg), (0, "success"))
        mail_id = imported.email_info[0].id
        h.wait_for(lambda: len(self.server_mails("Einfuhr")) == 1, timeout=60, what="the import on the server")
        for _ in range(2):
            self.receive(self.account_id, made.folder.id)
            listed = self.page(self.account_id, made.folder.id, 0, 0)
            self.assertEqual([(m.id, m.subject) for m in listed], [(mail_id, "eingeführt")])
        (flags, body), = self.server_mails("Einfuhr").values()
        self.assertNotIn(b"X-P-CUID: fremd", body)
        self.assertEqual(len(self.server_mails("Einfuhr")), 1)

    def test_export_gives_the_servers_bytes_under_free_names(self):
        folder = self.folder_here("Export")
        self.receive(self.account_id, folder.id)
        mails = self.page(self.account_id, folder.id, 0, 0)
        self.assertEqual(len(mails), 2)
        h.wait_for(lambda: all(m.done >= 4 for m in self.page(self.account_id, folder.id, 0, 0)), timeout=120,
                   what="both bodies downloaded")
        target = os.path.join(self.inst.root, "export")
        os.mkdir(target)
        with open(os.path.join(target, "Gleich.eml"), "wb") as f:
            f.write(b"not to be replaced")
        answer = self.folders.ExportEmail(folder_manager_pb2.ExportEmailParams(
            email_info=[common_pb2.EmailInfo(id=m.id, account_id=self.account_id, folder_id=folder.id)
                        for m in mails], dest_local_path=target), timeout=60)
        self.assertEqual((answer.code, answer.msg), (0, ""))
        self.assertEqual(sorted(os.listdir(target)), ["Gleich (2).eml", "Gleich (3).eml", "Gleich.eml"])
        with open(os.path.join(target, "Gleich.eml"), "rb") as f:
            self.assertEqual(f.read(), b"not to be replaced")
        exported = set()
        for name in ("Gleich (2).eml", "Gleich (3).eml"):
            with open(os.path.join(target, name), "rb") as f:
                exported.add(f.read())
        self.assertEqual(exported, {body for _, body in self.server_mails("Export").values()})

    def test_paging_and_the_temporary_folder(self):
        folder = self.folder_here("Seiten")
        self.receive(self.account_id, folder.id)
        everything = self.page(self.account_id, folder.id, 0, 0)
        self.assertEqual(len(everything), 12)
        pages = [self.page(self.account_id, folder.id, start, 5) for start in (0, 5, 10)]
        self.assertEqual([len(p) for p in pages], [5, 5, 2])
        self.assertEqual([m.id for p in pages for m in p], [m.id for m in everything])
        self.assertEqual(self.page(self.account_id, folder.id, -3, 5), pages[0])
        self.assertEqual(self.page(self.account_id, folder.id, 12, 5), [])

        tmp = self.folders.GetSysTmpFolder(common_pb2.NullParam(), timeout=30)
        self.assertEqual(tmp.code, 0)
        self.assertNotEqual(tmp.folder.account_id, self.account_id)
        self.assertNotIn(tmp.folder.account_id, [a.id for a in self.account_list()])


class TombstonePagingTest(MailAccountCase):
    HOOKS = True

    @classmethod
    def seed(cls, imap):
        for n in range(10):
            imap.append("INBOX", "", None, message("Blatt %d" % n))

    def test_pages_skip_deleted_mails(self):
        account = self.login()
        inbox = self.inbox(account)
        self.receive(account.id, inbox.id)
        everything = self.page(account.id, inbox.id, 0, 0)
        self.assertEqual(len(everything), 10)
        gone = [everything[i].id for i in (0, 3, 4, 9)]
        hooks = hooks_grpc.TestHooksStub(self.process.channel())
        refused = hooks.DeleteMails(hooks_pb2.MailList(account_id=account.id, folder_id=inbox.id, mail_id=gone),
                                    timeout=60)
        self.assertEqual(refused.value, 0)
        h.wait_for(lambda: len(self.server_count()) == 6, timeout=60, what="the deletions on the server")
        kept = [m.id for m in everything if m.id not in gone]
        pages = [self.page(account.id, inbox.id, start, 4) for start in (0, 4, 8)]
        self.assertEqual([[m.id for m in p] for p in pages], [kept[0:4], kept[4:6], []])
        listed = next(f for f in self.account_list()[0].folder_info if f.id == inbox.id)
        self.assertEqual((listed.totalcount, listed.unreadcount), (6, 6))
        # The tombstones keep the receive from fetching the deleted mails again.
        self.assertEqual([m for m in self.receive(account.id, inbox.id) if m.code == 3], [])
        self.assertEqual([m.id for m in self.page(account.id, inbox.id, 0, 0)], kept)

    def server_count(self):
        with self.imap() as imap:
            imap.select("INBOX", readonly=True)
            return imap.uid("SEARCH", "ALL")[1][0].split()


if __name__ == "__main__":
    unittest.main()
