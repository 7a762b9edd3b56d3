"""A POP3 account through the real service against a private Dovecot: logging in (a wrong password
refused by the login itself), receiving into the inbox, listing and reading the mail, a receive that
finds nothing new, deleting a mail after another client deleted one, and a receive that is switched
off; Python's poplib and Dovecot's log are the independent view of the server."""

import os
import poplib
import re
import unittest

from mail_account import MailAccountCase, POP3  # loads the stubs' path and grpc first

import common_pb2
import email_manager_pb2

USER, PASSWORD = "alice@example.test", "secret1"
# Let the server offer every mechanism it knows and the client pick the one that works.
AUTH_CHOOSE = 1024
# "收到的测试" and "邮件主题" in GBK, as two encoded words on a folded line.
FOLDED_GBK_SUBJECT = "=?GBK?B?ytW1vbXEsuLK1A==?=\r\n =?GBK?B?08q8/tb3zOI=?="
DECODED_GBK_SUBJECT = "收到的测试邮件主题"


def message(subject, body, n):
    return ("From: Bob <bob@example.test>\r\nTo: %s\r\nSubject: %s\r\n"
            "Date: Mon, 14 Dec 2026 10:%02d:00 +0000\r\nMessage-ID: <pop%d@example.test>\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n%s\r\n"
            % (USER, subject, n, n, body)).encode()


MAILS = [("Plain first", "Body of the first POP3 mail."),
         (FOLDED_GBK_SUBJECT, "Body of the GBK mail."),
         ("Plain third", "Body of the third POP3 mail.")]
SUBJECTS = ["Plain first", DECODED_GBK_SUBJECT, "Plain third"]
BODIES = {shown: body for shown, (_, body) in zip(SUBJECTS, MAILS)}


class Pop3Case(MailAccountCase):
    USER, PASSWORD = USER, PASSWORD
    INCOME_SERVER = POP3

    @classmethod
    def seed(cls, imap):
        for n, (subject, body) in enumerate(MAILS, 1):
            imap.append("INBOX", "", None, message(subject, body, n))

    def pop3(self):
        pop = poplib.POP3(self.peers.ports["host"], self.peers.ports["pop3"])
        pop.user(USER)
        pop.pass_(PASSWORD)
        return pop

    def server_uidls(self):
        pop = self.pop3()
        try:
            return [line.split()[1].decode() for line in pop.uidl()[1]]
        finally:
            pop.quit()

    def pop3_logins(self):
        """How many POP3 logins of the user Dovecot's log shows."""
        with open(os.path.join(self.peers.ports["dovecot_dir"], "dovecot.log"), errors="replace") as log:
            return len(re.findall(r"pop3-login: (?:Info: )?Login: user=<%s>" % re.escape(USER), log.read()))


class Pop3FlowTest(Pop3Case):
    def test_flow(self):
        # A wrong password is refused by the login itself, with the server's words; nothing is stored.
        refused = self.accounts.Login(self.account_info("wrong", income_auth=AUTH_CHOOSE), timeout=120)
        self.assertEqual(refused.code, 5, refused.msg)
        self.assertTrue(refused.msg.startswith("登录失败!请检查帐号和密码 信息: "), refused.msg)
        self.assertIn("Authentication failed", refused.msg)
        self.assertEqual(self.account_list(), [])

        account = self.login(income_auth=AUTH_CHOOSE)
        self.assertEqual((account.income_server, account.income_auth), (POP3, AUTH_CHOOSE))
        inbox = self.inbox(account)

        # Newest first: a count, then per message its subject (the folded GBK one once, decoded),
        # its size and the stored mail.
        stream = self.receive(account.id, 0)
        self.assertEqual([(m.code, m.total_count) for m in stream if m.code == 0], [(0, len(MAILS))])
        self.assertEqual([m.msg for m in stream if m.code == 1], list(reversed(SUBJECTS)))
        self.assertEqual(len([m for m in stream if m.code == 2]), len(MAILS))
        self.assertFalse([m for m in stream if m.code < 0])
        received = [m.email for m in stream if m.code == 3]
        self.assertEqual([e.subject for e in received], list(reversed(SUBJECTS)))
        self.assertTrue(all(e.id > 0 and e.folder_id == inbox.id for e in received))
        # Receiving leaves the mail on the server.
        self.assertEqual(len(self.server_uidls()), len(MAILS))

        listed = self.page(account.id, inbox.id, 0, 50)
        self.assertEqual(sorted(m.id for m in listed), sorted(e.id for e in received))
        for mail in listed:
            body = BODIES[mail.subject]
            read = self.read_mail(account.id, inbox.id, mail.id, body)
            self.assertEqual((read.code, read.email.subject), (0, mail.subject))
            self.assertIn(body, read.email.body)

        # Everything is held: one count event without mail ("没有新邮件"), nothing stored.
        again = self.receive(account.id, 0)
        self.assertEqual([(m.code, m.total_count) for m in again], [(0, 0)])
        self.assertEqual(len(self.page(account.id, inbox.id, 0, 50)), len(MAILS))

        # Another client deletes message 1 meanwhile; deleting the third mail here still removes
        # exactly its message on the server.
        uidls = self.server_uidls()
        pop = self.pop3()
        pop.dele(1)
        pop.quit()
        third = next(m for m in listed if m.subject == "Plain third")
        deleted = self.mails.DeleteEmail(email_manager_pb2.RemoveEmailParams(email=[common_pb2.EmailInfo(
            account_id=account.id, folder_id=inbox.id, id=third.id)]), timeout=60)
        self.assertEqual((deleted.code, deleted.msg), (0, ""))
        self.assertEqual(self.server_uidls(), [uidls[1]])
        self.assertNotIn(third.id, [m.id for m in self.page(account.id, inbox.id, 0, 50)])

        # Receiving switched off: the receive does not even connect.
        self.pop3().quit()
        self.accounts.IncomeSetup(common_pb2.IncomeProperties(income_property=[
            common_pb2.IncomeProperty(account_id=account.id, type="maxFetchNum", value="-1")]), timeout=30)
        logins = self.pop3_logins()
        self.assertGreater(logins, 0)
        self.assertEqual(self.receive(account.id, 0), [])
        self.assertEqual(self.pop3_logins(), logins)


if __name__ == "__main__":
    unittest.main()
