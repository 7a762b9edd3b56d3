"""What an account shows (isshow: 1 visible, 0 the hidden local account, 222 deleted) through the
real service: a SaveAccount keeps it whatever the request carries, in GetAccountList, in main.db
and after a restart, and the local account's temporary folder stays the same; a mail account that
an earlier build stored hidden is listed again after a start."""

import contextlib
import os
import sqlite3
import unittest

import plimo_harness as h
from plimo_harness import grpc  # noqa: F401  (the stubs need it loaded first)

import common_pb2
from mail_account import MailAccountCase

SUCCESS = (0, "success")
SAVE_REFUSED = (201004, "帐户保存失败...")
LOCAL_ACCOUNT = "local.folders@localhost"
VISIBLE, HIDDEN, DELETED = 1, 0, 222


class AccountShowCase(MailAccountCase):
    @classmethod
    def start(cls):
        # main.db unkeyed, so that the test can read and change its rows.
        cls.inst.write("DEBUG_DB", "")
        super().start()

    def restart(self):
        self.process.interrupt()
        type(self).start()

    def stored_show(self, account_id):
        """The isshow of the account's row in main.db; None when there is no row."""
        path = os.path.join(self.inst.user_dir, "main.db")
        with contextlib.closing(sqlite3.connect(path, timeout=30)) as db:
            row = db.execute("SELECT isshow FROM t_account WHERE id = ?", (account_id,)).fetchone()
        return None if row is None else row[0]

    def set_stored_show(self, account_id, isshow):
        path = os.path.join(self.inst.user_dir, "main.db")
        with contextlib.closing(sqlite3.connect(path, timeout=30)) as db, db:
            db.execute("UPDATE t_account SET isshow = ? WHERE id = ?", (isshow, account_id))

    def tmp_folder(self):
        answer = self.folders.GetSysTmpFolder(common_pb2.NullParam(), timeout=30)
        self.assertEqual(answer.code, 0)
        self.assertGreater(answer.folder.id, 0)
        return answer.folder.id, answer.folder.account_id

    def assert_shows(self, account_id, shows, tmp, stored=None):
        """Listed when visible only, its row as it shows (or one of `stored`), and the temporary
        folder still the local account's."""
        listed = [a.id for a in self.account_list()]
        self.assertEqual(account_id in listed, shows == VISIBLE, listed)
        self.assertIn(self.stored_show(account_id), stored or (shows,))
        self.assertEqual(self.tmp_folder(), tmp)


class SaveAccountKeepsWhatItShowsTest(AccountShowCase):
    def test_a_save_keeps_what_each_account_shows_also_after_a_restart(self):
        account = self.login()
        tmp = self.tmp_folder()
        local = tmp[1]
        self.assertNotEqual(local, account.id)
        self.assertEqual(self.stored_show(local), HIDDEN)

        # proto3 sends no field for 0: "without" and "with 0" are the same request on the wire.
        cases = [
            ("a visible account without isshow", self.account_info(id=account.id), SUCCESS, VISIBLE),
            ("a visible account with 0", self.account_info(id=account.id, isshow=0), SUCCESS, VISIBLE),
            ("a visible account with 222", self.account_info(id=account.id, isshow=DELETED), SUCCESS, VISIBLE),
            # A request the service takes must name a mail server: it would make the local account
            # a mail account, which the next start would show.
            ("the hidden local account with 1", self.account_info(id=local, email=LOCAL_ACCOUNT, isshow=VISIBLE),
             SAVE_REFUSED, HIDDEN),
        ]
        for name, info, answer, shows in cases:
            with self.subTest(name):
                saved = self.accounts.SaveAccount(info, timeout=60)
                self.assertEqual((saved.code, saved.msg), answer)
                self.assert_shows(info.id, shows, tmp)
        self.restart()
        for name, info, _, shows in cases:
            with self.subTest(name + ", restarted"):
                self.assert_shows(info.id, shows, tmp)

        # A deletion is final: a save of the deleted account answers as it did, and shows nothing.
        deleted = self.accounts.DeleteAccount(common_pb2.AccountInfo(id=account.id), timeout=30)
        self.assertEqual((deleted.code, deleted.msg), SUCCESS)
        saved = self.accounts.SaveAccount(self.account_info(id=account.id, isshow=VISIBLE), timeout=60)
        self.assertEqual((saved.code, saved.msg), SUCCESS)
        self.assert_shows(account.id, DELETED, tmp)
        self.assert_shows(local, HIDDEN, tmp)
        self.restart()
        # The restarted service removes a deleted account's data some time after its start.
        self.assert_shows(account.id, DELETED, tmp, stored=(DELETED, None))
        self.assert_shows(local, HIDDEN, tmp)


class HiddenMailAccountTest(AccountShowCase):
    def test_an_imap_account_stored_hidden_is_listed_after_a_start(self):
        account = self.login()
        self.assertEqual(account.income_server, 2)
        self.process.interrupt()
        self.set_stored_show(account.id, HIDDEN)
        type(self).start()
        self.assertEqual([(a.id, a.email, a.isshow) for a in self.account_list()],
                         [(account.id, self.USER, VISIBLE)])
        self.assertEqual(self.stored_show(account.id), VISIBLE)
        warning = "account %d (%s) was stored hidden; it is shown again" % (account.id, self.USER)
        self.assertEqual(h.messages(self.inst.log_records(), "WARN").count(warning), 1)


if __name__ == "__main__":
    unittest.main()
