"""The launcher and its loader over a fake installation (see launcher_fixture)."""

import os
import signal
import stat
import time
import unittest

from launcher_fixture import NOBODY, FakeInstallation, is_root, login_uid_unset_possible, wait_for

# Run as root, the loader starts the front end as the invoking user: the tests name one.
AS_NOBODY = {"SUDO_UID": str(NOBODY), "SUDO_GID": str(NOBODY)} if is_root() else {}


class LauncherCase(unittest.TestCase):
    def setUp(self):
        self.install = FakeInstallation()
        self.addCleanup(self.install.cleanup)

    def run_launcher(self, *args, env=None):
        status, out, err = self.install.launch(*args, env=dict(AS_NOBODY, **(env or {})))
        self.assertEqual(status, 0, err)
        self.install.wait_loader_done()
        return out, err

    def loader_command_line(self):
        """The command line of the running loader copy of this installation."""
        loader = os.path.join(self.install.core, "PlimoLoader")
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink("/proc/%s/exe" % pid) == loader:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        return f.read().split(b"\0")[1:-1]
            except OSError:
                continue
        return None


class ArgumentsTest(LauncherCase):
    def test_without_arguments_the_loader_starts_at_once(self):
        self.run_launcher()
        wait_for(lambda: len(self.install.front_end_starts()) == 1, "the front end")

    def test_arguments_reach_the_loader_whole_and_the_delay_is_honoured(self):
        for args in (("7", "2500"), ("a b c", "2500")):
            with self.subTest(args=args):
                before = self.install.log_texts().count("exit Plimo Loader")
                status, _, err = self.install.launch(*args, env=AS_NOBODY)
                self.assertEqual(status, 0, err)
                seen = []
                wait_for(lambda: seen.append(self.loader_command_line()) or seen[-1] is not None,
                         "the loader to start")
                self.assertEqual(seen[-1], [a.encode() for a in args] + [b"loader"])
                # The loader is still waiting out its delay: it has not started its work.
                self.assertEqual(self.install.log_texts().count("start Plimo Loader..."), before)
                self.install.wait_loader_done(count=before + 1)

    def test_loader_copy_is_executable_and_recreated(self):
        loader = os.path.join(self.install.core, "PlimoLoader")
        with open(loader, "wb") as f:
            f.write(b"half a copy")  # what a launcher killed mid-copy could leave
        self.run_launcher()
        self.assertTrue(os.stat(loader).st_mode & stat.S_IXUSR)
        with open(loader, "rb") as a, open(os.path.join(self.install.core, "PlimoLaunch"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        wait_for(lambda: len(self.install.front_end_starts()) == 1, "the front end")

    def test_three_arguments_run_as_the_loader_itself(self):
        status, _, err = self.install.launch("1", "0", "loader", env=AS_NOBODY)
        self.assertEqual(status, 0, err)
        self.assertFalse(os.path.exists(os.path.join(self.install.core, "PlimoLoader")))
        texts = self.install.log_texts()
        self.assertNotIn("start Plimo Launch...", texts)
        self.assertIn("start Plimo Loader...", texts)
        wait_for(lambda: len(self.install.front_end_starts()) == 1, "the front end")

    def test_negative_or_foreign_delay_means_no_wait(self):
        for delay in ("-5000", "soon"):
            with self.subTest(delay=delay):
                status, _, err = self.install.launch("1", delay, "loader", env=AS_NOBODY)
                self.assertEqual(status, 0, err)
                self.assertIn("exit Plimo Loader", self.install.log_texts())

    def test_read_only_installation_does_the_loaders_work_itself(self):
        if is_root():
            # Root writes anyway: run as an ordinary user who may not write the folder.
            os.chown(self.install.records, NOBODY, NOBODY)
            status, _, err = self.install.launch(user=NOBODY)
        else:
            os.chmod(self.install.core, 0o555)
            self.addCleanup(os.chmod, self.install.core, 0o755)
            status, _, err = self.install.launch()
        self.assertEqual(status, 0, err)
        self.assertFalse(os.path.exists(os.path.join(self.install.core, "PlimoLoader")))
        wait_for(lambda: len(self.install.front_end_starts()) == 1, "the front end")


class RequiredFilesTest(LauncherCase):
    def test_missing_files_are_named_in_order_with_one_message(self):
        for missing in (["libferrix.so"], ["plimo", "libzolpex.so"]):
            with self.subTest(missing=missing):
                install = FakeInstallation()
                self.addCleanup(install.cleanup)
                for name in missing:
                    os.remove(os.path.join(install.core, name))
                status, _, err = install.launch(env=AS_NOBODY)
                self.assertEqual(status, 1)
                self.assertEqual([t for t in install.log_texts() if t.endswith(" not found")],
                                 [name + " not found" for name in missing])
                self.assertEqual(err.count("必要的文件没有找到"), 1)
                # One line, however many sentences it holds.
                self.assertIn("必要的文件没有找到，可能被安全软件删除！请重新安装，并在安全软件中添加信任!\n", err)
                self.assertFalse(os.path.exists(os.path.join(install.core, "PlimoLoader")))
                self.assertEqual(install.front_end_starts(), [])


class FrontEndTest(LauncherCase):
    def test_first_candidate_by_name_only(self):
        # "Plimo-a" sorts before "plimo-ui"; a folder and a file without execute bits never count.
        with open(os.path.join(self.install.app, "plimo-ui")) as f:
            self.install.write_executable(os.path.join(self.install.app, "Plimo-a"), f.read())
        self.install.write_executable(os.path.join(self.install.app, "plimo-notes.txt"), "x", mode=0o644)
        os.makedirs(os.path.join(self.install.app, "plimo-dir"))
        self.run_launcher()
        wait_for(lambda: len(self.install.front_end_starts()) >= 1, "the front end")
        time.sleep(0.3)
        starts = self.install.front_end_starts()
        self.assertEqual([s["name"] for s in starts], ["Plimo-a"])

    def test_a_name_with_a_line_end_is_one_line_of_the_log(self):
        # Whoever may add a file to the front end's folder chooses its name: it cannot add a line.
        name = "Plimo-a\n[2026.01.01 00:00:00]:forged\x1b[2K"
        with open(os.path.join(self.install.app, "plimo-ui")) as f:
            self.install.write_executable(os.path.join(self.install.app, name), f.read())
        out, _ = self.run_launcher()
        shown = os.path.join(self.install.app, "Plimo-a\\n[2026.01.01 00:00:00]:forged\\x1b[2K")
        self.assertIn(shown, self.install.log_texts())
        # The front end inherits the launcher's standard output and says "started" there when it
        # gets to it before the launcher ends: that line is its own.
        launcher_out = [line for line in out.splitlines() if line != "started"]
        for line in self.install.log_lines() + launcher_out:
            self.assertRegex(line, r"^\[\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d\]:")
            self.assertNotRegex(line, r"[\x00-\x08\x0a-\x1f\x7f]")

    def test_no_front_end_names_the_missing_one(self):
        os.remove(os.path.join(self.install.app, "plimo-ui"))
        out, _ = self.run_launcher()
        texts = self.install.log_texts()
        self.assertIn("Plimo.exe not found!!!", texts)
        self.assertTrue(any("找不到../Plimo, 请重新安装!" in t for t in texts))

    def test_second_loader_ends_at_once(self):
        self.install.add_package()
        self.install.slow(True)
        first = self.install.launch("1", "0", "loader", env=AS_NOBODY, wait=False)
        wait_for(lambda: self.install.package_runs() == 1, "the package to run")
        status, _, _ = self.install.launch("1", "0", "loader", env=AS_NOBODY)
        self.assertEqual(status, 0)
        self.assertIn("Plimo loader already runing! exit", self.install.log_texts())
        self.install.slow(False)
        first.communicate(timeout=30)
        self.assertEqual(self.install.package_runs(), 1)


@unittest.skipUnless(is_root(), "needs root for the private network namespace and another user")
class UpdateTest(LauncherCase):
    def assert_updated(self):
        self.assertEqual(self.install.package_runs(), 1)
        self.assertFalse(os.path.exists(os.path.join(self.install.update, "setup")))
        self.assertTrue(os.path.exists(os.path.join(self.install.core, "setup.bak")))
        self.assertIn("setup.exe exit, backup it setup.exe -> setup.exe.bak ...", self.install.log_texts())

    def assert_skipped(self):
        self.assertEqual(self.install.package_runs(), 0)
        self.assertTrue(os.path.exists(os.path.join(self.install.update, "setup")))
        self.assertIn("found setup.exe OK, but PLIMO already runing, abort this update", self.install.log_texts())
        wait_for(lambda: len(self.install.front_end_starts()) == 1, "the front end")

    def test_update_without_a_core_replaces_the_older_backup(self):
        with open(os.path.join(self.install.core, "setup.bak"), "w") as f:
            f.write("older")
        self.install.add_package()
        self.run_launcher()
        self.assert_updated()
        self.assertIn("remove previous update pack!", self.install.log_texts())
        with open(os.path.join(self.install.core, "setup.bak")) as f:
            self.assertIn("Counts its runs", f.read())
        wait_for(lambda: len(self.install.front_end_starts()) == 1, "the front end")

    def test_no_package(self):
        self.run_launcher()
        self.assertIn("setup.exe not found, check Plimo.exe...", self.install.log_texts())

    def test_update_skipped_while_any_core_of_the_installation_runs(self):
        for port, user in ((50051, None), (50077, None), (50051, NOBODY)):
            with self.subTest(port=port, user=user):
                install = self.install = FakeInstallation()
                self.addCleanup(install.cleanup)
                install.start_core(port=port, user=user)
                install.add_package()
                self.run_launcher()
                self.assert_skipped()

    def test_killed_loader_leaves_the_package_alone_and_the_next_start_finishes(self):
        self.install.add_package()
        self.install.slow(True)
        loader = self.install.launch("1", "0", "loader", env=AS_NOBODY, wait=False)
        wait_for(lambda: self.install.package_runs() == 1, "the package to run")
        loader.send_signal(signal.SIGKILL)
        loader.wait()
        # The package still runs and holds the loader's claim: no second copy starts.
        status, _, _ = self.install.launch(env=AS_NOBODY)
        self.assertEqual(status, 0)
        wait_for(lambda: "Plimo loader already runing! exit" in self.install.log_texts(), "the second loader")
        self.assertEqual(self.install.package_runs(), 1)
        self.install.slow(False)
        # Once the package has ended, the next start runs the pending package to completion.
        wait_for(self.package_ended, "the package to end")
        self.run_launcher()
        self.assertEqual(self.install.package_runs(), 2)
        self.assertTrue(os.path.exists(os.path.join(self.install.core, "setup.bak")))
        self.assertFalse(os.path.exists(os.path.join(self.install.update, "setup")))
        wait_for(lambda: len(self.install.front_end_starts()) == 1, "the front end")

    def package_ended(self):
        package = os.path.join(self.install.update, "setup").encode()
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if package in f.read():
                        return False
            except OSError:
                continue
        return True


@unittest.skipUnless(is_root(), "needs root to start the front end as another user")
class PrivilegeTest(LauncherCase):
    def test_root_with_an_invoking_user_starts_the_front_end_as_that_user(self):
        self.run_launcher()
        wait_for(lambda: len(self.install.front_end_starts()) == 1, "the front end")
        start = self.install.front_end_starts()[0]
        self.assertEqual((start["uid"], start["gid"], start["groups"]), (NOBODY, NOBODY, str(NOBODY)))
        self.assertEqual(start["cwd"], self.install.app)
        self.assertEqual((start["home"], start["user"]), ("/nonexistent", "nobody"))
        self.assertIn("GetProcessElevation: 1,2,1", self.install.log_texts())

    def test_root_with_nobody_to_fall_back_to_starts_nothing(self):
        if not login_uid_unset_possible():
            self.skipTest("this session's login uid cannot be cleared")
        status, _, err = self.install.launch(reset_login_uid=True)
        self.assertEqual(status, 0, err)
        self.install.wait_loader_done()
        texts = self.install.log_texts()
        self.assertIn("GetProcessElevation: 1,1,1", texts)
        self.assertIn("administrator TokenElevationTypeDefault", texts)
        self.assertTrue(any("not started as root" in t for t in texts))
        time.sleep(0.3)
        self.assertEqual(self.install.front_end_starts(), [])

    def test_ordinary_user_starts_it_as_themselves(self):
        os.chmod(self.install.core, 0o777)  # the ordinary user writes the loader copy and the log
        status, _, err = self.install.launch(user=NOBODY)
        self.assertEqual(status, 0, err)
        self.install.wait_loader_done()
        wait_for(lambda: len(self.install.front_end_starts()) == 1, "the front end")
        self.assertEqual(self.install.front_end_starts()[0]["uid"], NOBODY)
        self.assertIn("GetProcessElevation: 1,3,0", self.install.log_texts())


class LogTest(LauncherCase):
    def test_size_limit_and_line_format(self):
        logs = os.path.join(self.install.core, "logs")
        os.makedirs(logs)
        for size, kept in ((1048577, False), (1048576, True)):
            with self.subTest(size=size):
                with open(self.install.log_path(), "wb") as f:
                    f.write(b"x" * (size - 1) + b"\n")
                # One process: the launcher and its loader each apply the limit when they start.
                status, _, err = self.install.launch("1", "0", "loader", env=AS_NOBODY)
                self.assertEqual(status, 0, err)
                with open(self.install.log_path(), "rb") as f:
                    data = f.read()
                self.assertEqual(data.startswith(b"x" * 100), kept)
                lines = self.install.log_lines()[1 if kept else 0:]
                self.assertTrue(lines)
                for line in lines:
                    self.assertRegex(line, r"^\[\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d\]:\S")
                os.remove(self.install.log_path())


if __name__ == "__main__":
    unittest.main()
