#!/usr/bin/env python3
"""tessel -t and -x seen from outside, against GNU tar and Python's tarfile.

Every archive and tree is made by the test itself in a temporary directory.
"""
import io
import os
import re
import shutil
import socket
import stat
import subprocess
import tarfile
import tempfile
import time
import unittest

BINARY_DIR = os.environ.get("CORVEX_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
TESSEL = os.path.join(BINARY_DIR, "tar", "tessel")
GNU_TAR = shutil.which("tar")

LONG_DIR = "L" * 60 + "/" + "M" * 60  # needs a long-name extension or the ustar prefix


def env_for(locale="C.UTF-8", tz="UTC"):
    env = dict(os.environ)
    env.pop("TAPE", None)
    env["LC_ALL"] = locale
    env["TZ"] = tz
    return env


def run(args, cwd=None, stdin=subprocess.DEVNULL, locale="C.UTF-8", binary=False, program=TESSEL,
        extra_env=None):
    env = env_for(locale)
    env.update(extra_env or {})
    proc = subprocess.run([program] + list(args), cwd=cwd, capture_output=True, text=not binary,
                          env=env, timeout=120, stdin=stdin)
    return proc.returncode, proc.stdout, proc.stderr


def gnu_tar(args, cwd=None):
    proc = subprocess.run([GNU_TAR] + list(args), cwd=cwd, capture_output=True, text=True,
                          env=env_for(), timeout=120)
    return proc.returncode, proc.stdout, proc.stderr


def make_tree(root, with_long_names=True):
    """A small tree with every kind of member the formats carry."""
    os.makedirs(os.path.join(root, "dir", "sub"))
    with open(os.path.join(root, "dir", "a.txt"), "w") as f:
        f.write("hello\n")
    os.chmod(os.path.join(root, "dir", "a.txt"), 0o751)
    with open(os.path.join(root, "empty"), "w"):
        pass
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(bytes(range(256)) * 300)  # spans several blocks
    os.symlink("a.txt", os.path.join(root, "dir", "sym"))
    os.link(os.path.join(root, "dir", "a.txt"), os.path.join(root, "dir", "hard"))
    with open(os.path.join(root, "caf\u00e9"), "w") as f:
        f.write("utf-8 name\n")
    if with_long_names:
        os.makedirs(os.path.join(root, LONG_DIR))
        with open(os.path.join(root, LONG_DIR, "f" * 80), "w") as f:
            f.write("long\n")
    stamp = 1_500_000_000
    for dirpath, dirnames, filenames in os.walk(root, topdown=False):
        for name in filenames + dirnames:
            os.utime(os.path.join(dirpath, name), (stamp, stamp), follow_symlinks=False)
            stamp += 1


def tree_state(root):
    """What extraction must reproduce: per path, type, mode, mtime, content or
    link target, and which paths share an inode."""
    state = {}
    inodes = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in sorted(dirnames + filenames):
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                state[rel] = ("link", os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                state[rel] = ("dir", stat.S_IMODE(st.st_mode), int(st.st_mtime))
            else:
                with open(path, "rb") as f:
                    data = f.read()
                state[rel] = ("file", stat.S_IMODE(st.st_mode), int(st.st_mtime), data)
                inodes.setdefault(st.st_ino, []).append(rel)
    groups = sorted(sorted(g) for g in inodes.values() if len(g) > 1)
    return state, groups


def tarinfo(name, data=b"", **fields):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mtime = fields.pop("mtime", 1_500_000_000)
    for key, value in fields.items():
        setattr(info, key, value)
    return info, (io.BytesIO(data) if data else None)


def write_tar(path, members, fmt=tarfile.GNU_FORMAT):
    with tarfile.open(path, "w", format=fmt) as tf:
        for info, data in members:
            tf.addfile(info, data)


class TempDir(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tessel_lx_")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)


GNU_FORMATS = ["v7", "oldgnu", "gnu", "ustar", "posix"]
PY_FORMATS = {"GNU": tarfile.GNU_FORMAT, "PAX": tarfile.PAX_FORMAT, "USTAR": tarfile.USTAR_FORMAT}


@unittest.skipIf(GNU_TAR is None, "GNU tar is not installed")
class InteropWithPeers(TempDir):
    def setUp(self):
        super().setUp()
        os.mkdir(self.path("src"))
        make_tree(self.path("src"))
        os.mkdir(self.path("short"))
        make_tree(self.path("short"), with_long_names=False)

    def archives(self):
        """(label, archive path, source tree) for every variant the peers write."""
        for fmt in GNU_FORMATS:
            tree = "short" if fmt == "v7" else "src"  # v7 holds at most 99 bytes of name
            archive = self.path(f"gnu-{fmt}.tar")
            rc, _, err = gnu_tar(["--format=" + fmt, "-cf", archive, "-C", self.path(tree), "."])
            self.assertEqual(rc, 0, err)
            yield "gnu " + fmt, archive, tree
        for label, fmt in PY_FORMATS.items():
            archive = self.path(f"py-{label}.tar")
            with tarfile.open(archive, "w", format=fmt) as tf:
                tf.add(self.path("src"), arcname=".")
            yield "python " + label, archive, "src"

    def test_list_names_match_gnu_tar(self):
        for label, archive, _ in self.archives():
            with self.subTest(archive=label):
                rc, want, err = gnu_tar(["-tf", archive])
                self.assertEqual(rc, 0, err)
                rc, got, err = run(["-tf", archive])
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(got, want)
                self.assertIn("./" + LONG_DIR + "/" + "f" * 80 if "v7" not in label else "./empty",
                              got.splitlines())

    def test_extract_reproduces_the_tree(self):
        for label, archive, tree in self.archives():
            with self.subTest(archive=label):
                out = self.path("out-" + label.replace(" ", "-"))
                os.mkdir(out)
                rc, _, err = run(["-xf", archive, "-C", out])
                self.assertEqual((rc, err), (0, ""))
                want_state, want_links = tree_state(self.path(tree))
                got_state, got_links = tree_state(out)
                self.assertEqual(got_state, want_state)
                self.assertEqual(got_links, want_links)
                self.assertEqual(got_links, [["dir/a.txt", "dir/hard"]])

    def test_compressed_archives(self):
        archive = self.path("a.tar")
        rc, _, err = gnu_tar(["-cf", archive, "-C", self.path("src"), "."])
        self.assertEqual(rc, 0, err)
        _, want, _ = gnu_tar(["-tf", archive])
        for tool in ("gzip", "bzip2", "xz"):
            if shutil.which(tool) is None:
                continue
            with self.subTest(tool=tool):
                with open(archive, "rb") as src:
                    packed = subprocess.run([tool, "-c"], stdin=src, capture_output=True, check=True).stdout
                with open(archive + "." + tool, "wb") as f:
                    f.write(packed)
                rc, got, err = run(["-tf", archive + "." + tool])
                self.assertEqual((rc, got, err), (0, want, ""))
                # Standard input as the archive, as in a pipe.
                with open(archive + "." + tool, "rb") as f:
                    rc, got, err = run(["-tf", "-"], stdin=f)
                self.assertEqual((rc, got, err), (0, want, ""))


class LongListing(TempDir):
    """-tv against the layout rules, on members whose fields the test fixes."""

    def test_layout(self):
        now = int(time.time())
        year_ago = now - 400 * 86400
        future = now + 300 * 86400
        archive = self.path("a.tar")
        write_tar(archive, [
            tarinfo("dir/", type=tarfile.DIRTYPE, mode=0o755, uname="root", gname="wheel", mtime=now - 60),
            tarinfo("dir/file", b"12345", mode=0o644, uname="alice", gname="staff", mtime=year_ago),
            tarinfo("dir/future", b"", mode=0o600, uname="alice", gname="staff", mtime=future),
            tarinfo("dev/tty0", type=tarfile.CHRTYPE, devmajor=4, devminor=64, mode=0o620,
                    uname="root", gname="tty", mtime=now - 60),
            tarinfo("dir/link", type=tarfile.SYMTYPE, linkname="file", mode=0o777, uname="alice",
                    gname="staff", mtime=now - 60),
            tarinfo("dir/hard", type=tarfile.LNKTYPE, linkname="dir/file", mode=0o644, uname="alice",
                    gname="staff", mtime=now - 60),
            tarinfo("numeric", b"x", mode=0o644, uid=4321, gid=876, uname="", gname="", mtime=now - 60),
            tarinfo("wide", b"y" * 1234567, mode=0o644, uname="averylongusername",
                    gname="agroupnamethatislong", mtime=now - 60),
            tarinfo("after", b"z", mode=0o644, uname="bob", gname="bob", mtime=now - 60),
        ])

        def date(when):
            fmt = "%b %e %H:%M" if abs(when - now) <= 15768000 else "%b %e  %Y"
            return time.strftime(fmt, time.gmtime(when))

        recent = date(now - 60)
        # Owner column 6 wide until a longer name widens it for good; group
        # and size together fill 13 columns until they need more.
        want = [
            f"drwxr-xr-x  0 root   wheel{' ' * 7}0 {recent} dir/",
            f"-rw-r--r--  0 alice  staff{' ' * 7}5 {date(year_ago)} dir/file",
            f"-rw-------  0 alice  staff{' ' * 7}0 {date(future)} dir/future",
            f"crw--w----  0 root   tty{' ' * 6}4,64 {recent} dev/tty0",
            f"lrwxrwxrwx  0 alice  staff{' ' * 7}0 {recent} dir/link -> file",
            f"hrw-r--r--  0 alice  staff{' ' * 7}0 {recent} dir/hard link to dir/file",
            # A numeric owner is the uid and a space, then the column padding.
            f"-rw-r--r--  0 4321   876{' ' * 9}1 {recent} numeric",
            # 20 + 7 columns overflow 13: the pair widens to 28.
            f"-rw-r--r--  0 averylongusername agroupnamethatislong 1234567 {recent} wide",
            f"-rw-r--r--  0 bob{' ' * 15}bob{' ' * 24}1 {recent} after",
        ]
        rc, out, err = run(["-tvf", archive])
        self.assertEqual((rc, err), (0, ""))
        got = out.splitlines()
        # tarfile writes the hard link's own type; normalise only its mode letter.
        self.assertEqual(len(got), len(want), out)
        for g, w in zip(got, want):
            if w.startswith("hrw"):
                g = "h" + g[1:] if g[0] in "h-" else g
            self.assertEqual(g, w)
        self.assertIn(date(year_ago)[-4:], got[1])  # more than half a year ago shows the year
        self.assertIn(date(future)[-4:], got[2])

    def test_numeric_owner_shows_ids(self):
        archive = self.path("a.tar")
        write_tar(archive, [tarinfo("f", b"x", uid=1234, gid=56, uname="alice", gname="staff",
                                    mode=0o644, mtime=int(time.time()) - 60)])
        rc, out, err = run(["-tvf", archive, "--numeric-owner"])
        self.assertEqual((rc, err), (0, ""))
        self.assertRegex(out, r"^-rw-r--r--  0 1234   56 {10}1 .* f\n$")

    def test_names_are_escaped(self):
        archive = self.path("a.tar")
        write_tar(archive, [tarinfo("bad\nname\x1b[2J", b"x"), tarinfo("back\\slash", b"y")])
        rc, out, _ = run(["-tf", archive])
        self.assertEqual(rc, 0)
        self.assertEqual(out, "bad\\nname\\033[2J\nback\\\\slash\n")
        os.mkdir(self.path("out"))
        rc, _, err = run(["-xvf", archive, "-C", self.path("out")])
        self.assertEqual(rc, 0)
        self.assertEqual(err, "x bad\\nname\\033[2J\nx back\\\\slash\n")
        self.assertTrue(os.path.exists(self.path("out", "bad\nname\x1b[2J")))

    def test_verbosity_three_prints_the_summary(self):
        archive = self.path("a.tar")
        write_tar(archive, [tarinfo("f", b"x")], fmt=tarfile.USTAR_FORMAT)
        rc, out, err = run(["-tvvf", archive])
        self.assertEqual((rc, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(len(lines), 2)
        self.assertRegex(lines[1], r"^Archive Format: .*ustar.*,  Compression: none$")


class HostileArchives(TempDir):
    """Nothing may be written outside the target directory."""

    def setUp(self):
        super().setUp()
        os.makedirs(self.path("outside"))
        self.victim = self.path("outside", "victim")
        with open(self.victim, "w") as f:
            f.write("precious\n")
        os.makedirs(self.path("target"))

    def outside_unchanged(self):
        self.assertEqual(sorted(os.listdir(self.tmp)), ["a.tar", "outside", "target"])
        self.assertEqual(os.listdir(self.path("outside")), ["victim"])
        with open(self.victim) as f:
            self.assertEqual(f.read(), "precious\n")
        self.assertEqual(os.stat(self.victim).st_nlink, 1)

    def extract(self, members, extra=()):
        write_tar(self.path("a.tar"), members)
        return run(["-xf", self.path("a.tar"), "-C", self.path("target")] + list(extra))

    def test_refused_entries(self):
        cases = [
            ("dotdot", [tarinfo("../outside/victim", b"evil\n")], ["../outside/victim"]),
            ("inner dotdot", [tarinfo("a/../../outside/victim", b"evil\n")], ["a/../../outside/victim"]),
            ("symlink then file", [
                tarinfo("link", type=tarfile.SYMTYPE, linkname="../outside"),
                tarinfo("link/victim", b"evil\n"),
                tarinfo("link/new", b"evil\n"),
            ], ["link/victim", "link/new"]),
            ("absolute symlink then file", [
                tarinfo("alink", type=tarfile.SYMTYPE, linkname=self.path("outside")),
                tarinfo("alink/victim", b"evil\n"),
            ], ["alink/victim"]),
            ("hard link out", [tarinfo("h", type=tarfile.LNKTYPE, linkname="../outside/victim")], ["h"]),
            ("hard link through a symlink", [
                tarinfo("l2", type=tarfile.SYMTYPE, linkname="../outside"),
                tarinfo("h2", type=tarfile.LNKTYPE, linkname="l2/victim"),
            ], ["h2"]),
            ("absolute hard link", [tarinfo("h3", type=tarfile.LNKTYPE, linkname=self.victim)], ["h3"]),
        ]
        for label, members, refused in cases:
            with self.subTest(case=label):
                shutil.rmtree(self.path("target"))
                os.mkdir(self.path("target"))
                rc, _, err = self.extract(members)
                self.assertEqual(rc, 1, err)
                for name in refused:
                    self.assertRegex(err, "(?m)^" + re.escape(name) + ": .+$")
                self.assertTrue(err.endswith("tessel: Error exit delayed from previous errors.\n"), err)
                self.outside_unchanged()

    def test_absolute_names_land_inside_with_one_warning(self):
        members = [tarinfo(self.victim, b"inside\n"), tarinfo("//" + self.path("outside", "second"), b"2\n"),
                   tarinfo("/", type=tarfile.DIRTYPE)]
        rc, _, err = self.extract(members)
        self.assertEqual((rc, err), (0, "tessel: Removing leading '/' from member names\n"))
        self.outside_unchanged()
        inside = self.path("target") + self.victim
        with open(inside) as f:
            self.assertEqual(f.read(), "inside\n")
        self.assertTrue(os.path.exists(self.path("target") + self.path("outside", "second")))

    def test_absolute_names_with_P_are_absolute(self):
        # -P is the explicit request to write where the archive says.
        target_file = self.path("outside", "made_by_P")
        rc, _, err = self.extract([tarinfo(target_file, b"P\n")], extra=["-P"])
        self.assertEqual((rc, err), (0, ""))
        with open(target_file) as f:
            self.assertEqual(f.read(), "P\n")


class DamagedArchives(TempDir):
    def good_archive(self):
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as tf:
            for i in range(3):
                data = bytes([65 + i]) * 3000
                info = tarfile.TarInfo(f"file{i}")
                info.size = len(data)
                tf.addfile(info, io.BytesIO(data))
        return buf.getvalue()

    def check_fails_cleanly(self, data, label):
        archive = self.path(label + ".tar")
        with open(archive, "wb") as f:
            f.write(data)
        for mode in ("-tf", "-xf"):
            out = self.path("out-" + label + mode)
            os.mkdir(out)
            rc, _, err = run([mode, archive, "-C", out], binary=True)
            with self.subTest(case=label, mode=mode):
                self.assertEqual(rc, 1, err)  # a signal would be negative
                text = err.decode(errors="replace")
                self.assertTrue(text.startswith("tessel: ") or re.match(r"^\S+: ", text), text)
                self.assertNotIn("\n\n", text)
        return err.decode(errors="replace")

    def test_damage_is_an_error_never_a_crash(self):
        good = self.good_archive()
        header_damaged = bytearray(good)
        header_damaged[512 * 7 + 100] ^= 0x55  # the second member's mode field: bad checksum
        cases = {
            "cut in data": good[:512 + 1000],
            "cut in header": good[:512 * 7 + 200],
            "bad checksum": bytes(header_damaged),
            "not an archive": b"this is not an archive at all\n" * 50,
            "size overflows": self.huge_size_header(),
        }
        for label, data in cases.items():
            self.check_fails_cleanly(data, label.replace(" ", "_"))

    def huge_size_header(self):
        info = tarfile.TarInfo("huge")
        info.size = 0
        block = bytearray(info.tobuf(format=tarfile.USTAR_FORMAT))
        block[124:136] = b"77777777777\0"  # 8 GiB claimed, nothing follows
        checksum = sum(block[:148]) + 8 * 32 + sum(block[156:512])
        block[148:156] = b"%06o\0 " % checksum
        return bytes(block)

    def test_truncated_compressed_archive(self):
        if shutil.which("gzip") is None:
            self.skipTest("gzip is not installed")
        packed = subprocess.run(["gzip", "-c"], input=self.good_archive(), capture_output=True, check=True).stdout
        self.check_fails_cleanly(packed[: len(packed) // 2], "cut_gzip")

    def test_missing_archive(self):
        rc, _, err = run(["-tf", self.path("nonexistent.tar")])
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith("tessel: Error opening archive: "), err)
        self.assertEqual(err.count("\n"), 1)


class Options(TempDir):
    def setUp(self):
        super().setUp()
        self.archive = self.path("a.tar")
        write_tar(self.archive, [
            tarinfo("top/", type=tarfile.DIRTYPE, mode=0o755, mtime=1_000_000_000),
            tarinfo("top/old.txt", b"old\n", mtime=1_000_000_000),
            tarinfo("top/sub/", type=tarfile.DIRTYPE, mode=0o755, mtime=1_700_000_000),
            tarinfo("top/sub/new.txt", b"new\n", mtime=1_700_000_000),
            tarinfo("top/link", type=tarfile.SYMTYPE, linkname="sub/new.txt", mtime=1_700_000_000),
        ])
        os.mkdir(self.path("out"))

    def extracted(self):
        found = []
        for dirpath, dirnames, filenames in os.walk(self.path("out")):
            for name in dirnames + filenames:
                found.append(os.path.relpath(os.path.join(dirpath, name), self.path("out")))
        return sorted(found)

    def test_to_stdout(self):
        rc, out, err = run(["-xOf", self.archive])
        self.assertEqual((rc, out, err), (0, "old\nnew\n", ""))
        rc, out, err = run(["-xOf", self.archive, "top/sub/new.txt"])
        self.assertEqual((rc, out, err), (0, "new\n", ""))
        self.assertEqual(os.listdir(self.tmp), ["a.tar", "out"] if os.listdir(self.tmp)[0] == "a.tar"
                         else ["out", "a.tar"])
        # -tO lists on standard error.
        rc, out, err = run(["-tOf", self.archive, "top/old.txt"])
        self.assertEqual((rc, out, err), (0, "", "top/old.txt\n"))

    def test_chdir_after_opening(self):
        # The archive name is relative to the starting directory.
        rc, _, err = run(["-xf", "a.tar", "-C", "out"], cwd=self.tmp)
        self.assertEqual((rc, err), (0, ""))
        self.assertIn("top/sub/new.txt", self.extracted())
        # Consecutive -C options compose into one directory change.
        os.mkdir(self.path("out", "inner"))
        rc, _, err = run(["-xf", "a.tar", "-C", "out", "-C", "inner", "top/old.txt"], cwd=self.tmp)
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(os.path.isfile(self.path("out", "inner", "top", "old.txt")))
        rc, _, err = run(["-xf", "a.tar", "-C", "nonexistent"], cwd=self.tmp)
        self.assertEqual((rc, err), (1, "tessel: could not chdir to 'nonexistent'\n"))

    @unittest.skipIf(os.geteuid() != 0, "chroot needs root")
    def test_chroot_extracts_inside(self):
        write_tar(self.path("abs.tar"), [tarinfo("top/f", b"inside\n")])
        # A leak checker cannot read /proc inside the new root: keep it out of a
        # sanitizer build's way.
        rc, _, err = run(["-xf", self.path("abs.tar"), "-C", self.path("out"), "--chroot"],
                         extra_env={"ASAN_OPTIONS": "detect_leaks=0"})
        self.assertEqual((rc, err), (0, ""))
        with open(self.path("out", "top", "f")) as f:
            self.assertEqual(f.read(), "inside\n")

    def test_strip_components(self):
        rc, _, err = run(["-xf", self.archive, "-C", self.path("out"), "--strip-components", "1"])
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(self.extracted(), ["link", "old.txt", "sub", "sub/new.txt"])
        # Listing shows names as stored.
        rc, out, _ = run(["-tf", self.archive, "--strip-components", "1"])
        self.assertEqual(out.splitlines()[0], "top/")

    def test_substitution(self):
        rc, _, err = run(["-xf", self.archive, "-C", self.path("out"), "-s", ",^top/,renamed/,",
                          "-s", ",new,NEW,p"])
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.extracted(),
                         ["renamed", "renamed/link", "renamed/old.txt", "renamed/sub", "renamed/sub/new.txt"])
        # A rule without the s flag leaves link targets alone; p prints rewrites.
        self.assertEqual(os.readlink(self.path("out", "renamed", "link")), "sub/new.txt")
        self.assertEqual(err, "")

        shutil.rmtree(self.path("out"))
        os.mkdir(self.path("out"))
        rc, _, err = run(["-xf", self.archive, "-C", self.path("out"), "-s", ",new,NEW,gps",
                          "-s", ",^top/sub/$,,", "-s", ",old,\\3,"])
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.extracted(), ["top", "top/link", "top/sub", "top/sub/NEW.txt"])
        self.assertEqual(os.readlink(self.path("out", "top", "link")), "sub/NEW.txt")
        self.assertIn("tessel: Invalid substitution, skipping entry\n", err)
        self.assertIn("top/sub/new.txt >> top/sub/NEW.txt\n", err)
        self.assertIn("sub/new.txt >> sub/NEW.txt\n", err)

    def test_fast_read_stops_after_the_match(self):
        # Garbage after the first members: --fast-read never reaches it.
        with open(self.archive, "rb") as f:
            data = f.read()
        cut = self.path("cut.tar")
        with open(cut, "wb") as f:
            f.write(data[:512 * 3] + b"\xff" * 4096)
        rc, out, err = run(["-tqf", cut, "top/old.txt"])
        self.assertEqual((rc, out, err), (0, "top/old.txt\n", ""))
        rc, out, err = run(["-tf", cut, "top/old.txt"])
        self.assertEqual(rc, 1)
        self.assertEqual(out, "top/old.txt\n")
        # A directory operand stops at its first entry as well.
        rc, out, err = run(["--fast-read", "-tf", self.archive, "top"])
        self.assertEqual((rc, out, err), (0, "top/\n", ""))

    def test_newer_mtime(self):
        rc, out, err = run(["-tf", self.archive, "--newer-mtime", "2010-01-01"])
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out.splitlines(), ["top/sub/", "top/sub/new.txt", "top/link"])
        rc, _, err = run(["-xf", self.archive, "-C", self.path("out"), "--newer-mtime", "2010-01-01"])
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(self.extracted(), ["top", "top/link", "top/sub", "top/sub/new.txt"])
        self.assertEqual(int(os.stat(self.path("out", "top", "sub", "new.txt")).st_mtime), 1_700_000_000)
        # The cutoff compares whole instants: an equal time is not newer.
        stamp = self.path("stamp")
        with open(stamp, "w"):
            pass
        os.utime(stamp, (1_700_000_000, 1_700_000_000))
        rc, out, err = run(["-tf", self.archive, "--newer-mtime-than", stamp])
        self.assertEqual((rc, out, err), (0, "", ""))

    def test_newer_mtime_after_2038(self):
        archive = self.path("future.tar")
        write_tar(archive, [tarinfo("y2040", b"a", mtime=2_208_988_800),   # 2040-01-01
                            tarinfo("y2100", b"b", mtime=4_102_444_800)],  # 2100-01-01
                  fmt=tarfile.PAX_FORMAT)
        stamp = self.path("stamp")
        with open(stamp, "w"):
            pass
        os.utime(stamp, (2_524_608_000, 2_524_608_000))  # 2050-01-01
        rc, out, err = run(["-tf", archive, "--newer-mtime-than", stamp])
        self.assertEqual((rc, out, err), (0, "y2100\n", ""))

    def test_verbose_extract(self):
        rc, out, err = run(["-xvf", self.archive, "-C", self.path("out")])
        self.assertEqual((rc, out), (0, ""))
        self.assertEqual(err, "x top/\nx top/old.txt\nx top/sub/\nx top/sub/new.txt\nx top/link\n")
        # A failed entry prints "x name: message" on one line.
        write_tar(self.path("bad.tar"), [tarinfo("../up", b"x")])
        rc, out, err = run(["-xvf", self.path("bad.tar"), "-C", self.path("out")])
        self.assertEqual(rc, 1)
        self.assertRegex(err, r"^x \.\./up: .+\ntessel: Error exit delayed from previous errors\.\n$")
        rc, out, err = run(["-xf", self.path("bad.tar"), "-C", self.path("out")])
        self.assertRegex(err, r"^\.\./up: .+\ntessel: Error exit delayed from previous errors\.\n$")

    def test_not_found_in_archive(self):
        rc, out, err = run(["-tf", self.archive, "top/old.txt", "missing", "top/nothere"])
        self.assertEqual(rc, 1)
        self.assertEqual(out, "top/old.txt\n")
        self.assertEqual(err, "tessel: top/nothere: Not found in archive\n"
                              "tessel: missing: Not found in archive\n"
                              "tessel: Error exit delayed from previous errors.\n")
        rc, _, err = run(["-xf", self.archive, "-C", self.path("out"), "missing"])
        self.assertEqual(rc, 1)
        self.assertIn("tessel: missing: Not found in archive\n", err)
        self.assertEqual(self.extracted(), [])

    def test_names_file_and_exclusions(self):
        names = self.path("names")
        with open(names, "w") as f:
            f.write("top/sub\n")
        rc, out, err = run(["-tf", self.archive, "-T", names, "--exclude", "*.txt"])
        self.assertEqual((rc, out, err), (0, "top/sub/\n", ""))

    def test_interactive_answers_from_descriptor_two(self):
        # The questions go to standard error and the answers are read back
        # from it, so a socket pair stands in for the terminal.
        ours, theirs = socket.socketpair()
        proc = subprocess.Popen([TESSEL, "-xwf", self.archive, "-C", self.path("out")], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=theirs.fileno(), env=env_for())
        theirs.close()
        answers = {"top/": "y\n", "top/old.txt": "n\n", "top/sub/": "Y\n", "top/sub/new.txt": " yes\n",
                   "top/link": "\n"}
        asked = []
        pending = b""
        ours.settimeout(30)
        while True:
            chunk = ours.recv(4096)
            if not chunk:
                break
            pending += chunk
            while True:
                m = re.search(rb"extract '([^']*)' \(y/N\)\? ", pending)
                if not m:
                    break
                name = m.group(1).decode()
                asked.append(name)
                pending = pending[m.end():]
                ours.sendall(answers[name].encode())
        rc = proc.wait(timeout=30)
        ours.close()
        stdout = proc.stdout.read()
        proc.stdout.close()
        self.assertEqual(stdout, b"")
        self.assertEqual(rc, 0)
        self.assertEqual(asked, list(answers))
        self.assertEqual(pending, b"")
        self.assertEqual(self.extracted(), ["top", "top/sub", "top/sub/new.txt"])

    def test_interactive_without_an_answer_means_no(self):
        # Standard error that cannot be read gives no answer: nothing is extracted.
        rc, _, err = run(["-xwf", self.archive, "-C", self.path("out")])
        self.assertEqual(rc, 0)
        self.assertEqual(err.count("(y/N)? "), 5)
        self.assertEqual(self.extracted(), [])


class ProgressReport(TempDir):
    def test_sigusr1_during_extraction_reports_once(self):
        # The archive comes through a pipe that the test feeds, so the signal
        # surely arrives while the large member's data is being copied.
        import signal
        size = 4 << 20
        archive = self.path("a.tar")
        write_tar(archive, [tarinfo("small", b"s"), tarinfo("big", b"\xab" * size)],
                  fmt=tarfile.USTAR_FORMAT)
        with open(archive, "rb") as f:
            data = f.read()
        os.mkdir(self.path("out"))
        proc = subprocess.Popen([TESSEL, "-xvf", "-", "-C", self.path("out")], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env_for())
        half = 512 * 3 + size // 2
        proc.stdin.write(data[:half])
        proc.stdin.flush()
        time.sleep(0.5)  # let it consume what is there and wait for more
        proc.send_signal(signal.SIGUSR1)
        time.sleep(0.2)
        proc.stdin.write(data[half:])
        proc.stdin.close()
        out = proc.stdout.read()
        err = proc.stderr.read().decode()
        proc.stdout.close()
        proc.stderr.close()
        self.assertEqual(proc.wait(timeout=60), 0, err)
        self.assertEqual(out, b"")
        m = re.fullmatch(r"x small\nx big\n"
                         r"In: (\d+) bytes, compression 0%;  Out: (\d+) files, (\d+) bytes\n"
                         r"Current: big \(4194304 bytes\)\n\n", err)
        self.assertIsNotNone(m, err)
        compressed, files, uncompressed = map(int, m.groups())
        self.assertEqual(compressed, uncompressed)  # no compression filter
        self.assertEqual(files, 2)
        self.assertGreater(uncompressed, 1024)
        self.assertLessEqual(uncompressed, len(data))
        self.assertEqual(os.path.getsize(self.path("out", "big")), size)


if __name__ == "__main__":
    unittest.main()
