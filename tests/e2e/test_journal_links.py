"""The journals of an account's moves and folder changes, their folders replaced by links to another
user's folders, through the real service running as root: the start reads nothing there and
removes nothing of what the links lead to, and the log names each link."""

import os
import shutil
import unittest

import plimo_harness as h

from mail_account import MailAccountCase

NOBODY = 65534
ENTRY = "move 3 7\nL 1 0 4 u\n"


def strangers_journal(folder, suffix):
    """Another user's folder holding what the journal would take for an entry and for one a kill left
    half-written; the names it holds."""
    os.makedirs(folder)
    for name in ("00000000000000000001-1" + suffix, "00000000000000000002-1" + suffix + ".tmp0123456789abcdef"):
        with open(os.path.join(folder, name), "w") as f:
            f.write(ENTRY)
    return sorted(os.listdir(folder))


def give_to_nobody(top):
    for parent, folders, files in os.walk(top):
        for name in [parent] + [os.path.join(parent, n) for n in folders + files]:
            os.lchown(name, NOBODY, NOBODY)


def plant_link(link, target):
    """`link` (a folder of the service's, made or emptied) replaced by a link to `target`."""
    if os.path.lexists(link):
        shutil.rmtree(link)
    os.makedirs(os.path.dirname(link), 0o700, exist_ok=True)
    os.symlink(target, link)


@unittest.skipUnless(os.geteuid() == 0, "needs root to give the folders to another user")
class JournalLinkTest(MailAccountCase):
    def test_journal_folders_behind_links_are_left_alone(self):
        account = self.login()
        self.process.interrupt()
        theirs = os.path.join(self.inst.root, "theirs")
        kept = {}
        links = []
        for journal, suffix in (("pending-moves", ".move"), ("pending-folder-changes", ".folder")):
            target = os.path.join(theirs, journal)
            kept[target] = strangers_journal(target, suffix)
            links.append(os.path.join(self.inst.user_dir, journal, str(account.id)))
            plant_link(links[-1], target)
        give_to_nobody(theirs)

        type(self).start()
        refusals = [link + " is a symbolic link: not read" for link in links]
        h.wait_for(lambda: all(r in h.read_text(self.inst.log_path()) for r in refusals), timeout=120,
                   what="the start naming both links")
        for target, names in kept.items():
            self.assertEqual(sorted(os.listdir(target)), names, target)


if __name__ == "__main__":
    unittest.main()
