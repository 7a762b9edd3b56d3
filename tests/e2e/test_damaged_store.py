"""A main.db that cannot be read with its key: the service says so, serves on and leaves the file as
it is."""

import os
import unittest

import plimo_harness as h
from plimo_harness import grpc

SCHEMA_UNARY = "/GRPC.SystemManager/getSpamStatus"
FATAL = "main.db cannot be read with its key and is left as it is"


def cut_inside_the_first_page(path):
    os.truncate(path, 1000)


def first_page_zeroed_and_log_lost(path):
    with open(path, "r+b") as f:
        f.write(b"\0" * 4096)
    os.remove(path + "-wal")


class DamagedStoreTest(unittest.TestCase):
    def setUp(self):
        self.inst = h.Installation()
        self.addCleanup(self.inst.cleanup)
        # A first run makes main.db, its write-ahead log and its key seed.
        self.assertEqual(self.inst.serve().interrupt(), 0)
        self.db = os.path.join(self.inst.user_dir, "main.db")
        self.assertGreater(os.path.getsize(self.db), 0)

    def read_db(self):
        """main.db and its write-ahead log, whose pages belong to it."""
        contents = []
        for path in (self.db, self.db + "-wal"):
            with open(path, "rb") if os.path.exists(path) else open(os.devnull, "rb") as f:
                contents.append(f.read())
        return contents

    def check_served_and_untouched(self):
        before = self.read_db()
        process = self.inst.serve()
        # The spam filter's switch lives in main.db: unreadable, the filter is off ("0").
        self.assertEqual(process.channel().unary_unary(SCHEMA_UNARY)(b"", timeout=30), b"\n\x010")
        self.check_store_rpcs_answer_errors(process.channel())
        fatal = [m for m in h.messages(self.inst.log_records(), "FATAL") if FATAL in m]
        self.assertEqual(len(fatal), 1, fatal)
        self.assertIn(self.db, fatal[0])
        self.assertEqual(process.interrupt(), 0)
        self.assertTrue(self.read_db() == before)  # byte for byte; too long to print

    def check_store_rpcs_answer_errors(self, channel):
        """The rpcs that read main.db say it is unusable instead of answering an empty store."""
        import common_pb2
        import account_manager_pb2_grpc
        import email_manager_pb2
        import email_manager_pb2_grpc
        import folder_manager_pb2_grpc
        accounts = account_manager_pb2_grpc.AccountManagerStub(channel)
        mails = email_manager_pb2_grpc.EmailManagerStub(channel)
        for answer in (accounts.GetAccountList(common_pb2.NullParam(), timeout=30),
                       accounts.Login(common_pb2.AccountInfo(email="a@example.com"), timeout=30),
                       mails.SearchEmail(common_pb2.EmailInfo(account_id=1), timeout=30),
                       mails.GetContactEmail(email_manager_pb2.ContactEmailParams(account_id=1), timeout=30),
                       *self.mail_changes(mails)):
            self.assertEqual((answer.code, answer.msg), (-1, "main.db is not usable"))
        with self.assertRaises(grpc.RpcError) as caught:
            folder_manager_pb2_grpc.FolderManagerStub(channel).GetEmailOfFolder(common_pb2.FolderInfo(id=1), timeout=30)
        self.assertEqual(caught.exception.code(), grpc.StatusCode.UNAVAILABLE)

    @staticmethod
    def mail_changes(mails):
        import common_pb2
        import email_manager_pb2
        mail = common_pb2.EmailInfo(account_id=1, folder_id=1, id=1)
        listed = email_manager_pb2.RemoveEmailParams(email=[mail], dest_folder_id=2)
        attachment = common_pb2.AttachInfo(account_id=1, folder_id=1, email_id=1, local_path="a.bin")
        return (mails.DeleteEmail(listed, timeout=30), mails.RemoveEmail(listed, timeout=30),
                mails.CopyEmail(listed, timeout=30),
                mails.SetEmailAttr(email_manager_pb2.SetEmailAttrParams(email=[mail], folder_id=1), timeout=30),
                mails.GetEmailSourceCode(mail, timeout=30),
                mails.SaveAsAttach(email_manager_pb2.AttachList(attachment=[attachment], dest_local_path="/nowhere"),
                                   timeout=30),
                mails.TmpAttach(attachment, timeout=30))

    def test_damaged_files(self):
        original = self.read_db()
        for damage in (cut_inside_the_first_page, first_page_zeroed_and_log_lost):
            with self.subTest(damage=damage.__name__):
                for path, content in zip((self.db, self.db + "-wal"), original):
                    with open(path, "wb") as f:
                        f.write(content)
                os.truncate(self.inst.log_path(), 0)
                damage(self.db)
                self.check_served_and_untouched()

    def test_another_machines_key(self):
        with open(os.path.join(self.inst.user_dir, "ibc", "sec_db"), "w") as f:
            f.write("e" * 128)
        self.check_served_and_untouched()

    def test_empty_file_gets_its_schema(self):
        # What an interrupted first start leaves.
        for path in (self.db, self.db + "-wal", self.db + "-shm"):
            if os.path.exists(path):
                os.remove(path)
        with open(self.db, "wb"):
            pass
        os.truncate(self.inst.log_path(), 0)
        self.assertEqual(self.inst.serve().interrupt(), 0)
        self.assertGreater(sum(len(part) for part in self.read_db()), 4096)
        self.assertEqual(h.messages(self.inst.log_records(), "FATAL"), [])


if __name__ == "__main__":
    unittest.main()
