"""A mail account on a private Dovecot for end-to-end tests: the mail peers, a staged installation
whose identity key the key server program hands out, and the real service; plus the requests most
tests of an account make. A test class sets USER, PASSWORD and INCOME_SERVER (2 IMAP, 1 POP3) as it
needs (SLOW_SINK also starts the sink that holds DATA) and fills the server in seed() before the
service starts. With GATES the key server runs its authentication role and `gates` stand in front
of the peers (the enhanced authentication and DIS-CRAM-SM9), both with the installation's bind key."""

import imaplib
import os
import time
import unittest

import plimo_harness as h
from plimo_harness import grpc  # noqa: F401  (the stubs need it loaded first)

import account_manager_pb2_grpc
import common_pb2
import email_manager_pb2
import email_manager_pb2_grpc
import folder_manager_pb2_grpc

SPECIAL = "BUILTIN_SPECIAL_ACCOUNT_0"
IMAP, POP3 = 2, 1


class MailAccountCase(unittest.TestCase):
    USER, PASSWORD = "alice@example.test", "secret1"
    INCOME_SERVER = IMAP
    HOOKS = False
    GATES = False
    BIND_KEY = "e2eB"
    GATES_POP3_USER_PASS = True  # False: the POP3 gates take DIS-CRAM-SM9 alone
    SLOW_SINK = False

    @classmethod
    def seed(cls, imap):
        """Fills the server before the service starts (imap is logged in as USER)."""

    @classmethod
    def service_env(cls):
        """Further environment of the service (the test build reads its hooks from there); the
        peers run already."""
        return {}

    @classmethod
    def setUpClass(cls):
        cls.stopped_first, cls.stopped_last = [], []
        cls.peers = h.MailPeers(slow_sink=cls.SLOW_SINK)
        cls.inst = h.Installation(hooks=cls.HOOKS)
        try:
            cls.server = cls.key_server("keyserver")
            cls.inst.use_key_server(cls.server)
            # The identity is registered and activated on the key server before the account logs in.
            h.UsbKey(cls.inst, "Enrol", "3A1C", "0103", "ENROLALICE", "9&0&0", "enrol-pin",
                     keys=[(cls.USER, cls.PASSWORD)], server=cls.server)
            if cls.GATES:
                cls.inst.write(os.path.join("config", "keys.conf"), "bind_key=%s\n" % cls.BIND_KEY, 0o600)
                cls.gates = cls.mail_gates(cls.server, "gates")
            with cls.imap() as imap:
                cls.seed(imap)
            cls.start()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls):
        cls.process = cls.inst.serve(env=cls.service_env())
        channel = cls.process.channel()
        cls.accounts = account_manager_pb2_grpc.AccountManagerStub(channel)
        cls.mails = email_manager_pb2_grpc.EmailManagerStub(channel)
        cls.folders = folder_manager_pb2_grpc.FolderManagerStub(channel)

    @classmethod
    def store_key_logins(cls):
        """How often the service's engine has logged the account's store key in (the raw log text:
        a record may be cut off on a full disk)."""
        return h.read_text(cls.inst.log_path()).count("auto login local private key ok")

    @classmethod
    def wait_for_store_key(cls, logins_before, timeout):
        """Waits until a restarted service has logged the store key in again: until then a store
        fails for want of the key."""
        h.wait_for(lambda: cls.store_key_logins() > logins_before, timeout=timeout,
                   what="the store key logged in after the restart")

    @classmethod
    def key_server(cls, name):
        """A key server program in the folder `name` of the installation's root; with GATES it also
        runs the authentication role (stopped with the class)."""
        role = ("--bind-key", cls.BIND_KEY, "--auth-port", "0") if cls.GATES else ()
        server = h.KeyServer(os.path.join(cls.inst.root, name), *role)
        cls.stopped_last.append(server)
        return server

    @classmethod
    def mail_gates(cls, server, name):
        """Gates in front of the peers answered by that key server, transcripts in the folder `name`."""
        gates = h.MailGates(cls.peers, server, os.path.join(cls.inst.root, name), [(cls.USER, cls.PASSWORD)],
                            pop3_user_pass=cls.GATES_POP3_USER_PASS)
        cls.stopped_first.append(gates)
        return gates

    @classmethod
    def tearDownClass(cls):
        for program in cls.stopped_first + cls.stopped_last:
            program.stop()
        cls.inst.cleanup()
        cls.peers.stop()

    @classmethod
    def imap(cls):
        imap = imaplib.IMAP4(cls.peers.ports["host"], cls.peers.ports["imap"])
        imap.login(cls.USER, cls.PASSWORD)
        return imap

    def account_info(self, password=None, **fields):
        ports = self.peers.ports
        income_port = ports["imap"] if self.INCOME_SERVER == IMAP else ports["pop3"]
        values = dict(email=self.USER, password=self.PASSWORD if password is None else password,
                      display_name="Alice", income_server=self.INCOME_SERVER, income_host=ports["host"],
                      income_port=income_port, outcome_host=ports["host"], outcome_port=ports["smtp"])
        values.update(fields)
        return common_pb2.AccountInfo(**values)

    def login(self, **fields):
        """Adds the account through Login and answers its listed record."""
        answer = self.accounts.Login(self.account_info(**fields), timeout=120)
        self.assertEqual((answer.code, answer.msg), (0, "success"))
        return next(a for a in self.account_list() if a.email == self.USER)

    def account_list(self):
        """The mail accounts listed (the built-in special account is always there)."""
        answer = self.accounts.GetAccountList(common_pb2.NullParam(), timeout=60)
        self.assertEqual((answer.code, answer.msg), (0, "success"))
        self.assertIn(SPECIAL, [a.email for a in answer.account_info])
        return [a for a in answer.account_info if a.email != SPECIAL]

    def folders_here(self):
        """The listed folders by name of the account whose id the class keeps as account_id."""
        account = next(a for a in self.account_list() if a.id == self.account_id)
        return {f.folder_name: f for f in account.folder_info}

    def server_folders(self):
        """The folder names the server lists, as it writes them (modified UTF-7)."""
        with self.imap() as imap:
            kind, lines = imap.list()
        return [line.decode().rsplit(' "/" ', 1)[1].strip('"') for line in lines]

    def folder(self, account, name):
        return next(f for f in account.folder_info if f.folder_name == name)

    def inbox(self, account):
        """The server's "INBOX" of an IMAP account, the local "inbox" of a POP3 one."""
        return next(f for f in account.folder_info if f.folder_name.upper() == "INBOX")

    def receive(self, account_id, folder_id, totalcount=0):
        request = common_pb2.FolderInfo(id=folder_id, account_id=account_id, totalcount=totalcount)
        return list(self.mails.IncomeEmailOfAccount(request, timeout=600))

    def page(self, account_id, folder_id, start, size):
        request = common_pb2.FolderInfo(id=folder_id, account_id=account_id, startindex=start, size=size)
        return list(self.folders.GetEmailOfFolder(request, timeout=60).email)

    def read_mail(self, account_id, folder_id, mail_id, body_text, timeout=120):
        """GetEmail of a mail, asked again until its body (downloaded after the header) holds body_text."""
        ask = email_manager_pb2.GetEmailParams(email=common_pb2.EmailInfo(account_id=account_id,
                                                                          folder_id=folder_id, id=mail_id))
        deadline = time.monotonic() + timeout
        read = self.mails.GetEmail(ask, timeout=60)
        while body_text not in read.email.body and time.monotonic() < deadline:
            time.sleep(0.5)
            read = self.mails.GetEmail(ask, timeout=60)
        return read
