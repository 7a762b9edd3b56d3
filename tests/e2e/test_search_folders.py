"""The views of the built-in special account through the real service: after an IMAP account's
inbox is received, the unread and starred views list its mails whatever page is asked for; a
receive of a view reloads it with one refresh event; emptying a view removes nothing."""

import unittest

import plimo_harness as h
from plimo_harness import grpc  # noqa: F401  (the stubs need it loaded first)

import common_pb2
from mail_account import MailAccountCase, SPECIAL

REFRESH = 5


def message(n, subject):
    return ("From: Sender <sender@example.test>\r\nTo: alice@example.test\r\nSubject: %s\r\n"
            "Date: Mon, 01 Jan 2024 10:%02d:00 +0000\r\nMessage-ID: <v%d@example.test>\r\n\r\n"
            "Body %d.\r\n" % (subject, n, n, n)).encode()


class SearchFolderTest(MailAccountCase):
    @classmethod
    def seed(cls, imap):
        imap.append("INBOX", "", None, message(1, "unread one"))
        imap.append("INBOX", "(\\Seen)", None, message(2, "read"))
        imap.append("INBOX", "(\\Seen \\Flagged)", None, message(3, "starred"))
        imap.append("INBOX", "", None, message(4, "unread two"))

    def special(self):
        answer = self.accounts.GetAccountList(common_pb2.NullParam(), timeout=60)
        account = next(a for a in answer.account_info if a.email == SPECIAL)
        return account, {f.folder_name: f for f in account.folder_info}

    def subjects(self, account_id, folder_id, start, size):
        return [m.subject for m in self.page(account_id, folder_id, start, size)]

    def receive_bodies(self, account_id, folder_id):
        """A receive of the folder that returns once every body is stored: a mail whose body is being
        stored (state 3) is left out of a view loaded meanwhile."""
        self.receive(account_id, folder_id)
        h.wait_for(lambda: all(m.done >= 4 for m in self.page(account_id, folder_id, 0, 0)), timeout=120,
                   what="every body stored")

    def refreshes(self, stream):
        return [(m.code, m.current_num) for m in stream if m.code == REFRESH]

    def test_views_over_the_received_inbox(self):
        alice = self.login()
        inbox = self.inbox(alice)
        self.receive_bodies(alice.id, inbox.id)
        special, views = self.special()
        self.assertEqual(sorted(views), ["security", "starred", "unread", "~local_store_temp"])
        unread, starred = views["unread"], views["starred"]

        # Loaded at start, before the account had mail: empty until the view is received.
        self.assertEqual(self.subjects(special.id, unread.id, 0, 20), [])
        stream = self.receive(special.id, unread.id, totalcount=unread.totalcount)
        self.assertEqual(self.refreshes(stream), [(REFRESH, unread.id)])
        # Every mail of the view whatever the page, oldest stored first; each names its own folder.
        listed = self.page(special.id, unread.id, 1, 1)
        self.assertEqual([m.subject for m in listed], ["unread one", "unread two"])
        self.assertEqual({(m.account_id, m.folder_id) for m in listed}, {(alice.id, inbox.id)})
        self.assertEqual(self.subjects(special.id, unread.id, 0, 20), ["unread one", "unread two"])

        self.receive(special.id, starred.id)
        self.assertEqual(self.subjects(special.id, starred.id, 0, 20), ["starred"])

        # A new unread mail enters the view with the view's next receive, not before.
        with self.imap() as imap:
            imap.append("INBOX", "", None, message(5, "unread three"))
        self.receive_bodies(alice.id, inbox.id)
        self.assertEqual(self.subjects(special.id, unread.id, 0, 20), ["unread one", "unread two"])
        self.receive(special.id, unread.id)
        self.assertEqual(self.subjects(special.id, unread.id, 0, 20), ["unread one", "unread two", "unread three"])

        # Emptying a view would delete other folders' mail: refused, nothing goes.
        self.folders.EmptyFolder(common_pb2.FolderInfo(id=unread.id, account_id=special.id), timeout=60)
        self.assertEqual(len(self.page(alice.id, inbox.id, 0, 20)), 5)
        self.receive(special.id, unread.id)
        self.assertEqual(len(self.page(special.id, unread.id, 0, 20)), 3)
        with self.imap() as imap:
            self.assertEqual(int(imap.select("INBOX")[1][0]), 5)


if __name__ == "__main__":
    unittest.main()
