"""The FolderManager service of the real service: the answers without an account, the folder lock,
the built-in temporary folder, and a message file imported into it and exported again."""

import os
import unittest

import plimo_harness as h
from plimo_harness import grpc  # noqa: F401  (the stubs need it loaded first)

import common_pb2
import folder_manager_pb2
import folder_manager_pb2_grpc


class FolderManagerTest(unittest.TestCase):
    def setUp(self):
        self.inst = h.Installation()
        self.addCleanup(self.inst.cleanup)
        self.process = self.inst.serve()
        self.stub = folder_manager_pb2_grpc.FolderManagerStub(self.process.channel())

    def test_requests_for_unknown_accounts_and_the_empty_list(self):
        self.assertEqual(self.stub.GetFolderList(common_pb2.NullParam(), timeout=30),
                         folder_manager_pb2.FolderList())
        cases = [
            ("SaveFolder", common_pb2.FolderInfo(account_id=999, pretty_name="新"), 203001, "保存邮件夹失败"),
            ("SaveFolder", common_pb2.FolderInfo(id=5, account_id=999, pretty_name="新"), 203001, "保存邮件夹失败"),
            ("DeleteFolder", common_pb2.FolderInfo(id=5, account_id=999), -1, ""),
            ("EmptyFolder", common_pb2.FolderInfo(id=5, account_id=999), 0, ""),
            ("SetNeedRemindFolder", common_pb2.FolderInfo(id=5), 0, ""),
        ]
        for rpc, request, code, msg in cases:
            with self.subTest(rpc=rpc, id=request.id):
                answer = getattr(self.stub, rpc)(request, timeout=30)
                self.assertEqual((answer.code, answer.msg), (code, msg))
        answer = self.stub.SetAllEmailAttr(folder_manager_pb2.SetAllEmailAttrParams(account_id=999, folder_id=1),
                                           timeout=30)
        self.assertEqual(answer, folder_manager_pb2.FolderResponseResult())
        answer = self.stub.ImportEmail(folder_manager_pb2.ImportEmailParams(
            folder=common_pb2.FolderInfo(id=1, account_id=999), local_path="/nonexistent.eml"), timeout=30)
        self.assertEqual((answer.code, answer.msg), (-1, "文件不存在,或者内容为空,导入失败!"))

    def test_folder_lock(self):
        folder = self.stub.GetSysTmpFolder(common_pb2.NullParam(), timeout=30).folder.id
        answer = self.stub.SetFolderLock(common_pb2.FolderInfo(id=folder, pwd="geheim"), timeout=30)
        self.assertEqual((answer.code, answer.msg), (0, "success"))
        answer = self.stub.ValidFolderLock(common_pb2.FolderInfo(id=folder, pwd="geheim"), timeout=30)
        self.assertEqual((answer.code, answer.msg), (0, "success"))
        answer = self.stub.ValidFolderLock(common_pb2.FolderInfo(id=folder, pwd="falsch"), timeout=30)
        self.assertEqual((answer.code, answer.msg), (203001, "邮件夹密码设置失败"))

    def test_import_into_the_temporary_folder_and_export_under_free_names(self):
        tmp = self.stub.GetSysTmpFolder(common_pb2.NullParam(), timeout=30)
        self.assertEqual(tmp.code, 0)
        self.assertGreater(tmp.folder.id, 0)
        self.assertGreater(tmp.folder.account_id, 0)
        again = self.stub.GetSysTmpFolder(common_pb2.NullParam(), timeout=30)
        self.assertEqual((again.folder.id, again.folder.account_id), (tmp.folder.id, tmp.folder.account_id))
        source = os.path.join(self.inst.root, "in.eml")
        with open(source, "wb") as f:
            f.write(b"X-P-CUID: old\r\nSubject: Bericht 1\r\n\r\nX-P-CUID: in the body\r\n")
        folder = common_pb2.FolderInfo(id=tmp.folder.id, account_id=tmp.folder.account_id)
        ids = []
        for _ in range(2):
            answer = self.stub.ImportEmail(folder_manager_pb2.ImportEmailParams(folder=folder, local_path=source),
                                           timeout=30)
            self.assertEqual((answer.code, answer.msg), (0, "success"))
            ids.append(answer.email_info[0].id)
        target = os.path.join(self.inst.root, "out")
        os.mkdir(target)
        answer = self.stub.ExportEmail(folder_manager_pb2.ExportEmailParams(
            email_info=[common_pb2.EmailInfo(id=i, account_id=folder.account_id, folder_id=folder.id) for i in ids],
            dest_local_path=target), timeout=30)
        self.assertEqual((answer.code, answer.msg), (0, ""))
        self.assertEqual(sorted(os.listdir(target)), ["Bericht1 (2).eml", "Bericht1.eml"])
        with open(os.path.join(target, "Bericht1.eml"), "rb") as f:
            text = f.read()
        self.assertTrue(text.startswith(b"X-P-CUID: "))
        self.assertNotIn(b"X-P-CUID: old", text)
        self.assertTrue(text.endswith(b"\r\n\r\nX-P-CUID: in the body\r\n"))


if __name__ == "__main__":
    unittest.main()
