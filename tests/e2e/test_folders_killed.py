"""Folder renames and deletions through the real service, killed (SIGKILL) at a named moment of the
change: after the server's step and before the stored one, or before the server's step. After a
restart and a receive a renamed folder and its child are listed once, under the server's names,
with their ids, mails and comments, with and without a mail stored only here; a deleted folder stays
deleted; a rename killed before the server's step leaves the folder under its old name."""

import glob
import os
import unittest

import plimo_harness as h
from plimo_harness import grpc

import common_pb2
import folder_manager_pb2
from mail_account import MailAccountCase
from test_folder_sync import message, quoted

STORED_MAIL = 3  # the receive stream's code of a mail stored
AFTER_SERVER = "folder-changed-on-server"
BEFORE_SERVER = "folder-change-awaits-list"  # a rename's moment before the server is asked
PATIENCE = 120


class FolderChangeKilledTest(MailAccountCase):
    HOOKS = True
    kill_at = None

    # Each folder holds a few mails, its child one or two (the run stays short).
    FOLDERS = {"Akten": 3, "Akten/Alt": 2, "Lager": 3, "Lager/Kiste": 1, "Fort": 2, "Bleibt": 2}

    @classmethod
    def seed(cls, imap):
        for name, count in cls.FOLDERS.items():
            imap.create(quoted(name))
            for n in range(count):
                imap.append(quoted(name), "", None, message("%s %d" % (name, n)))

    @classmethod
    def service_env(cls):
        return {"PLIMO_TEST_KILL_AT": cls.kill_at} if cls.kill_at else {}

    def setUp(self):
        if not hasattr(type(self), "account_id"):
            type(self).account_id = self.login().id
            self.receive(self.account_id, 0)

    # ---- helpers ----

    def restart(self, kill_at=None):
        """The service killed and started again, to be killed at `kill_at` (None: nowhere)."""
        self.process.kill()
        logins = self.store_key_logins()
        type(self).kill_at = kill_at
        type(self).start()
        self.wait_for_store_key(logins, PATIENCE)

    def killed_by(self, request):
        """Runs the request the service is to be killed in, and waits for the kill."""
        with self.assertRaises(grpc.RpcError):
            request()
        self.assertEqual(self.process.wait(), -9, self.process.output())

    def listed_names(self):
        account = next(a for a in self.account_list() if a.id == self.account_id)
        return [f.folder_name for f in account.folder_info]

    def mails_of(self, folder_id):
        """id -> (subject, comment) of a folder's mails."""
        return {m.id: (m.subject, m.comment) for m in self.page(self.account_id, folder_id, 0, 0)}

    def comment(self, folder_id, mail_id, text):
        self.mails.SaveComment(common_pb2.EmailInfo(account_id=self.account_id, folder_id=folder_id, id=mail_id,
                                                    comment=text), timeout=30)

    def import_local_mail(self, folder_id, subject):
        source = os.path.join(self.inst.root, "%d.eml" % folder_id)
        with open(source, "wb") as f:
            f.write(message(subject))
        imported = self.folders.ImportEmail(folder_manager_pb2.ImportEmailParams(
            folder=common_pb2.FolderInfo(id=folder_id, account_id=self.account_id), local_path=source), timeout=60)
        self.assertEqual(imported.code, 0)

    def journal_left(self):
        return glob.glob(os.path.join(self.inst.user_dir, "pending-folder-changes", "*", "*"))

    def receive_after_restart(self):
        """A restart with no kill point and an account-wide receive: the mails it stored anew."""
        self.restart()
        stream = self.receive(self.account_id, 0)
        return [m for m in stream if m.code == STORED_MAIL]

    def rename(self, folder_id, name):
        return self.folders.SaveFolder(common_pb2.FolderInfo(id=folder_id, account_id=self.account_id,
                                                             pretty_name=name), timeout=120)

    # ---- tests ----

    def test_a_rename_killed_after_the_servers_step_is_finished_by_the_next_start(self):
        for parent, child, new_name, local in (("Akten", "Akten/Alt", "Ablage", False),
                                               ("Lager", "Lager/Kiste", "Speicher", True)):
            with self.subTest(parent=parent, local_mail=local):
                here = self.folders_here()
                ids = {parent: here[parent].id, child: here[child].id}
                for name, folder_id in ids.items():
                    first = min(self.mails_of(folder_id))
                    self.comment(folder_id, first, "Notiz " + name)
                if local:
                    self.import_local_mail(ids[parent], "nur hier " + parent)
                before = {name: self.mails_of(folder_id) for name, folder_id in ids.items()}
                self.assertTrue(all("Notiz " + name in [c for s, c in before[name].values()] for name in ids))

                self.restart(AFTER_SERVER)
                self.killed_by(lambda: self.rename(ids[parent], new_name))
                new_child = new_name + child[len(parent):]
                self.assertTrue({new_name, new_child} <= set(self.server_folders()))
                self.assertNotIn(parent, self.server_folders())

                fetched = self.receive_after_restart()
                self.assertFalse([m for m in fetched if m.email.folder_id in ids.values()])
                names = self.listed_names()
                for old, new in ((parent, new_name), (child, new_child)):
                    self.assertEqual(names.count(new), 1, names)
                    self.assertNotIn(old, names)
                    self.assertEqual(self.folders_here()[new].id, ids[old])
                    self.assertEqual(self.folders_here()[new].isoffline, 0)
                    self.assertEqual(self.mails_of(ids[old]), before[old])
                self.assertEqual(self.journal_left(), [])

    def test_a_deletion_killed_after_the_servers_step_stays_deleted(self):
        folder_id = self.folders_here()["Fort"].id
        self.import_local_mail(folder_id, "nur hier Fort")
        self.restart(AFTER_SERVER)
        self.killed_by(lambda: self.folders.DeleteFolder(
            common_pb2.FolderInfo(id=folder_id, account_id=self.account_id), timeout=120))
        self.assertNotIn("Fort", self.server_folders())

        self.receive_after_restart()
        self.assertNotIn("Fort", self.listed_names())
        self.assertNotIn(folder_id, [f.id for f in self.folders_here().values()])
        self.assertEqual(self.journal_left(), [])
        # A second receive does not bring it back either.
        self.receive(self.account_id, 0)
        self.assertNotIn("Fort", self.listed_names())

    def test_a_rename_killed_before_the_servers_step_leaves_the_folder_as_it_was(self):
        folder = self.folders_here()["Bleibt"]
        before = self.mails_of(folder.id)
        self.restart(BEFORE_SERVER)
        self.killed_by(lambda: self.rename(folder.id, "Anders"))
        self.assertIn("Bleibt", self.server_folders())
        self.assertNotIn("Anders", self.server_folders())

        fetched = self.receive_after_restart()
        self.assertFalse([m for m in fetched if m.email.folder_id == folder.id])
        names = self.listed_names()
        self.assertEqual(names.count("Bleibt"), 1, names)
        self.assertNotIn("Anders", names)
        self.assertEqual(self.folders_here()["Bleibt"].id, folder.id)
        self.assertEqual(self.mails_of(folder.id), before)
        self.assertEqual(self.journal_left(), [])


if __name__ == "__main__":
    unittest.main()
