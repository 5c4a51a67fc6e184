#!/usr/bin/env python3
"""tessel --use-compress-program, seen from outside.

The command is run as it is given: a program name looked up in PATH, without
a shell and without arguments, on both sides. Nothing is added for reading,
so reading needs a program that decodes on its own (gunzip, bunzip2, a
script); `--use-compress-program gzip` on reading runs gzip as a compressor,
and the archive is then not recognised. A name with a blank is one program
name, which does not exist.

Archives made through a program are checked by the peer programs and GNU tar;
a program that fails must make tessel fail with a message.
"""
import os
import shutil
import stat
import tempfile
import unittest

from progrun import TESSEL, run

WRITE_FAILED = (b"Can't write to filter", b"Filter exited with failure.")


class ProgramFilters(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("tar", "gzip", "gunzip", "bzip2", "bunzip2", "diff"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(tool + " is not installed")
        cls.tmp = tempfile.mkdtemp(prefix="tessel-program-")
        tree = os.path.join(cls.tmp, "tree")
        os.makedirs(os.path.join(tree, "sub"))
        with open(os.path.join(tree, "small.txt"), "w") as f:
            f.write("hello\n")
        # Large enough that neither pipe can hold the stream.
        with open(os.path.join(tree, "sub", "big.bin"), "wb") as f:
            f.write(os.urandom(12 << 20) + bytes(8 << 20))
        os.symlink("small.txt", os.path.join(tree, "link"))
        rc, listing, err = run(["tar", "-cf", "-", "tree"], cwd=cls.tmp)
        assert rc == 0, err
        rc, out, err = run(["tar", "-tf", "-"], stdin_bytes=listing)
        cls.names = sorted(out.decode().splitlines())
        cls.scripts = os.path.join(cls.tmp, "bin")
        os.makedirs(cls.scripts)
        cls.script("gunzip-then-fail", "gzip -dc; exit 2")

    @classmethod
    def script(cls, name, body):
        path = os.path.join(cls.scripts, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
        return path

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def assert_same_tree(self, dest):
        rc, out, err = run(["diff", "-r", "--no-dereference", os.path.join(self.tmp, "tree"),
                            os.path.join(dest, "tree")])
        self.assertEqual(rc, 0, out + err)

    def create(self, program, name):
        path = os.path.join(self.tmp, name)
        rc, _, err = run([TESSEL, "-cf", path, "--use-compress-program", program, "tree"],
                         cwd=self.tmp)
        self.assertEqual(rc, 0, err)
        return path

    def test_created_archives_pass_the_peers(self):
        for program, test, extract_flag in (("gzip", ["gzip", "-t"], "-z"),
                                            ("bzip2", ["bzip2", "-t"], "-j")):
            with self.subTest(program):
                path = self.create(program, "made.tar." + program)
                rc, _, err = run(test + [path])
                self.assertEqual(rc, 0, err)
                dest = tempfile.mkdtemp(dir=self.tmp)
                rc, _, err = run(["tar", extract_flag, "-xf", path, "-C", dest])
                self.assertEqual(rc, 0, err)
                self.assert_same_tree(dest)

    def test_extracts_through_a_decoding_program(self):
        made_by_peer = os.path.join(self.tmp, "peer.tgz")
        rc, _, err = run(["tar", "-czf", made_by_peer, "tree"], cwd=self.tmp)
        self.assertEqual(rc, 0, err)
        cases = (("tessel's own, gunzip", self.create("gzip", "own.tgz"), "gunzip"),
                 ("GNU tar's, gunzip", made_by_peer, "gunzip"),
                 ("bzip2, bunzip2", self.create("bzip2", "own.tbz2"), "bunzip2"),
                 ("plain tar, cat", self.create("cat", "own.tar"), "cat"))
        for label, path, program in cases:
            with self.subTest(label):
                dest = tempfile.mkdtemp(dir=self.tmp)
                rc, _, err = run([TESSEL, "-xf", path, "--use-compress-program", program,
                                  "-C", dest])
                self.assertEqual(rc, 0, err)
                self.assert_same_tree(dest)

    def test_lists_standard_input_and_names_the_program(self):
        path = self.create("gzip", "listed.tgz")
        with open(path, "rb") as f:
            packed = f.read()
        rc, out, err = run([TESSEL, "-tf", "-", "--use-compress-program", "gunzip"],
                           stdin_bytes=packed)
        self.assertEqual(rc, 0, err)
        self.assertEqual(sorted(out.decode().splitlines()), self.names)
        rc, out, err = run([TESSEL, "-tvvvf", path, "--use-compress-program", "gunzip"])
        self.assertEqual(rc, 0, err)
        self.assertIn(b"Compression: Program: gunzip\n", out)

    def test_writes_to_standard_output(self):
        rc, packed, err = run([TESSEL, "-cf", "-", "--use-compress-program", "gzip", "tree"],
                              cwd=self.tmp)
        self.assertEqual(rc, 0, err)
        rc, out, err = run(["tar", "-tzf", "-"], stdin_bytes=packed)
        self.assertEqual(rc, 0, err)
        self.assertEqual(sorted(out.decode().splitlines()), self.names)

    def test_reading_adds_no_argument(self):
        # gzip without -d compresses the archive again: not an archive format.
        path = self.create("gzip", "again.tgz")
        rc, out, err = run([TESSEL, "-tf", path, "--use-compress-program", "gzip"])
        self.assertEqual(rc, 1)
        self.assertEqual(out, b"")
        self.assertIn(b"Unrecognized archive format", err)

    def test_failing_programs_fail_the_run(self):
        good = self.create("gzip", "good.tgz")
        with open(good, "rb") as f:
            packed = f.read()
        truncated = os.path.join(self.tmp, "truncated.tgz")
        with open(truncated, "wb") as f:
            f.write(packed[: len(packed) // 2])
        cases = (
            ("read, not found", ["-tf", good, "--use-compress-program", "no-such-program-here -d"],
             b"Can't launch external program `no-such-program-here': No such file or directory"),
            ("read, arguments make the program fail",
             ["-tf", good, "--use-compress-program", "gzip -d --no-such-option"],
             b"Child process exited with status 1"),
            ("read, program exits 2 after its output",
             ["-tf", good, "--use-compress-program", os.path.join(self.scripts, "gunzip-then-fail")],
             b"Child process exited with status 2"),
            ("read, gunzip on a cut-off stream", ["-xOf", truncated, "--use-compress-program", "gunzip"],
             b"Child process exited with status 1"),
            ("write, not found", ["-cf", os.path.join(self.tmp, "never.tgz"),
                                  "--use-compress-program", "'no such program' -9", "tree"],
             b"Can't launch external program `no such program': No such file or directory"),
            ("write, unmatched quote", ["-cf", os.path.join(self.tmp, "never.tgz"),
                                        "--use-compress-program", "gzip '-9", "tree"],
             b"Unmatched ' in the filter command"),
            ("write, program exits 1", ["-cf", os.path.join(self.tmp, "never.tgz"),
                                        "--use-compress-program", "sh -c 'cat >/dev/null; exit 1'",
                                        "tree"],
             WRITE_FAILED),
        )
        for label, args, message in cases:
            with self.subTest(label):
                rc, _, err = run([TESSEL] + args, cwd=self.tmp)
                self.assertEqual(rc, 1, err)
                if message is WRITE_FAILED:
                    # Whether a write meets the gone child first or the close
                    # finds its status depends on timing; either is reported.
                    self.assertTrue(any(m in err for m in message), err)
                else:
                    self.assertIn(message, err)


if __name__ == "__main__":
    unittest.main()
