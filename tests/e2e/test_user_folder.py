"""The user data folder and what the service keeps in it are its user's own: a folder another user
made, or a symbolic link where the service keeps its files, stops the start before anything is
written there; a folder of the user's that others could write to is made private. No folder the user
data folder lies in may be open to another user, who could rename it away once the service runs.
The front end's log folder beside the installation is pruned without ever following a link out of
it.

Another user's folders are made by root and given to `nobody` (the tests run as root; without root
they are skipped)."""

import os
import pwd
import re
import secrets
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import plimo_harness as h

NOBODY = 65534
USERS = 100  # a group of many users
ALICE_DIR = "data_6384e2b2184bcbf58eccf10ca7a6563c"
DAY = 86400
# What a refused start writes to standard error before the reason.
FATAL = "plimo FATAL: init user dir fail! exit return 1: "
KEEP_DAYS = 30


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def write(path, text=""):
    with open(path, "w") as f:
        f.write(text)


def make_old(path, days):
    when = time.time() - days * DAY
    os.utime(path, (when, when), follow_symlinks=False)


class UserFolderCase(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to give folders to another user")

    def stage(self, **kwargs):
        installation = h.Installation(**kwargs)
        self.addCleanup(installation.cleanup)
        return installation

    def victim(self, inst):
        """A folder of root's that only root may enter, empty."""
        folder = os.path.join(inst.root, "victim")
        os.makedirs(folder)
        os.chmod(folder, 0o700)
        return folder

    def start_refused(self, inst, env=None):
        """Starts the service, which must end with 1: its output."""
        process = inst.start("127.0.0.1:%d" % h.free_port(), env=env)
        self.assertEqual(process.wait(), 1, process.output())
        return process.output()


class ForeignUserFolderTest(UserFolderCase):
    def test_a_folder_of_another_user_stops_the_start_and_is_left_as_it_was(self):
        # Named by StorePath, or the default folder of the user's name in the installation.
        for named in (True, False):
            with self.subTest(store_path=named):
                if named:
                    inst = self.stage()
                    folder, shown, env = inst.user_dir, inst.user_dir, None
                else:
                    inst = self.stage(store_path=None, hooks=True)
                    folder, shown, env = inst.path(ALICE_DIR), ALICE_DIR, {"PLIMO_TEST_USER_NAME": "alice"}
                victim = self.victim(inst)
                # What another user would leave there: settings of their own and a link for the logs.
                os.makedirs(folder)
                write(os.path.join(folder, "setup.ini"), "[setup]\r\nm_IBCAddress=127.0.0.1:1\r\n")
                os.symlink(victim, os.path.join(folder, "logs"))
                for path in (folder, os.path.join(folder, "setup.ini"), os.path.join(folder, "logs")):
                    os.lchown(path, NOBODY, NOBODY)
                os.chmod(folder, 0o777)
                before = h.tree_snapshot(folder)

                output = self.start_refused(inst, env)
                self.assertIn(FATAL + "the user data folder %s is refused: %s belongs to uid %d, not to this "
                              "user (uid 0)\n" % (shown, shown, NOBODY), output)
                self.assertEqual(h.tree_snapshot(folder), before)
                self.assertEqual(mode_of(folder), 0o777)
                self.assertEqual(os.listdir(victim), [])


class OwnOpenUserFolderTest(UserFolderCase):
    def test_a_folder_of_the_user_open_to_others_is_made_private_and_served(self):
        inst = self.stage()
        os.makedirs(os.path.join(inst.user_dir, "logs"))
        os.makedirs(os.path.join(inst.user_dir, "CrossDomain"))
        os.chmod(inst.user_dir, 0o777)
        os.chmod(os.path.join(inst.user_dir, "logs"), 0o775)
        os.chmod(os.path.join(inst.user_dir, "CrossDomain"), 0o755)
        process = inst.serve()
        self.assertEqual(process.channel().unary_unary("/GRPC.SystemManager/test")(b"", timeout=30), b"")
        self.assertEqual(mode_of(inst.user_dir), 0o700)
        self.assertEqual(mode_of(os.path.join(inst.user_dir, "logs")), 0o700)
        self.assertEqual(mode_of(os.path.join(inst.user_dir, "CrossDomain")), 0o755)
        lines = ["%s could be written by group or others (mode 0777): made 0700" % inst.user_dir,
                 "%s/logs could be written by group or others (mode 0775): made 0700" % inst.user_dir]
        warnings = h.messages(inst.log_records(), "WARN")
        for line in lines:
            self.assertIn(line, warnings)
            self.assertIn("plimo WARN: " + line, process.output())
        self.assertEqual(process.interrupt(), 0)


class ControlCharacterNameTest(UserFolderCase):
    """A name another user chose may hold a line end or a terminal's escape: what the start writes
    about it on standard error and in the log is still one line each, the character spelled out, so
    that the name cannot add a line or a record of its own."""

    NAMES = [("x\nFATAL 2026-01-01 forged line by nobody", "x\\nFATAL 2026-01-01 forged line by nobody"),
             ("x\r\nFATAL forged", "x\\r\\nFATAL forged"),
             ("x\x1b[1A\x1b[2KFATAL forged\x7f", "x\\x1b[1A\\x1b[2KFATAL forged\\x7f")]

    def assertNoLineBegins(self, text, beginning):
        self.assertEqual([line for line in text.split("\n") if line.startswith(beginning)], [], text)

    def test_a_file_of_another_named_with_a_line_end_is_refused_in_one_line(self):
        for name, shown in self.NAMES:
            with self.subTest(name=name):
                inst = self.stage()
                os.makedirs(inst.user_dir)
                os.chmod(inst.user_dir, 0o777)
                theirs = os.path.join(inst.user_dir, name)
                write(theirs)
                os.chown(theirs, NOBODY, NOBODY)

                output = self.start_refused(inst)
                self.assertIn(FATAL + "the user data folder %s is refused: %s/%s belongs to uid %d, not to this "
                              "user (uid 0)\n" % (inst.user_dir, inst.user_dir, shown, NOBODY), output)
                self.assertNoLineBegins(output, "FATAL")
                self.assertNotIn("\r", output)
                self.assertNotIn("\x1b", output)

    def test_a_folder_renamed_with_a_line_end_is_closed_and_served_with_one_record(self):
        name = "b\n2026-12-17 02:00:00:000:ERROR: forged by nobody"
        shown = "b\\n2026-12-17 02:00:00:000:ERROR: forged by nobody"
        inst = self.stage()
        os.makedirs(os.path.join(inst.user_dir, name))
        os.chmod(os.path.join(inst.user_dir, name), 0o777)
        process = inst.serve()
        self.assertEqual(process.interrupt(), 0)
        self.assertEqual(mode_of(os.path.join(inst.user_dir, name)), 0o700)
        line = "%s/%s could be written by group or others (mode 0777): made 0700" % (inst.user_dir, shown)
        self.assertIn(line, h.messages(inst.log_records(), "WARN"))
        self.assertEqual([m for m in h.messages(inst.log_records()) if "forged" in m], [line])
        self.assertNoLineBegins(h.read_text(inst.log_path()), "2026-12-17 02:00:00:000")
        self.assertIn("plimo WARN: " + line + "\n", process.output())
        self.assertNoLineBegins(process.output(), "2026-12-17")


class PlantedLinkTest(UserFolderCase):
    def test_a_link_where_the_service_keeps_its_files_stops_the_start(self):
        for name, folder_mode in (("logs", 0o700), ("logs", 0o777), ("CrossDomain", 0o700), ("main.db", 0o700)):
            with self.subTest(link=name, mode=oct(folder_mode)):
                inst = self.stage()
                victim = self.victim(inst)
                os.makedirs(inst.user_dir)
                os.chmod(inst.user_dir, folder_mode)
                link = os.path.join(inst.user_dir, name)
                os.symlink(victim, link)

                output = self.start_refused(inst)
                self.assertIn(FATAL + "the user data folder %s is refused: %s is a symbolic link\n"
                              % (inst.user_dir, link), output)
                self.assertEqual(os.listdir(victim), [])
                self.assertEqual(os.readlink(link), victim)
                self.assertEqual(os.listdir(inst.user_dir), [name])


class PlantedWhileCheckedTest(UserFolderCase):
    """Another user plants an entry in an open user data folder right after the start has listed
    what the folder holds (the test build runs the planting there, as nobody): their own settings,
    or a link for the logs. The start closes the folder before it lists it, so that nothing it has
    not judged is served."""

    def test_an_entry_planted_after_the_listing_is_never_served(self):
        if shutil.which("setpriv") is None:
            self.skipTest("no setpriv here (Debian package util-linux)")
        plants = (("setup.ini", lambda victim: "printf '[setup]\\r\\nm_IBCAddress=127.0.0.1:1\\r\\n' > setup.ini"),
                  ("logs", lambda victim: "ln -s %s logs" % shlex.quote(victim)))
        for name, plant in plants:
            with self.subTest(planted=name):
                inst = self.stage(hooks=True)
                os.chmod(inst.root, 0o755)  # for nobody to reach the user data folder
                victim = made_folder(os.path.join(inst.root, "victim"), 0, 0, 0o777)
                os.makedirs(inst.user_dir)
                os.chmod(inst.user_dir, 0o777)
                command = "setpriv --reuid=%d --regid=%d --clear-groups sh -c %s" % (
                    NOBODY, NOBODY, shlex.quote("cd %s && %s" % (shlex.quote(inst.user_dir), plant(victim))))
                process = inst.serve(env={"PLIMO_TEST_WHEN_LISTED": inst.user_dir,
                                          "PLIMO_TEST_WHEN_LISTED_RUN": command})
                self.assertEqual(process.channel().unary_unary("/GRPC.SystemManager/test")(b"", timeout=30), b"")
                nobodys = [path for path, info in h.tree_snapshot(inst.user_dir).items() if info[1] == NOBODY]
                self.assertEqual(nobodys, [])
                self.assertFalse(os.path.islink(os.path.join(inst.user_dir, "logs")))
                self.assertEqual(os.listdir(victim), [])
                self.assertEqual(mode_of(inst.user_dir), 0o700)
                self.assertEqual(process.interrupt(), 0)


class TooManyFoldersTest(UserFolderCase):
    """The start holds a folder open for each folder on the way down and each folder it made 0700,
    1000 at most. Below a chain of 499 closed folders in a closed user data folder (500 held), 501
    open folders side by side (each made 0700 and held): the 501st would be the 1001st. The start is
    refused with a line that says so and how to get past it, never ended by a crash, and the folders
    are left as they were."""

    TOO_MANY = (" is not judged: the folders down to it are too deep or too wide to judge, as that would hold more "
                "than 1000 folders open at once (each folder on the way down, and each folder made 0700); 500 of "
                "them were open to others and made 0700 here: close the folders others may write to (chmod go-w, "
                "and no entry of an access ACL letting another user or group write), as one no one else may write "
                "to is held only while the start looks below it")

    def test_a_tree_too_deep_and_wide_to_judge_is_refused_saying_so(self):
        inst = self.stage()
        deepest = os.path.join(inst.user_dir, *["d"] * 499)
        os.makedirs(deepest, 0o700)
        for index in range(501):
            made_folder(os.path.join(deepest, "w%d" % index), 0, 0, 0o777)
        before = h.tree_snapshot(inst.user_dir)

        output = self.start_refused(inst)
        line = FATAL + "the user data folder %s is refused: %s/w" % (inst.user_dir, deepest)
        self.assertRegex(output, "(?m)^%s[0-9]+%s$" % (re.escape(line), re.escape(self.TOO_MANY)))
        self.assertEqual(h.tree_snapshot(inst.user_dir), before)


class FoldersAboveTest(UserFolderCase):
    OPEN = "can be written by others without the sticky bit (mode 0777)"
    THEIRS = "belongs to uid %d, neither to root nor to this user (uid 0)" % NOBODY

    def test_a_folder_on_the_way_open_to_another_user_stops_the_start_with_nothing_made(self):
        # The folder holding the user data folder: root's but open to all, or another user's own
        # (as one made first in the system's temporary folder would be); the user data folder there
        # already, or to be made. Or the installation, where the default folder and a relative
        # StorePath lie, open to all.
        cases = [(holder, present, None) for holder in ("open", "theirs") for present in (True, False)]
        cases += [("installation", present, store_path)
                  for present in (True, False) for store_path in (None, "mydata")]
        for holder, present, store_path in cases:
            with self.subTest(holder=holder, present=present, store_path=store_path):
                if holder == "installation":
                    inst = self.stage(store_path=store_path, hooks=True)
                    env = {"PLIMO_TEST_USER_NAME": "alice"}
                    folder = inst.dir
                    user_dir = inst.path(store_path or ALICE_DIR)
                    shown = store_path or ALICE_DIR
                    os.chmod(folder, 0o777)
                else:
                    inst = self.stage()
                    env = None
                    folder = os.path.join(inst.root, "shared")
                    os.makedirs(folder)
                    if holder == "theirs":
                        os.chown(folder, NOBODY, NOBODY)
                        os.chmod(folder, 0o755)
                    else:
                        os.chmod(folder, 0o777)
                    user_dir = shown = os.path.join(folder, "userdata")
                    inst.write("StorePath", user_dir)
                if present:
                    os.makedirs(user_dir)
                    os.chmod(user_dir, 0o700)
                before = h.tree_snapshot(folder)
                folder_mode = mode_of(folder)

                output = self.start_refused(inst, env)
                self.assertIn(FATAL + "the user data folder %s is refused: %s %s\n"
                              % (shown, os.path.realpath(folder), self.OPEN if holder != "theirs" else self.THEIRS),
                              output)
                self.assertEqual(h.tree_snapshot(folder), before)
                self.assertEqual(mode_of(folder), folder_mode)

    def test_folders_only_root_and_the_user_can_change_are_served(self):
        home = pwd.getpwuid(os.geteuid()).pw_dir
        if not os.path.isdir(home):
            self.skipTest("the user has no home folder")
        tmp_info = os.stat("/tmp")
        if tmp_info.st_uid != 0 or not tmp_info.st_mode & stat.S_ISVTX:
            self.skipTest("/tmp is no sticky folder of root's")
        in_home = tempfile.mkdtemp(prefix="plimo-e2e-", dir=home)
        self.addCleanup(shutil.rmtree, in_home, True)
        in_tmp = os.path.join("/tmp", "plimo-e2e-sticky-%d-%s" % (os.getpid(), secrets.token_hex(4)))
        self.addCleanup(shutil.rmtree, in_tmp, True)
        link = os.path.join(home, "plimo-e2e-link-%d-%s" % (os.getpid(), secrets.token_hex(4)))
        self.addCleanup(os.unlink, link)
        # (where StorePath names, where the folder then really lies)
        cases = [(in_tmp, in_tmp), (os.path.join(in_home, "userdata"), os.path.join(in_home, "userdata"))]
        linked = self.stage()
        target = os.path.join(linked.root, "elsewhere")
        os.makedirs(target)
        os.symlink(target, link)
        cases.append((os.path.join(link, "userdata"), os.path.join(target, "userdata")))
        for store_path, real in cases:
            with self.subTest(store_path=store_path):
                inst = linked if store_path.startswith(link) else self.stage()
                inst.write("StorePath", store_path)
                process = inst.serve()
                self.assertEqual(process.channel().unary_unary("/GRPC.SystemManager/test")(b"", timeout=30), b"")
                self.assertIn("StorePath : user_dir_path:" + store_path, h.messages(inst.log_records(real)))
                self.assertEqual(process.interrupt(), 0)


def made_folder(path, owner, group, mode, acl=None):
    """A folder given to the owner and group with the mode (and, when given, the access ACL entries
    of setfacl -m, which then shows its mask in the group bits)."""
    os.mkdir(path)
    os.chown(path, owner, group)
    os.chmod(path, mode)
    if acl:
        h.run_checked(["setfacl", "-m", acl, path])
    return path


BOM = b"\xef\xbb\xbf"


def installation_of(base):
    """The installation folder of a start-time case whose folders lie in base."""
    return os.path.join(os.path.dirname(base), "install")


def store_file(base):
    return os.path.join(installation_of(base), "StorePath")


def sparse_store_path(text, size=1 << 30):
    """A StorePath of the text followed by a hole up to size bytes: large, but no room on the disk."""
    def make(path):
        with open(path, "wb") as f:
            f.write(text)
            f.truncate(size)
    return make


def planted_link(path, target, owner):
    os.symlink(target, path)
    os.lchown(path, owner, owner)
    return path


class StartTimeRuleCase(UserFolderCase):
    """Start-time shapes of the folders above and at the user data folder, through the real service:
    refused with exit 1 and nothing made or changed, or served. The other user is nobody."""

    LINK_REFUSED = ("%s is a symbolic link of uid %d, neither root's nor this user's, in a folder another user "
                    "may write to")

    def setUp(self):
        super().setUp()
        if shutil.which("setfacl") is None:
            self.skipTest("no setfacl here (Debian package acl)")

    # Each case stages its folders in `base` for the user (uid, gid) the service runs as, another
    # user `other` beside them; it answers StorePath and what the start must do: ("refused", the
    # reason after "is refused: ") or ("served", the folder that then holds the user's data).
    def link_of_another_in_a_group_sticky_folder(self, base, me, other):
        shared = made_folder(os.path.join(base, "shared"), 0, 100, 0o1775)
        good = made_folder(os.path.join(base, "good"), me[0], me[1], 0o755)
        link = planted_link(os.path.join(shared, "x"), good, other)
        return os.path.join(link, "ud"), ("refused", self.LINK_REFUSED % (link, other))

    def link_of_another_in_a_sticky_folder(self, base, me, other):
        tmp = made_folder(os.path.join(base, "tmp"), 0, 0, 0o1777)
        good = made_folder(os.path.join(base, "good"), me[0], me[1], 0o755)
        link = planted_link(os.path.join(tmp, "x"), good, other)
        return os.path.join(link, "ud"), ("refused", self.LINK_REFUSED % (link, other))

    def link_of_the_user_in_a_sticky_folder(self, base, me, other):
        tmp = made_folder(os.path.join(base, "tmp"), 0, 0, 0o1777)
        good = made_folder(os.path.join(base, "good"), me[0], me[1], 0o755)
        link = planted_link(os.path.join(tmp, "x"), good, me[0])
        return os.path.join(link, "ud"), ("served", os.path.join(good, "ud"))

    def link_of_another_in_a_closed_folder(self, base, me, other):
        mine = made_folder(os.path.join(base, "mine"), me[0], me[1], 0o755)
        good = made_folder(os.path.join(base, "good"), me[0], me[1], 0o755)
        link = planted_link(os.path.join(mine, "x"), good, other)
        return os.path.join(link, "ud"), ("served", os.path.join(good, "ud"))

    def acl_entry_of_another_above(self, base, me, other):
        above = made_folder(os.path.join(base, "above"), me[0], me[1], 0o755, "u:%d:rwx" % other)
        return os.path.join(above, "ud"), (
            "refused", "%s can be written by uid %d through its ACL without the sticky bit (mode 0775)" % (above, other))

    def acl_entry_of_another_above_a_sticky_folder(self, base, me, other):
        above = made_folder(os.path.join(base, "above"), me[0], me[1], 0o1755, "u:%d:rwx" % other)
        return os.path.join(above, "ud"), ("served", os.path.join(above, "ud"))

    def missing_then_up_to_an_open_folder(self, base, me, other):
        good = made_folder(os.path.join(base, "good"), me[0], me[1], 0o755)
        opened = made_folder(os.path.join(base, "open"), 0, 0, 0o777)
        return os.path.join(good, "missing/../../open/ud"), (
            "refused", "%s can be written by others without the sticky bit (mode 0777)" % opened)

    def missing_then_up_to_a_folder_of_another(self, base, me, other):
        good = made_folder(os.path.join(base, "good"), me[0], me[1], 0o755)
        theirs = made_folder(os.path.join(base, "theirs"), other, other, 0o755)
        return os.path.join(good, "missing/../../theirs/ud"), (
            "refused", "%s belongs to uid %d, neither to root nor to this user (uid %d)" % (theirs, other, me[0]))

    def missing_then_up_to_a_closed_folder(self, base, me, other):
        good = made_folder(os.path.join(base, "good"), me[0], me[1], 0o755)
        mine = made_folder(os.path.join(base, "mine"), me[0], me[1], 0o755)
        return os.path.join(good, "missing/../../mine/ud"), ("served", os.path.join(mine, "ud"))

    def sticky_user_folder(self, base, me, other):
        ud = made_folder(os.path.join(base, "ud"), me[0], me[1], 0o1777)
        return ud, ("refused", "%s is a shared folder (sticky bit, mode 1777)" % ud)

    def group_shared_user_folder(self, base, me, other):
        ud = made_folder(os.path.join(base, "ud"), me[0], 8, 0o2775)
        return ud, ("refused", "%s is a shared folder (writable by group 8, not this user's private group, mode 2775)"
                    % ud)

    def user_folder_with_an_acl_entry_of_another(self, base, me, other):
        ud = made_folder(os.path.join(base, "ud"), me[0], me[1], 0o755, "u:%d:rwx" % other)
        return ud, ("refused", "%s is a shared folder (writable by uid %d through its ACL, mode 0775)" % (ud, other))

    def open_user_folder_holding_a_file_of_another(self, base, me, other):
        ud = made_folder(os.path.join(base, "ud"), me[0], me[1], 0o777)
        theirs = os.path.join(ud, "setup.ini")
        write(theirs, "[setup]\r\nm_IBCAddress=127.0.0.1:1\r\n")
        os.chown(theirs, other, other)
        return ud, ("refused", "%s belongs to uid %d, not to this user (uid %d)" % (theirs, other, me[0]))

    def open_user_folder_of_the_user(self, base, me, other):
        ud = made_folder(os.path.join(base, "ud"), me[0], me[1], 0o777)
        return ud, ("served", ud)

    # A folder anyone may write to below closed ones (a mail folder in its account) is closed and
    # judged as one right below the user data folder; the case's last items are the folders that a
    # served start must have made 0700.
    @staticmethod
    def open_mail_folder_below_closed_ones(base, me):
        """A closed user data folder, a closed account folder in it and an open mail folder in that."""
        ud = made_folder(os.path.join(base, "ud"), me[0], me[1], 0o700)
        account = made_folder(os.path.join(ud, "account"), me[0], me[1], 0o755)
        return ud, made_folder(os.path.join(account, "mail"), me[0], me[1], 0o777)

    def open_folder_below_closed_ones_holding_a_file_of_another(self, base, me, other):
        ud, mail = self.open_mail_folder_below_closed_ones(base, me)
        theirs = os.path.join(mail, "1.eml")
        write(theirs, "Subject: planted\r\n\r\n")
        os.chown(theirs, other, other)
        return ud, ("refused", "%s belongs to uid %d, not to this user (uid %d)" % (theirs, other, me[0]))

    def open_folder_below_closed_ones_of_the_user(self, base, me, other):
        ud, mail = self.open_mail_folder_below_closed_ones(base, me)
        own = os.path.join(mail, "1.eml")
        write(own, "Subject: kept\r\n\r\n")
        os.chown(own, me[0], me[1])
        os.chmod(own, 0o600)
        return ud, ("served", ud, mail)

    # What lies in an open user data folder must not be changeable by another user once it is
    # served: a second name of a file (left by a link whose first name may be anywhere), a file
    # others may write through its mode bits or its ACL.
    def open_user_folder_holding_a_file_with_two_links(self, base, me, other):
        ud = made_folder(os.path.join(base, "ud"), me[0], me[1], 0o777)
        elsewhere = made_folder(os.path.join(base, "elsewhere"), me[0], me[1], 0o755)
        first = os.path.join(elsewhere, "settings")
        write(first, "[setup]\r\nm_IBCAddress=127.0.0.1:1\r\n")
        os.chown(first, me[0], me[1])
        os.chmod(first, 0o600)
        os.link(first, os.path.join(ud, "setup.ini"))
        return ud, ("refused", "%s/setup.ini has 2 links: another name of it may lie anywhere on the file system" % ud)

    def open_user_folder_holding_a_file_others_may_write(self, base, me, other):
        ud = made_folder(os.path.join(base, "ud"), me[0], me[1], 0o777)
        planted = os.path.join(ud, "setup.ini")
        write(planted, "[setup]\r\n")
        os.chown(planted, me[0], me[1])
        os.chmod(planted, 0o666)
        return ud, ("refused", "%s can be written by others (mode 0666)" % planted)

    def open_user_folder_holding_a_file_a_group_may_write(self, base, me, other):
        ud = made_folder(os.path.join(base, "ud"), me[0], me[1], 0o777)
        planted = os.path.join(ud, "setup.ini")
        write(planted, "[setup]\r\n")
        os.chown(planted, me[0], USERS)
        os.chmod(planted, 0o660)
        return ud, ("refused", "%s can be written by group %d, not this user's private group (mode 0660)"
                    % (planted, USERS))

    def open_user_folder_holding_a_file_with_an_acl_entry_of_another(self, base, me, other):
        ud = made_folder(os.path.join(base, "ud"), me[0], me[1], 0o777)
        planted = os.path.join(ud, "setup.ini")
        write(planted, "[setup]\r\n")
        os.chown(planted, me[0], me[1])
        os.chmod(planted, 0o644)
        h.run_checked(["setfacl", "-m", "u:%d:rw" % other, planted])
        return ud, ("refused", "%s can be written by uid %d through its ACL (mode 0664)" % (planted, other))

    # StorePath's text is taken byte for byte, as every later use of the path takes it; a text
    # that cannot be taken so refuses the start with nothing made.
    def store_path_not_utf8(self, base, me, other):
        # Another user's folder named as the text would read with U+FFFD in place of the byte.
        shared = made_folder(os.path.join(base, "ww"), 0, 0, 0o1777)
        sibling = made_folder(os.path.join(shared, "ud\ufffd"), other, other, 0o777)
        store_path = os.fsencode(os.path.join(shared, "ud")) + b"\xff"
        offset = len(store_path) - 1
        return store_path, ("fatal", "%s is not valid UTF-8 (byte 0xff at offset %d)" % (store_file(base), offset),
                            sibling)

    def store_path_with_a_byte_order_mark(self, base, me, other):
        ud = os.path.join(made_folder(os.path.join(base, "mine"), me[0], me[1], 0o755), "ud")
        return BOM + ud.encode(), ("served", ud)

    def store_path_with_a_byte_order_mark_and_data_where_it_was_read_before(self, base, me, other):
        ud = os.path.join(base, "ud")
        # Read with the mark, the absolute path was one relative to the installation.
        older = os.path.join(installation_of(base), "\ufeff") + ud
        os.makedirs(older)
        write(os.path.join(older, "main.db"), "the user's mail")
        for parent, folders, files in os.walk(os.path.join(installation_of(base), "\ufeff")):
            for name in [parent] + [os.path.join(parent, f) for f in files]:
                os.chown(name, me[0], me[1])
        return BOM + ud.encode(), ("fatal", "StorePath names the user data folder %s, but %s, where an older version "
                                            "took it to be, holds data: move that data to the folder StorePath "
                                            "names, or remove it" % (ud, older))

    def store_path_with_white_space_before_an_absolute_path(self, base, me, other):
        ud = os.path.join(base, "ud")
        return b"  " + ud.encode(), ("fatal", "%s starts with white space before the absolute path %s"
                                     % (store_file(base), ud))

    def store_path_of_two_lines(self, base, me, other):
        ud = os.path.join(base, "ud")
        return (ud + "\nmore\n").encode(), ("fatal", "%s holds a control character (U+000A at offset %d)"
                                             % (store_file(base), len(ud.encode())))

    # No more of StorePath is read than a path with a byte-order mark and a line end can take: a
    # large file is decided on its beginning, at once.
    def store_path_a_path_a_zero_byte_and_a_hole_of_1_gb(self, base, me, other):
        ud = os.path.join(made_folder(os.path.join(base, "mine"), me[0], me[1], 0o755), "ud")
        return sparse_store_path(ud.encode() + b"\0"), ("served", ud)

    def store_path_longer_than_any_path(self, base, me, other):
        return sparse_store_path(b"/" + b"a" * (4096 + 99)), (
            "fatal", "%s holds more than 4100 bytes without a zero byte: longer than any path (PATH_MAX is 4096)"
            % store_file(base))

    def store_path_a_fifo(self, base, me, other):
        # Read as a file, it would hold the start for good: the start must end within the wait.
        return (lambda path: os.mkfifo(path, 0o644)), ("fatal", "%s is no regular file (a FIFO)" % store_file(base))

    def store_path_a_folder(self, base, me, other):
        return (lambda path: os.mkdir(path, 0o755)), ("fatal", "%s is no regular file (a folder)" % store_file(base))

    def store_path_closed_to_the_user(self, base, me, other):
        ud = made_folder(os.path.join(base, "ud"), me[0], me[1], 0o700)

        def closed(path):
            write(path, ud)
            os.chmod(path, 0o600)
        if me[0] == 0:
            return closed, ("served", ud)
        return closed, ("fatal", "open(%s) failed: Permission denied" % store_file(base))

    def user_folder_in_a_folder_the_user_may_not_write(self, base, me, other):
        closed = made_folder(os.path.join(base, "closed"), 0, 0, 0o755)
        ud = os.path.join(closed, "ud")
        if me[0] == 0:
            return ud, ("served", ud)
        return ud, ("refused", "mkdirat(%s) failed: Permission denied" % ud)

    # The path's length is judged before anything is made on it, with room for the longest path the
    # start makes below the user data folder (a crash dump's, a journal entry's).
    def a_path_of_two_hundred_folders(self, base, me, other):
        # Longer than PATH_MAX: StorePath itself holds more than any path can be.
        ud = os.path.join(base, *["f%019d" % n for n in range(200)])
        return ud, ("fatal", "%s holds more than 4100 bytes without a zero byte: longer than any path (PATH_MAX is "
                             "4096)" % store_file(base))

    def a_path_with_no_room_for_what_the_start_makes(self, base, me, other):
        ud = base
        while len(ud) < 4096 - 60:
            ud = os.path.join(ud, "f" * min(200, 4096 - 60 - len(ud)))
        return ud, ("refused_start", "the path %s... is %d bytes long: with the " % (ud[:64], len(ud)))

    # The databases open their files under the path as they read it, links followed: however short
    # the path given, a folder too deep for their longest file ("/calendars.db-journal", 21 bytes,
    # within PATH_MAX) refuses the start.
    def a_link_to_a_folder_too_deep_for_the_databases(self, base, me, other):
        deep = made_folder(os.path.join(base, "deep"), 0, 0, 0o755)
        while len(deep) < 4080:
            deep = made_folder(os.path.join(deep, "d" * min(200, 4080 - len(deep) - 1)), 0, 0, 0o755)
        os.symlink(deep, os.path.join(base, "short"))
        ud = os.path.join(deep, "ud")
        return os.path.join(base, "short", "ud"), (
            "refused_start", "as the databases read it (links followed, \".\" and \"..\" dropped), the path %s... is "
                             "%d bytes long: with /calendars.db-journal it is %d, more than the 4095 bytes of a path "
                             "they can open\n" % (ud[:64], len(ud), len(ud) + 21))

    def a_name_longer_than_name_max(self, base, me, other):
        ud = os.path.join(base, "n" * 256, "ud")
        return ud, ("refused", "the path %s has a name of 256 bytes (%s...), more than NAME_MAX (255)" % (ud, "n" * 32))

    # Without /proc the start cannot know its own folder, where StorePath and every relative path
    # lie: it says so rather than reading them in the folder it was started from.
    def started_without_proc(self, base, me, other):
        ud = made_folder(os.path.join(base, "ud"), me[0], me[1], 0o700)
        return ud, ("fatal_without_proc",
                    "the executable's folder is not known: readlink(/proc/self/exe) failed: No such file or directory")

    # The folders' rule, and what StorePath and the path may be: two tables, run as two tests each.
    RULE_CASES = [link_of_another_in_a_group_sticky_folder, link_of_another_in_a_sticky_folder,
                  link_of_the_user_in_a_sticky_folder, link_of_another_in_a_closed_folder,
                  acl_entry_of_another_above, acl_entry_of_another_above_a_sticky_folder,
                  missing_then_up_to_an_open_folder, missing_then_up_to_a_folder_of_another,
                  missing_then_up_to_a_closed_folder, sticky_user_folder, group_shared_user_folder,
                  user_folder_with_an_acl_entry_of_another, open_user_folder_holding_a_file_of_another,
                  open_user_folder_of_the_user, open_folder_below_closed_ones_holding_a_file_of_another,
                  open_folder_below_closed_ones_of_the_user, open_user_folder_holding_a_file_with_two_links,
                  open_user_folder_holding_a_file_others_may_write, open_user_folder_holding_a_file_a_group_may_write,
                  open_user_folder_holding_a_file_with_an_acl_entry_of_another]
    PATH_CASES = [store_path_not_utf8, store_path_with_a_byte_order_mark,
                  store_path_with_a_byte_order_mark_and_data_where_it_was_read_before,
                  store_path_with_white_space_before_an_absolute_path, store_path_of_two_lines,
                  store_path_a_path_a_zero_byte_and_a_hole_of_1_gb, store_path_longer_than_any_path, store_path_a_fifo,
                  store_path_a_folder, store_path_closed_to_the_user, user_folder_in_a_folder_the_user_may_not_write,
                  a_path_of_two_hundred_folders, a_path_with_no_room_for_what_the_start_makes,
                  a_link_to_a_folder_too_deep_for_the_databases, a_name_longer_than_name_max, started_without_proc]

    def start_without_proc(self, inst, user):
        """Starts the service as the user in a mount namespace of its own without /proc; skips where
        no such namespace can be made here."""
        probe = subprocess.run(["/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                "umount -l /proc && test ! -e /proc/self"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if probe.returncode != 0:
            self.skipTest("no mount namespace without /proc here: " + probe.stdout.decode(errors="replace"))
        uid, gid = user or (os.geteuid(), os.getegid())
        # The user is taken only once /proc is gone, which needs root.
        become = ("import os, sys; os.setgroups([]); os.setgid(%d); os.setuid(%d); "
                  "os.execv(sys.argv[1], sys.argv[1:])" % (gid, uid))
        argv = ["/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                'umount -l /proc && exec "$@"', "sh", sys.executable, "-c", become, inst.path("plimo"),
                "127.0.0.1:%d" % h.free_port()]
        output_path = os.path.join(inst.root, "without-proc.out")
        # The loader finds the installation's libraries through /proc/self/exe ($ORIGIN): without
        # /proc they are named to it.
        env = dict(os.environ, LD_LIBRARY_PATH=inst.dir, FERRIX_DEVICE_DIR=inst.device_dir)
        with open(output_path, "wb") as output:
            popen = subprocess.Popen(argv, cwd=inst.root, env=env, stdin=subprocess.DEVNULL, stdout=output,
                                     stderr=subprocess.STDOUT)
        self.addCleanup(lambda: popen.poll() is not None or (popen.kill(), popen.wait()))
        return popen, lambda: h.read_text(output_path)

    def serve_as(self, inst, user, user_dir):
        """Starts the service as the user until its log in user_dir says it listens: it answers no
        other user's connection, the harness's included. Where another program took the port first,
        another port is tried."""
        for attempt in range(3):
            process = inst.start("127.0.0.1:%d" % h.free_port(), user=user)
            listening = "Server listening on " + process.address
            log = inst.log_path(user_dir)
            h.wait_for(lambda: process.popen.poll() is not None or
                       (os.path.exists(log) and listening in h.messages(inst.log_records(user_dir))),
                       what=listening)
            if process.popen.poll() is None:
                return process
            self.assertIn(process.popen.returncode, (0, 255), process.output())
        self.fail("no free port within 3 attempts")

    def check_every_shape(self, user, cases):
        """Every case for the service run as user ((uid, gid), or None: as the harness, root)."""
        me = user or (os.geteuid(), os.getegid())
        other = NOBODY
        for case in cases:
            with self.subTest(case=case.__name__):
                inst = self.stage()
                os.chmod(inst.root, 0o755)  # for the ordinary user to reach the installation
                base = made_folder(os.path.join(inst.root, "case"), 0, 0, 0o755)
                # `more`: folders a refused start leaves empty, or a served one makes 0700.
                store_path, (outcome, detail, *more) = case(self, base, me, other)
                os.unlink(inst.path("StorePath"))
                if callable(store_path):
                    store_path(inst.path("StorePath"))
                else:
                    with open(inst.path("StorePath"), "wb") as f:
                        f.write(os.fsencode(store_path))
                before = h.tree_snapshot(base)
                installation = h.tree_snapshot(inst.dir)
                if outcome != "served":
                    # A refused start ends at once; one that serves or hangs instead fails here.
                    if outcome == "fatal_without_proc":
                        outcome = "fatal"
                        popen, output = self.start_without_proc(inst, user)
                    else:
                        process = inst.start("127.0.0.1:%d" % h.free_port(), user=user)
                        popen, output = process.popen, process.output
                    try:
                        status = popen.wait(timeout=15)
                    except subprocess.TimeoutExpired:
                        self.fail("the start did not end within 15 s: " + output())
                    self.assertEqual(status, 1, output())
                    line = {"refused": FATAL + "the user data folder %s is refused: %s\n",
                            "refused_start": FATAL + "the user data folder %s is refused: %s",
                            "fatal": FATAL + "%s%s\n"}[outcome]
                    shown = "" if outcome == "fatal" else os.fsdecode(store_path)
                    self.assertIn(line % (shown, detail), output())
                    self.assertEqual(h.tree_snapshot(base), before)
                    self.assertEqual(h.tree_snapshot(inst.dir), installation)
                    for folder in more:
                        self.assertEqual(os.listdir(folder), [])
                else:
                    process = self.serve_as(inst, user, detail)
                    info = os.lstat(detail)
                    self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode)), (me[0], 0o700))
                    for folder in more:
                        self.assertEqual(mode_of(folder), 0o700, folder)
                    self.assertEqual(process.interrupt(), 0)


class StartTimeRuleAsRootTest(StartTimeRuleCase):
    def test_each_shape_is_refused_with_nothing_made_or_served(self):
        self.check_every_shape(None, self.RULE_CASES)


class StartTimePathAsRootTest(StartTimeRuleCase):
    def test_each_shape_is_refused_with_nothing_made_or_served(self):
        self.check_every_shape(None, self.PATH_CASES)


class AsMadeUserCase(StartTimeRuleCase):
    """As an ordinary user with a private group, made for the run."""

    USER = "plimo-e2e-%d" % os.getpid()

    @staticmethod
    def run_quietly(argv):
        return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0

    @classmethod
    def setUpClass(cls):
        cls.made_user = False
        if os.geteuid() != 0:
            return
        # Users left by runs that were killed before they could remove theirs.
        for entry in pwd.getpwall():
            left = entry.pw_name[len("plimo-e2e-"):]
            if entry.pw_name.startswith("plimo-e2e-") and left.isdigit() and not os.path.exists("/proc/" + left):
                cls.run_quietly(["userdel", entry.pw_name])
        # Another run making its user at the same moment holds the user database's lock for a while.
        for attempt in range(20):
            cls.made_user = cls.run_quietly(["useradd", "--system", "--no-create-home", "--user-group", "--shell",
                                             "/usr/sbin/nologin", cls.USER])
            if cls.made_user:
                break
            time.sleep(0.5)

    @classmethod
    def tearDownClass(cls):
        if cls.made_user:
            cls.run_quietly(["userdel", cls.USER])

    def setUp(self):
        super().setUp()
        if not self.made_user:
            self.skipTest("no user could be made (useradd)")

    def made_user_ids(self):
        entry = pwd.getpwnam(self.USER)
        return entry.pw_uid, entry.pw_gid


class StartTimeRuleAsUserTest(AsMadeUserCase):
    def test_each_shape_is_refused_with_nothing_made_or_served(self):
        self.check_every_shape(self.made_user_ids(), self.RULE_CASES)


class StartTimePathAsUserTest(AsMadeUserCase):
    def test_each_shape_is_refused_with_nothing_made_or_served(self):
        self.check_every_shape(self.made_user_ids(), self.PATH_CASES)


class LongUserFolderTest(unittest.TestCase):
    """A user data folder of a long path (one the databases of a default SQLite build could not
    open: it opens no file under a path of more than 512 bytes) is served with databases that
    work: the accounts are listed, and an event is kept in the calendar and listed again."""

    def test_a_long_path_is_served_with_databases_that_work(self):
        import account_manager_pb2_grpc
        import common_pb2
        import json
        import json_interface_pb2
        import json_interface_pb2_grpc
        for length in (497, 4000):
            with self.subTest(length=length):
                inst = h.Installation()
                self.addCleanup(inst.cleanup)
                ud = inst.root
                while len(ud) < length:
                    ud = os.path.join(ud, "f" * min(200, length - len(ud) - 1))
                inst.write("StorePath", ud)
                inst.user_dir = ud
                process = inst.serve()
                accounts = account_manager_pb2_grpc.AccountManagerStub(process.channel())
                answer = accounts.GetAccountList(common_pb2.NullParam(), timeout=60)
                self.assertEqual((answer.code, answer.msg), (0, "success"))
                calendar = json_interface_pb2_grpc.json_interfaceStub(process.channel())

                def call(name, param):
                    reply = calendar.CallJsonFunc(json_interface_pb2.json_input_parameter(
                        func_name=name, json_param=json.dumps(param)), timeout=60)
                    return reply.code, reply.json
                start = 1893456000  # 2030-01-01T00:00:00Z
                event = {"ID": 0, "Summary": "kept", "Uid": "kept@e2e", "CalendarId": 1, "Method": "",
                         "Location": "", "Description": "", "Status": "", "DTStart": start, "DTEnd": start + 3600,
                         "DTStamp": 0, "LastModified": 0, "Sequence": 0, "AllDay": False, "TimeZone": "",
                         "RRule": "", "ExDate": "", "HasAlarm": 0, "HasAttendee": 0, "Organizer": "", "Raw": ""}
                self.assertEqual(call("CreateVEvent", event)[0], 0)
                code, text = call("GetEventList", {"end": start + 86400, "start": start - 86400, "CalendarID": 1})
                self.assertEqual(code, 0)
                self.assertEqual([e["Uid"] for e in json.loads(text)], ["kept@e2e"])
                self.assertEqual(h.messages(inst.log_records(), "FATAL"), [])
                self.assertEqual(process.interrupt(), 0)
                self.assertTrue(os.path.isfile(os.path.join(ud, "main.db")))
                self.assertTrue(os.path.isfile(os.path.join(ud, "calendars.db")))


class FrontEndLogsTest(unittest.TestCase):
    """"../logs" (the front end's logs beside the installation) holds more "log*" files than days
    kept: those older than the days kept go, only regular files directly in it."""

    def stage(self):
        inst = h.Installation()
        self.addCleanup(inst.cleanup)
        return inst

    def fill(self, folder, old, new):
        os.makedirs(folder, exist_ok=True)
        for n in range(old):
            path = os.path.join(folder, "log%02d.txt" % n)
            write(path, "old")
            make_old(path, KEEP_DAYS + 5)
        for n in range(new):
            write(os.path.join(folder, "log-new%d.txt" % n), "new")

    def test_a_folder_is_pruned_of_its_old_files_alone(self):
        inst = self.stage()
        logs = os.path.join(inst.root, "logs")
        self.fill(logs, KEEP_DAYS + 1, 3)
        elsewhere = os.path.join(inst.root, "elsewhere")
        self.fill(elsewhere, 1, 0)
        os.makedirs(os.path.join(logs, "log-sub"))
        self.fill(os.path.join(logs, "log-sub"), 1, 0)
        os.symlink(os.path.join(elsewhere, "log00.txt"), os.path.join(logs, "log-link"))
        make_old(os.path.join(logs, "log-link"), KEEP_DAYS + 5)
        make_old(os.path.join(logs, "log-sub"), KEEP_DAYS + 5)
        other = os.path.join(logs, "other.txt")
        write(other)
        make_old(other, KEEP_DAYS + 5)

        process = inst.serve()
        h.wait_for(lambda: not any(name.startswith("log") and name[3:5].isdigit() for name in os.listdir(logs)),
                   timeout=60, what="the old files removed")
        self.assertEqual(sorted(os.listdir(logs)),
                         ["log-link", "log-new0.txt", "log-new1.txt", "log-new2.txt", "log-sub", "other.txt"])
        self.assertEqual(os.listdir(os.path.join(logs, "log-sub")), ["log00.txt"])
        self.assertEqual(os.listdir(elsewhere), ["log00.txt"])
        self.assertEqual(process.interrupt(), 0)

    def test_a_link_in_its_place_is_left_alone(self):
        inst = self.stage()
        target = os.path.join(inst.root, "front-logs")
        self.fill(target, KEEP_DAYS + 1, 0)
        logs = os.path.join(inst.root, "logs")
        os.symlink(target, logs)
        before = h.tree_snapshot(target)

        process = inst.serve()
        line = "old files in ../logs are not deleted: it is a symbolic link"
        h.wait_for(lambda: line in h.messages(inst.log_records(), "ERROR"), timeout=60, what="the pruning's refusal")
        self.assertEqual(h.tree_snapshot(target), before)
        self.assertEqual(os.readlink(logs), target)
        self.assertEqual(process.interrupt(), 0)


if __name__ == "__main__":
    unittest.main()
