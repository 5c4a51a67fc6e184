#!/usr/bin/env python3
"""pellin seen from outside: its command line, copy-out, pass, copy-in and
list modes, against GNU cpio (and gzip, bzip2, xz) as peers, and its guards
against archives and name lists that try to write outside the target."""
import errno
import fcntl
import hashlib
import math
import os
import select
import shutil
import stat
import subprocess
import tempfile
import termios
import time
import unittest

BINARY_DIR = os.environ.get("CORVEX_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
PELLIN = os.path.join(BINARY_DIR, "cpio", "pellin")
GNU_CPIO = shutil.which("cpio")

USAGE = (
    "Brief Usage:\n"
    "  List:    {p} -it < archive\n"
    "  Extract: {p} -i < archive\n"
    "  Create:  {p} -o < filenames > archive\n"
    "  Help:    {p} --help\n"
)
HELP_LINES = [
    "First option must be a mode specifier:",
    "  -i Input  -o Output  -p Pass",
    "Common Options:",
    "  -v    Verbose",
    "Create: {p} -o [options]  < [list of files] > [archive]",
    "  -J,-y,-z,--lzma,--zstd,--lz4  Compress archive with xz/bzip2/gzip/lzma/zstd/lz4",
    "  --auto-compress  Choose the compressor from the -O name's suffix",
    "  --threads=N  Threads for compression and extraction (0 = one per core, the default)",
    "  --use-compress-program='CMD [ARGS]'  Filter the archive through CMD",
    "  --format {{odc|newc|ustar}}  Select archive format",
    "List: {p} -it < [archive]",
    "Extract: {p} -i [options] < [archive]",
]
VERSION = "pellin 2.8.4 -- corvex 2.8.4\n"

OLD = 1577934245  # 2020-01-02 03:04:05 UTC
OLDER = 1557032705  # 2019-05-05 05:05:05 UTC


def environment():
    env = dict(os.environ)
    env["TZ"] = "UTC"
    env["LC_ALL"] = "C"
    return env


def run(args, stdin=b"", cwd=None, argv0=None, program=PELLIN):
    """Runs a program; returns (status, stdout bytes, stderr text)."""
    proc = subprocess.run([argv0 or program] + list(args), executable=program, input=stdin,
                          capture_output=True, cwd=cwd, env=environment(), timeout=120)
    return proc.returncode, proc.stdout, proc.stderr.decode("utf-8", "replace")


def gnu_cpio(args, stdin=b"", cwd=None):
    return run(args, stdin=stdin, cwd=cwd, program=GNU_CPIO)


def read_text(path):
    with open(path) as f:
        return f.read()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def blocks_line(byte_count):
    n = math.ceil(byte_count / 512)
    return "%d %s\n" % (n, "block" if n == 1 else "blocks")


# ---- test trees ---------------------------------------------------------------

def make_tree(base):
    """Builds base/src with the kinds of object an archive carries; returns
    the list of names below base, parents first, as find prints them."""
    src = os.path.join(base, "src")
    os.makedirs(os.path.join(src, "d", "e"))

    def write(rel, data, mode=0o644, mtime=OLD):
        path = os.path.join(src, rel)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        os.utime(path, (mtime, mtime))

    write("a.txt", b"hello\n")
    write("empty", b"", 0o600)
    write("run.sh", b"#!/bin/sh\necho hi\n", 0o755)
    # Larger than the 16 KiB copy buffer and not a multiple of any block size.
    write("d/big", bytes((i * 7 + i // 251) % 256 for i in range(70001)))
    write("with space", b"spaced\n", 0o640)
    write("recent", b"new\n", 0o644, int(time.time()) - 3600)
    write("hl", b"three names, one file\n", 0o664)
    os.link(os.path.join(src, "hl"), os.path.join(src, "d", "hl2"))
    os.link(os.path.join(src, "hl"), os.path.join(src, "hl3"))
    os.symlink("a.txt", os.path.join(src, "sym"))
    os.symlink("../nowhere", os.path.join(src, "d", "dangling"))
    os.mkfifo(os.path.join(src, "fifo"), 0o644)
    os.chmod(os.path.join(src, "d"), 0o751)
    for rel in ("d/e", "d", ""):
        os.utime(os.path.join(src, rel), (OLDER, OLDER))
    names = []
    for root, dirs, files in os.walk(src):
        dirs.sort()
        names.append(os.path.relpath(root, base))
        for name in sorted(files + [d for d in dirs if os.path.islink(os.path.join(root, d))]):
            names.append(os.path.relpath(os.path.join(root, name), base))
    return names


def snapshot(root, dir_mtimes=True):
    """What a faithful copy of the tree at `root` must reproduce: per path its
    type, permission bits, content (or link target) and modification time,
    and the groups of names that are one file."""
    entries = {}
    inodes = {}
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            kind = stat.S_IFMT(st.st_mode)
            if stat.S_ISLNK(st.st_mode):
                entries[rel] = ("link", os.readlink(path))
                continue
            item = [kind, oct(stat.S_IMODE(st.st_mode))]
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    item.append(hashlib.sha256(f.read()).hexdigest())
                inodes.setdefault((st.st_dev, st.st_ino), []).append(rel)
            if not stat.S_ISDIR(st.st_mode) or dir_mtimes:
                item.append(int(st.st_mtime))
            entries[rel] = tuple(item)
    links = sorted(sorted(group) for group in inodes.values() if len(group) > 1)
    return entries, links


# ---- archives made by hand --------------------------------------------------------

def newc_member(name, mode, data=b"", ino=1, nlink=1, mtime=OLD, uid=0, gid=0, rdev=(0, 0)):
    encoded = name.encode() + b"\0"
    fields = (ino, mode, uid, gid, nlink, mtime, len(data), 0, 0, rdev[0], rdev[1], len(encoded), 0)
    out = b"070701" + b"".join(b"%08x" % v for v in fields) + encoded
    out += b"\0" * ((-len(out)) % 4)
    return out + data + b"\0" * ((-len(data)) % 4)


def newc_archive(*members):
    return b"".join(members) + newc_member("TRAILER!!!", 0, mtime=0)


def odc_member(name, mode, data=b"", ino=1, nlink=1, mtime=OLD):
    encoded = name.encode() + b"\0"
    header = b"070707%06o%06o%06o%06o%06o%06o%06o%011o%06o%011o" % (
        0, ino, mode, 0, 0, nlink, 0, mtime, len(encoded), len(data))
    return header + encoded + data


def odc_archive(*members):
    return b"".join(members) + odc_member("TRAILER!!!", 0, mtime=0)


REG, DIR, LNK, CHR = 0o100644, 0o040755, 0o120777, 0o020644


@unittest.skipUnless(os.path.exists(PELLIN), "pellin is not built")
class CommandLine(unittest.TestCase):
    def test_fatal_messages(self):
        cases = [
            ([], "pellin: Must specify at least one of -i, -o, or -p\n"),
            (["-i", "-i"], "pellin: Cannot use both -i and -i\n"),
            (["-p", "-o"], "pellin: Cannot use both -o and -p\n"),
            (["-ot"], "pellin: Option -t requires -i\n"),
            (["-in"], "pellin: Option -n requires -it\n"),
            (["-ic"], "pellin: Option --format requires -o\n"),
            (["-i", "--format=newc"], "pellin: Option --format requires -o\n"),
            (["-il"], "pellin: Option -l requires -p\n"),
            (["-p"], "pellin: -p mode requires a target directory\n"),
            (["-p", ""], "pellin: -p mode requires a target directory\n"),
            (["-o", "-C", "0"], "pellin: Invalid blocksize 0\n"),
            (["-oA"], "pellin: Append mode not yet supported.\n"),
            # The reason is given once, whether the library or pellin adds it.
            (["-it", "-F", "/nonexistent/in.cpio"],
             "pellin: Failed to open '/nonexistent/in.cpio': No such file or directory\n"),
            (["-o", "-F", "/nonexistent/out.cpio"],
             "pellin: Failed to open '/nonexistent/out.cpio': No such file or directory\n"),
            (["-o", "-H", "nosuchformat"], None),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = run(args)
                self.assertEqual(status, 1)
                if message is None:
                    self.assertTrue(err.startswith("pellin: "), err)
                    self.assertEqual(err.count("\n"), 1, err)
                else:
                    self.assertEqual(err, message)
                self.assertEqual(out, b"")

    def test_parser_errors_print_the_usage(self):
        usage = USAGE.format(p="pellin")
        cases = [
            (["-R", "nosuchuser", "-i"], "pellin: Couldn't lookup user ``nosuchuser''\n"),
            (["-R", "", "-i"], "pellin: Invalid empty user/group spec\n"),
            (["-R", "0:nosuchgroup", "-i"], "pellin: Couldn't lookup group ``nosuchgroup''\n"),
            (["--bogus"], "pellin: Option --bogus is not supported\n"),
            (["--ver"], "pellin: Ambiguous option --ver (matches --version and --verbose)\n"),
            (["-i", "--verbose=2"], "pellin: Option --verbose does not allow an argument\n"),
            (["-F"], "pellin: Option -F requires an argument\n"),
            (["-X"], "pellin: Option -X is not supported\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = run(args)
                self.assertEqual(status, 1)
                self.assertEqual(err, message + usage)

    def test_help_and_version(self):
        for argv0, prog, suffix in [("pellin", "pellin", ""), ("/usr/bin/pellin", "pellin", ""),
                                    ("mycpio", "mycpio", "(pellin)")]:
            with self.subTest(argv0=argv0):
                status, out, err = run(["--help", "--bogus"], argv0=argv0)
                self.assertEqual(status, 0)
                want = (f"{prog}{suffix}: manipulate archive files\n"
                        + "".join(line.format(p=prog) + "\n" for line in HELP_LINES) + VERSION)
                self.assertEqual(out.decode(), want)
        for args in (["--version"], ["-W", "version"], ["--vers", "-i", "-i"]):
            with self.subTest(args=args):
                self.assertEqual(run(args)[:2], (0, VERSION.encode()))
        # A usage text names the program as it was called.
        status, _, err = run(["-R", "nosuchuser"], argv0="other")
        self.assertEqual(status, 1)
        self.assertTrue(err.endswith(USAGE.format(p="other")), err)


class TreeCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="pellin_test_")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.names = make_tree(self.tmp)
        self.src = os.path.join(self.tmp, "src")
        self.name_list = "".join(n + "\n" for n in self.names).encode()

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def fresh_dir(self, name):
        path = self.path(name)
        os.makedirs(path)
        return path

    def gnu_archive(self, fmt):
        status, data, err = gnu_cpio(["-o", "--quiet", "-H", fmt], stdin=self.name_list, cwd=self.tmp)
        self.assertEqual(status, 0, err)
        return data


@unittest.skipUnless(os.path.exists(PELLIN), "pellin is not built")
@unittest.skipUnless(GNU_CPIO, "GNU cpio is not installed")
class CopyOut(TreeCase):
    def test_archives_are_extracted_by_gnu_cpio_to_the_same_tree(self):
        for args, magic in [([], b"070707"), (["-H", "newc"], b"070701"), (["-c"], b"070707"),
                            (["--format=newc", "-B"], b"070701")]:
            with self.subTest(args=args):
                status, archive, err = run(["-o"] + args, stdin=self.name_list, cwd=self.tmp)
                self.assertEqual(status, 0, err)
                self.assertEqual(archive[:6], magic)
                if "-B" not in args:  # 5120-byte blocks pad beyond the count
                    self.assertEqual(err, blocks_line(len(archive)))
                else:
                    self.assertRegex(err, r"^\d+ blocks\n$")
                out = self.fresh_dir("gnu" + "".join(args))
                status, _, err = gnu_cpio(["-idm", "--quiet"], stdin=archive, cwd=out)
                self.assertEqual(status, 0, err)
                # GNU cpio sets no times on directories that it filled.
                self.assertEqual(snapshot(os.path.join(out, "src"), dir_mtimes=False),
                                 snapshot(self.src, dir_mtimes=False))

    def test_compressed_output(self):
        cases = [("-z", ["gzip", "-dc"]), ("-j", ["bzip2", "-dc"]), ("-y", ["bzip2", "-dc"]),
                 ("-J", ["xz", "-dc"]), ("--lzma", ["xz", "--format=lzma", "-dc"])]
        want = sorted(self.names)
        for option, decompress in cases:
            if shutil.which(decompress[0]) is None:
                continue
            with self.subTest(option=option):
                # Into a regular file, which gets no padding after the
                # compressed stream (an lzma stream has no room for any).
                archive_path = self.path("out" + option)
                status, out, err = run(["-o", "-H", "newc", option, "-O", archive_path],
                                       stdin=self.name_list, cwd=self.tmp)
                self.assertEqual((status, out), (0, b""), err)
                with open(archive_path, "rb") as f:
                    archive = f.read()
                plain = subprocess.run(decompress, input=archive, capture_output=True, check=True).stdout
                self.assertEqual(plain[:6], b"070701")
                # The count is of the archive before compression.
                self.assertEqual(err, blocks_line(len(plain)))
                listing = gnu_cpio(["-it", "--quiet"], stdin=plain)[1].decode().splitlines()
                self.assertEqual(sorted(listing), want)
                # Read back by pellin, which finds the compression itself.
                self.assertEqual(sorted(run(["-it"], stdin=archive)[1].decode().splitlines()), want)

    def test_block_count_and_quiet(self):
        status, archive, err = run(["-o"], stdin=b"")
        self.assertEqual((status, err), (0, "1 block\n"))  # the trailer alone
        self.assertIn(b"TRAILER!!!", archive)
        status, archive, err = run(["-o", "--quiet"], stdin=b"src/a.txt\n", cwd=self.tmp)
        self.assertEqual((status, err), (0, ""))
        # 76 + 10 + 6 bytes of the file and 76 + 11 of the trailer.
        status, archive, err = run(["-o"], stdin=b"src/d/big\n", cwd=self.tmp)
        self.assertEqual(err, blocks_line(76 + 10 + 70001 + 76 + 11))

    def test_null_separated_names(self):
        odd = os.path.join(self.src, "new\nline")
        with open(odd, "w") as f:
            f.write("x")
        status, archive, err = run(["-o", "-0"], stdin=b"src/new\nline\0src/a.txt\0", cwd=self.tmp)
        self.assertEqual(status, 0, err)
        status, listing, _ = run(["-it"], stdin=archive)
        self.assertEqual(listing, b"src/new\nline\nsrc/a.txt\n")

    def test_owner_override_and_verbose(self):
        status, archive, err = run(["-ov", "-R", "1234:5678"], stdin=b"src/a.txt\nsrc/d\n", cwd=self.tmp)
        self.assertEqual(status, 0, err)
        self.assertEqual(err, "src/a.txt\nsrc/d\n" + blocks_line(len(archive)))
        _, listing, _ = gnu_cpio(["-itvn", "--quiet"], stdin=archive)
        for line in listing.decode().splitlines():
            self.assertEqual(line.split()[2:4], ["1234", "5678"], line)

    def test_missing_file_is_warned_and_sets_the_status(self):
        status, archive, err = run(["-o"], stdin=b"src/a.txt\nsrc/nosuchfile\nsrc/empty\n", cwd=self.tmp)
        self.assertEqual(status, 1)
        self.assertIn("pellin: ", err)
        self.assertIn("nosuchfile", err)
        self.assertEqual(run(["-it"], stdin=archive)[1], b"src/a.txt\nsrc/empty\n")

    def test_follow_links(self):
        for args, kind in [([], stat.S_IFLNK), (["-L"], stat.S_IFREG)]:
            with self.subTest(args=args):
                _, archive, _ = run(["-o", "-H", "newc"] + args, stdin=b"src/sym\n", cwd=self.tmp)
                out = self.fresh_dir("follow" + "".join(args))
                status, _, err = run(["-id"], stdin=archive, cwd=out)
                self.assertEqual(status, 0, err)
                self.assertEqual(stat.S_IFMT(os.lstat(os.path.join(out, "src", "sym")).st_mode), kind)

    def test_atime_restore(self):
        path = os.path.join(self.src, "a.txt")
        # An access time older than the modification time is updated by a
        # read even under relatime.
        for args, kept in [([], False), (["-a"], True)]:
            os.utime(path, (OLD - 86400 * 400, OLD))
            run(["-o"] + args, stdin=b"src/a.txt\n", cwd=self.tmp)
            atime = os.stat(path).st_atime
            if not args and atime == OLD - 86400 * 400:
                self.skipTest("reading does not update access times on this file system")
            with self.subTest(args=args):
                self.assertEqual(atime == OLD - 86400 * 400, kept)


@unittest.skipUnless(os.path.exists(PELLIN), "pellin is not built")
@unittest.skipUnless(GNU_CPIO, "GNU cpio is not installed")
class CopyInAndList(TreeCase):
    FORMATS = ("bin", "odc", "newc", "crc")

    def test_lists_gnu_archives_with_the_same_names(self):
        for fmt in self.FORMATS:
            with self.subTest(fmt=fmt):
                archive = self.gnu_archive(fmt)
                status, out, err = run(["-it"], stdin=archive)
                self.assertEqual(status, 0, err)
                self.assertEqual(out, gnu_cpio(["-it", "--quiet"], stdin=archive)[1])
                self.assertEqual(err, blocks_line(len(archive)))

    def test_long_listing_of_gnu_archives(self):
        for fmt in self.FORMATS:
            with self.subTest(fmt=fmt):
                archive = self.gnu_archive(fmt)
                status, out, err = run(["-itv"], stdin=archive)
                self.assertEqual(status, 0, err)
                ours = out.decode().splitlines()
                theirs = gnu_cpio(["-itv", "--quiet"], stdin=archive)[1].decode().splitlines()
                self.assertEqual(len(ours), len(theirs))
                # Later names of a multiply-linked file name the first one.
                first_name = {}
                for line, peer in zip(ours, theirs):
                    name = peer.split(None, 8)[8]
                    if " -> " in name:
                        name = name[:name.index(" -> ")]
                    st = os.lstat(self.path(name))
                    suffix = ""
                    if stat.S_ISREG(st.st_mode) and st.st_nlink > 1:
                        if st.st_ino in first_name:
                            suffix = " link to " + first_name[st.st_ino]
                        else:
                            first_name[st.st_ino] = name
                    self.assertEqual(line, peer + suffix)

    def test_long_listing_layout(self):
        now = int(time.time())
        archive = newc_archive(
            newc_member("old", REG, b"12345", mtime=now - 200 * 86400),
            newc_member("future", REG, mtime=now + 100 * 86400, uid=54321, gid=54322),
            newc_member("tty", CHR, rdev=(4, 64)),
            newc_member("ln", LNK, b"target"),
            newc_member("d", DIR, nlink=2))

        def day(t, fmt):
            return time.strftime(fmt, time.gmtime(t))

        want = [
            "-rw-r--r--   1 root     root            5 %s old" % day(now - 200 * 86400, "%b %e  %Y"),
            "-rw-r--r--   1 54321    54322           0 %s future" % day(now + 100 * 86400, "%b %e %H:%M"),
            "crw-r--r--   1 root     root         4,64 %s tty" % day(OLD, "%b %e  %Y"),
            "lrwxrwxrwx   1 root     root            6 %s ln -> target" % day(OLD, "%b %e  %Y"),
            "drwxr-xr-x   2 root     root            0 %s d" % day(OLD, "%b %e  %Y"),
        ]
        status, out, err = run(["-itv"], stdin=archive)
        self.assertEqual(status, 0, err)
        self.assertEqual(out.decode().splitlines(), want)
        status, out, _ = run(["-itvn"], stdin=archive)
        self.assertEqual(out.decode().splitlines()[0].split()[2:4], ["0", "0"])

    def test_long_listing_owner_cache_keeps_each_id(self):
        # Ids 0 and 101 (and 54321, 54422) share a slot of the listing's
        # name cache; alternating them must show each entry's own owner.
        ids = [(0, 0), (101, 101), (0, 0), (54321, 54321), (54422, 54422), (54321, 54321)]
        archive = newc_archive(*[newc_member("f%d" % i, REG, uid=u, gid=g)
                                 for i, (u, g) in enumerate(ids)])
        status, out, err = run(["-itv"], stdin=archive)
        self.assertEqual(status, 0, err)

        def name(n, db):
            try:
                return db(n)[0]
            except KeyError:
                return str(n)
        import grp
        import pwd
        got = [line.split()[2:4] for line in out.decode().splitlines()]
        want = [[name(u, pwd.getpwuid), name(g, grp.getgrgid)] for u, g in ids]
        self.assertEqual(got, want)

    def test_extracts_gnu_archives_to_the_same_tree(self):
        for fmt in self.FORMATS:
            with self.subTest(fmt=fmt):
                out = self.fresh_dir("in_" + fmt)
                archive = self.gnu_archive(fmt)
                status, stdout, err = run(["-idm"], stdin=archive, cwd=out)
                self.assertEqual(status, 0, err)
                self.assertEqual(stdout, b"")
                self.assertEqual(err, blocks_line(len(archive)))
                self.assertEqual(snapshot(os.path.join(out, "src")), snapshot(self.src))

    def test_round_trip_through_pellin(self):
        for fmt in ("odc", "newc"):
            with self.subTest(fmt=fmt):
                _, archive, _ = run(["-o", "-H", fmt], stdin=self.name_list, cwd=self.tmp)
                out = self.fresh_dir("rt_" + fmt)
                status, stdout, err = run(["-idmv"], stdin=archive, cwd=out)
                self.assertEqual(status, 0, err)
                self.assertEqual(sorted(stdout.decode().splitlines()), sorted(self.names))
                self.assertEqual(snapshot(os.path.join(out, "src")), snapshot(self.src))

    def test_archive_file_option(self):
        archive_path = self.path("a.cpio")
        status, out, err = run(["-o", "-F", archive_path], stdin=b"src/a.txt\n", cwd=self.tmp)
        self.assertEqual((status, out), (0, b""), err)
        for option in ("-I", "-F", "--file"):
            with self.subTest(option=option):
                self.assertEqual(run(["-it", option, archive_path])[1], b"src/a.txt\n")
        status, _, err = run(["-it", "-I", self.path("missing.cpio")])
        self.assertEqual(status, 1)
        self.assertIn("missing.cpio", err)

    def test_patterns_select_and_exclude(self):
        archive = self.gnu_archive("newc")
        not_linked = [n for n in self.names if not os.path.basename(n).startswith("hl")]
        cases = [
            (["src/d/b*", "src/d/d*"], ["src/d/big", "src/d/dangling"]),
            (["-f", "src/d*", "-f", "src/hl*"],
             [n for n in not_linked if not n.startswith("src/d")]),
            (["src/a.txt", "src/r*"], ["src/a.txt", "src/recent", "src/run.sh"]),
            (["d*"], []),  # anchored at the start of the name
        ]
        for number, (args, want) in enumerate(cases):
            with self.subTest(args=args):
                listed = run(["-it"] + args, stdin=archive)[1].decode().splitlines()
                self.assertEqual(sorted(listed), sorted(want))
                out = self.fresh_dir("pat_%d" % number)
                status, _, err = run(["-id"] + args, stdin=archive, cwd=out)
                self.assertEqual(status, 0, err)
                made = set(os.path.relpath(os.path.join(r, n), out)
                           for r, ds, fs in os.walk(out) for n in ds + fs)
                # Directories made on the way for -d are not archive members.
                leaves = set(n for n in self.names
                             if not stat.S_ISDIR(os.lstat(self.path(n)).st_mode))
                self.assertEqual(made & leaves, set(want) & leaves)

    def test_newer_files_are_kept_unless_unconditional(self):
        archive = self.gnu_archive("newc")
        out = self.fresh_dir("u")
        self.assertEqual(run(["-idm"], stdin=archive, cwd=out)[0], 0)
        target = os.path.join(out, "src", "a.txt")
        with open(target, "w") as f:
            f.write("changed\n")
        status, _, err = run(["-i", "src/a.txt"], stdin=archive, cwd=out)
        self.assertEqual(status, 0)
        self.assertEqual(err, "src/a.txt: File on disk is not older; skipping.\n" + blocks_line(len(archive)))
        self.assertEqual(read_text(target), "changed\n")
        status, _, err = run(["-iu", "src/a.txt"], stdin=archive, cwd=out)
        self.assertEqual((status, err), (0, blocks_line(len(archive))))
        self.assertEqual(read_text(target), "hello\n")

    def test_missing_directories_need_d(self):
        archive = newc_archive(newc_member("x/y/f", REG, b"data"))
        out = self.fresh_dir("nod")
        status, _, err = run(["-i"], stdin=archive, cwd=out)
        self.assertTrue(err.startswith("x/y/f: "), err)
        self.assertFalse(os.path.exists(os.path.join(out, "x")))
        status, _, err = run(["-id"], stdin=archive, cwd=out)
        self.assertEqual(status, 0, err)
        self.assertEqual(read_bytes(os.path.join(out, "x", "y", "f")), b"data")

    def test_rename_prompt(self):
        archive = newc_archive(newc_member("keep", REG, b"1"), newc_member("skip", REG, b"2"),
                               newc_member("old", REG, b"3"))
        out = self.fresh_dir("rename")
        master, slave = os.openpty()

        def controlling_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        with tempfile.TemporaryFile() as stdin:
            stdin.write(archive)
            stdin.seek(0)
            proc = subprocess.Popen([PELLIN, "-ir"], stdin=stdin, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, cwd=out, env=environment(),
                                    preexec_fn=controlling_terminal, pass_fds=(slave,))
        os.close(slave)
        prompts = []
        seen = b""
        try:
            for answer in (b".\n", b"\n", b"  new\n"):
                while seen.count(b"? ") <= len(prompts):
                    ready, _, _ = select.select([master], [], [], 30)
                    self.assertTrue(ready, "no prompt; terminal shows %r" % seen)
                    seen += os.read(master, 1024)
                prompts.append(seen)
                os.write(master, answer)
            _, errors = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
            os.close(master)
        self.assertEqual(proc.returncode, 0, errors)
        text = seen.decode()
        for name in ("keep", "skip", "old"):
            self.assertIn("%s (Enter/./(new name))? " % name, text)
        self.assertEqual(sorted(os.listdir(out)), ["keep", "new"])
        self.assertEqual(read_text(os.path.join(out, "new")), "3")

    def test_owner_override_on_extraction(self):
        if os.geteuid() != 0:
            self.skipTest("changing owners needs root")
        archive = newc_archive(newc_member("f", REG, b"x"), newc_member("g", REG, b"y"))
        out = self.fresh_dir("owner")
        status, _, err = run(["-i", "-R", "1234:5678"], stdin=archive, cwd=out)
        self.assertEqual(status, 0, err)
        st = os.stat(os.path.join(out, "f"))
        self.assertEqual((st.st_uid, st.st_gid), (1234, 5678))
        status, _, err = run(["-iu", "--no-preserve-owner", "g"], stdin=newc_archive(
            newc_member("g", REG, b"y", uid=1234, gid=5678)), cwd=out)
        self.assertEqual(os.stat(os.path.join(out, "g")).st_uid, 0)

    def test_damaged_archives(self):
        good = newc_archive(newc_member("a", REG, b"x" * 1000), newc_member("b", REG, b"y" * 10))
        good_odc = odc_archive(odc_member("a", REG, b"x" * 1000))
        huge_name = b"070701" + b"".join(b"%08x" % v for v in (1, REG, 0, 0, 1, 0, 4, 0, 0, 0, 0, 0xFFFFFFFF, 0))
        huge_size = b"070701" + b"".join(b"%08x" % v for v in (1, REG, 0, 0, 1, 0, 0xFFFFFFFF, 0, 0, 0, 0, 2, 0)) + b"a\0"
        cases = {
            "cut in the data": good[:300],
            "cut in a header": good[:50],
            "cut in a name": good_odc[:78],
            "cut before the trailer": good[:len(good) - 120],
            "huge name size": huge_name + b"a\0\0\0",
            "huge file size": huge_size + b"x" * 100,
            "garbage": bytes(range(256)) * 4,
            "garbage before a header": b"J" * 100 + good_odc,
            "bad binary header": b"\xc7\x71" + b"\xff" * 24,
        }
        for label, data in cases.items():
            for args in (["-it"], ["-itv"], ["-id"]):
                with self.subTest(label=label, args=args):
                    out = tempfile.mkdtemp(dir=self.tmp)
                    status, _, err = run(args, stdin=data, cwd=out)
                    self.assertEqual(status, 1, err)
                    self.assertIn("pellin: ", err)


@unittest.skipUnless(os.path.exists(PELLIN), "pellin is not built")
class Pass(TreeCase):
    def test_reproduces_the_tree(self):
        dest = self.path("dest")
        status, out, err = run(["-pdm", dest], stdin=self.name_list, cwd=self.tmp)
        self.assertEqual(status, 0, err)
        self.assertEqual(out, b"")
        self.assertTrue(err.endswith(" blocks\n"), err)
        self.assertEqual(snapshot(os.path.join(dest, "src")), snapshot(self.src))
        # A copy, not links to the originals.
        self.assertNotEqual(os.stat(os.path.join(dest, "src", "a.txt")).st_ino,
                            os.stat(os.path.join(self.src, "a.txt")).st_ino)
        # Again: the copies are not older than their sources, so each is kept
        # and reported, which is no error.
        with open(os.path.join(dest, "src", "a.txt"), "w") as f:
            f.write("edited\n")
        status, _, err = run(["-pd", dest], stdin=self.name_list, cwd=self.tmp)
        self.assertEqual(status, 0, err)
        self.assertIn("pellin: src/a.txt: File on disk is not older; skipping.\n", err)
        self.assertEqual(read_text(os.path.join(dest, "src", "a.txt")), "edited\n")
        # -u replaces them.
        status, _, err = run(["-pdu", dest], stdin=b"src/a.txt\n", cwd=self.tmp)
        self.assertEqual((status, err), (0, "1 block\n"))
        self.assertEqual(read_text(os.path.join(dest, "src", "a.txt")), "hello\n")

    def test_link_option_makes_hard_links(self):
        dest = self.path("dest")
        status, _, err = run(["-pdlv", dest + "/"], stdin=self.name_list, cwd=self.tmp)
        self.assertEqual(status, 0, err)
        lines = err.splitlines()
        self.assertEqual(lines[:-1], [os.path.join(dest, n) for n in self.names])
        for name in self.names:
            st = os.lstat(self.path(name))
            copy = os.lstat(os.path.join(dest, name))
            self.assertEqual(stat.S_IFMT(copy.st_mode), stat.S_IFMT(st.st_mode), name)
            if stat.S_ISREG(st.st_mode):
                self.assertEqual(copy.st_ino, st.st_ino, name)

    def test_link_option_copies_across_file_systems(self):
        other = next((d for d in ("/dev/shm", "/run", "/var/tmp")
                      if os.path.isdir(d) and os.access(d, os.W_OK)
                      and os.stat(d).st_dev != os.stat(self.tmp).st_dev), None)
        if other is None:
            self.skipTest("no second writable file system")
        dest = tempfile.mkdtemp(dir=other)
        self.addCleanup(shutil.rmtree, dest, True)
        status, _, err = run(["-pdlv", dest], stdin=b"src\nsrc/a.txt\n", cwd=self.tmp)
        self.assertEqual(status, 0, err)
        self.assertIn("pellin: Copying file instead\n", err)
        # Each name is followed by a line end, whatever happened to it.
        self.assertTrue(err.startswith(os.path.join(dest, "src") + "\n" + os.path.join(dest, "src", "a.txt")), err)
        copy = os.path.join(dest, "src", "a.txt")
        self.assertEqual(read_text(copy), "hello\n")
        self.assertNotEqual(os.stat(copy).st_dev, os.stat(os.path.join(self.src, "a.txt")).st_dev)

    def test_absolute_names_land_inside_the_destination(self):
        dest = self.path("dest")
        names = "".join(os.path.join(self.src, n) + "\n" for n in ("a.txt", "d/big")).encode()
        status, _, err = run(["-pd", dest], stdin=names, cwd=self.tmp)
        self.assertEqual(status, 0, err)
        copy = dest + self.src
        self.assertEqual(read_text(os.path.join(copy, "a.txt")), "hello\n")
        self.assertEqual(os.path.getsize(os.path.join(copy, "d", "big")), 70001)

    def test_null_separated_names_and_quiet(self):
        dest = self.path("dest")
        status, _, err = run(["-pd0", "--quiet", dest], stdin=b"src/a.txt\0src/with space\0",
                             cwd=self.tmp)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(sorted(os.listdir(os.path.join(dest, "src"))), ["a.txt", "with space"])

    def test_destination_reached_through_a_symbolic_link(self):
        real = self.fresh_dir("real_dest")
        os.symlink(real, self.path("via"))
        status, _, err = run(["-pd", self.path("via", "x")], stdin=b"src/a.txt\n", cwd=self.tmp)
        self.assertEqual(status, 0, err)
        self.assertEqual(read_text(os.path.join(real, "x", "src", "a.txt")), "hello\n")


@unittest.skipUnless(os.path.exists(PELLIN), "pellin is not built")
class Guards(unittest.TestCase):
    """Archives and name lists that try to write outside the directory they
    are extracted or copied into: each such entry is refused with a message,
    the run ends with status 1, and the rest is still restored."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="pellin_guard_")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.outside = os.path.join(self.tmp, "outside")
        os.makedirs(self.outside)
        self.victim = os.path.join(self.outside, "victim")
        with open(self.victim, "w") as f:
            f.write("original\n")
        self.work = os.path.join(self.tmp, "work")
        os.makedirs(self.work)

    def outside_untouched(self):
        self.assertEqual(sorted(os.listdir(self.outside)), ["victim"])
        self.assertEqual(read_text(self.victim), "original\n")
        self.assertEqual(sorted(os.listdir(self.tmp)), ["outside", "work"])

    def hostile_archives(self):
        """label -> (format, members, number of entries refused)."""
        absolute = os.path.join(self.outside, "abs")
        return {
            "dot-dot": ("newc", [newc_member("../outside/victim", REG, b"pwned\n")], 1),
            "dot-dot inside": ("newc", [newc_member("a/../../outside/x", REG, b"pwned\n")], 1),
            "absolute": ("newc", [newc_member(absolute, REG, b"pwned\n")], 1),
            "through a symlink": ("newc", [
                newc_member("l", LNK, b"../outside", ino=2),
                newc_member("l/x", REG, b"pwned\n", ino=3)], 1),
            "through an absolute symlink": ("newc", [
                newc_member("l", LNK, self.outside.encode(), ino=2),
                newc_member("l/victim", REG, b"pwned\n", ino=3)], 1),
            "through a symlinked directory": ("newc", [
                newc_member("d", DIR, ino=2),
                newc_member("d/l", LNK, b"../../outside", ino=3),
                newc_member("d/l/victim", REG, b"pwned\n", ino=4)], 1),
            "hard link onto a symlink, with data": ("newc", [
                newc_member("l", LNK, b"../outside/victim", ino=5, nlink=2),
                newc_member("h", REG, b"pwned\n", ino=5, nlink=2)], 1),
            "hard link to an absolute name": ("odc", [
                odc_member(self.victim, REG, b"", ino=6, nlink=2),
                odc_member("h", REG, b"pwned\n", ino=6, nlink=2)], 2),
        }

    def test_copy_in_refuses_each_escape(self):
        for label, (fmt, members, refused) in self.hostile_archives().items():
            if fmt == "newc":
                data = newc_archive(*members, newc_member("ok", REG, b"fine\n", ino=99))
            else:
                data = odc_archive(*members, odc_member("ok", REG, b"fine\n", ino=99))
            for args in (["-i"], ["-idm"], ["-iu", "-d"]):
                with self.subTest(label=label, args=args):
                    work = tempfile.mkdtemp(dir=self.work)
                    status, _, err = run(args, stdin=data, cwd=work)
                    self.assertEqual(status, 1, err)
                    # One line per refused entry, then the block count.
                    self.assertEqual(len(err.splitlines()), refused + 1, err)
                    self.assertEqual(err.splitlines()[-1], blocks_line(len(data)).strip())
                    self.outside_untouched()
                    self.assertEqual(read_text(os.path.join(work, "ok")), "fine\n")

    def test_insecure_lifts_the_guard(self):
        inner = os.path.join(self.work, "a", "b")
        os.makedirs(inner)
        archive = newc_archive(newc_member("../escaped", REG, b"allowed\n"))
        status, _, err = run(["-i"], stdin=archive, cwd=inner)
        self.assertEqual(status, 1)
        self.assertEqual(err, "../escaped: Path contains '..'\n1 block\n")
        status, _, err = run(["-i", "--insecure"], stdin=archive, cwd=inner)
        self.assertEqual(status, 0, err)
        self.assertEqual(read_text(os.path.join(self.work, "a", "escaped")), "allowed\n")

    @unittest.skipUnless(GNU_CPIO, "GNU cpio is not installed")
    def test_archive_written_by_gnu_cpio_from_a_crafted_list(self):
        maker = os.path.join(self.work, "maker")
        os.makedirs(os.path.join(maker, "sub"))
        names = b"sub\n../../outside/victim\n" + self.victim.encode() + b"\n"
        status, archive, err = gnu_cpio(["-o", "--quiet", "-H", "newc"], stdin=names, cwd=maker)
        self.assertEqual(status, 0, err)
        work = tempfile.mkdtemp(dir=self.work)
        status, _, err = run(["-id"], stdin=archive, cwd=work)
        self.assertEqual(status, 1)
        self.assertIn("../../outside/victim: Path contains '..'\n", err)
        self.assertIn(self.victim + ": Path is absolute\n", err)
        self.assertEqual(os.listdir(work), ["sub"])
        self.outside_untouched()

    def test_pass_mode_keeps_targets_inside_the_destination(self):
        src = os.path.join(self.work, "src")
        os.makedirs(os.path.join(src, "sub", "l"))
        with open(os.path.join(src, "sub", "l", "f"), "w") as f:
            f.write("through\n")
        with open(os.path.join(self.work, "x"), "w") as f:
            f.write("beside\n")
        dest = os.path.join(src, "dest")
        os.makedirs(dest)
        # A symbolic link already standing in the destination.
        os.symlink(self.outside, os.path.join(dest, "sub"))
        names = b"../x\nsub/../../x\nsub/l/f\n"
        status, _, err = run(["-pd", "dest"], stdin=names, cwd=src)
        self.assertEqual(status, 1)
        self.assertIn("pellin: ../x: Path contains '..'\n", err)
        self.assertIn("pellin: sub/../../x: Path contains '..'\n", err)
        self.assertIn("Cannot extract through symlink", err)
        self.assertEqual(sorted(os.listdir(src)), ["dest", "sub"])
        self.assertEqual(os.listdir(dest), ["sub"])
        self.outside_untouched()


if __name__ == "__main__":
    unittest.main()
