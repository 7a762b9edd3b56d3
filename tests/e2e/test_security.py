"""The security engine's set-up in the running service: "setup.ini", the data version, the three
parameter-exchange attempts and the key server on loopback."""

import os
import re
import unittest

import plimo_harness as h

SETUP_KEYS = ["m_UseIBC", "m_UseIBCWithParam", "m_IBCAddressWithParam", "m_UseCrossDomain",
              "m_ExchangeServerIP", "m_ExchangeServerPort", "m_ExchangeServerSSLPort", "m_VerifyCertType",
              "m_DefaultIBCServer", "m_UseDefaultIBCServer", "m_SOAPTimeout", "m_IBCAddress", "m_IBCKey"]


def ini_keys(path):
    keys = []
    for line in h.read_text(path).split("\r\n"):
        if "=" in line and not line.startswith("#"):
            keys.append(line.split("=", 1)[0])
    return keys


class SecurityStartUpTest(unittest.TestCase):
    def stage(self):
        installation = h.Installation()
        self.addCleanup(installation.cleanup)
        return installation

    def log_text(self, inst):
        return h.read_text(inst.log_path()) if os.path.exists(inst.log_path()) else ""

    def test_fresh_user_dir_gets_setup_ini_and_data_version_without_network(self):
        inst = self.stage()
        inst.serve()
        setup = os.path.join(inst.user_dir, "setup.ini")
        h.wait_for(lambda: "RefreshDevices" in self.log_text(inst), what="the engine set-up")
        self.assertEqual(ini_keys(setup), SETUP_KEYS)
        self.assertIn("m_UseIBC=1\r\n", h.read_text(setup))
        self.assertEqual(h.read_text(os.path.join(inst.user_dir, "FerrixDataVersion")), "1")
        self.assertNotIn("ForceExchangeParameters", self.log_text(inst))
        self.assertTrue(os.path.isdir(os.path.join(inst.user_dir, "ibc")))

    def test_dataupdate_writes_the_data_version(self):
        inst = self.stage()
        self.assertEqual(inst.start("dataupdate").wait(), 0)
        self.assertEqual(h.read_text(os.path.join(inst.user_dir, "FerrixDataVersion")), "1")
        self.assertEqual(inst.start("dataupdate").wait(), 0)
        self.assertEqual(h.messages(inst.log_records(), "INFO").count("update FerrixDataVersion file ver:0 to 1"), 1)

    def test_with_parameter_mode_on_a_refused_port_tries_three_times(self):
        inst = self.stage()
        inst.write_setup({"m_UseIBC": "0", "m_UseIBCWithParam": "1",
                                    "m_IBCAddressWithParam": "127.0.0.1:%d" % h.free_port(),
                                    "m_SOAPTimeout": "2"})
        inst.serve()
        h.wait_for(lambda: "sdk ForceExchangeParameters error" in self.log_text(inst), what="the failed set-up")
        counts = re.findall(r"ForceExchangeParameters forceUpdate=0, ret=\d+, count=(\d)", self.log_text(inst))
        self.assertEqual(counts[:3], ["3", "2", "1"])
        self.assertNotIn("RefreshDevices", self.log_text(inst))

    def test_with_parameter_mode_exchanges_with_the_key_server(self):
        inst = self.stage()
        server = h.KeyServer(os.path.join(inst.root, "keyserver"))
        self.addCleanup(server.stop)
        inst.write_setup({"m_UseIBC": "0", "m_UseIBCWithParam": "1",
                                    "m_IBCAddressWithParam": server.address, "m_SOAPTimeout": "5"})
        inst.serve()
        h.wait_for(lambda: "RefreshDevices" in self.log_text(inst), what="the engine set-up")
        self.assertIn("ForceExchangeParameters forceUpdate=0, ret=1, count=3", self.log_text(inst))
        self.assertNotIn("sdk ForceExchangeParameters error", self.log_text(inst))
        self.assertIn("PARAMS", h.read_text(os.path.join(inst.root, "keyserver", "requests.log")))


if __name__ == "__main__":
    unittest.main()
