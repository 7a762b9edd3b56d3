"""The envelope of protected mail comes from the installation's template folders: a style folder
("config/" + style + "-envelope/") laid out with the separate-mode parts "pd.html_part0" and
"pd.html_part1" gives the envelope of a mail encrypted in the separate mode."""

import email
import os
import unittest
import uuid

import plimo_harness as h
from plimo_harness import grpc  # noqa: F401  (the stubs need it loaded first)

import common_pb2
from mail_account import MailAccountCase

TIMEOUT = 120
START = "<html><body><p>STYLE-START-7f3a</p>"
END = "<p>STYLE-END-7f3a</p></body></html>"


class SeparateModeStyleTest(MailAccountCase):
    @classmethod
    def setUpClass(cls):
        cls.account = None
        super().setUpClass()

    @classmethod
    def service_env(cls):
        # The installation's files are in place before the service starts (the peers run already).
        cls.inst.write(os.path.join("config", "enc.mode"), "2\r\n")
        os.makedirs(cls.inst.path("config", "plain-envelope"), exist_ok=True)
        cls.inst.write(os.path.join("config", "plain-envelope", "pd.html_part0"), START)
        cls.inst.write(os.path.join("config", "plain-envelope", "pd.html_part1"), END)
        return {"PLIMO_STYLE": "plain"}

    def test_the_style_folders_parts_wrap_a_separately_encrypted_mail(self):
        account = self.login()
        subject = "Styled " + uuid.uuid4().hex[:12]
        mail = common_pb2.EmailInfo(account_id=account.id, subject=subject, to=self.USER,
                                    body="<p>secret text</p>", priority=3, encrypted=2, issigned=1)
        events = list(self.mails.OutcomeEmail(mail, timeout=TIMEOUT))
        self.assertEqual(events[-1].code, 4, events)

        sent = [m for m in self.peers.sink_messages() if ("Subject: " + subject).encode() in m]
        self.assertEqual(len(sent), 1)
        message = email.message_from_bytes(sent[0])
        self.assertEqual(message["X-IBC-ENC-TYPE"], "Part-detached Encryption")
        html = [part.get_payload(decode=True).decode("utf-8") for part in message.walk()
                if part.get_content_type() == "text/html"]
        self.assertTrue(any("STYLE-START-7f3a" in text and "STYLE-END-7f3a" in text for text in html), html)


if __name__ == "__main__":
    unittest.main()
