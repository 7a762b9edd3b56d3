"""The sending rpcs through the real service, without an account: every answer names the failure,
the streams end cleanly and nothing is sent."""

import unittest

import plimo_harness as h

import common_pb2
import email_manager_pb2_grpc as pb_grpc

TIMEOUT = 60


class SendingWithoutAccountTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = h.Installation()
        try:
            cls.process = cls.inst.serve()
            cls.stub = pb_grpc.EmailManagerStub(cls.process.channel())
        except Exception:
            cls.inst.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.inst.cleanup()

    def mail(self):
        mail = common_pb2.EmailInfo(account_id=4242, subject="hello", to="bob@example.test", body="<p>hi</p>")
        mail.attach_info.add(local_path="/nonexistent/file.pdf")
        return mail

    def test_save_email_of_an_unknown_account_answers_202002(self):
        answer = self.stub.SaveEmail(self.mail(), timeout=TIMEOUT)
        self.assertEqual((answer.code, answer.msg), (202002, "保存邮件失败"))

    def test_send_streams_of_an_unknown_account_end_without_a_message(self):
        for call in (self.stub.OutcomeEmail, self.stub.OutcomeEmailInDraftOrOutbox, self.stub.QuickSend):
            with self.subTest(call=call):
                self.assertEqual(list(call(self.mail(), timeout=TIMEOUT)), [])
        self.assertEqual(list(self.stub.OutcomeEmailList(common_pb2.EmailList(), timeout=TIMEOUT)), [])

    def test_return_receipt_of_an_unknown_mail_answers_202004(self):
        answer = self.stub.ReturnReceipt(common_pb2.EmailInfo(account_id=4242, folder_id=1, id=1, receipt_type=1),
                                         timeout=TIMEOUT)
        self.assertEqual((answer.code, answer.msg), (202004, "发送回执失败"))


if __name__ == "__main__":
    unittest.main()
