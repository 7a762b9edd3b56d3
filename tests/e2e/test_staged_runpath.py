"""The staged installation finds its own libraries beside each program and library, and nowhere
else: no build folder's path travels with it."""

import os
import re
import subprocess
import unittest

import plimo_harness as h

RUNPATH = re.compile(r"\((RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[(.*)\]")


def search_paths(path):
    """The RUNPATH and RPATH entries of an ELF file, as readelf shows its dynamic section."""
    shown = subprocess.run(["readelf", "-d", path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, check=True).stdout.decode()
    return [(kind, value) for kind, value in RUNPATH.findall(shown)]


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


class StagedRunpathTest(unittest.TestCase):
    def test_every_staged_program_and_library_searches_its_own_folder_only(self):
        staged = sorted(name for name in os.listdir(h.STAGE_DIR)
                        if os.path.isfile(os.path.join(h.STAGE_DIR, name)) and is_elf(os.path.join(h.STAGE_DIR, name)))
        for name in ("plimo", "libferrix.so", "libplimoauth.so", "libzolpex.so", "ferrix-keyserver", "ferrix-usbkey"):
            self.assertIn(name, staged)
        for name in staged:
            with self.subTest(name=name):
                for kind, value in search_paths(os.path.join(h.STAGE_DIR, name)):
                    self.assertEqual((kind, value), ("RUNPATH", "$ORIGIN"))


if __name__ == "__main__":
    unittest.main()
