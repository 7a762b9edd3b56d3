"""The address book through gRPC: contacts, groups, vCard import and export, the group lock, the
answers when main.db refuses, and an import cut short by kill -9."""

import os
import sqlite3
import unittest

import plimo_harness as h
from plimo_harness import grpc

import addressbook_manager_pb2 as ab
import addressbook_manager_pb2_grpc as ab_grpc
import common_pb2

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "calendar", "vcards")
FIELDS = ["display_name", "email", "tel", "remark", "company", "depart", "title", "website", "qq", "wechat"]


def fixture(name):
    return os.path.normpath(os.path.join(FIXTURES, name))


def fields(contact, with_group=False):
    values = tuple(getattr(contact, name) for name in FIELDS)
    return (contact.group_id,) + values if with_group else values


def card(group, name, email="", tel="", remark="", company="", depart="", title="", website=""):
    return (group, name, email, tel, remark, company, depart, title, website, "", "")


class AddressBookCase(unittest.TestCase):
    """One served installation per class; every test starts from an address book without contacts
    and with only the group of all contacts. main.db is unkeyed ("DEBUG_DB") so that a test can
    make it refuse statements."""

    @classmethod
    def setUpClass(cls):
        cls.inst = h.Installation()
        try:
            cls.inst.write("DEBUG_DB", "")
            cls.process = cls.inst.serve()
        except BaseException:
            cls.inst.cleanup()
            raise
        cls.stub = ab_grpc.AddressBookManagerStub(cls.process.channel())

    @classmethod
    def tearDownClass(cls):
        cls.inst.cleanup()

    def setUp(self):
        for contact in self.call("GetContactList", common_pb2.NullParam()).contact_info:
            self.call("DeleteContact", common_pb2.ContactInfo(id=contact.id))
        for group in self.call("GetContactGroupList", common_pb2.NullParam()).contact_group_info:
            if group.id != 1:
                self.call("DeleteContactGroup", common_pb2.ContactGroupInfo(id=group.id))
        self.files = os.path.join(self.inst.root, "files-" + self._testMethodName)
        os.makedirs(self.files)

    def call(self, rpc, request):
        return getattr(self.stub, rpc)(request, timeout=60)

    def contacts(self):
        return list(self.call("GetContactList", common_pb2.NullParam()).contact_info)

    def new_group(self, name):
        answer = self.call("SaveContactGroup", common_pb2.ContactGroupInfo(group_name=name))
        self.assertEqual((answer.code, answer.msg), (0, "success"))
        return answer.contact_group.id

    def save(self, **values):
        answer = self.call("SaveContact", common_pb2.ContactInfo(**values))
        self.assertEqual((answer.code, answer.msg), (0, "success"))
        return answer.contact

    def import_files(self, group, *paths):
        answer = self.call("ImportContact", ab.ImportContactParams(contact_group_id=group, file_path=list(paths)))
        return answer.code, answer.msg

    def db(self):
        connection = sqlite3.connect(os.path.join(self.inst.user_dir, "main.db"), timeout=30)
        self.addCleanup(connection.close)
        return connection


class AddressBookRpcTest(AddressBookCase):
    def test_contacts_are_saved_read_listed_searched_and_deleted(self):
        ann = self.save(display_name="Ann", email="ann@example.com", group_id=1, company="Acme")
        self.assertGreater(ann.id, 0)
        self.assertEqual((ann.display_name, ann.company), ("Ann", "Acme"))
        # Without an id, the address of a stored contact updates that contact.
        again = self.save(display_name="Ann B", email="ANN@example.com", group_id=1)
        self.assertEqual(again.id, ann.id)
        self.assertEqual(again.company, "")

        answer = self.call("GetContact", common_pb2.ContactInfo(id=ann.id))
        self.assertEqual((answer.code, answer.msg, answer.contact.display_name), (0, "success", "Ann B"))
        answer = self.call("GetContact", common_pb2.ContactInfo(id=99999))
        self.assertEqual((answer.code, answer.contact.id), (0, 0))

        listed = ab.ContactList(contact=[
            common_pb2.ContactInfo(display_name='""Word""', email="w@example.com", group_id=1),
            common_pb2.ContactInfo(display_name='Mid"dle', email="m@example.com", group_id=1),
            common_pb2.ContactInfo(display_name='"""', email="q@example.com", group_id=1)])
        answer = self.call("SaveContactList", listed)
        self.assertEqual((answer.code, answer.msg), (0, "success"))
        answer = self.call("GetContactList", common_pb2.NullParam())
        self.assertEqual((answer.code, answer.msg), (0, "success"))
        self.assertEqual([c.display_name for c in answer.contact_info], ["Ann B", "Word", 'Mid"dle', ""])

        answer = self.call("SearchContact", ab.SearchContactParams(key="EXAMPLE.COM"))
        self.assertEqual((answer.code, len(answer.contact_info)), (0, 4))
        answer = self.call("SearchContact", ab.SearchContactParams(key="mid"))
        self.assertEqual([c.email for c in answer.contact_info], ["m@example.com"])
        answer = self.call("SearchContact", ab.SearchContactParams(key="%"))
        self.assertEqual(len(answer.contact_info), 0)

        answer = self.call("DeleteContact", common_pb2.ContactInfo(id=ann.id))
        self.assertEqual((answer.code, answer.msg), (0, "success"))
        self.assertEqual(len(self.contacts()), 3)

    def test_groups(self):
        friends = self.new_group("Friends")
        self.assertGreater(friends, 1)
        answer = self.call("SaveContactGroup", common_pb2.ContactGroupInfo(group_name="friends"))
        self.assertEqual((answer.code, answer.msg), (204013, "该联系人分组已经存在,请使用一个新的分组名"))
        answer = self.call("SaveContactGroup", common_pb2.ContactGroupInfo(id=friends, group_name="Friends"))
        self.assertEqual(answer.code, 204013)
        answer = self.call("SaveContactGroup", common_pb2.ContactGroupInfo(id=friends, group_name="Close friends",
                                                                          sort=3))
        self.assertEqual((answer.code, answer.contact_group.id, answer.contact_group.sort), (0, friends, 3))

        answer = self.call("GetContactGroup", common_pb2.ContactGroupInfo(id=friends))
        self.assertEqual((answer.code, answer.msg, answer.contact_group.group_name), (0, "success", "Close friends"))

        self.save(display_name="In all", email="all@example.com", group_id=1)
        self.save(display_name="Friend", email="friend@example.com", group_id=friends)
        answer = self.call("GetContactGroupList", common_pb2.NullParam())
        self.assertEqual((answer.code, answer.msg), (0, "success"))
        groups = {g.id: g for g in answer.contact_group_info}
        self.assertEqual(groups[1].group_name, "所有联系人")
        self.assertEqual(sorted(c.email for c in groups[1].contact_info), ["all@example.com", "friend@example.com"])
        self.assertEqual([c.email for c in groups[friends].contact_info], ["friend@example.com"])

        answer = self.call("DeleteContactGroup", common_pb2.ContactGroupInfo(id=1))
        self.assertEqual((answer.code, answer.msg), (204014, "所有联系人组无法删除"))
        self.assertEqual(len(self.contacts()), 2)
        answer = self.call("DeleteContactGroup", common_pb2.ContactGroupInfo(id=friends))
        self.assertEqual((answer.code, answer.msg), (0, "success"))
        self.assertEqual([c.email for c in self.contacts()], ["all@example.com"])
        answer = self.call("GetContactGroupList", common_pb2.NullParam())
        self.assertEqual([g.id for g in answer.contact_group_info], [1])

    def test_remove_contact_moves_between_groups(self):
        target = self.new_group("Target")
        ids = [self.save(display_name="c%d" % i, email="c%d@example.com" % i, group_id=1).id for i in range(4)]
        member = self.save(display_name="old member", email="old@example.com", group_id=target).id

        def members():
            return sorted(c.id for c in self.contacts() if c.group_id == target)

        answer = self.call("RemoveContact", ab.ContactList(
            contact=[common_pb2.ContactInfo(id=ids[0], group_id=target), common_pb2.ContactInfo(id=ids[1])],
            remove_type="many"))
        self.assertEqual((answer.code, answer.msg), (0, "success"))
        self.assertEqual(members(), sorted(ids[:2]))
        self.assertEqual([c.group_id for c in self.contacts() if c.id == member], [1])

        answer = self.call("RemoveContact", ab.ContactList(
            contact=[common_pb2.ContactInfo(id=ids[2], group_id=target)], remove_type="one"))
        self.assertEqual(answer.code, 0)
        self.assertEqual(members(), sorted(ids[:3]))

        answer = self.call("RemoveContact", ab.ContactList(remove_type="many"))
        self.assertEqual((answer.code, answer.msg), (204004, "移动联系人失败"))
        self.assertEqual(members(), sorted(ids[:3]))

    def test_contact_of_group_answers_ok_and_empty(self):
        answer = self.call("GetContactOfGroup", common_pb2.ContactGroupInfo(id=1))
        self.assertEqual(answer, ab.AddressBookResponseResult())

    def test_group_lock_through_the_security_bridge(self):
        group = self.new_group("Locked")
        answer = self.call("SetABGroupLock", common_pb2.ContactGroupInfo(id=group, pwd="s3cret"))
        self.assertEqual((answer.code, answer.msg), (0, "success"))
        answer = self.call("ValidABGroupLock", common_pb2.ContactGroupInfo(id=group, pwd="s3cret"))
        self.assertEqual((answer.code, answer.msg), (0, "success"))
        for wrong in ["S3cret", "", "s3cret "]:
            answer = self.call("ValidABGroupLock", common_pb2.ContactGroupInfo(id=group, pwd=wrong))
            self.assertEqual((answer.code, answer.msg), (204011, "验证通讯录分组密码失败"), wrong)
        # The stored code is not the password.
        stored = self.db().execute("SELECT pwd FROM t_contact_group WHERE id = ?", (group,)).fetchone()[0]
        self.assertNotIn("s3cret", stored)

    def test_database_failures_answer_their_codes(self):
        group = self.new_group("Group")
        contact = self.save(display_name="Kept", email="kept@example.com", group_id=group)
        db = self.db()
        contact_list = ab.ContactList(contact=[common_pb2.ContactInfo(display_name="x", email="x@example.com")])
        vcard = os.path.join(self.files, "one.vcf")
        with open(vcard, "wb") as f:
            f.write(b"BEGIN:VCARD\r\nFN:New\r\nEMAIL:new@example.com\r\nEND:VCARD\r\n")
        for operation in ("INSERT", "UPDATE", "DELETE"):
            db.execute("CREATE TRIGGER refuse_%s BEFORE %s ON t_contact BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                       % (operation.lower(), operation))
        db.commit()
        cases = [
            ("SaveContact", common_pb2.ContactInfo(display_name="y", email="y@example.com"), 204001, "保存联系人失败"),
            ("SaveContactList", contact_list, 204001, "保存联系人失败"),
            ("DeleteContact", common_pb2.ContactInfo(id=contact.id), 204003, "删除联系人失败"),
            ("RemoveContact", ab.ContactList(contact=[common_pb2.ContactInfo(id=contact.id, group_id=1)]),
             204004, "移动联系人失败"),
            ("ImportContact", ab.ImportContactParams(contact_group_id=1, file_path=[vcard]), 1, "保存联系人失败"),
        ]
        for rpc, request, code, text in cases:
            answer = self.call(rpc, request)
            self.assertEqual((answer.code, answer.msg), (code, text), rpc)
        for operation in ("insert", "update", "delete"):
            db.execute("DROP TRIGGER refuse_%s;" % operation)
        db.execute("ALTER TABLE t_contact RENAME TO t_contact_gone;")
        db.execute("ALTER TABLE t_contact_group RENAME TO t_contact_group_gone;")
        db.commit()
        try:
            cases = [
                ("GetContact", common_pb2.ContactInfo(id=contact.id), 204002, "获取联系人失败"),
                ("GetContactList", common_pb2.NullParam(), 204012, "获取联系人列表失败"),
                ("SearchContact", ab.SearchContactParams(key="k"), 204005, "搜索联系人失败"),
                ("SaveContactGroup", common_pb2.ContactGroupInfo(group_name="New"), 204006, "保存联系人分组失败"),
                ("GetContactGroup", common_pb2.ContactGroupInfo(id=group), 204007, "查询联系人分组失败"),
                ("DeleteContactGroup", common_pb2.ContactGroupInfo(id=group), 204008, "删除联系人分组失败"),
                ("GetContactGroupList", common_pb2.NullParam(), 204009, "查询联系人分组失败"),
                ("SetABGroupLock", common_pb2.ContactGroupInfo(id=group, pwd="p"), 204010, "设置通讯录分组密码失败"),
                ("ValidABGroupLock", common_pb2.ContactGroupInfo(id=group, pwd="p"), 204011, "验证通讯录分组密码失败"),
            ]
            for rpc, request, code, text in cases:
                answer = self.call(rpc, request)
                self.assertEqual((answer.code, answer.msg), (code, text), rpc)
        finally:
            db.execute("ALTER TABLE t_contact_gone RENAME TO t_contact;")
            db.execute("ALTER TABLE t_contact_group_gone RENAME TO t_contact_group;")
            db.commit()
        self.assertEqual([c.email for c in self.contacts()], ["kept@example.com"])


PHONE = [
    ("欧阳小明", "ouyang@example.com", "13800138000", "第一行\r\n第二行，很长很长的备注，手机会把它折成好几行", "", "", "", ""),
    ("王芳", "", "13700137000", "", "北京示例科技有限公司", "研发部", "工程师", ""),
    ("John Smith", "john.smith@example.com", "+1-202-555-0143", "", "", "", "", "http://example.com/john"),
]
GBK = [("张三", "", "13912345678", "老同学", "某某公司", "销售部", "", "")]
DESKTOP = [
    ("Jane Doe", "jane.doe@example.org", "+1 555 0100", "First line\nSecond line, with a comma; and C:\\temp",
     "Acme, Inc.", "Sales", "", "https://example.org/jane"),
    ("Bob Lower", "bob@example.org", "", "Call at 10:30", "", "", "NightPorter", ""),
]
# A phone's cards without FN are named after their N; "\:" in a value reads as ":".
NO_FN = [
    ("John Doe", "john.doe@example.com", "+1 555 0123", "", "", "", "", "https://example.com/john"),
    ("张伟", "", "13800001111", "", "", "", "", ""),
    ("Madonna", "", "", "Meeting at 10:30, room 4", "", "", "", ""),
    ("Dick Roe", "", "", "", "", "", "", "http://www.example.org/~richard/"),
]
MODERN = [("李娜", "li.na@example.cn", "+86-139-0000-1111", "Likes tea, not coffee", "", "", "",
           "https://example.cn/~lina")]


class ContactImportTest(AddressBookCase):
    def imported(self, group):
        return [fields(c)[:8] for c in self.contacts() if c.group_id == group]

    def test_each_fixture_gives_its_contacts(self):
        for name, expected in [("phone21.vcf", PHONE), ("oldphone_gbk.vcf", GBK), ("desktop30.vcf", DESKTOP),
                               ("modern40.vcf", MODERN), ("phone30_no_fn.vcf", NO_FN)]:
            group = self.new_group(name)
            self.assertEqual(self.import_files(group, fixture(name)), (0, ""), name)
            # The listing parses in the client after every import: every text is UTF-8.
            self.assertEqual(self.imported(group), expected, name)

    def test_bad_files_answer_code_1_and_the_good_files_of_the_call_are_stored(self):
        group = self.new_group("mixed")
        fifo = os.path.join(self.files, "pipe.vcf")
        os.mkfifo(fifo)
        bad = ["empty.vcf", "binary.vcf", "utf16.vcf", "unclosed.vcf"]
        for name in bad:
            code, text = self.import_files(group, fixture(name))
            self.assertEqual((code, text), (1, "导入的VCard文件:%s,属性为空\n" % fixture(name)), name)
        self.assertEqual(self.import_files(group, fixture("notes.txt")), (1, "导入的文件,不是VCard文件!"))
        self.assertEqual(self.import_files(group, fifo), (1, "导入的VCard文件:%s,不是普通文件\n" % fifo))
        self.assertEqual(self.contacts(), [])

        paths = [fixture("phone21.vcf")] + [fixture(n) for n in bad] + [fixture("modern40.vcf"), fixture("notes.txt")]
        self.assertEqual(self.import_files(group, *paths), (1, "导入的文件,不是VCard文件!"))
        self.assertEqual(self.imported(group), PHONE + MODERN)
        paths = [fixture("notes.txt"), fixture("desktop30.vcf"), fixture("empty.vcf"), fixture("oldphone_gbk.vcf")]
        self.assertEqual(self.import_files(group, *paths), (1, "导入的VCard文件:%s,属性为空\n" % fixture("empty.vcf")))
        self.assertEqual(self.imported(group), PHONE + MODERN + DESKTOP + GBK)

    def test_exported_contacts_import_back_equal(self):
        originals = [
            common_pb2.ContactInfo(display_name="张三", email="zhang@example.cn", tel="139 0000 1111",
                                   remark="第一行\r\n第二行\n第三行", company="示例; 公司", depart="研发;测试",
                                   title="经理", website="https://example.cn/a?b=1;c=2", qq="10001", wechat="zs"),
            common_pb2.ContactInfo(display_name="Note Taker", email="note@example.com",
                                   remark="Call at 10:30: bring the key; then =3D leave", company="Acme;",
                                   title="a;;"),
            common_pb2.ContactInfo(display_name="No Address", company="Solo"),
            common_pb2.ContactInfo(display_name="张三", email="zhang2@example.cn", remark="同名"),
            common_pb2.ContactInfo(display_name="a/b\\c:d", email="slash@example.com"),
        ]
        for contact in originals:
            contact.group_id = 1
            self.assertEqual(self.call("SaveContact", contact).code, 0)
        stored = self.contacts()
        folder = os.path.join(self.files, "export") + "/"
        os.makedirs(folder)
        answer = self.call("ExportContact", ab.ExportContactParams(contact_info=stored, file_path=folder))
        self.assertEqual((answer.code, answer.msg), (0, ""))
        names = sorted(os.listdir(folder))
        self.assertEqual(names, sorted(["张三.vcf", "Note Taker.vcf", "No Address.vcf", "张三 (2).vcf",
                                        "a_b_c_d.vcf"]))
        with open(os.path.join(folder, "Note Taker.vcf"), "rb") as f:
            self.assertIn(b"\r\nNOTE:Call at 10:30: bring the key; then =3D leave\r\n", f.read())

        for contact in stored:
            self.call("DeleteContact", common_pb2.ContactInfo(id=contact.id))
        group = self.new_group("round trip")
        self.assertEqual(self.import_files(group, *[os.path.join(folder, n) for n in names]), (0, ""))
        expected = sorted(fields(c) for c in stored)
        self.assertEqual(sorted(fields(c) for c in self.contacts()), expected)
        self.assertEqual({c.group_id for c in self.contacts()}, {group})

    def test_export_reports_the_file_it_cannot_write(self):
        ann = self.save(display_name="Ann", email="ann@example.com", group_id=1)
        bob = self.save(display_name="Bob", email="bob@example.com", group_id=1)
        missing = os.path.join(self.files, "missing") + "/"
        answer = self.call("ExportContact", ab.ExportContactParams(contact_info=[ann, bob], file_path=missing))
        self.assertEqual((answer.code, answer.msg), (1, "导出联系人失败:" + missing + "Bob.vcf"))
        self.assertFalse(os.path.exists(missing))


class ContactImportKillTest(unittest.TestCase):
    """kill -9 while a 20,000-card file is being stored: after a restart all or none of its cards.
    Each round imports a file of new addresses, killed a little later each time."""

    CARDS = 20000

    def write_file(self, inst, round_number):
        path = os.path.join(inst.root, "big%d.vcf" % round_number)
        with open(path, "w", newline="") as f:
            for i in range(self.CARDS):
                f.write("BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Card %d-%d\r\nEMAIL;INTERNET:card%d-%d@example.com\r\n"
                        "TEL;CELL;VOICE:+86 139 %08d\r\nNOTE:Note %d\r\nEND:VCARD\r\n"
                        % (round_number, i, round_number, i, i, i))
        return path

    def count(self, inst):
        process = inst.serve()
        stub = ab_grpc.AddressBookManagerStub(process.channel())
        count = len(stub.GetContactList(common_pb2.NullParam(), timeout=60).contact_info)
        process.kill()
        return count

    def test_import_is_all_or_nothing_across_kill_9(self):
        inst = h.Installation()
        self.addCleanup(inst.cleanup)
        stored = 0
        for round_number, delay in enumerate((0.02, 0.06, 0.1, 0.15, 0.25, 0.4)):
            path = self.write_file(inst, round_number)
            process = inst.serve()
            stub = ab_grpc.AddressBookManagerStub(process.channel())
            future = stub.ImportContact.future(ab.ImportContactParams(contact_group_id=1, file_path=[path]))
            try:
                finished = future.result(timeout=delay).code == 0
            except grpc.FutureTimeoutError:
                finished = False
            process.popen.kill()  # SIGKILL, while the channel still stands
            process.popen.wait()
            try:
                future.result(timeout=60)
            except grpc.RpcError:
                pass
            process.kill()
            count = self.count(inst)
            self.assertIn(count, (stored, stored + self.CARDS), "after a kill %.2f s into the import" % delay)
            if finished:
                self.assertEqual(count, stored + self.CARDS)
            print("killed %.2f s into the import: %s" % (delay, "all stored" if count > stored else "none stored"))
            stored = count
        # Left alone, the same kind of file goes in whole.
        path = self.write_file(inst, 99)
        process = inst.serve()
        stub = ab_grpc.AddressBookManagerStub(process.channel())
        answer = stub.ImportContact(ab.ImportContactParams(contact_group_id=1, file_path=[path]), timeout=300)
        self.assertEqual((answer.code, answer.msg), (0, ""))
        self.assertEqual(len(stub.GetContactList(common_pb2.NullParam(), timeout=60).contact_info),
                         stored + self.CARDS)


if __name__ == "__main__":
    unittest.main()
