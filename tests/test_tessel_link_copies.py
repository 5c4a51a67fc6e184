#!/usr/bin/env python3
"""tessel -c into formats without hard links: zip and ar.

Every name of a hard-linked file is a full copy of its data; a symbolic link
in a zip is a zip symlink (Unix mode in the external attributes, the target
as data) that unzip, Python's zipfile and tessel itself restore as a link.
"""
import os
import shutil
import stat
import subprocess
import tempfile
import unittest
import zipfile

BINARY_DIR = os.environ.get("CORVEX_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
TESSEL = os.path.join(BINARY_DIR, "tar", "tessel")
UNZIP = shutil.which("unzip")
AR = shutil.which("ar")


def run(args, cwd):
    env = dict(os.environ)
    env.pop("TAPE", None)
    proc = subprocess.run(args, cwd=cwd, capture_output=True, env=env, timeout=120)
    return proc.returncode, proc.stdout, proc.stderr.decode("utf-8", "replace")


class LinkCopies(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.data = b"linked data\n" * 100
        with open(os.path.join(self.tmp, "first"), "wb") as f:
            f.write(self.data)
        os.link(os.path.join(self.tmp, "first"), os.path.join(self.tmp, "second"))
        os.link(os.path.join(self.tmp, "first"), os.path.join(self.tmp, "third"))
        os.symlink("first", os.path.join(self.tmp, "sym"))

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def test_zip_members(self):
        rc, _, err = run([TESSEL, "-c", "--format", "zip", "-f", "out.zip",
                          "first", "second", "third", "sym"], self.tmp)
        self.assertEqual(0, rc, err)
        with zipfile.ZipFile(os.path.join(self.tmp, "out.zip")) as z:
            self.assertIsNone(z.testzip())
            for name in ("first", "second", "third"):
                self.assertEqual(self.data, z.read(name), name)
            info = z.getinfo("sym")
            self.assertTrue(stat.S_ISLNK(info.external_attr >> 16))
            self.assertEqual(3, info.create_system)  # Unix
            self.assertEqual(b"first", z.read(info))

    @unittest.skipUnless(UNZIP, "unzip is not installed")
    def test_zip_extracted_by_unzip_and_by_tessel(self):
        rc, _, err = run([TESSEL, "-c", "--format", "zip", "-f", "out.zip",
                          "first", "second", "sym"], self.tmp)
        self.assertEqual(0, rc, err)
        for tool in ("unzip", "tessel"):
            with self.subTest(tool=tool):
                out = os.path.join(self.tmp, "x-" + tool)
                os.mkdir(out)
                if tool == "unzip":
                    rc, _, err = run([UNZIP, "-q", "../out.zip"], out)
                else:
                    rc, _, err = run([TESSEL, "-xf", "../out.zip"], out)
                self.assertEqual(0, rc, err)
                self.assertEqual("first", os.readlink(os.path.join(out, "sym")))
                with open(os.path.join(out, "second"), "rb") as f:
                    self.assertEqual(self.data, f.read())

    @unittest.skipUnless(AR, "binutils ar is not installed")
    def test_ar_members(self):
        rc, _, err = run([TESSEL, "-c", "--format", "ar", "-f", "out.a", "first", "second"],
                         self.tmp)
        self.assertEqual(0, rc, err)
        for name in ("first", "second"):
            rc, out, err = run([AR, "p", "out.a", name], self.tmp)
            self.assertEqual(0, rc, err)
            self.assertEqual(self.data, out, name)

    def test_zip_refuses_what_it_cannot_store(self):
        # A link entry copied from a tar archive carries no data: refused with
        # a message and status 1, the other members kept.
        rc, _, err = run(["tar", "-cf", "links.tar", "first", "second"], self.tmp)
        self.assertEqual(0, rc, err)
        rc, _, err = run([TESSEL, "-c", "--format", "zip", "-f", "copy.zip", "@links.tar"],
                         self.tmp)
        self.assertEqual(1, rc, err)
        self.assertIn("Hard link without its data", err)
        with zipfile.ZipFile(os.path.join(self.tmp, "copy.zip")) as z:
            self.assertEqual(["first"], z.namelist())


if __name__ == "__main__":
    unittest.main()
