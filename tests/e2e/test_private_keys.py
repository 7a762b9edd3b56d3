"""The PrivateKeyManager service through gRPC against the key server program: key files, settings,
the key server's procedures, and USB keys plugged and pulled as real folders."""

import base64
import glob
import json
import os
import re
import unittest

import grpc

import plimo_harness as h

import common_pb2
import private_key_manager_pb2 as pk
import private_key_manager_pb2_grpc as pk_grpc
import plimo_test_hooks_pb2 as hooks_pb2
import plimo_test_hooks_pb2_grpc as hooks_grpc

SPECIAL_ACCOUNT = "BUILTIN_SPECIAL_ACCOUNT_0"
UNKNOWN_USER = 20020
WRONG_PASSWORD = 20021
WRONG_PIN = -93
NO_SUCH_KEY = -1012
SETUP_FAILED = -9999
INVALID_ARGUMENT = -1001


class ServiceCase(unittest.TestCase):
    """One installation with the test build, a key server and the service per test class."""

    usb_keys = False

    @classmethod
    def setUpClass(cls):
        cls.inst = h.Installation(hooks=True)
        try:
            cls.server = h.KeyServer(os.path.join(cls.inst.root, "keyserver"))
            cls.inst.use_key_server(cls.server, usb_keys=cls.usb_keys)
            cls.prepare()
            cls.process = cls.inst.serve()
        except Exception:
            cls.tearDownClass()
            raise
        channel = cls.process.channel()
        cls.keys = pk_grpc.PrivateKeyManagerStub(channel)
        cls.hooks = hooks_grpc.TestHooksStub(channel)

    @classmethod
    def prepare(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "server", None):
            cls.server.stop()
        cls.inst.cleanup()

    def call(self, rpc, **fields):
        return getattr(self.keys, rpc)(pk.PrivateKeyInfo(**fields), timeout=60)

    def enrol(self, identity, password):
        """Registers through the service, then activates with the mailed code (ferrix-usbkey does
        what a received verification mail would)."""
        self.assertEqual(self.call("RegisterPrivateKey", email=identity, **pw(password)).code, 1)
        serial = "SCR" + re.sub(r"[^A-Za-z0-9]", "", identity)
        h.UsbKey(self.inst, "Scratch", "3A1C", "0103", serial, "9&0&0", "scratch-pin",
                 keys=[(identity, password)], server=self.server)

    def account_setting(self, email, name):
        return self.hooks.AccountSetting(hooks_pb2.Blob(data=("%s\n%s" % (email, name)).encode()),
                                         timeout=30).data.decode()

    def cpu_id(self):
        logs = glob.glob(os.path.join(self.inst.user_dir, "logs", "engine*.txt"))
        for path in logs:
            found = re.search(r"global attribute 32 = ([0-9A-F]{16})", h.read_text(path))
            if found:
                return found.group(1)
        self.fail("no machine identifier in the engine log")

    def decoded_pin(self, email):
        stored = base64.b64decode(self.account_setting(email, "SM_LOCAL_PRIVATE_KEY"))
        key = self.cpu_id().encode()
        return bytes(b ^ key[i % len(key)] for i, b in enumerate(stored)).decode()

    def log_text(self):
        return h.read_text(self.inst.log_path())


def pw(value):
    """`pass` is a Python keyword: requests take it through a dictionary."""
    return {"pass": value}


class PrivateKeyFilesTest(ServiceCase):
    def test_register_leaves_a_code_mail(self):
        self.assertEqual(self.call("RegisterPrivateKey", email="reg@x.test", **pw("pw-reg")).code, 1)
        mails = [m for m in self.server.outbox() if "To: REG@X.TEST\r\n" in m]
        self.assertEqual(len(mails), 1)
        self.assertRegex(mails[0], r"X-IBC-VeriCode: \d{6}\r\n")

    def test_download_stores_the_pin_for_a_loaded_account_only(self):
        self.enrol("dl@x.test", "pw-dl")
        self.enrol("dl2@x.test", "pw-dl2")
        self.hooks.AddAccount(hooks_pb2.Blob(data=b"dl@x.test"), timeout=30)
        self.assertEqual(self.call("DownloadPrivateKey", email="dl@x.test", new_pass="", **pw("pw-dl")).code, 1)
        key_file = os.path.join(self.inst.user_dir, "ibc", "PrivateFiles", "DL@X.TEST", "private.se")
        self.assertTrue(os.path.exists(key_file))
        self.assertEqual(self.decoded_pin("dl@x.test"), "pw-dl")
        self.assertIn("dl@x.test update local private key pin code ok!", self.log_text())
        self.assertNotIn("pw-dl", self.log_text())
        # With new_pass the engine is set up first; no account: nothing stored.
        self.assertEqual(self.call("DownloadPrivateKey", email="dl2@x.test", new_pass="x", **pw("pw-dl2")).code, 1)
        self.assertEqual(self.account_setting("dl2@x.test", "SM_LOCAL_PRIVATE_KEY"), "")
        # ModifyPrivateKeyPwd: the key server and the key file, then the account's PIN.
        self.assertEqual(self.call("ModifyPrivateKeyPwd", email="dl@x.test", new_pass="pw-dl-new",
                                   **pw("pw-dl")).code, 1)
        self.assertEqual(self.decoded_pin("dl@x.test"), "pw-dl-new")
        self.assertIn("dl@x.test ModifyPrivateKeyPwd update local private key pin code ok!", self.log_text())
        # DeletePrivateKey upper-cases the address; "success" also on failure.
        answer = self.call("DeletePrivateKey", email="dl@x.test")
        self.assertEqual((answer.code, answer.msg), (1, "success"))
        self.assertFalse(os.path.exists(key_file))
        answer = self.call("DeletePrivateKey", email="dl@x.test")
        self.assertEqual((answer.code, answer.msg), (NO_SUCH_KEY, "success"))

    def test_wrong_password_answers_the_servers_code_and_stores_nothing(self):
        self.enrol("wrong@x.test", "pw-right")
        self.hooks.AddAccount(hooks_pb2.Blob(data=b"wrong@x.test"), timeout=30)
        self.assertEqual(self.call("DownloadPrivateKey", email="wrong@x.test", **pw("pw-wrong")).code, WRONG_PASSWORD)
        self.assertEqual(self.account_setting("wrong@x.test", "SM_LOCAL_PRIVATE_KEY"), "")
        self.assertEqual(self.call("DownloadPrivateKey", email="nobody@x.test", **pw("p")).code, 10001)
        self.assertEqual(self.call("DownloadPrivateKey", email="a" * 256, **pw("p")).code, INVALID_ARGUMENT)

    def test_user_exists_and_registration(self):
        self.enrol("exists@x.test", "pw-e")
        self.assertEqual(self.call("DownloadPrivateKey", email="exists@x.test", **pw("pw-e")).code, 1)
        self.assertEqual(self.call("isUserExist", email="exists@x.test").code, 1)
        self.assertEqual(self.call("isUserExist", email="nobody@x.test").code, 0)
        self.assertIn("SecurityManagerServiceImpl::isUserExist() return 1", self.log_text())
        self.assertEqual(self.call("isReg", email=SPECIAL_ACCOUNT).code, 1)
        self.assertEqual(self.call("isReg", email="exists@x.test").code, 1)
        self.assertEqual(self.keys.getKeyStorage(common_pb2.NullParam(), timeout=60).code, 1)

    def test_a_key_file_another_user_could_have_chosen_is_no_key(self):
        """A link to a copy of the key, or the key given to another user: not read, named in the log;
        a download then puts the user's own key in its place, the copy elsewhere untouched."""
        self.enrol("planted@x.test", "pw-p")
        self.assertEqual(self.call("DownloadPrivateKey", email="planted@x.test", **pw("pw-p")).code, 1)
        key_file = os.path.join(self.inst.user_dir, "ibc", "PrivateFiles", "PLANTED@X.TEST", "private.se")
        elsewhere = os.path.join(self.inst.root, "elsewhere")
        os.makedirs(elsewhere, exist_ok=True)
        copy = os.path.join(elsewhere, "private.se")
        plants = [("link", " is a symbolic link: not read")]
        if os.geteuid() == 0:
            plants.append(("another user's", " belongs to uid 54321, not to this user (uid 0): not read"))
        for plant, refusal in plants:
            with self.subTest(plant):
                with open(key_file, "rb") as f:
                    key = f.read()
                if plant == "link":
                    os.rename(key_file, copy)
                    os.symlink(copy, key_file)
                else:
                    os.chown(key_file, 54321, 54321)
                self.assertEqual(self.call("isUserExist", email="planted@x.test").code, 0)
                self.assertIn(key_file + refusal, self.log_text())
                self.assertEqual(self.call("DownloadPrivateKey", email="planted@x.test", **pw("pw-p")).code, 1)
                info = os.lstat(key_file)
                self.assertEqual((info.st_uid, oct(info.st_mode)), (os.geteuid(), oct(0o100600)))
                self.assertEqual(self.call("isUserExist", email="planted@x.test").code, 1)
                if plant == "link":
                    with open(copy, "rb") as f:
                        self.assertEqual(f.read(), key)

    def test_forget_and_invite_send_mails(self):
        self.enrol("forget@x.test", "pw-f")
        self.assertEqual(self.call("forgetPwd", email="forget@x.test").code, 1)
        self.assertTrue(any("To: FORGET@X.TEST\r\nSubject: Password reset" in m for m in self.server.outbox()))
        self.assertEqual(self.call("forgetPwd", email="stranger@x.test").code, UNKNOWN_USER)
        self.assertEqual(self.call("inviteMail", email="friend@x.test").code, 1)
        self.assertTrue(any("To: FRIEND@X.TEST\r\nSubject: Invitation" in m for m in self.server.outbox()))

    def test_verify_code_by_region_and_by_the_configured_server(self):
        self.enrol("two@x.test", "pw-two")
        answer = self.call("GetVerifyCode", email="two@x.test", region=self.server.address, **pw("pw-two"))
        self.assertEqual(answer.code, 0)
        self.assertNotEqual(answer.msg, "")
        answer = self.call("GetVerifyCode", email="two@x.test", region="", **pw("pw-two"))
        self.assertEqual(answer.code, 0)
        self.assertEqual(len([m for m in self.server.outbox() if "To: TWO@X.TEST\r\nSubject: Second-factor" in m]), 2)
        answer = self.call("GetVerifyCode", email="two@x.test", region=self.server.address, **pw("wrong"))
        self.assertEqual(answer.code, WRONG_PASSWORD)

    def test_settings_round_trip_and_the_engine_again_after_destruction(self):
        attrs = pk.EncryptGlobalAttrInfo(m_UseIBC="1", m_IBCAddress=self.server.address, m_IBCKey="0",
                                         m_VerifyCertType="vctNone", enhanced="7")
        answer = self.keys.SaveEncryptGlobalAttr(attrs, timeout=60)
        self.assertEqual((answer.code, answer.msg), (1, "success"))
        answer = self.keys.GetEncryptGlobalAttr(pk.EncryptGlobalAttrInfo(), timeout=60)
        self.assertEqual((answer.code, answer.msg), (1, "success"))
        settings = json.loads(answer.global_attr_str)
        self.assertEqual(settings["m_SOAPTimeout"], "7")
        self.assertEqual(settings["m_IBCAddress"], self.server.address)
        self.assertEqual(self.keys.destoryHandler(common_pb2.NullParam(), timeout=60).code, 1)
        self.assertEqual(self.keys.destoryHandler(common_pb2.NullParam(), timeout=60).code, 1)
        self.assertEqual(self.call("isReg", email="x@x.test").code, 1)  # sets the engine up again
        self.assertEqual(self.call("inviteMail", email="again@x.test").code, 1)

    def test_unimplemented_and_empty_rpcs(self):
        for rpc in ("ModifyUSBKeyPwd", "RegisterMail"):
            with self.assertRaises(grpc.RpcError) as caught:
                self.call(rpc, email="x@x.test")
            self.assertEqual(caught.exception.code(), grpc.StatusCode.UNIMPLEMENTED)
            self.assertEqual(caught.exception.details(), "")
        answer = self.keys.BindingPhone(pk.BindingPhoneParams(), timeout=60)
        self.assertEqual(answer, pk.PrivtKeyResponseResult())


class PlantedParametersTest(ServiceCase):
    """The key server's parameters the engine keeps in the key folder name the key server that is
    asked for an identity's key with its password: parameters another user could have chosen are not
    read (named in the log) and are asked of the configured server again."""

    @classmethod
    def prepare(cls):
        cls.inst.write_setup({"m_UseIBC": "0", "m_UseIBCWithParam": "1", "m_IBCAddressWithParam": cls.server.address,
                              "m_SOAPTimeout": "5", "m_IBCKey": "0"})

    def save_parameter_mode(self):
        """The settings of the parameter mode, saved as the front end saves them: unchanged, the
        stored parameters are used."""
        attrs = pk.EncryptGlobalAttrInfo(m_UseIBC="0", m_UseIBCWithParam="1", m_IBCAddressWithParam=self.server.address,
                                         m_IBCKey="0", m_VerifyCertType="vctNone", enhanced="5")
        self.assertEqual(self.keys.SaveEncryptGlobalAttr(attrs, timeout=60).code, 1)

    def logs(self):
        paths = [self.inst.log_path()] + glob.glob(os.path.join(self.inst.user_dir, "logs", "engine*.txt"))
        return "".join(h.read_text(path) for path in paths if os.path.exists(path))

    def test_parameters_another_user_could_have_chosen_choose_no_key_server(self):
        chosen = h.KeyServer(os.path.join(self.inst.root, "chosen"))
        self.addCleanup(chosen.stop)
        self.enrol("params@x.test", "pw-params")
        self.save_parameter_mode()
        params = os.path.join(self.inst.user_dir, "ibc", "params")
        stored = h.read_text(params)
        self.assertIn(self.server.address, stored)
        planted = stored.splitlines()[0] + "\n" + chosen.address + "\n"
        elsewhere = os.path.join(self.inst.root, "elsewhere-params")
        os.makedirs(elsewhere, exist_ok=True)
        plants = [("link", " is a symbolic link: not read"),
                  ("writable by all", " can be written by others (mode 0666): not read")]
        if os.geteuid() == 0:
            plants.append(("another user's", " belongs to uid 54321, not to this user (uid 0): not read"))
        for plant, refusal in plants:
            with self.subTest(plant):
                os.unlink(params)
                target = os.path.join(elsewhere, "params") if plant == "link" else params
                with open(target, "w") as f:
                    f.write(planted)
                os.chmod(target, 0o666 if plant == "writable by all" else 0o600)
                if plant == "link":
                    os.symlink(target, params)
                elif plant == "another user's":
                    os.chown(params, 54321, 54321)
                self.save_parameter_mode()
                self.assertTrue(params + refusal in self.logs(), "no line " + params + refusal)
                self.assertEqual(self.call("DownloadPrivateKey", email="params@x.test", **pw("pw-params")).code, 1)
                self.assertEqual(chosen.request_log(), "")
                info = os.lstat(params)
                self.assertEqual((info.st_uid, oct(info.st_mode)), (os.geteuid(), oct(0o100600)))
                self.assertIn(self.server.address, h.read_text(params))
                if plant == "link":
                    self.assertEqual(h.read_text(target), planted)


class PrivateKeySetupFailureTest(unittest.TestCase):
    def test_forget_answers_the_setup_code_without_asking_the_server(self):
        inst = h.Installation(hooks=True)
        self.addCleanup(inst.cleanup)
        server = h.KeyServer(os.path.join(inst.root, "keyserver"))
        self.addCleanup(server.stop)
        inst.write_setup({"m_UseIBC": "0", "m_UseIBCWithParam": "1",
                          "m_IBCAddressWithParam": "127.0.0.1:%d" % h.free_port(), "m_SOAPTimeout": "2"})
        keys = pk_grpc.PrivateKeyManagerStub(inst.serve().channel())
        self.assertEqual(keys.forgetPwd(pk.PrivateKeyInfo(email="f@x.test"), timeout=120).code, SETUP_FAILED)
        self.assertEqual(keys.inviteMail(pk.PrivateKeyInfo(email="f@x.test"), timeout=120).code, SETUP_FAILED)
        self.assertNotIn("FORGET", server.request_log())


KEY_A = dict(name="Key A", vid="3A1C", pid="0101", serial="FXA0001", prefix="7&1a2b3c4d&0", pin="pin-a")
KEY_B = dict(name="Key B", vid="3A1C", pid="0102", serial="FXB0002", prefix="7&5e6f7a8b&0", pin="pin-b")


class PrivateKeyUsbTest(ServiceCase):
    usb_keys = True

    @classmethod
    def prepare(cls):
        server = cls.server
        cls.key_a = h.UsbKey(cls.inst, keys=[("a@x.test", "pw-a")], server=server, **KEY_A)
        cls.key_b = h.UsbKey(cls.inst, keys=[("b@x.test", "pw-b"), ("c@x.test", "pw-c")], server=server, **KEY_B)

    def key_list(self):
        answer = self.call("GetPrivateKey")
        self.assertEqual((answer.code, answer.msg), (0, "success"))
        return answer.global_attr_str

    def test_usb_keys_through_the_service(self):
        self.assertEqual(self.keys.getKeyStorage(common_pb2.NullParam(), timeout=60).code, 2)
        answer = self.call("getDeviceInfo", email="a@x.test")
        self.assertEqual((answer.code, answer.msg), (1, "0"))
        self.key_a.plug()
        self.key_b.plug()
        listing = self.key_list()
        self.assertRegex(listing, r"^0,0,Key A,\\\\\?\\hid#vid_3a1c&pid_0101&mi_00#7&1a2b3c4d&0&0000#"
                                  r"\{4d1e55b2-f16f-11cf-88cb-001111000030\},A@X\.TEST\|KGC-[0-9a-f]+\|1\|\d+\|")
        self.assertIn(";1,0,Key B,", listing)
        self.assertIn("$$C@X.TEST|", listing)

        devices = "2;Key A;1;A@X.TEST;%s;Key B;2;B@X.TEST;C@X.TEST;%s"
        answer = self.call("getDeviceInfo", email="a@x.test")
        self.assertEqual((answer.code, answer.msg), (2, devices % ("1", "0")))

        answer = self.call("loginUSB", email="b@x.test", store_type="2", **pw("pin-b"))
        self.assertEqual((answer.code, answer.msg), (1, "2"))
        answer = self.call("loginUSB", email="a@x.test", store_type="abc", **pw("pin-a"))
        self.assertEqual((answer.code, answer.msg), (1, "1"))
        self.assertIn("loginUSB. slotString:abc", self.log_text())
        answer = self.call("getDeviceInfo", email="a@x.test")
        self.assertEqual((answer.code, answer.msg), (3, devices % ("1", "0")))
        answer = self.call("loginUSB", email="a@x.test", store_type="1", **pw("pin-wrong"))
        self.assertEqual(answer.code, WRONG_PIN)
        self.assertNotIn("pin-", self.log_text())

        # The first key's PIN changes; after a re-plug the new PIN opens it, the old does not.
        self.assertEqual(self.call("ChangeUSBKeyPassword", new_pass="pin-a-new", **pw("pin-a")).code, 1)
        os.rename(self.key_a.plugged, self.key_a.made)
        self.key_a.plug()
        self.assertEqual(self.call("loginUSB", email="a@x.test", store_type="1", **pw("pin-a")).code, WRONG_PIN)
        self.assertEqual(self.call("loginUSB", email="a@x.test", store_type="1", **pw("pin-a-new")).code, 1)

        # Identity B's key pulled: gone from the list.
        self.key_b.pull()
        listing = self.key_list()
        self.assertIn("A@X.TEST|", listing)
        self.assertNotIn("B@X.TEST", listing)
        self.assertNotIn("Key B", listing)
        self.assertEqual(self.call("loginUSB", email="x" * 256, store_type="1", **pw("pin-a-new")).code, INVALID_ARGUMENT)



class AccountDeletionUsbTest(ServiceCase):
    """An account whose identity is on a USB key: deleting the account logs the identity out, though
    the key stays plugged and no key file can be removed."""

    usb_keys = True

    @classmethod
    def prepare(cls):
        cls.key_a = h.UsbKey(cls.inst, keys=[("a@x.test", "pw-a")], server=cls.server, **KEY_A)

    def identity_use(self, identity):
        return self.hooks.IdentityUse(hooks_pb2.Blob(data=identity.encode()), timeout=60).data.decode()

    def test_deleting_the_account_logs_its_identity_out(self):
        import account_manager_pb2_grpc
        accounts = account_manager_pb2_grpc.AccountManagerStub(self.process.channel())
        self.key_a.plug()
        self.assertEqual(self.call("loginUSB", email="a@x.test", store_type="1", **pw("pin-a")).code, 1)
        account_id = self.hooks.AddStoredAccount(hooks_pb2.Account(email="a@x.test"), timeout=60).value
        self.assertGreater(account_id, 0)
        self.assertEqual(self.identity_use("a@x.test"), "sign=1 decrypt=1")

        answer = accounts.DeleteAccount(common_pb2.AccountInfo(id=account_id), timeout=60)
        self.assertEqual((answer.code, answer.msg), (0, "success"))
        used = dict(item.split("=") for item in self.identity_use("a@x.test").split())
        self.assertNotEqual(used["sign"], "1")
        self.assertNotEqual(used["decrypt"], "1")


if __name__ == "__main__":
    unittest.main()
