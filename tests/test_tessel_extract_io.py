#!/usr/bin/env python3
"""How tessel -x moves entry data: in-kernel copies from an archive file,
large writes otherwise, holes kept, truncation still reported.

Archives are made by GNU tar, GNU cpio and gzip in a temporary directory.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

BINARY_DIR = os.environ.get("CORVEX_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
TESSEL = os.path.join(BINARY_DIR, "tar", "tessel")
GNU_TAR = shutil.which("tar")
GNU_CPIO = shutil.which("cpio")
STRACE = shutil.which("strace")
SANITIZED = os.environ.get("CORVEX_SANITIZE", "0") not in ("0", "", "OFF", "FALSE")

MIB = 1 << 20


def run(args, cwd=None, stdin=subprocess.DEVNULL, prefix=()):
    proc = subprocess.run(list(prefix) + [TESSEL] + list(args), cwd=cwd, capture_output=True,
                          stdin=stdin, timeout=300)
    return proc.returncode, proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace")


def pattern(size, seed):
    """Bytes that differ at every block, so a misplaced block is caught."""
    block = bytes((seed + i) % 251 for i in range(4093))
    out = bytearray()
    n = 0
    while len(out) < size:
        out += block[n % 7:] + n.to_bytes(8, "little")
        n += 1
    return bytes(out[:size])


@unittest.skipUnless(os.path.exists(TESSEL) and GNU_TAR, "tessel or GNU tar missing")
class ExtractData(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="corvex-xio-")
        self.src = os.path.join(self.tmp, "src")
        os.mkdir(self.src)
        # A small file first, so the large one starts inside a buffered block.
        self.files = {"small": pattern(1000, 1), "large": pattern(3 * MIB + 12345, 2),
                      "medium": pattern(300 * 1024 + 7, 3), "tail": pattern(10, 4)}
        for name, data in self.files.items():
            with open(os.path.join(self.src, name), "wb") as f:
                f.write(data)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def check_tree(self, out, names=None):
        for name in names or self.files:
            with open(os.path.join(out, name), "rb") as f:
                self.assertEqual(f.read(), self.files[name], name)

    def extract(self, archive_args, label, stdin_path=None, prefix=(), names=None):
        out = os.path.join(self.tmp, "out-" + label)
        os.mkdir(out)
        if stdin_path is None:
            status, _, err = run(list(archive_args) + ["-C", out], prefix=prefix)
        else:
            with open(stdin_path, "rb") as f:
                status, _, err = run(list(archive_args) + ["-C", out], stdin=f, prefix=prefix)
        self.assertEqual(status, 0, err)
        self.check_tree(out, names)
        return out, err

    def test_every_route_gives_the_same_files(self):
        names = list(self.files)
        tar = os.path.join(self.tmp, "a.tar")
        subprocess.run([GNU_TAR, "-C", self.src, "-cf", tar] + names, check=True)
        subprocess.run([GNU_TAR, "-C", self.src, "-czf", tar + ".gz"] + names, check=True)
        routes = [
            ("file", ["-xf", tar], None),
            ("pipe", ["-xf", "-"], tar),
            ("gzip", ["-xzf", tar + ".gz"], None),
            ("block1", ["-b", "1", "-xf", tar], None),
            ("block2048", ["-b", "2048", "-xf", tar], None),
            ("threads", ["--threads=8", "-xf", tar], None),
            ("threads-gzip", ["--threads=8", "-xzf", tar + ".gz"], None),
        ]
        if GNU_CPIO:
            cpio = os.path.join(self.tmp, "a.cpio")
            with open(cpio, "wb") as f:
                subprocess.run([GNU_CPIO, "-o", "-H", "newc", "--quiet"], cwd=self.src, check=True,
                               input="\n".join(names).encode(), stdout=f)
            routes.append(("cpio", ["-xf", cpio], None))
        for label, args, stdin_path in routes:
            with self.subTest(route=label):
                self.extract(args, label, stdin_path)

    def test_sparse_entries_keep_their_holes(self):
        sparse = os.path.join(self.src, "sparse")
        with open(sparse, "wb") as f:
            f.seek(8 * MIB)
            f.write(b"middle")
            f.seek(16 * MIB - 5)
            f.write(b"end!!")
        tar = os.path.join(self.tmp, "s.tar")
        subprocess.run([GNU_TAR, "-C", self.src, "--sparse", "-cf", tar, "sparse"], check=True)
        out = os.path.join(self.tmp, "out-sparse")
        os.mkdir(out)
        status, _, err = run(["-xf", tar, "-C", out])
        self.assertEqual(status, 0, err)
        got = os.path.join(out, "sparse")
        with open(got, "rb") as f, open(sparse, "rb") as g:
            self.assertEqual(f.read(), g.read())
        self.assertLess(os.stat(got).st_blocks * 512, 1 * MIB, "the holes were filled")

    def test_truncated_archive_is_still_an_error(self):
        tar = os.path.join(self.tmp, "t.tar")
        subprocess.run([GNU_TAR, "-C", self.src, "-cf", tar, "large"], check=True)
        with open(tar, "r+b") as f:
            f.truncate(2 * MIB)
        out = os.path.join(self.tmp, "out-trunc")
        os.mkdir(out)
        status, _, err = run(["-xf", tar, "-C", out])
        self.assertEqual(status, 1)
        self.assertIn("Truncated", err)

    @unittest.skipUnless(STRACE, "strace missing")
    def test_large_entries_need_few_system_calls(self):
        if SANITIZED:
            self.skipTest("the sanitizer runtime makes calls of its own")
        names = list(self.files)
        tar = os.path.join(self.tmp, "a.tar")
        subprocess.run([GNU_TAR, "-C", self.src, "-cf", tar] + names, check=True)
        subprocess.run([GNU_TAR, "-C", self.src, "-czf", tar + ".gz"] + names, check=True)
        # A first member of 3072 bytes puts the next member's data at 4096:
        # the start of a page, where the kernel can move it.
        self.files["pad"] = b"p" * 3072
        with open(os.path.join(self.src, "pad"), "wb") as f:
            f.write(self.files["pad"])
        aligned = os.path.join(self.tmp, "aligned.tar")
        subprocess.run([GNU_TAR, "-C", self.src, "-cf", aligned, "pad", "large"], check=True)
        cases = [
            # From a file, data that starts inside a page: 1 MiB writes (the
            # kernel would copy each page in two pieces).
            ("file", ["-xf", tar], "write", 0, 12, names),
            # From a file, data that starts at a page: copy_file_range.
            ("aligned file", ["-xf", aligned], "copy_file_range", 1, 1 + 64, ["pad", "large"]),
            # Through gzip: written in 1 MiB chunks, not per 10 KiB block.
            ("gzip", ["-xzf", tar + ".gz"], "write", 0, 12, names),
        ]
        for label, args, call, least, most, members in cases:
            with self.subTest(route=label):
                log = os.path.join(self.tmp, "strace-" + label)
                self.extract(args, "strace-" + label, names=members,
                             prefix=[STRACE, "-f", "-qq", "-o", log, "-e", "trace=write,copy_file_range"])
                with open(log) as f:
                    calls = [line for line in f if (call + "(") in line]
                if call == "write":
                    calls = [line for line in calls if "write(2," not in line]
                self.assertGreaterEqual(len(calls), least, calls[:5])
                self.assertLessEqual(len(calls), most, calls[:20])


if __name__ == "__main__":
    unittest.main()
