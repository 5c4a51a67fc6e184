#!/usr/bin/env python3
"""tessel --format mtree end to end: the text written for a tree is parsed
here and every keyword is checked against the tree's own stat data and
against digests computed with hashlib (and the POSIX cksum CRC computed
here); the text is read back by tessel, which takes the data from the files
it names. A hostile text must not make tessel block on a FIFO or read
through a symbolic link."""
import hashlib
import io
import os
import re
import shutil
import stat
import subprocess
import tarfile
import tempfile
import unittest

BINARY_DIR = os.environ.get("CORVEX_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
TESSEL = os.path.join(BINARY_DIR, "tar", "tessel")


def run_tessel(args, cwd, timeout=60):
    env = dict(os.environ)
    env.pop("TAPE", None)
    env["LC_ALL"] = "C.UTF-8"
    return subprocess.run([TESSEL] + list(args), cwd=cwd, env=env, capture_output=True,
                          timeout=timeout)


def posix_cksum(data):
    crc = 0
    def feed(byte):
        nonlocal crc
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    for b in data:
        feed(b)
    n = len(data)
    while n:
        feed(n & 0xFF)
        n >>= 8
    return (~crc) & 0xFFFFFFFF


def unquote(name):
    return re.sub(rb"\\([0-3][0-7][0-7])", lambda m: bytes([int(m.group(1), 8)]), name)


def parse_mtree(text):
    """Returns {path: keywords} with the /set keywords folded in."""
    assert text.startswith(b"#mtree\n"), text[:20]
    logical = re.sub(rb" \\\n {16}", b" ", text)  # the indented layout's continuations
    entries = {}
    globals_ = {}
    for line in logical.split(b"\n")[1:]:
        if not line:
            continue
        words = line.split()
        if words[0] == b"/set":
            globals_.update(w.split(b"=", 1) for w in words[1:])
            continue
        if words[0] == b"/unset":
            for w in words[1:]:
                globals_.pop(w, None)
            continue
        keys = dict(globals_)
        keys.update(w.split(b"=", 1) for w in words[1:])
        entries[unquote(words[0])] = {k.decode(): v.decode() for k, v in keys.items()}
    return entries


TYPES = {stat.S_IFREG: "file", stat.S_IFDIR: "dir", stat.S_IFLNK: "link", stat.S_IFIFO: "fifo"}
DIGESTS = {"md5digest": "md5", "rmd160digest": "ripemd160", "sha1digest": "sha1",
           "sha256digest": "sha256", "sha384digest": "sha384", "sha512digest": "sha512"}


class TesselMtree(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tessel-mtree-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        top = os.path.join(self.tmp, "top")
        os.makedirs(os.path.join(top, "sub dir"))
        files = {
            "top/a.txt": b"hello\n",
            "top/empty": b"",
            "top/sub dir/big": bytes(range(256)) * 1000 + b"tail",
            "top/sub dir/name=with#odd\\chars": b"odd",
        }
        for path, data in files.items():
            with open(os.path.join(self.tmp, path), "wb") as f:
                f.write(data)
        os.chmod(os.path.join(self.tmp, "top/empty"), 0o600)
        os.symlink("a.txt", os.path.join(top, "link"))
        os.link(os.path.join(top, "a.txt"), os.path.join(top, "hard"))
        os.mkfifo(os.path.join(top, "fifo"))
        os.utime(os.path.join(top, "a.txt"), ns=(0, 1234567890123456789))
        self.files = files

    def check_against_tree(self, entries, digests):
        names = set()
        for dirpath, dirnames, filenames in os.walk(os.path.join(self.tmp, "top")):
            for n in dirnames + filenames:
                names.add(os.path.relpath(os.path.join(dirpath, n), self.tmp).encode())
        names.add(b"top")
        self.assertEqual(set(entries), names)
        for path, keys in entries.items():
            st = os.lstat(os.path.join(self.tmp.encode(), path))
            with self.subTest(path=path):
                self.assertEqual(keys["type"], TYPES[stat.S_IFMT(st.st_mode)])
                self.assertEqual(int(keys["mode"], 8), stat.S_IMODE(st.st_mode))
                self.assertEqual(int(keys["uid"]), st.st_uid)
                self.assertEqual(int(keys["gid"]), st.st_gid)
                sec, nsec = keys["time"].split(".")
                self.assertEqual((int(sec), int(nsec)), divmod(st.st_mtime_ns, 10**9))
                if stat.S_ISDIR(st.st_mode) or st.st_nlink == 1:
                    self.assertNotIn("nlink", keys)
                else:
                    self.assertEqual(int(keys["nlink"]), st.st_nlink)
                if stat.S_ISLNK(st.st_mode):
                    self.assertEqual(keys["link"], os.readlink(os.path.join(self.tmp.encode(), path)).decode())
                if not stat.S_ISREG(st.st_mode):
                    for d in list(DIGESTS) + ["cksum", "size"]:
                        self.assertNotIn(d, keys)
                    continue
                with open(os.path.join(self.tmp.encode(), path), "rb") as f:
                    data = f.read()
                self.assertEqual(int(keys["size"]), len(data))
                if not digests:
                    continue
                self.assertEqual(int(keys["cksum"]), posix_cksum(data))
                for key, algorithm in DIGESTS.items():
                    try:
                        want = hashlib.new(algorithm, data).hexdigest()
                    except ValueError:
                        continue  # this Python's OpenSSL lacks the algorithm
                    self.assertEqual(keys[key], want, key)

    def test_written_keywords_match_the_tree(self):
        for options in ["", "mtree:all", "mtree:all,indent", "mtree:all,use-set",
                        "mtree:all,use-set,indent"]:
            with self.subTest(options=options):
                args = ["--format", "mtree"]
                if options:
                    args += ["--options", options]
                r = run_tessel(args + ["-cf", "tree.mtree", "top"], self.tmp)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(os.path.join(self.tmp, "tree.mtree"), "rb") as f:
                    text = f.read()
                if "indent" in options:
                    # Continued lines start in column 17.
                    for line in text.split(b"\n"):
                        if line.startswith(b" "):
                            self.assertTrue(line.startswith(b" " * 16) and line[16:17] != b" ", line)
                    self.assertIn(b" \\\n" + b" " * 16, text)
                if "use-set" in options:
                    self.assertIn(b"\n/set ", text)
                self.check_against_tree(parse_mtree(text), digests="all" in options)

    def test_read_back_takes_data_from_the_files(self):
        r = run_tessel(["--format", "mtree", "--options", "mtree:all,use-set,indent",
                        "-cf", "tree.mtree", "top"], self.tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run_tessel(["-tf", "tree.mtree"], self.tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        listed = set(r.stdout.decode().splitlines())
        self.assertIn("top/sub dir/name=with#odd\\\\chars", listed)  # the lister escapes '\'
        # A tar made from the text carries the data of the files it names.
        r = run_tessel(["-cf", "copy.tar", "@tree.mtree"], self.tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        with tarfile.open(os.path.join(self.tmp, "copy.tar")) as t:
            for path, data in self.files.items():
                member = t.getmember(path)
                if member.islnk():
                    continue
                self.assertEqual(t.extractfile(member).read(), data, path)
            self.assertTrue(t.getmember("top/fifo").isfifo())
            self.assertEqual(t.getmember("top/link").linkname, "a.txt")

    def test_hostile_text_does_not_block_or_follow_links(self):
        os.symlink("/etc/hostname", os.path.join(self.tmp, "escape"))
        text = (b"#mtree\n"
                b"top/fifo type=file\n"
                b"x type=file contents=top/fifo\n"
                b"escape type=file\n"
                b"y type=file contents=/dev/zero\n")
        with open(os.path.join(self.tmp, "evil"), "wb") as f:
            f.write(text)
        # Would block for good on the FIFO or read /dev/zero without end.
        r = run_tessel(["-cf", "out.tar", "@evil"], self.tmp, timeout=30)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"different type", r.stderr)
        with tarfile.open(os.path.join(self.tmp, "out.tar")) as t:
            for m in t.getmembers():
                self.assertEqual(m.size, 0, m.name)

    def test_damaged_text_is_an_error(self):
        for text, message in [(b"#mtree\n/unset uid=1\n", b"/unset shall not contain"),
                              (b"#mtree\n/bogus\n", b"Can't parse line 2"),
                              (b"#mtree\n" + b"a" * 70000 + b"\n", b"Line too long")]:
            with open(os.path.join(self.tmp, "bad"), "wb") as f:
                f.write(text)
            r = run_tessel(["-tf", "bad"], self.tmp)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn(message, r.stderr)

    def test_empty_archive_writes_nothing(self):
        r = run_tessel(["--format", "mtree", "-cf", "tree.mtree", "-T", "/dev/null"], self.tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.path.getsize(os.path.join(self.tmp, "tree.mtree")), 0)


if __name__ == "__main__":
    unittest.main()
