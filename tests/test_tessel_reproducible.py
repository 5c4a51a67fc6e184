#!/usr/bin/env python3
"""tessel archives that GNU tar restores exactly and quietly, names in the C
locale, and archives that come out byte for byte the same from two copies of a
tree made differently.

The peers: GNU tar (extraction, its own --sort/--mtime/--owner/--group
results on the same tree), Python's tarfile, bzip2 and xz. The second copy of
the reproducibility tree lives on a tmpfs mounted in a private mount namespace
(unshare -m) when the machine allows it, else in another directory of the same
file system; either way it is made in the opposite order with other times.
"""
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

from progrun import write, can_mount

BINARY_DIR = os.environ.get("CORVEX_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
TESSEL = os.path.join(BINARY_DIR, "tar", "tessel")
GNU_TAR = shutil.which("tar")

REPRODUCIBLE = ["--sort=name", "--mtime=@0", "--owner=0", "--group=0", "--numeric-owner"]

# label, tessel options
FORMATS = [
    ("restricted pax", []),
    ("ustar", ["--format", "ustar"]),
    ("pax", ["--format", "pax"]),
    ("newc", ["--format", "newc"]),
    ("odc", ["--format", "odc"]),
    ("zip", ["--format", "zip"]),
    ("mtree", ["--format", "mtree"]),
    # the text kind cannot carry the tree's binary files and says so (exit
    # status 1); its script must still be the same from either copy
    ("shar", ["--format", "shar"]),
    ("shar dump", ["--format", "shardump"]),
]
SHAR_TEXT_LOSS = "binary data is not carried by a text shar archive"

# label, tessel options, checked
COMPRESSIONS = [
    ("none", [], True),
    ("bzip2", ["-j"], shutil.which("bzip2") is not None),
    ("xz", ["-J"], shutil.which("xz") is not None),
    # the gzip header's time is always 0, as gzip writes for a pipe
    ("gzip", ["-z"], True),
    ("zstd", ["--zstd"], True),
    ("lz4", ["--lz4"], True),
]


def env_with(locale=None, **extra):
    env = dict(os.environ)
    env.pop("TAPE", None)
    env.pop("POSIXLY_CORRECT", None)
    if locale is None:
        env.pop("LC_ALL", None)
        env.pop("LANG", None)
        env.pop("LC_CTYPE", None)
    else:
        env["LC_ALL"] = locale
    env.update(extra)
    return env


def run(cmd, cwd, locale="C.UTF-8", **extra):
    proc = subprocess.run(cmd, cwd=cwd, capture_output=True, timeout=120, env=env_with(locale, **extra))
    return proc.returncode, proc.stdout, proc.stderr.decode("utf-8", "replace")


# ---- a tree whose directories all have their own times -----------------------

NESTED_FILES = [
    "top.txt",
    "a/one.txt",
    "a/b/two.txt",
    "a/b/c/three.txt",
    "a/b/c/d/four.txt",
    "a/sibling/five.txt",
    "e/six.txt",
    "e/f/seven.txt",
    "caf\u00e9/\u540d\u524d.txt",  # non-ASCII names need an extended header
    "l" * 70 + "/" + "m" * 70 + "/long.txt",  # so does a name past 100 bytes
]


def build_nested(root):
    for i, rel in enumerate(NESTED_FILES):
        write(os.path.join(root, rel), rel.encode() + b"\n", mtime=1300000000 + i)
    os.makedirs(os.path.join(root, "a/empty"))
    os.symlink("a/b", os.path.join(root, "to-b"))
    # Directory times last, each different, deepest first so that setting
    # one does not disturb another.
    dirs = [d for d, _, _ in os.walk(root)]
    for i, d in enumerate(sorted(dirs, key=len, reverse=True)):
        os.utime(d, (1200000000 + 1000 * i, 1200000000 + 1000 * i))


def tree_times(root):
    out = {}
    for d, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames + ([] if d != root else []):
            path = os.path.join(d, name)
            st = os.lstat(path)
            out[os.path.relpath(path, root)] = st.st_mtime_ns // 10**9
    return out


class Workspace(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tessel-repro-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def tessel(self, *args, locale="C.UTF-8", cwd=None):
        return run([TESSEL, *args], cwd or self.tmp, locale)


@unittest.skipIf(GNU_TAR is None, "GNU tar is not installed")
class GnuTarRestoresQuietly(Workspace):
    def test_every_directory_time_is_right_and_stderr_is_empty(self):
        build_nested(self.path("src"))
        want = tree_times(self.path("src"))
        for label, options in [("default", []), ("ustar", ["--format", "ustar"]),
                               ("sorted", ["--sort=name"])]:
            with self.subTest(format=label):
                archive = self.path(label + ".tar")
                rc, _, err = self.tessel("-cf", archive, *options, "-C", "src", ".")
                self.assertEqual((rc, err), (0, ""))
                dest = self.path("out-" + label)
                os.makedirs(dest)
                rc, _, err = run([GNU_TAR, "-xf", archive, "-C", dest], self.tmp)
                self.assertEqual((rc, err), (0, ""))
                rc, _, err = run([GNU_TAR, "-tvf", archive], self.tmp)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(tree_times(dest), want)

    def test_member_order_is_gnu_tars(self):
        # The same tree, the same walk: GNU tar's own archive lists the same
        # names in the same order, in the file system's order and sorted.
        build_nested(self.path("src"))
        for options in ([], ["--sort=name"]):
            with self.subTest(options=options):
                rc, _, err = self.tessel("-cf", "t.tar", *options, "src")
                self.assertEqual((rc, err), (0, ""))
                rc, _, err = run([GNU_TAR, "-cf", "g.tar", *options, "src"], self.tmp)
                self.assertEqual((rc, err), (0, ""))
                names = []
                for archive in ("t.tar", "g.tar"):
                    with tarfile.open(self.path(archive)) as tf:
                        names.append([n.rstrip("/") for n in tf.getnames()])
                self.assertEqual(names[0], names[1])

    def test_append_and_mtree_keep_the_order(self):
        build_nested(self.path("src"))
        rc, _, err = self.tessel("-cf", "c.tar", "src")
        self.assertEqual((rc, err), (0, ""))
        with tarfile.open(self.path("c.tar")) as tf:
            created = [n.rstrip("/") for n in tf.getnames()]
        rc, _, err = self.tessel("-rf", "r.tar", "src")
        self.assertEqual((rc, err), (0, ""))
        with tarfile.open(self.path("r.tar")) as tf:
            self.assertEqual([n.rstrip("/") for n in tf.getnames()], created)
        rc, _, err = self.tessel("-cf", "m.mtree", "--format", "mtree", "src")
        self.assertEqual((rc, err), (0, ""))
        # mtree lines: a quoted path (octal escapes), then keywords.
        listed = []
        with open(self.path("m.mtree"), "rb") as f:
            for line in f.read().split(b"\n"):
                if line and not line.startswith(b"#") and not line.startswith(b"/"):
                    raw = line.split(b" ", 1)[0]
                    text = raw.decode("unicode_escape").encode("latin-1").decode("utf-8")
                    listed.append(text[2:] if text.startswith("./") else text)
        self.assertEqual(listed, created)


# ---- names in the C locale ----------------------------------------------------

NAMES = ["caf\u00e9", "\u540d\u524d/\u00fcber", "plain", "\u20ac" * 40 + "/long"]


def crafted_pax(name_bytes, link_bytes):
    """A pax archive whose path and linkpath records are not UTF-8 and carry no
    hdrcharset, as some writers make them."""
    def record(key, value):
        body = key.encode() + b"=" + value + b"\n"
        n = len(body) + 2
        while len(str(n).encode()) + 1 + len(body) != n:
            n += 1
        return str(n).encode() + b" " + body

    def header(name, typeflag, size=0, linkname=b""):
        h = bytearray(512)
        h[0:len(name)] = name
        h[100:108] = b"0000644\0"
        h[108:116] = b"0000000\0"
        h[116:124] = b"0000000\0"
        h[124:136] = b"%011o\0" % size
        h[136:148] = b"%011o\0" % 1300000000
        h[148:156] = b" " * 8
        h[156:157] = typeflag
        h[157:157 + len(linkname)] = linkname
        h[257:265] = b"ustar\x0000"
        h[148:156] = b"%06o\0 " % sum(h)
        return bytes(h)

    def pad(data):
        return data + b"\0" * (-len(data) % 512)

    out = b""
    body = record("path", name_bytes)
    out += header(b"PaxHeader/x", b"x", len(body)) + pad(body)
    out += header(b"x", b"0", 3) + pad(b"hi\n")
    body = record("linkpath", link_bytes)
    out += header(b"PaxHeader/l", b"x", len(body)) + pad(body)
    out += header(b"l", b"2", 0, b"placeholder")
    return out + b"\0" * 1024


class CLocale(Workspace):
    def make_names(self, root):
        for name in NAMES:
            write(os.path.join(root, name), name.encode() + b"\n")

    def test_create_list_extract_utf8_names(self):
        self.make_names(self.path("src"))
        for locale in ("C", "POSIX", None):  # None: no locale variables at all
            with self.subTest(locale=locale):
                archive = "a-%s.tar" % locale
                rc, _, err = self.tessel("-cf", archive, "-C", "src", *NAMES, locale=locale)
                self.assertEqual((rc, err), (0, ""))
                with tarfile.open(self.path(archive), encoding="utf-8") as tf:
                    members = {m.name: m for m in tf.getmembers()}
                for name in NAMES:
                    self.assertIn(name, members)
                    self.assertNotIn("hdrcharset", members[name].pax_headers)
                    if any(ord(c) > 127 for c in name):
                        self.assertEqual(members[name].pax_headers.get("path"), name)
                rc, out, err = self.tessel("-tf", archive, locale=locale)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(len(out.splitlines()), len(NAMES))
                dest = self.path("out-%s" % locale)
                os.makedirs(dest)
                rc, _, err = self.tessel("-xf", self.path(archive), cwd=dest, locale=locale)
                self.assertEqual((rc, err), (0, ""))
                for name in NAMES:
                    with open(os.path.join(dest, name), "rb") as f:
                        self.assertEqual(f.read(), name.encode() + b"\n")

    @unittest.skipIf(GNU_TAR is None, "GNU tar is not installed")
    def test_gnu_tar_reads_the_result_quietly(self):
        self.make_names(self.path("src"))
        rc, _, err = self.tessel("-cf", "a.tar", "-C", "src", *NAMES, locale="C")
        self.assertEqual((rc, err), (0, ""))
        os.makedirs(self.path("out"))
        for args in (["-tvf", "a.tar"], ["-xf", "a.tar", "-C", "out"]):
            rc, _, err = run([GNU_TAR, *args], self.tmp, "C")
            self.assertEqual((rc, err), (0, ""), args)
        for name in NAMES:
            self.assertTrue(os.path.isfile(self.path("out", name)), name)

    def test_gnu_tar_archive_is_read_quietly(self):
        if GNU_TAR is None:
            self.skipTest("GNU tar is not installed")
        self.make_names(self.path("src"))
        rc, _, err = run([GNU_TAR, "--format=posix", "-cf", "g.tar", "-C", "src", *NAMES],
                         self.tmp, "C.UTF-8")
        self.assertEqual((rc, err), (0, ""))
        rc, out, err = self.tessel("-tf", "g.tar", locale="C")
        self.assertEqual((rc, err), (0, ""))
        os.makedirs(self.path("out"))
        rc, _, err = self.tessel("-xf", self.path("g.tar"), cwd=self.path("out"), locale="C")
        self.assertEqual((rc, err), (0, ""))
        for name in NAMES:
            self.assertTrue(os.path.isfile(self.path("out", name)), name)

    def test_names_that_are_no_utf8_are_raw_bytes_in_every_locale(self):
        with open(self.path("raw.tar"), "wb") as f:
            f.write(crafted_pax(b"lat\xe9n", b"t\xe9rget"))
        for locale in ("C", "C.UTF-8"):
            with self.subTest(locale=locale):
                dest = self.path("out-" + locale)
                os.makedirs(dest)
                rc, out, err = self.tessel("-tf", self.path("raw.tar"), cwd=dest, locale=locale)
                self.assertEqual((rc, err), (0, ""))
                rc, _, err = self.tessel("-xf", self.path("raw.tar"), cwd=dest, locale=locale)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(sorted(os.listdir(os.fsencode(dest))), [b"l", b"lat\xe9n"])
                self.assertEqual(os.readlink(os.path.join(os.fsencode(dest), b"l")), b"t\xe9rget")

    def test_latin1_name_in_c_locale_is_stored_as_bytes(self):
        # Not UTF-8, so no Unicode form: the bytes are stored as they are,
        # marked so, and come back unchanged.
        os.makedirs(self.path("src"))
        with open(os.path.join(os.fsencode(self.path("src")), b"lat\xe9"), "wb") as f:
            f.write(b"x")
        rc, _, err = self.tessel("-cf", "b.tar", "-C", "src", ".", locale="C")
        self.assertEqual(rc, 0, err)
        with tarfile.open(self.path("b.tar"), encoding="utf-8", errors="surrogateescape") as tf:
            m = [m for m in tf.getmembers() if m.name.endswith("lat\udce9")]
        self.assertEqual(len(m), 1)
        self.assertEqual(m[0].pax_headers.get("hdrcharset"), "BINARY")
        os.makedirs(self.path("out"))
        rc, _, err = self.tessel("-xf", self.path("b.tar"), cwd=self.path("out"), locale="C")
        self.assertEqual((rc, err), (0, ""))
        self.assertIn(b"lat\xe9", os.listdir(os.fsencode(self.path("out"))))

    def test_latin1_locale_keeps_converting(self):
        if shutil.which("localedef") is None:
            self.skipTest("localedef is not installed")
        locales = self.path("locales")
        os.makedirs(locales)
        made = subprocess.run(["localedef", "-i", "en_US", "-f", "ISO-8859-1",
                               os.path.join(locales, "en_US.ISO-8859-1")], capture_output=True)
        if made.returncode != 0:
            self.skipTest("cannot build an ISO-8859-1 locale: " + made.stderr.decode())
        latin1 = dict(LC_ALL="en_US.ISO-8859-1", LOCPATH=locales)

        def tessel(*args, cwd):
            proc = subprocess.run([TESSEL, *args], cwd=cwd, capture_output=True,
                                  env=env_with(**latin1), timeout=60)
            return proc.returncode, proc.stderr.decode("latin-1")

        os.makedirs(self.path("src"))
        with open(os.path.join(os.fsencode(self.path("src")), b"caf\xe9"), "wb") as f:
            f.write(b"x")
        self.assertEqual(tessel("-cf", self.path("l.tar"), "caf\xe9".encode("latin-1"),
                                cwd=self.path("src")), (0, ""))
        with tarfile.open(self.path("l.tar"), encoding="utf-8") as tf:
            self.assertEqual(tf.getnames(), ["caf\u00e9"])  # stored as UTF-8
        # A UTF-8 name from the archive lands as the locale's bytes.
        os.makedirs(self.path("out"))
        self.assertEqual(tessel("-xf", self.path("l.tar"), cwd=self.path("out")), (0, ""))
        self.assertEqual(os.listdir(os.fsencode(self.path("out"))), [b"caf\xe9"])


# ---- reproducible archives ----------------------------------------------------

def build_copy(root, reverse, seed_time):
    """The reproducibility tree: files, a hard link, symbolic links, empty and
    nested directories, a non-ASCII and a long name. `reverse` creates
    everything in the opposite order; `seed_time` gives every object other
    times."""
    files = [
        ("README", b"read me\n"),
        ("src/main.c", b"int main(void) { return 0; }\n"),
        ("src/util/strings.c", b"/* strings */\n" * 100),
        ("src/util/Makefile", b"all:\n"),
        ("docs/caf\u00e9.txt", b"caf\xc3\xa9\n"),
        ("docs/" + "n" * 70 + "/" + "m" * 60 + ".txt", b"long\n"),  # ustar splits it
        ("data/zeros.bin", b"\0" * 70000),
        ("data/a", b"a"),
        ("data/B", b"B"),
    ]
    dirs = ["empty", "src/util/deeper/empty"]
    steps = [("file", p, d) for p, d in files] + [("dir", d, None) for d in dirs]
    steps += [("link", "data/hard-a", "data/a"), ("symlink", "src/to-main", "main.c"),
              ("symlink", "dangling", "nowhere")]
    if reverse:
        # The links need their targets; everything else in the opposite order.
        steps = [s for s in reversed(steps) if s[0] not in ("link",)] + \
                [s for s in steps if s[0] == "link"]
    for kind, rel, data in steps:
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if kind == "file":
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o644)
        elif kind == "dir":
            os.makedirs(path, exist_ok=True)
        elif kind == "link":
            os.link(os.path.join(root, data), path)
        else:
            os.symlink(data, path)
    for i, (d, dirnames, filenames) in enumerate(os.walk(root)):
        os.chmod(d, 0o755)
        for name in filenames:
            p = os.path.join(d, name)
            if not os.path.islink(p):
                os.utime(p, (seed_time + i, seed_time + 2 * i))
        os.utime(d, (seed_time, seed_time + i))


def make_archives(root, out_dir):
    """Every format and compression of `root` into out_dir; returns the
    failures as text."""
    failures = []
    for f_label, f_options in FORMATS:
        for c_label, c_options, checked in COMPRESSIONS:
            if not checked:
                continue
            out = os.path.join(out_dir, "%s.%s" % (f_label.replace(" ", "_"), c_label))
            proc = subprocess.run([TESSEL, "-c", *f_options, *c_options, *REPRODUCIBLE, "-f", out,
                                   "-C", root, "."], capture_output=True, env=env_with("C.UTF-8"))
            stderr, status = proc.stderr, proc.returncode
            if f_label == "shar":
                lines = stderr.decode(errors="replace").splitlines()
                if lines and all(SHAR_TEXT_LOSS in line or "Error exit delayed" in line
                                 for line in lines) and status == 1:
                    stderr, status = b"", 0
            if status != 0 or stderr:
                failures.append("%s %s: %r" % (f_label, c_label, proc.stderr))
    return failures


class Reproducible(Workspace):
    def make_both(self):
        a_tree, b_tree = self.path("a", "tree"), self.path("b", "tree")
        a_out, b_out = self.path("a-out"), self.path("b-out")
        for d in (a_out, b_out, self.path("a"), self.path("b")):
            os.makedirs(d)
        build_copy(a_tree, False, 1500000000)
        self.assertEqual(make_archives(a_tree, a_out), [])
        if can_mount():
            # The second copy on a tmpfs: other inode numbers, other device,
            # other directory order.
            script = 'mount -t tmpfs none "$1" && exec "$2" "$3" --make-copy "$1/tree" "$4"'
            proc = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", self.path("b"),
                                   sys.executable, os.path.abspath(__file__), b_out],
                                  capture_output=True, text=True, timeout=300,
                                  env=env_with("C.UTF-8", CORVEX_BINARY_DIR=BINARY_DIR))
            self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
            self.assertEqual(json.loads(proc.stdout), [])
        else:
            build_copy(b_tree, True, 1600000000)
            self.assertEqual(make_archives(b_tree, b_out), [])
        return a_out, b_out

    def test_two_copies_give_identical_archives(self):
        a_out, b_out = self.make_both()
        made = sorted(os.listdir(a_out))
        self.assertEqual(made, sorted(os.listdir(b_out)))
        self.assertGreaterEqual(len(made), len(FORMATS))
        for name in made:
            with self.subTest(archive=name):
                with open(os.path.join(a_out, name), "rb") as f:
                    a = f.read()
                with open(os.path.join(b_out, name), "rb") as f:
                    b = f.read()
                self.assertGreater(len(a), 0)
                self.assertTrue(a == b, "%s differs (%d and %d bytes)" % (name, len(a), len(b)))

    def test_what_the_archive_holds(self):
        a_out, _ = self.make_both()
        with tarfile.open(os.path.join(a_out, "pax.none")) as tf:
            members = tf.getmembers()
        names = [m.name.rstrip("/") for m in members]
        # Members of each directory in byte order, each directory followed by
        # its own members.
        self.assertEqual(names[:4], [".", "./README", "./dangling", "./data"])
        self.assertEqual(names[4:9], ["./data/B", "./data/a", "./data/hard-a", "./data/zeros.bin",
                                      "./docs"])
        for m in members:
            self.assertEqual((m.mtime, m.uid, m.gid, m.uname, m.gname), (0, 0, 0, "", ""), m.name)
            for key in ("atime", "ctime"):
                self.assertNotIn(key, m.pax_headers, m.name)
            if "SCHILY.ino" in m.pax_headers:
                self.assertEqual(m.pax_headers["SCHILY.dev"], "0", m.name)
        inodes = [int(m.pax_headers["SCHILY.ino"]) for m in members]
        # Numbered in archive order; the hard link shares its file's number.
        self.assertEqual(inodes[:8], [1, 2, 3, 4, 5, 6, 6, 7])


# ---- the new options next to GNU tar's -----------------------------------------

@unittest.skipIf(GNU_TAR is None, "GNU tar is not installed")
class AgainstGnuTar(Workspace):
    def setUp(self):
        super().setUp()
        for i, rel in enumerate(["t/old", "t/new", "t/d/mid"]):
            write(self.path(rel), b"x", mtime=[1000000000, 2000000000, 1500000000][i])
        os.utime(self.path("t/d"), (1400000000, 1400000000))
        os.utime(self.path("t"), (1700000000, 1700000000))
        write(self.path("stamp"), mtime=1234567890)
        if os.geteuid() == 0:
            # Owned by ids the system has no names for, so that what the
            # options keep from the file shows.
            for d, dirnames, filenames in os.walk(self.path("t")):
                for name in [d] + [os.path.join(d, f) for f in filenames]:
                    os.lchown(name, 1234, 2345)

    def members(self, tool, *options):
        archive = self.path("x.tar")
        cmd = [TESSEL] if tool == "tessel" else [GNU_TAR, "--format=posix"]
        rc, _, err = run(cmd + ["-cf", archive, *options, "t"], self.tmp)
        self.assertEqual((rc, err), (0, ""), (tool, options))
        with tarfile.open(archive) as tf:
            return {m.name.rstrip("/"): (m.mtime, m.uid, m.gid, m.uname, m.gname)
                    for m in tf.getmembers()}

    def test_options_give_what_gnu_tar_gives(self):
        cases = [
            ["--mtime=@1100000000"],
            ["--mtime=@1500000000", "--clamp-mtime"],
            ["--mtime=2005-03-18 01:58:31 UTC"],
            ["--mtime=./stamp"],
            ["--owner=0", "--group=0"],
            ["--owner=nobody", "--group=nogroup"],
            ["--owner=someone:4321", "--group=crew:8765"],
            ["--owner=4242", "--group=4343"],
            ["--owner=nosuchuser", "--group=nosuchgroup"],  # names the system does not know
            ["--owner=:77", "--group=:88"],
            ["--numeric-owner"],
            ["--owner=0", "--group=0", "--numeric-owner"],
        ]
        for options in cases:
            with self.subTest(options=options):
                self.assertEqual(self.members("tessel", *options), self.members("GNU tar", *options))

    def test_pax_option_delete(self):
        write(self.path("t/" + "n" * 120), b"long")
        for patterns, gone in [(["atime", "ctime"], {"atime", "ctime"}),
                               (["SCHILY.*"], {"SCHILY.dev", "SCHILY.ino", "SCHILY.nlink"}),
                               (["*time"], {"atime", "ctime", "mtime"})]:
            with self.subTest(patterns=patterns):
                options = ["--pax-option=" + ",".join("delete=" + p for p in patterns)]
                rc, _, err = run([TESSEL, "-cf", "p.tar", "--format", "pax", *options, "t"], self.tmp)
                self.assertEqual((rc, err), (0, ""))
                with tarfile.open(self.path("p.tar")) as tf:
                    members = tf.getmembers()
                for m in members:
                    self.assertEqual(set(m.pax_headers) & gone, set(), m.name)
                # What was not asked for stays.
                long_member = [m for m in members if len(m.name) > 100]
                self.assertEqual(len(long_member), 1)
                self.assertIn("path", long_member[0].pax_headers)
                if "SCHILY.*" not in patterns:
                    self.assertIn("SCHILY.ino", long_member[0].pax_headers)
                rc, _, err = run([GNU_TAR, "-tf", "p.tar"], self.tmp)
                self.assertEqual(rc, 0, err)

    def test_refused_arguments(self):
        cases = [
            (["--sort=size"], "Invalid argument 'size' for --sort"),
            (["--mtime=not a date at all"], "Invalid date format"),
            (["--mtime=./no-such-file"], "Cannot stat ./no-such-file"),
            (["--clamp-mtime"], "--clamp-mtime needs --mtime"),
            (["--owner=x:y"], "Invalid owner id 'y'"),
            (["--owner=x:"], "Invalid owner id ''"),
            (["--group=:"], "--group needs a name or an id"),
            (["--pax-option=exthdr.name=%d/%f"], "'exthdr.name=%d/%f' is not supported"),
            (["--format", "ustar", "--pax-option=delete=atime"], "applies only to the pax formats"),
        ]
        for options, message in cases:
            with self.subTest(options=options):
                rc, _, err = run([TESSEL, "-cf", "r.tar", *options, "t"], self.tmp)
                self.assertEqual(rc, 1)
                self.assertIn(message, err)
        rc, _, err = run([TESSEL, "-tf", "r.tar", "--sort=name"], self.tmp)
        self.assertEqual(rc, 1)
        self.assertIn("--sort is not permitted in mode -t", err)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--make-copy":
        # Run inside the private mount namespace: build the second copy there
        # and archive it.
        build_copy(sys.argv[2], True, 1600000000)
        print(json.dumps(make_archives(sys.argv[2], sys.argv[3])))
        sys.exit(0)
    unittest.main()
