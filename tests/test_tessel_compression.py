#!/usr/bin/env python3
"""tessel reading and writing compressed archives, seen from outside.

Reading needs no flag: the filter is chosen from the data. Streams are made
by the gzip, bzip2 and xz programs; tessel's own output is checked by those
programs and by GNU tar. Damaged streams must fail with a message and exit
status 1, never succeed silently.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

BINARY_DIR = os.environ.get("CORVEX_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
TESSEL = os.path.join(BINARY_DIR, "tar", "tessel")

# name, command that compresses stdin to stdout, command that tests a file
COMPRESSORS = [
    ("gzip", ["gzip", "-c"], ["gzip", "-t"]),
    ("bzip2", ["bzip2", "-c"], ["bzip2", "-t"]),
    ("xz", ["xz", "-c"], ["xz", "-t"]),
    ("lzma", ["xz", "--format=lzma", "-c"], ["xz", "--format=lzma", "-t"]),
]


def run(args, cwd=None, stdin_bytes=None):
    env = dict(os.environ, LC_ALL="C.UTF-8", TZ="UTC")
    env.pop("TAPE", None)
    proc = subprocess.run(args, cwd=cwd, input=stdin_bytes, capture_output=True, env=env,
                          timeout=120)
    return proc.returncode, proc.stdout, proc.stderr


class CompressedArchives(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("tar", "gzip", "bzip2", "xz"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(tool + " is not installed")
        cls.tmp = tempfile.mkdtemp(prefix="tessel-compress-")
        tree = os.path.join(cls.tmp, "tree")
        os.makedirs(os.path.join(tree, "sub"))
        with open(os.path.join(tree, "small.txt"), "w") as f:
            f.write("hello\n")
        with open(os.path.join(tree, "sub", "big.bin"), "wb") as f:
            f.write(os.urandom(300_000) + bytes(200_000))
        os.symlink("small.txt", os.path.join(tree, "link"))
        rc, cls.tar_bytes, err = run(["tar", "--format=pax", "-cf", "-", "tree"], cwd=cls.tmp)
        assert rc == 0, err
        rc, listing, err = run(["tar", "-tf", "-"], stdin_bytes=cls.tar_bytes)
        cls.names = listing.decode().splitlines()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def compress(self, command, data):
        rc, out, err = run(command, stdin_bytes=data)
        self.assertEqual(rc, 0, err)
        return out

    def write(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_lists_and_extracts_every_compression_without_a_flag(self):
        for name, command, _ in COMPRESSORS:
            with self.subTest(name):
                path = self.write("a.tar." + name, self.compress(command, self.tar_bytes))
                rc, out, err = run([TESSEL, "-tf", path])
                self.assertEqual(rc, 0, err)
                self.assertEqual(out.decode().splitlines(), self.names)
                dest = tempfile.mkdtemp(dir=self.tmp)
                rc, _, err = run([TESSEL, "-xf", path, "-C", dest])
                self.assertEqual(rc, 0, err)
                rc, out, err = run(["diff", "-r", "--no-dereference", os.path.join(self.tmp, "tree"),
                                    os.path.join(dest, "tree")])
                self.assertEqual(rc, 0, out + err)

    def test_reads_standard_input(self):
        packed = self.compress(["xz", "-c"], self.tar_bytes)
        rc, out, err = run([TESSEL, "-tf", "-"], stdin_bytes=packed)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.decode().splitlines(), self.names)

    def test_two_gzip_members_read_as_one_stream(self):
        half = len(self.tar_bytes) // 2
        packed = (self.compress(["gzip", "-c"], self.tar_bytes[:half]) +
                  self.compress(["gzip", "-c"], self.tar_bytes[half:]))
        path = self.write("two-members.tar.gz", packed)
        rc, out, err = run([TESSEL, "-tf", path])
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.decode().splitlines(), self.names)
        rc, out, err = run([TESSEL, "-xOf", path, "tree/sub/big.bin"])
        self.assertEqual(rc, 0, err)
        with open(os.path.join(self.tmp, "tree", "sub", "big.bin"), "rb") as f:
            self.assertEqual(out, f.read())

    def test_damaged_streams_fail_with_a_message(self):
        for name, command, _ in COMPRESSORS:
            packed = self.compress(command, self.tar_bytes)
            flipped = bytearray(packed)
            middle = len(flipped) // 2
            for i in range(middle, middle + 16):
                flipped[i] ^= 0x5A
            cases = {
                "truncated": packed[: len(packed) * 2 // 3],
                "corrupted": bytes(flipped),
                "trailer cut": packed[:-3],
            }
            for case, data in cases.items():
                with self.subTest(name + " " + case):
                    path = self.write("bad.tar." + name, data)
                    rc, _, err = run([TESSEL, "-xOf", path])
                    self.assertEqual(rc, 1, err)
                    self.assertTrue(err.strip(), "no message")
                    self.assertNotIn(b"Segmentation", err)

    def test_created_streams_pass_the_peers(self):
        flags = {"gzip": ["-z"], "bzip2": ["-j"], "xz": ["-J"], "lzma": ["--lzma"]}
        for name, _, test_command in COMPRESSORS:
            with self.subTest(name):
                path = os.path.join(self.tmp, "made.tar." + name)
                rc, _, err = run([TESSEL, "-c"] + flags[name] + ["-f", path, "tree"], cwd=self.tmp)
                self.assertEqual(rc, 0, err)
                rc, _, err = run(test_command + [path])
                self.assertEqual(rc, 0, err)
                dest = tempfile.mkdtemp(dir=self.tmp)
                rc, _, err = run(["tar", "-xf", path, "-C", dest])
                self.assertEqual(rc, 0, err)
                rc, out, err = run(["diff", "-r", "--no-dereference", os.path.join(self.tmp, "tree"),
                                    os.path.join(dest, "tree")])
                self.assertEqual(rc, 0, out + err)


if __name__ == "__main__":
    unittest.main()
