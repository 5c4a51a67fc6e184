#!/usr/bin/env python3
"""tessel -c, -r and -u end to end, checked with GNU tar, Python's tarfile,
GNU cpio and the compression tools as the independent readers."""
import hashlib
import io
import os
import random
import shutil
import socket
import stat
import subprocess
import tarfile
import tempfile
import unittest

BINARY_DIR = os.environ.get("CORVEX_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
TESSEL = os.path.join(BINARY_DIR, "tar", "tessel")
GNU_TAR = shutil.which("tar")
DELAYED = "tessel: Error exit delayed from previous errors.\n"

T_1960 = -307584000  # 1960-04-03
T_2050 = 2524608000  # 2050-01-01
T_2100 = 4102444800  # 2100-01-01


def run(args, cwd=None, stdin=None, input_bytes=None):
    env = dict(os.environ)
    env.pop("TAPE", None)
    env["LC_ALL"] = "C.UTF-8"
    proc = subprocess.run([TESSEL] + list(args), capture_output=True, cwd=cwd, env=env, timeout=120,
                          stdin=stdin if input_bytes is None else None, input=input_bytes)
    return proc.returncode, proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")


def write(path, data=b"", mtime=None, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def build_tree(root, pre_epoch=True):
    """Every kind of object the acceptance asks for, under root/."""
    rng = random.Random(7)
    write(os.path.join(root, "empty"))
    write(os.path.join(root, "big"), rng.randbytes(3 * 1024 * 1024 + 777))  # not a block multiple
    write(os.path.join(root, "a/b/c/d/deep"), b"deep\n")
    write(os.path.join(root, "with space"), b"space\n")
    write(os.path.join(root, "new\nline"), b"newline\n")
    write(os.path.join(root, "\u00fcn\u00efc\u00f6d\u00e9-\u540d\u524d"), b"utf8\n")
    write(os.path.join(root, "setuid"), b"#!/bin/sh\n", mode=0o4755)
    write(os.path.join(root, "setgid"), b"#!/bin/sh\n", mode=0o2711)
    write(os.path.join(root, "future"), b"2100\n", mtime=T_2100)
    if pre_epoch:
        write(os.path.join(root, "old"), b"1960\n", mtime=T_1960)
    # A path longer than the 100 bytes of a plain ustar name field.
    long_dir = os.path.join(root, "l" * 60, "m" * 40)
    write(os.path.join(long_dir, "long-named-file"), b"long\n")
    write(os.path.join(root, "linked"), b"one file, three names\n")
    os.link(os.path.join(root, "linked"), os.path.join(root, "a", "second name"))
    os.link(os.path.join(root, "linked"), os.path.join(root, "a/b", "third"))
    os.symlink("linked", os.path.join(root, "to-file"))
    os.symlink("a/b", os.path.join(root, "to-dir"))
    os.symlink("nowhere/at all", os.path.join(root, "dangling"))
    os.mkfifo(os.path.join(root, "fifo"))
    # Fixed directory times, set last so that nothing above changes them.
    for dirpath, _, _ in os.walk(root, topdown=False):
        os.utime(dirpath, (T_2050, T_2050) if dirpath.endswith("/d") else (1400000000, 1400000000))


def snapshot(root):
    """What must survive a round trip: type, permission bits, contents, link
    targets, modification seconds (directories' too), and which names share
    one file."""
    result = {}
    inodes = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            kind = stat.S_IFMT(st.st_mode)
            item = [kind, stat.S_IMODE(st.st_mode)]
            if stat.S_ISREG(kind):
                with open(path, "rb") as f:
                    item.append(hashlib.sha256(f.read()).hexdigest())
                item.append(st.st_mtime_ns // 10**9)
                if st.st_nlink > 1:
                    inodes.setdefault(st.st_ino, set()).add(rel)
            elif stat.S_ISLNK(kind):
                item[1] = None  # permission bits of a link mean nothing
                item.append(os.readlink(path))
            else:
                item.append(st.st_mtime_ns // 10**9)
            result[rel] = tuple(item)
    groups = sorted(sorted(g) for g in inodes.values())
    return result, groups


def extract_gnu(archive, dest, options=()):
    proc = subprocess.run([GNU_TAR, "-xf", archive, "-C", dest, *options], capture_output=True, text=True)
    # Nothing on standard error either (an unknown keyword or a name it
    # cannot read is a warning there, not a failure), but the notes on the
    # tree's own far-off times.
    noise = [line for line in proc.stderr.splitlines()
             if "in the future" not in line and "implausibly old time stamp" not in line]
    if proc.returncode != 0 or noise:
        raise AssertionError("GNU tar: " + proc.stderr)


def extract_python(archive, dest, options=()):
    with tarfile.open(archive) as tf:
        if hasattr(tarfile, "fully_trusted_filter"):
            tf.extractall(dest, filter="fully_trusted")
        else:
            tf.extractall(dest)


class Workspace(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def tessel(self, *args, **kw):
        kw.setdefault("cwd", self.tmp)
        return run(args, **kw)

    def names(self, archive):
        with tarfile.open(self.path(archive)) as tf:
            return tf.getnames()


@unittest.skipIf(GNU_TAR is None, "GNU tar is not installed")
class RoundTrip(Workspace):
    # label, tessel options, tree has pre-1970 times, GNU tar options
    FORMATS = [
        ("default", [], True, []),
        ("ustar", ["--format", "ustar"], False, []),  # ustar has no times before 1970
        # The interchange variant stores every field, SCHILY.dev/ino/nlink
        # too, which GNU tar does not know.
        ("pax", ["--format", "pax"], True, ["--warning=no-unknown-keyword"]),
        ("-o", ["-o"], False, []),
    ]
    EXTRACTORS = [("GNU tar", extract_gnu), ("tarfile", extract_python)]

    def test_trees_come_back_identical(self):
        for label, options, pre_epoch, peer_options in self.FORMATS:
            src = self.path("src-" + label)
            build_tree(src, pre_epoch)
            archive = self.path(label + ".tar")
            rc, _, err = self.tessel("-c", *options, "-f", archive, "-C", src, ".")
            self.assertEqual((rc, err), (0, ""), label)
            for peer, extract in self.EXTRACTORS:
                with self.subTest(format=label, peer=peer):
                    dest = self.path("out", label, peer)
                    os.makedirs(dest)
                    extract(archive, dest, peer_options)
                    self.assertEqual(snapshot(dest), snapshot(src))

    def test_later_names_of_a_file_are_links_without_data(self):
        build_tree(self.path("src"))
        self.assertEqual(self.tessel("-cf", "a.tar", "src")[0], 0)
        with tarfile.open(self.path("a.tar")) as tf:
            members = {m.name: m for m in tf.getmembers()}
            order = tf.getnames()
        names = ["src/linked", "src/a/second name", "src/a/b/third"]
        present = [n for n in order if n in names]
        self.assertEqual(sorted(present), sorted(names))
        first, *later = present
        self.assertTrue(members[first].isreg())
        self.assertEqual(members[first].size, len(b"one file, three names\n"))
        for name in later:
            self.assertTrue(members[name].islnk(), name)
            self.assertEqual(members[name].linkname, first)
            self.assertEqual(members[name].size, 0)

    def test_newc_links_held_back_are_read_after_the_walk_moved_on(self):
        # The new cpio format stores the data with the last name, so every
        # earlier name is held back and written later, some only at the end,
        # after -C has moved to another directory.
        if shutil.which("cpio") is None:
            self.skipTest("GNU cpio is not installed")
        write(self.path("one/x/f"), b"shared data\n")
        os.link(self.path("one/x/f"), self.path("one/y"))
        os.link(self.path("one/x/f"), self.path("one/z"))
        # One name never archived: held to the very end, when the walk has
        # left sub/ and the working directory is another one.
        write(self.path("two/sub/g"), b"other\n")
        os.link(self.path("two/sub/g"), self.path("elsewhere"))
        rc, _, err = self.tessel("--format", "newc", "-cf", "a.cpio", "-C", "one", "x", "y", "z",
                                 "-C", "../two", "sub", "-C", "/")
        self.assertEqual((rc, err), (0, ""))
        dest = self.path("out")
        os.makedirs(dest)
        with open(self.path("a.cpio"), "rb") as f:
            proc = subprocess.run(["cpio", "-id", "--quiet"], stdin=f, cwd=dest, capture_output=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        for name, data in [("x/f", b"shared data\n"), ("y", b"shared data\n"), ("z", b"shared data\n"),
                           ("sub/g", b"other\n")]:
            with open(os.path.join(dest, name), "rb") as f:
                self.assertEqual(f.read(), data, name)
        self.assertEqual(os.stat(os.path.join(dest, "y")).st_ino, os.stat(os.path.join(dest, "z")).st_ino)


class Compression(Workspace):
    CASES = [
        ("-czf", "gzip", ["gzip", "-t"], ["-z"]),
        ("-cjf", "bzip2", ["bzip2", "-t"], ["-j"]),
        ("-cJf", "xz", ["xz", "-t"], ["-J"]),
        ("--lzma", "lzma", ["xz", "--format=lzma", "-t"], ["--lzma"]),
    ]

    def test_streams_are_valid_and_extract(self):
        build_tree(self.path("src"))
        want = snapshot(self.path("src"))
        for option, tool, check, gnu_option in self.CASES:
            with self.subTest(tool=tool):
                if shutil.which(check[0]) is None or GNU_TAR is None:
                    self.skipTest(check[0] + " or GNU tar is not installed")
                archive = self.path("a." + tool)
                args = ["-c", "--lzma", "-f", archive] if option == "--lzma" else [option, archive]
                rc, _, err = self.tessel(*args, "-C", "src", ".")
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(subprocess.run(check + [archive], capture_output=True).returncode, 0)
                dest = self.path("out-" + tool)
                os.makedirs(dest)
                proc = subprocess.run([GNU_TAR, "-x"] + gnu_option + ["-f", archive, "-C", dest],
                                      capture_output=True, text=True)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(snapshot(dest), want)

    def test_compress_letter_writes_a_stream_tessel_reads_back(self):
        write(self.path("f"), b"x")
        rc, _, err = self.tessel("-cZf", "a.Z", "f")
        self.assertEqual((rc, err), (0, ""))
        with open(self.path("a.Z"), "rb") as f:
            self.assertEqual(f.read(2), b"\x1f\x9d")
        self.assertEqual(self.tessel("-tf", "a.Z"), (0, "f\n", ""))


class Operands(Workspace):
    def test_no_operands(self):
        # A -C alone names nothing either.
        for args in (["-cf", "a.tar"], ["-rf", "a.tar"], ["-uf", "a.tar"], ["-cf", "a.tar", "-C", "."]):
            with self.subTest(args=args):
                self.assertEqual(self.tessel(*args),
                                 (1, "", "tessel: no files or directories specified\n"))

    def test_missing_operand_is_reported_and_the_rest_archived(self):
        write(self.path("here/f"), b"data")
        rc, _, err = self.tessel("-cf", "a.tar", "here", "missing", "here/f")
        self.assertEqual(err, "tessel: missing: Cannot stat: No such file or directory\n" + DELAYED)
        self.assertEqual(rc, 1)
        self.assertEqual(self.names("a.tar"), ["here", "here/f", "here/f"])

    def test_chdir_operands(self):
        # -C a f -C b g archives a/f and a/b/g under the names f and g; an
        # absolute name does not enter the pending directory (which does not
        # even exist here).
        write(self.path("a/f"), b"f")
        write(self.path("a/b/g"), b"g")
        write(self.path("abs"), b"abs")
        rc, _, err = self.tessel("-cf", "x.tar", "-C", "a", "f", "-Cb", "g", "-C", "/nonexistent",
                                 self.path("abs"))
        self.assertEqual((rc, err), (0, "tessel: Removing leading '/' from member names\n"))
        self.assertEqual(self.names("x.tar"), ["f", "g", self.path("abs").lstrip("/")])

    def test_chdir_without_a_directory_is_a_command_line_error(self):
        # Found while the command line is read: no archive is begun.
        write(self.path("f"), b"f")
        rc, _, err = self.tessel("-cf", "x.tar", "f", "-C")
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith("tessel: Option -C requires an argument\nUsage:\n"), err)
        self.assertFalse(os.path.exists(self.path("x.tar")))

    def test_names_file_with_chdir_lines_and_at_names(self):
        write(self.path("d1/one"), b"1")
        write(self.path("d1/d2/two"), b"2")
        write(self.path("d1/d2/@x"), b"at")
        with open(self.path("list"), "w") as f:
            f.write("-C\nd1\none\n-C\nd2\ntwo\n@x\n")
        rc, _, err = self.tessel("-cf", "a.tar", "-T", "list")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(self.names("a.tar"), ["one", "two", "@x"])

    def test_null_separated_names_file(self):
        write(self.path("d/new\nline"), b"n")
        write(self.path("d/-C"), b"dash")
        with open(self.path("list"), "wb") as f:
            f.write(b"d/new\nline\0d/-C\0")
        rc, _, err = self.tessel("-cf", "a.tar", "--null", "-T", "list")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(self.names("a.tar"), ["d/new\nline", "d/-C"])

    def test_names_file_ending_after_chdir_line(self):
        with open(self.path("list"), "w") as f:
            f.write("-C\n")
        self.assertEqual(self.tessel("-cf", "a.tar", "-T", "list"),
                         (1, "", "tessel: Unexpected end of filename list; directory expected after -C\n"))

    def test_exclusions_and_no_recursion(self):
        write(self.path("t/keep"), b"k")
        write(self.path("t/skip.o"), b"o")
        write(self.path("t/skipdir/inner"), b"i")
        self.assertEqual(self.tessel("-cf", "a.tar", "--exclude", "*.o", "--exclude", "t/skipdir", "t")[0], 0)
        self.assertEqual(sorted(self.names("a.tar")), ["t", "t/keep"])
        self.assertEqual(self.tessel("-cnf", "n.tar", "t")[0], 0)
        self.assertEqual(self.names("n.tar"), ["t"])

    def test_refused_entries_make_the_status_one(self):
        # ustar cannot hold a 101-byte last name element, nor a time before
        # 1970; the archive itself is never added to itself.
        write(self.path("d/" + "n" * 101), b"long")
        write(self.path("d/old"), b"old", mtime=T_1960)
        write(self.path("d/fine"), b"fine")
        rc, _, err = self.tessel("--format", "ustar", "-cf", "d/a.tar", "d")
        self.assertEqual(rc, 1)
        lines = err.splitlines()
        self.assertIn("tessel: d/" + "n" * 101 + ": Pathname too long", lines)
        self.assertIn("tessel: d/a.tar: Can't add archive to itself", lines)
        self.assertTrue(any(line.startswith("tessel: d/old: ") for line in lines), err)
        self.assertEqual(lines[-1] + "\n", DELAYED)
        self.assertEqual(sorted(self.names("d/a.tar")), ["d", "d/fine"])

    def test_unreadable_file_is_an_error(self):
        if os.geteuid() == 0:
            self.skipTest("root reads every file")
        write(self.path("d/secret"), b"s", mode=0)
        rc, _, err = self.tessel("-cf", "a.tar", "d")
        self.assertEqual(rc, 1)
        self.assertIn("d/secret: could not open file", err)


class ArchiveOperands(Workspace):
    def make_source(self):
        with tarfile.open(self.path("other.tar"), "w", format=tarfile.PAX_FORMAT) as tf:
            for name, data in [("/abs/x", b"x" * 70000), ("../up", b"up"), ("plain", b"")]:
                info = tarfile.TarInfo(name)
                info.size = len(data)
                info.mtime = 1000000000
                tf.addfile(info, io.BytesIO(data))

    def test_entries_are_copied_unedited(self):
        self.make_source()
        write(self.path("mine"), b"mine")
        rc, _, err = self.tessel("-cf", "a.tar", "-s", "/x/renamed/", "mine", "@other.tar")
        self.assertEqual((rc, err), (0, ""))
        with tarfile.open(self.path("a.tar")) as tf:
            self.assertEqual(tf.getnames(), ["mine", "/abs/x", "../up", "plain"])
            self.assertEqual(tf.extractfile("/abs/x").read(), b"x" * 70000)
            self.assertEqual(tf.getmember("/abs/x").mtime, 1000000000)

    def test_archive_from_standard_input_and_filters(self):
        self.make_source()
        with open(self.path("other.tar"), "rb") as f:
            rc, _, err = self.tessel("-cf", "a.tar", "--exclude", "plain", "@-", stdin=f)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(self.names("a.tar"), ["/abs/x", "../up"])

    def test_compressed_source(self):
        self.make_source()
        subprocess.run(["gzip", "-k", self.path("other.tar")], check=True)
        rc, _, err = self.tessel("-cf", "a.tar", "@other.tar.gz")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(len(self.names("a.tar")), 3)

    def test_unreadable_sources(self):
        write(self.path("f"), b"f")
        write(self.path("junk"), b"this is not an archive\n" * 100)
        rc, _, err = self.tessel("-cf", "a.tar", "@missing.tar", "f")
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith("tessel: "), err)
        self.assertTrue(err.endswith(DELAYED), err)
        self.assertEqual(self.names("a.tar"), ["f"])
        # A source that fails while being read stops the operands there.
        rc, _, err = self.tessel("-cf", "b.tar", "@junk", "f")
        self.assertEqual(rc, 1)
        self.assertIn("tessel: Error reading archive junk: ", err)
        self.assertEqual(self.names("b.tar"), [])


class Append(Workspace):
    def test_appends_to_tessel_and_gnu_archives(self):
        write(self.path("first"), b"1" * 1000)
        write(self.path("second"), b"2" * 20000)
        makers = [("tessel", [TESSEL, "-cf"]), ("GNU tar", [GNU_TAR, "--format=gnu", "-cf"])]
        for label, maker in makers:
            with self.subTest(made_by=label):
                if maker[0] is None:
                    self.skipTest("GNU tar is not installed")
                archive = self.path(label + ".tar")
                subprocess.run(maker + [archive, "first"], cwd=self.tmp, check=True)
                rc, _, err = self.tessel("-rf", archive, "second", "first")
                self.assertEqual((rc, err), (0, ""))
                proc = subprocess.run([GNU_TAR, "-tvf", archive], capture_output=True, text=True)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual([line.split()[-1] for line in proc.stdout.splitlines()],
                                 ["first", "second", "first"])
                with tarfile.open(archive) as tf:
                    self.assertEqual(tf.extractfile("second").read(), b"2" * 20000)

    def test_new_file_is_created(self):
        write(self.path("f"), b"f")
        self.assertEqual(self.tessel("-rf", "new.tar", "f"), (0, "", ""))
        self.assertEqual(self.names("new.tar"), ["f"])

    def test_refusals(self):
        write(self.path("f"), b"f")
        self.assertEqual(self.tessel("-cf", "x.tar", "f")[0], 0)
        subprocess.run(["gzip", "-k", self.path("x.tar")], check=True)
        write(self.path("empty.tar"))
        write(self.path("notes"), b"not an archive at all\n" * 50)
        before = open(self.path("notes"), "rb").read()
        cases = [
            (["-rf", "x.tar.gz", "f"], "tessel: Cannot append to compressed archive.\n"),
            (["-rf", "/dev/null", "f"], "tessel: Cannot append to /dev/null: not a regular file.\n"),
            (["-rf", "-", "f"], "tessel: Cannot append to stdout.\n"),
            (["-r", "--format", "cpio", "-f", "x.tar", "f"],
             "tessel: Format cpio is incompatible with the archive x.tar.\n"),
            (["-r", "--format", "cpio", "-f", "empty.tar", "f"],
             "tessel: Format cpio is incompatible with the archive empty.tar.\n"),
            (["-uf", "missing.tar", "f"], "tessel: Cannot open missing.tar: No such file or directory\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertEqual(self.tessel(*args), (1, "", message))
        # Something that is not an archive is never written over.
        rc, _, err = self.tessel("-rf", "notes", "f")
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith("tessel: Cannot append to notes: "), err)
        self.assertEqual(open(self.path("notes"), "rb").read(), before)


class Update(Workspace):
    def archive_size(self, name="a.tar"):
        return os.path.getsize(self.path(name))

    def test_only_newer_files_are_added(self):
        write(self.path("t/same"), b"same", mtime=1500000000)
        write(self.path("t/sub/changed"), b"old", mtime=1500000000)
        os.utime(self.path("t/sub"), (1500000000, 1500000000))
        os.utime(self.path("t"), (1500000000, 1500000000))
        self.assertEqual(self.tessel("-cf", "a.tar", "t")[0], 0)
        size = self.archive_size()
        # Nothing changed: nothing appended.
        self.assertEqual(self.tessel("-uf", "a.tar", "t"), (0, "", ""))
        self.assertEqual(self.archive_size(), size)
        # A file below an unchanged directory changed: it is found and added.
        write(self.path("t/sub/changed"), b"new", mtime=1600000000)
        os.utime(self.path("t/sub"), (1500000000, 1500000000))
        write(self.path("t/added"), b"added")
        os.utime(self.path("t"), (1500000000, 1500000000))
        rc, _, err = self.tessel("-uvf", "a.tar", "t", "./t/same")
        self.assertEqual((rc, err), (0, "a t/added\na t/sub/changed\n"))
        with tarfile.open(self.path("a.tar")) as tf:
            copies = [m for m in tf.getmembers() if m.name == "t/sub/changed"]
            self.assertEqual(len(copies), 2)
            self.assertEqual(tf.extractfile(copies[-1]).read(), b"new")

    def test_unchanged_files_with_fractional_times_are_not_appended_again(self):
        # Archives that stored whole seconds (ustar, GNU tar) or a shorter
        # fraction than the file has: the file has not changed.
        write(self.path("f"), b"f")
        os.utime(self.path("f"), ns=(1500000000_123456789, 1500000000_123456789))
        makers = [
            ("ustar", [TESSEL, "--format", "ustar", "-cf"]),
            ("pax", [TESSEL, "--format", "pax", "-cf"]),
            ("GNU tar", [GNU_TAR or "tar", "--format=gnu", "-cf"]),
        ]
        for label, maker in makers:
            with self.subTest(made_by=label):
                subprocess.run(maker + ["a.tar", "f"], cwd=self.tmp, check=True)
                size = self.archive_size()
                for _ in range(2):
                    self.assertEqual(self.tessel("-uf", "a.tar", "f"), (0, "", ""))
                self.assertEqual(self.archive_size(), size)
        # A pax record cut to microseconds by another writer.
        with tarfile.open(self.path("m.tar"), "w", format=tarfile.PAX_FORMAT) as tf:
            info = tf.gettarinfo(self.path("f"), "f")
            info.pax_headers = {"mtime": "1500000000.123456"}
            with open(self.path("f"), "rb") as data:
                tf.addfile(info, data)
        size = self.archive_size("m.tar")
        self.assertEqual(self.tessel("-uf", "m.tar", "f"), (0, "", ""))
        self.assertEqual(self.archive_size("m.tar"), size)
        # One nanosecond later than the stored instant is newer.
        os.utime(self.path("f"), ns=(1500000000_123457000, 1500000000_123457000))
        self.assertEqual(self.tessel("-uvf", "m.tar", "f"), (0, "", "a f\n"))

    def test_stored_names_are_compared(self):
        # "./f" in the archive and f on disk are one file; so are an absolute
        # operand and its name stored without the leading '/'.
        write(self.path("f"), b"f", mtime=1500000000)
        self.assertEqual(self.tessel("-cf", "a.tar", "./f", self.path("f"))[0], 0)
        size = self.archive_size()
        rc, _, err = self.tessel("-uf", "a.tar", "f", self.path("f"))
        self.assertEqual((rc, err), (0, "tessel: Removing leading '/' from member names\n"))
        self.assertEqual(self.archive_size(), size)


class Selection(Workspace):
    def test_newer_cutoffs_after_2038(self):
        write(self.path("t/d/in-2050"), b"a", mtime=T_2050)
        write(self.path("t/d/in-2100"), b"b", mtime=T_2100)
        os.utime(self.path("t/d"), (T_2050, T_2050))
        os.utime(self.path("t"), (T_2050, T_2050))
        rc, _, err = self.tessel("-cf", "a.tar", "--newer-mtime", "2060-01-01", "t")
        self.assertEqual((rc, err), (0, ""))
        # The directories are older than the cutoff but still searched.
        self.assertEqual(self.names("a.tar"), ["t/d/in-2100"])
        write(self.path("ref"), b"", mtime=T_2050 + 10)
        self.assertEqual(self.tessel("-cf", "b.tar", "--newer-mtime-than", "ref", "t")[0], 0)
        self.assertEqual(self.names("b.tar"), ["t/d/in-2100"])

    def test_symlink_rules(self):
        write(self.path("real/f"), b"f")
        os.symlink("f", self.path("real/inner-link"))
        os.symlink("real", self.path("root-link"))
        cases = [
            ([], {"root-link": tarfile.SYMTYPE}),
            (["-H"], {"root-link": tarfile.DIRTYPE, "root-link/f": tarfile.REGTYPE,
                      "root-link/inner-link": tarfile.SYMTYPE}),
            (["-L"], {"root-link": tarfile.DIRTYPE, "root-link/f": tarfile.REGTYPE,
                      "root-link/inner-link": tarfile.REGTYPE}),
        ]
        for options, want in cases:
            with self.subTest(options=options):
                self.assertEqual(self.tessel("-c", *options, "-f", "a.tar", "root-link"), (0, "", ""))
                with tarfile.open(self.path("a.tar")) as tf:
                    self.assertEqual({m.name: m.type for m in tf.getmembers()}, want)

    def test_nodump(self):
        write(self.path("t/keep"), b"k")
        write(self.path("t/skip/inner"), b"i")
        write(self.path("t/skipfile"), b"s")
        for name in ("t/skip", "t/skipfile"):
            if subprocess.run(["chattr", "+d", self.path(name)], capture_output=True).returncode != 0:
                self.skipTest("this file system keeps no nodump flag")
        self.assertEqual(self.tessel("-cf", "a.tar", "--nodump", "t"), (0, "", ""))
        self.assertEqual(sorted(self.names("a.tar")), ["t", "t/keep"])
        self.assertEqual(self.tessel("-cf", "b.tar", "t"), (0, "", ""))
        self.assertEqual(len(self.names("b.tar")), 5)

    def test_check_links(self):
        write(self.path("t/f"), b"f")
        os.link(self.path("t/f"), self.path("outside"))
        rc, _, err = self.tessel("-cf", "a.tar", "--check-links", "t")
        self.assertEqual((rc, err), (0, "tessel: t/f: 1 of its 2 links were not archived\n"))
        self.assertEqual(self.tessel("-cf", "a.tar", "--check-links", "t", "outside"), (0, "", ""))

    def test_interactive_answers_come_from_the_terminal_side(self):
        write(self.path("t/yes-file"), b"y")
        write(self.path("t/no-dir/inner"), b"n")
        # One answer per message, so that each question reads exactly one.
        parent, child = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        with parent, child:
            answers = {"yes-file": b"y\n", "no-dir": b"n\n"}
            for message in [b"y\n"] + [answers[n] for n in os.listdir(self.path("t"))]:
                parent.send(message)
            env = dict(os.environ, LC_ALL="C.UTF-8")
            proc = subprocess.run([TESSEL, "-cwf", "a.tar", "t"], cwd=self.tmp, stderr=child,
                                  stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=env,
                                  timeout=60)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(sorted(self.names("a.tar")), ["t", "t/yes-file"])


class Reports(Workspace):
    def test_verbose_lines_escape_names(self):
        write(self.path("d/new\nline"), b"x")
        rc, _, err = self.tessel("-cvf", "a.tar", "d")
        self.assertEqual((rc, err), (0, "a d\na d/new\\nline\n"))

    def test_totals(self):
        write(self.path("f"), b"x" * 5000)
        rc, _, err = self.tessel("-cf", "a.tar", "--totals", "f")
        self.assertEqual(rc, 0)
        self.assertEqual(err, "Total bytes written: %d\n" % os.path.getsize(self.path("a.tar")))

    def test_block_size_pads_the_last_block(self):
        write(self.path("f"), b"x" * 5000)
        self.assertEqual(self.tessel("-c", "-b", "4", "-f", "a.tar", "f")[0], 0)
        self.assertEqual(os.path.getsize(self.path("a.tar")) % 2048, 0)
        # To a pipe the default block is filled.
        proc = subprocess.run([TESSEL, "-cf", "-", "f"], cwd=self.tmp, capture_output=True)
        self.assertEqual((proc.returncode, len(proc.stdout)), (0, 10240))


if __name__ == "__main__":
    unittest.main()
