#!/usr/bin/env python3
"""tessel -c with files read ahead on worker threads writes the archive a
serial run writes, byte for byte, and says the same things; --threads=1 is
the serial run. Also: archives written to regular files come out in large
writes, the listing of a large archive stays in flat memory."""
import os
import random
import shutil
import subprocess
import tarfile
import tempfile
import unittest

BINARY_DIR = os.environ.get("CORVEX_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
TESSEL = os.path.join(BINARY_DIR, "tar", "tessel")
TIME = "/usr/bin/time"


def run(args, cwd=None):
    env = dict(os.environ)
    env.pop("TAPE", None)
    env["LC_ALL"] = "C.UTF-8"
    proc = subprocess.run([TESSEL] + list(args), capture_output=True, cwd=cwd, env=env, timeout=300)
    return proc.returncode, proc.stdout, proc.stderr.decode("utf-8", "replace")


def make_tree(root, count):
    """`count` files of 0-9000 bytes over nested directories, a few large
    files, hard links (within and across directories), symbolic links, empty
    directories and one unreadable file."""
    rng = random.Random(7)
    os.makedirs(root)
    for i in range(count):
        d = os.path.join(root, "d%02d" % (i % 37), "s%d" % (i % 3))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%05d" % i), "wb") as f:
            f.write(rng.randbytes(rng.randrange(0, 9000)))
    for i, size in enumerate((1 << 20, (1 << 20) + 1, (3 << 20) + 77)):
        with open(os.path.join(root, "large%d" % i), "wb") as f:
            f.write(rng.randbytes(size))
    os.link(os.path.join(root, "large2"), os.path.join(root, "d00", "large2-link"))
    os.link(os.path.join(root, "d01", "s1", "f00001"), os.path.join(root, "d05", "hard"))
    os.symlink("large0", os.path.join(root, "sym"))
    os.makedirs(os.path.join(root, "empty", "deeper"))
    secret = os.path.join(root, "d03", "unreadable")
    with open(secret, "wb") as f:
        f.write(b"x" * 100)
    os.chmod(secret, 0)


class Threads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tessel-threads-")
        make_tree(os.path.join(cls.tmp, "tree"), 4000)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def create(self, name, *options):
        out = os.path.join(self.tmp, name)
        code, _, err = run(list(options) + ["-cf", out, "tree"], cwd=self.tmp)
        with open(out, "rb") as f:
            return code, f.read(), err

    def test_archives_and_messages_match_the_serial_run(self):
        root_drops_permissions = os.geteuid() != 0
        for fmt in ("pax", "ustar", "newc"):  # newc holds back linked files to the end
            with self.subTest(format=fmt):
                # pax stores access times, which the first reading of a file
                # may move (relatime): settle them before comparing runs.
                self.create("warm." + fmt, "--format", fmt)
                code1, serial, err1 = self.create("serial." + fmt, "--format", fmt, "-v",
                                                  "--threads=1")
                self.assertGreater(len(serial), 4000 * 512)
                for threads in ("--threads=0", "--threads=4", None):
                    options = ["--format", fmt, "-v"] + ([threads] if threads else [])
                    code, parallel, err = self.create("parallel." + fmt, *options)
                    self.assertEqual(code, code1, threads)
                    self.assertTrue(parallel == serial, "%s: archives differ" % threads)
                    self.assertEqual(err, err1, threads)
                if root_drops_permissions:
                    self.assertEqual(code1, 1)
                    self.assertIn("tree/d03/unreadable: could not open file", err1)

    def test_the_archive_reads_back(self):
        code, data, err = self.create("check.tar")
        self.assertIn(code, (0, 1), err)
        path = os.path.join(self.tmp, "check.tar")
        with tarfile.open(path) as archive:
            members = {m.name: m for m in archive.getmembers()}
            for name in ("tree/large2", "tree/d07/s1/f00007", "tree/large0"):
                with open(os.path.join(self.tmp, name), "rb") as f:
                    self.assertEqual(archive.extractfile(members[name]).read(), f.read(), name)
            # Whichever name the walk meets first holds the data; the other
            # is a hard link to it.
            names = ("tree/large2", "tree/d00/large2-link")
            links = [members[n] for n in names if members[n].islnk()]
            self.assertEqual(len(links), 1, names)
            self.assertIn(links[0].linkname, names)
            self.assertNotEqual(links[0].linkname, links[0].name)
            self.assertTrue(members["tree/sym"].issym())

    def test_bad_thread_counts_are_refused(self):
        for value in ("-1", "many", ""):
            with self.subTest(value=value):
                code, _, err = run(["--threads=" + value, "-cf", os.path.join(self.tmp, "x.tar"),
                                    "tree"], cwd=self.tmp)
                self.assertEqual(code, 1)
                self.assertIn("Invalid --threads count", err)

    def test_regular_file_archives_are_written_in_large_pieces(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        out = os.path.join(self.tmp, "traced.tar")
        trace = os.path.join(self.tmp, "trace")
        proc = subprocess.run(["strace", "-f", "-e", "trace=write,copy_file_range", "-o", trace,
                               TESSEL, "-cf", out, "tree"], cwd=self.tmp, capture_output=True)
        self.assertIn(proc.returncode, (0, 1), proc.stderr)
        with open(trace) as f:
            calls = [line for line in f if "write(" in line or "copy_file_range(" in line]
        size = os.path.getsize(out)
        # 1 MiB pieces, and the large files moved in 1 MiB pieces (by the
        # kernel, or through memory when their data does not start at the
        # file's place in a page): a call per MiB or so, against one per 10 KiB
        # block before.
        self.assertLess(len(calls), size // (512 << 10) + 20, "%d calls" % len(calls))
        self.assertTrue(any(line.rstrip().endswith("= 1048576") or
                            line.rstrip().endswith("= 1054720") for line in calls), calls[:5])


def tar_of_empty_files(path, count):
    """A ustar archive of `count` empty files, written directly."""
    template = tarfile.TarInfo("x")
    with open(path, "wb") as f:
        for i in range(count):
            template.name = "d%03d/e%07d" % (i % 300, i)
            f.write(template.tobuf(tarfile.USTAR_FORMAT))
        f.write(b"\0" * 1024)


class ListingScale(unittest.TestCase):
    def test_listing_memory_does_not_grow_with_the_entries(self):
        if not os.access(TIME, os.X_OK):
            self.skipTest("/usr/bin/time is not installed")
        tmp = tempfile.mkdtemp(prefix="tessel-list-scale-")
        try:
            peaks = []
            for count in (50000, 200000):
                path = os.path.join(tmp, "a%d.tar" % count)
                tar_of_empty_files(path, count)
                report = os.path.join(tmp, "time")
                subprocess.run([TIME, "-f", "%M", "-o", report, TESSEL, "-tf", path], check=True,
                               stdout=subprocess.DEVNULL)
                with open(report) as f:
                    peaks.append(int(f.read().split()[-1]))
                os.unlink(path)
            # Four times the entries, the same memory give or take a page or two.
            self.assertLess(peaks[1] - peaks[0], 1024, peaks)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
