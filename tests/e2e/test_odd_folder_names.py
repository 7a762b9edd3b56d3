"""Folder names a server lists in bytes that are no UTF-8, through the real service and the Python
gRPC client, which refuses a whole answer that holds one such proto3 string. Dovecot only keeps
valid names, so a relay in front of it lists three of its folders under such bytes (in literals)
and maps them back in the service's commands, keeping every command line as the service sent it:
the account list stays readable (also after a restart) and shows U+FFFD, and the folders are
received into, made under, renamed and deleted by the server's own bytes."""

import re
import unittest

import plimo_harness as h
from plimo_harness import grpc  # noqa: F401  (the stubs need it loaded first)

import common_pb2
from loopback_relay import LoopbackRelay
from mail_account import MailAccountCase

BAD = "\ufffd"
# Dovecot's name -> the bytes the service is shown. The last two read alike once cleaned.
ODD = {b"OddOne": b"\xff\xfe", b"OddTwo": b"Zwei\xc0", b"OddThree": b"Zwei\xc1"}
LISTED = re.compile(rb'^(\* (?:LIST|LSUB) \([^)]*\) (?:"[^"]*"|NIL) )("?)(%s)((?:/[^"\r\n]*)?)\2\r\n$'
                    % b"|".join(ODD))


def message(subject):
    return ("From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: %s\r\n"
            "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\n\r\nbody\r\n" % subject).encode()


class OddNamesRelay(LoopbackRelay):
    """Shows Dovecot's folders of ODD under their odd bytes: a listed name as a literal, and the odd
    bytes of a quoted name in a command mapped back to Dovecot's name. `commands` holds every
    command line the service sent, as it sent it."""

    def __init__(self, host, port):
        self.commands = []
        super().__init__(host, port)

    def connection_state(self):
        return {True: b"", False: b""}

    def forward(self, data, from_client, state):
        data = state[from_client] + data
        cut = data.rfind(b"\r\n") + 2
        state[from_client] = data[cut:]
        lines = data[:cut].splitlines(keepends=True)
        if from_client:
            with self.lock:
                self.commands += lines
            return b"".join(self.to_server(line) for line in lines)
        return b"".join(self.to_client(line) for line in lines)

    @staticmethod
    def to_server(line):
        for name, odd in ODD.items():
            line = re.sub(b'"' + re.escape(odd) + b'(?=["/])', b'"' + name, line)
        return line

    @staticmethod
    def to_client(line):
        listed = LISTED.match(line)
        if not listed:
            return line
        name = ODD[listed.group(3)] + listed.group(4)
        return listed.group(1) + b"{%d}\r\n" % len(name) + name + b"\r\n"

    def sent(self, verb):
        """The arguments of the commands with that verb."""
        with self.lock:
            lines = list(self.commands)
        return [line.rstrip(b"\r\n").split(b" ", 2)[2] for line in lines
                if line.split(b" ")[1:2] == [verb.encode()]]


class OddFolderNamesTest(MailAccountCase):
    @classmethod
    def seed(cls, imap):
        for name in ODD:
            imap.create(name.decode())
        imap.append("OddOne", "", None, message("Erste"))

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.relay = OddNamesRelay(cls.peers.ports["host"], cls.peers.ports["imap"])
        cls.stopped_first.append(cls.relay)

    def save_folder(self, name, path="", folder_id=0):
        return self.folders.SaveFolder(common_pb2.FolderInfo(id=folder_id, account_id=self.account_id,
                                                             pretty_name=name, path=path), timeout=120)

    def delete_folder(self, folder_id):
        return self.folders.DeleteFolder(common_pb2.FolderInfo(id=folder_id, account_id=self.account_id),
                                         timeout=120)

    def restart(self):
        logins = self.store_key_logins()
        self.assertEqual(self.process.interrupt(), 0)
        type(self).start()
        self.wait_for_store_key(logins, timeout=60)

    def test_odd_names_are_listed_cleaned_and_reach_the_server_as_it_listed_them(self):
        type(self).account_id = self.login(income_port=self.relay.port).id
        here = self.folders_here()
        one = here[BAD * 2]
        self.assertEqual((one.pretty_name, one.path), (BAD * 2, "/"))
        # Two folders that read alike once cleaned are both listed.
        account = next(a for a in self.account_list() if a.id == self.account_id)
        alike = [f for f in account.folder_info if f.folder_name == "Zwei" + BAD]
        self.assertEqual([f.pretty_name for f in alike], ["Zwei" + BAD] * 2)

        # Mail received into the folder, which the service selects by the listed bytes.
        stream = self.receive(self.account_id, one.id)
        self.assertEqual(len([m for m in stream if m.code == 3]), 1)
        self.assertEqual([m.subject for m in self.page(self.account_id, one.id, 0, 0)], ["Erste"])
        self.assertIn(b'"\xff\xfe"', b" ".join(self.relay.sent("SELECT") + self.relay.sent("EXAMINE")))

        # A folder made under it, named by the path the front end was sent.
        made = self.save_folder("Kind", "/" + one.folder_name + "/")
        self.assertEqual((made.code, made.msg), (0, "success"))
        self.assertEqual((made.folder.folder_name, made.folder.path), (BAD * 2 + "/Kind", "/" + BAD * 2 + "/"))
        self.assertIn(b'"\xff\xfe/Kind"', self.relay.sent("CREATE"))
        self.assertIn("OddOne/Kind", self.server_folders())
        # Under a path two folders read as, nothing is made.
        self.assertEqual(self.save_folder("Kind", "/Zwei" + BAD + "/").code, 203005)
        self.assertEqual(len(self.relay.sent("CREATE")), 1)

        # The stored names stay the server's: after a restart the list reads as before.
        self.restart()
        self.assertEqual(set(self.folders_here()), set(here) | {BAD * 2 + "/Kind"})

        renamed = self.save_folder("Umbenannt", folder_id=alike[0].id)
        self.assertEqual((renamed.code, renamed.msg), (0, "success"))
        self.assertEqual(renamed.folder.folder_name, "Umbenannt")
        kid = self.folders_here()[BAD * 2 + "/Kind"]
        for folder_id in (kid.id, one.id, alike[1].id):
            self.assertEqual(self.delete_folder(folder_id).code, 0)
        (rename,) = self.relay.sent("RENAME")
        self.assertIn(rename, [b'"Zwei\xc0" Umbenannt', b'"Zwei\xc1" Umbenannt'])
        other = b'"Zwei\xc1"' if b"\xc0" in rename else b'"Zwei\xc0"'
        self.assertEqual(sorted(self.relay.sent("DELETE")), sorted([other, b'"\xff\xfe"', b'"\xff\xfe/Kind"']))
        server = set(self.server_folders())
        self.assertIn("Umbenannt", server)
        self.assertFalse({"OddOne", "OddOne/Kind", "OddTwo", "OddThree"} & server, server)
        self.assertEqual(set(self.folders_here()) - set(here), {"Umbenannt"})
        self.assertFalse({BAD * 2, "Zwei" + BAD} & set(self.folders_here()))
        # Sent cleaned, such an answer is no error of the serialisation.
        self.assertNotIn("invalid UTF-8", self.process.output())


if __name__ == "__main__":
    unittest.main()
