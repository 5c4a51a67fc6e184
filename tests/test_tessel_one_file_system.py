#!/usr/bin/env python3
"""tessel --one-file-system: a directory on another file system is archived
as a directory entry but not entered.

The second file system is a tmpfs mounted in a private mount namespace
(unshare -m), so the test changes nothing outside itself.
"""
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

from progrun import can_mount

BINARY_DIR = os.environ.get("CORVEX_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
TESSEL = os.path.join(BINARY_DIR, "tar", "tessel")


class OneFileSystem(unittest.TestCase):
    def setUp(self):
        if not can_mount():
            self.skipTest("cannot mount a tmpfs in a private mount namespace here")
        self.tmp = tempfile.mkdtemp(prefix="tessel-ofs-")
        os.makedirs(os.path.join(self.tmp, "tree", "mnt"))
        os.makedirs(os.path.join(self.tmp, "tree", "same"))
        with open(os.path.join(self.tmp, "tree", "same", "here.txt"), "w") as f:
            f.write("here\n")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def archive(self, *options):
        """Mounts a tmpfs holding one file on tree/mnt, archives tree."""
        script = ('mount -t tmpfs none tree/mnt && echo there > tree/mnt/there.txt && '
                  '"$0" -cf "$1" "$@"')
        out = os.path.join(self.tmp, "out.tar")
        args = ["unshare", "-m", "sh", "-c", script.replace('"$@"', " ".join(options) + " tree"),
                TESSEL, out]
        proc = subprocess.run(args, cwd=self.tmp, capture_output=True, text=True, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with tarfile.open(out) as t:
            return sorted(m.name.rstrip("/") for m in t.getmembers())

    def test_other_file_system_is_not_entered(self):
        names = self.archive("--one-file-system")
        self.assertIn("tree/same/here.txt", names)
        self.assertIn("tree/mnt", names)
        self.assertNotIn("tree/mnt/there.txt", names)

    def test_without_the_option_everything_is_archived(self):
        names = self.archive()
        self.assertIn("tree/mnt/there.txt", names)


if __name__ == "__main__":
    unittest.main()
