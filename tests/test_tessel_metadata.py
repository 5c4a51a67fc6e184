#!/usr/bin/env python3
"""Linux file metadata through tessel: extended attributes, POSIX ACLs, file
capabilities, inode flags and holes, between tessel and the peers (GNU tar
with --xattrs --acls, Python's tarfile).

Runs as root (capabilities, the trusted namespace, chattr); skips cleanly
without root or without the attr/acl/libcap/e2fsprogs tools. The refusing
file system is a ramfs mounted in a private mount namespace (unshare -m):
this kernel's tmpfs keeps user attributes, ramfs has none.
"""
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

BINARY_DIR = os.environ.get("CORVEX_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
TESSEL = os.path.join(BINARY_DIR, "tar", "tessel")
TOOLS = ["getfattr", "setfattr", "getfacl", "setfacl", "getcap", "setcap", "chattr", "lsattr"]
GNU_TAR_X = ["tar", "--xattrs", "--xattrs-include=*", "--acls"]


def missing_tools():
    return [t for t in TOOLS + ["tar"] if shutil.which(t) is None]


def run(args, cwd=None, check=True):
    proc = subprocess.run(args, cwd=cwd, capture_output=True, timeout=300)
    if check and proc.returncode != 0:
        raise AssertionError(f"{args} failed ({proc.returncode}): {proc.stderr.decode(errors='replace')}")
    return proc


def in_name_order(text):
    """The per-file blocks of getfattr/getfacl output (or getcap's lines),
    sorted: the tools list files in directory order, which differs between
    file systems."""
    text = text.decode(errors="replace")
    if "# file:" not in text:
        return "\n".join(sorted(text.splitlines()))
    return "\n\n".join(sorted(b.strip() for b in text.split("\n\n") if b.strip()))


def snapshot(root):
    """Attributes (every namespace, raw ACL attributes included), ACLs and
    capabilities of a tree, with paths relative to it."""
    attrs = run(["getfattr", "-R", "-h", "-d", "-m", "-", "."], cwd=root).stdout
    acls = run(["getfacl", "-R", "-P", "."], cwd=root).stdout
    caps = run(["getcap", "-r", "."], cwd=root).stdout
    return attrs, acls, caps


def clear_flags(root):
    if os.path.isdir(root):
        subprocess.run(["chattr", "-R", "-i", "-a", root], capture_output=True)


class Metadata(unittest.TestCase):
    maxDiff = None
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root (capabilities, trusted attributes, chattr)")
        missing = missing_tools()
        if missing:
            self.skipTest("missing tools: " + ", ".join(missing))
        self.tmp = tempfile.mkdtemp(prefix="tessel-meta-")
        self.src = os.path.join(self.tmp, "src")
        tree = os.path.join(self.src, "tree")
        os.makedirs(os.path.join(tree, "d"))
        self.write(os.path.join(tree, "f"), b"file\n")
        run(["setfattr", "-n", "user.x", "-v", "y", "f"], cwd=tree)
        run(["setfattr", "-n", "user.bin", "-v", "0x00ff0a00", "f"], cwd=tree)
        run(["setfattr", "-n", "trusted.t", "-v", "tv", "f"], cwd=tree)
        run(["setfacl", "-m", "u:nobody:rw,g:nogroup:r", "f"], cwd=tree)
        run(["setfacl", "-d", "-m", "u:nobody:rx", "d"], cwd=tree)
        run(["setfacl", "-m", "g:nogroup:rwx", "d"], cwd=tree)
        self.write(os.path.join(tree, "d", "inner"), b"inherits the default ACL\n")
        shutil.copy("/bin/true", os.path.join(tree, "cap"))
        run(["setcap", "cap_net_raw+ep", "cap"], cwd=tree)
        os.symlink("f", os.path.join(tree, "link"))

    def tearDown(self):
        if hasattr(self, "tmp"):
            clear_flags(self.tmp)
            shutil.rmtree(self.tmp, ignore_errors=True)

    def write(self, path, data):
        with open(path, "wb") as f:
            f.write(data)

    def out_dir(self, name):
        path = os.path.join(self.tmp, name)
        os.makedirs(path)
        return path

    def assert_same_tree(self, extracted):
        want = snapshot(os.path.join(self.src, "tree"))
        got = snapshot(os.path.join(extracted, "tree"))
        for label, w, g in zip(("attributes", "ACLs", "capabilities"), want, got):
            self.assertEqual(in_name_order(g), in_name_order(w), label)
        self.assertIn(b"cap_net_raw", got[2])
        self.assertIn(b"user:nobody:rw-", got[1])
        self.assertIn(b"default:user:nobody:r-x", got[1])

    def test_round_trips_with_gnu_tar(self):
        ours = os.path.join(self.tmp, "ours.tar")
        run([TESSEL, "-cf", ours, "tree"], cwd=self.src)
        theirs = os.path.join(self.tmp, "theirs.tar")
        run(GNU_TAR_X + ["-cf", theirs, "tree"], cwd=self.src)
        cases = [
            ("tessel -c, tessel -xp", ours, [TESSEL, "-xpf", ours]),
            ("tessel -c, tar -xp", ours, GNU_TAR_X + ["-xpf", ours]),
            ("tar -c, tessel -xp", theirs, [TESSEL, "-xpf", theirs]),
        ]
        for i, (label, _, command) in enumerate(cases):
            with self.subTest(label):
                out = self.out_dir(f"out{i}")
                proc = run(command, cwd=out)
                self.assertNotIn(b"malformed", proc.stderr)
                if command[0] == TESSEL:
                    self.assertEqual(proc.stderr, b"")
                self.assert_same_tree(out)

    def test_round_trip_on_tmpfs(self):
        """Extraction onto a tmpfs (which keeps user and trusted attributes,
        ACLs and capabilities on this kernel) gives the same tree."""
        if shutil.which("unshare") is None:
            self.skipTest("unshare is missing")
        ours = os.path.join(self.tmp, "ours.tar")
        run([TESSEL, "-cf", ours, "tree"], cwd=self.src)
        mnt = self.out_dir("tmpfs")
        script = ('mount -t tmpfs none "$1" || exit 99; cd "$1" && "$0" -xpf "$2" || exit 1; '
                  'cd tree && getfattr -R -h -d -m - . && echo @@ && getfacl -R -P . && echo @@ '
                  '&& getcap -r .')
        proc = run(["unshare", "-m", "sh", "-c", script, TESSEL, mnt, ours], check=False)
        if proc.returncode == 99:
            self.skipTest("cannot mount a tmpfs here: " + proc.stderr.decode())
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertNotIn(b"Cannot restore", proc.stderr)
        got = proc.stdout.split(b"@@\n")
        want = snapshot(os.path.join(self.src, "tree"))
        self.assertEqual(len(got), 3, proc.stdout)
        for label, w, g in zip(("attributes", "ACLs", "capabilities"), want, got):
            self.assertEqual(in_name_order(g), in_name_order(w), label)

    def test_records_and_options(self):
        """Default records, what --no-* leaves out, what --selinux adds."""
        run(["setfattr", "-n", "security.selinux", "-v", "system_u:object_r:tmp_t:s0", "tree/f"],
            cwd=self.src)
        cases = [
            ([], {"SCHILY.xattr.user.x", "SCHILY.acl.access"}, {"SCHILY.xattr.security.selinux"}),
            (["--selinux"], {"SCHILY.xattr.security.selinux", "SCHILY.xattr.user.x"}, set()),
            (["--no-xattrs"], {"SCHILY.acl.access"}, {"SCHILY.xattr.user.x"}),
            (["--no-acls"], {"SCHILY.xattr.user.x"}, {"SCHILY.acl.access"}),
            (["--xattrs", "--acls", "--no-selinux"], {"SCHILY.xattr.user.x", "SCHILY.acl.access"},
             {"SCHILY.xattr.security.selinux"}),
        ]
        for options, present, absent in cases:
            with self.subTest(options=options):
                archive = os.path.join(self.tmp, "opt.tar")
                run([TESSEL, "-cf", archive] + options + ["tree/f"], cwd=self.src)
                with tarfile.open(archive) as t:
                    headers = t.getmember("tree/f").pax_headers
                    keys = set(headers)
                if "SCHILY.xattr.user.x" in present:
                    self.assertEqual(headers["SCHILY.xattr.user.x"], "y")
                for key in present:
                    self.assertIn(key, keys)
                for key in absent:
                    self.assertNotIn(key, keys)
        # Not restored when turned off on extract, even with -p.
        archive = os.path.join(self.tmp, "all.tar")
        run([TESSEL, "-cf", archive, "tree/f"], cwd=self.src)
        out = self.out_dir("noattrs")
        run([TESSEL, "-xpf", archive, "--no-xattrs", "--no-acls"], cwd=out)
        attrs = run(["getfattr", "-h", "-d", "-m", "-", "tree/f"], cwd=out).stdout
        self.assertEqual(attrs, b"")

    def test_attribute_masks(self):
        """--xattrs-include/--xattrs-exclude choose attributes by name, when
        creating and when extracting; ACLs are not theirs to drop."""
        f = os.path.join(self.src, "tree", "f")
        run(["setfattr", "-n", "user.keep.one", "-v", "1", f])
        run(["setfattr", "-n", "user.keep.two", "-v", "2", f])
        all_names = {"user.x", "user.bin", "trusted.t", "user.keep.one", "user.keep.two"}
        cases = [
            ("create", ["--xattrs-include=user.keep.*"], {"user.keep.one", "user.keep.two"}),
            ("create", ["--xattrs-exclude=user.*"], {"trusted.t"}),
            ("create", ["--xattrs-include=user.*", "--xattrs-exclude=user.keep.tw?",
                        "--xattrs-exclude=user.bin"], {"user.x", "user.keep.one"}),
            ("create", ["--xattrs-include=*"], all_names),
            ("extract", ["--xattrs-include=user.keep.*", "--xattrs-include=trusted.*"],
             {"user.keep.one", "user.keep.two", "trusted.t"}),
            ("extract", ["--xattrs-exclude=user.keep.*"], {"user.x", "user.bin", "trusted.t"}),
            ("extract", ["--xattrs-include=nothing.*"], set()),
        ]
        for i, (mode, options, want) in enumerate(cases):
            with self.subTest(mode=mode, options=options):
                archive = os.path.join(self.tmp, f"mask{i}.tar")
                run([TESSEL, "-cf", archive] + (options if mode == "create" else []) + ["tree/f"],
                    cwd=self.src)
                out = self.out_dir(f"mask{i}")
                run([TESSEL, "-xpf", archive] + (options if mode == "extract" else []), cwd=out)
                got = set(os.listxattr(os.path.join(out, "tree", "f"), follow_symlinks=False))
                got.discard("system.posix_acl_access")
                self.assertEqual(got, want)
                acl = run(["getfacl", "-P", "tree/f"], cwd=out).stdout
                self.assertIn(b"user:nobody:rw-", acl)

    def test_formats_without_room_warn_once(self):
        for fmt in ("ustar", "cpio", "zip"):
            with self.subTest(fmt):
                archive = os.path.join(self.tmp, "lossy." + fmt)
                proc = run([TESSEL, "-cf", archive, "--format", fmt, "tree/f", "tree/d", "tree/cap"],
                           cwd=self.src)
                lines = [l for l in proc.stderr.decode().splitlines() if "cannot store" in l]
                self.assertEqual(len(lines), 1, proc.stderr)
                self.assertIn("extended attributes", lines[0])
                proc = run([TESSEL, "-cf", archive, "--format", fmt, "--no-xattrs", "--no-acls",
                            "--no-fflags", "tree/f", "tree/d", "tree/cap"], cwd=self.src)
                self.assertEqual(proc.stderr, b"")

    def test_inode_flags_come_back(self):
        tree = os.path.join(self.src, "tree")
        self.write(os.path.join(tree, "d", "locked"), b"locked\n")
        run(["chattr", "+i", "d/locked"], cwd=tree)
        run(["chattr", "+a", "d"], cwd=tree)
        run(["chattr", "+d", "f"], cwd=tree)
        archive = os.path.join(self.tmp, "flags.tar")
        run([TESSEL, "-cf", archive, "tree"], cwd=self.src)
        out = self.out_dir("flags")
        run([TESSEL, "-xpf", archive], cwd=out)
        for path, letter in (("tree/d/locked", "i"), ("tree/d", "a"), ("tree/f", "d")):
            flags = run(["lsattr", "-d", path], cwd=out).stdout.split()[0].decode()
            self.assertIn(letter, flags, path)
        with open(os.path.join(out, "tree", "d", "locked"), "rb") as f:
            self.assertEqual(f.read(), b"locked\n")
        # Without -p (and --no-fflags) they are not restored.
        out = self.out_dir("noflags")
        run([TESSEL, "-xpf", archive, "--no-fflags"], cwd=out)
        flags = run(["lsattr", "-d", "tree/d/locked"], cwd=out).stdout.split()[0].decode()
        self.assertNotIn("i", flags)

    def test_many_files_read_on_workers(self):
        """Attributes, ACLs and flags of plain files are read with their data
        on the read-ahead workers: each file keeps its own, and the archive
        is the one a serial run writes."""
        many = os.path.join(self.src, "many")
        os.makedirs(many)
        for i in range(400):
            name = os.path.join(many, "m%03d" % i)
            self.write(name, bytes([i % 251]) * (i * 37 % 5000 + 1))
            os.setxattr(name, "user.n", str(i).encode())
            if i % 3 == 0:
                run(["setfacl", "-m", "u:nobody:r", name])
            if i % 5 == 0:
                run(["chattr", "+d", name])
        archives = []
        # The first reading of a fresh file moves its access time (stored in
        # the pax records): the runs compared come after one.
        run([TESSEL, "-cf", os.path.join(self.tmp, "first.tar"), "many"], cwd=self.src)
        for threads in ("1", "8"):
            archive = os.path.join(self.tmp, "many%s.tar" % threads)
            proc = run([TESSEL, "--threads=" + threads, "-cf", archive, "many"], cwd=self.src)
            self.assertEqual(proc.stderr, b"")
            with open(archive, "rb") as f:
                archives.append(f.read())
        self.assertTrue(archives[0] == archives[1], "the archives differ")
        with tarfile.open(os.path.join(self.tmp, "many8.tar")) as t:
            for i in range(400):
                headers = t.getmember("many/m%03d" % i).pax_headers
                with self.subTest(i=i):
                    self.assertEqual(headers.get("SCHILY.xattr.user.n"), str(i))
                    self.assertEqual("SCHILY.acl.access" in headers, i % 3 == 0)
                    if i % 3 == 0:
                        self.assertIn("user:nobody:r--", headers["SCHILY.acl.access"])
                    self.assertEqual("nodump" in headers.get("SCHILY.fflags", ""), i % 5 == 0)

    def test_refused_namespace_warns_once(self):
        if shutil.which("unshare") is None:
            self.skipTest("unshare is missing")
        archive = os.path.join(self.tmp, "many.tar")
        many = os.path.join(self.src, "many")
        os.makedirs(many)
        for i in range(4):
            self.write(os.path.join(many, f"f{i}"), b"%d\n" % i)
            run(["setfattr", "-n", "user.k", "-v", f"v{i}", f"f{i}"], cwd=many)
        run([TESSEL, "-cf", archive, "--no-acls", "many"], cwd=self.src)
        mnt = self.out_dir("ramfs")
        script = 'mount -t ramfs none "$1" && cd "$1" && "$0" -xpf "$2"; rc=$?; ls many; exit $rc'
        proc = run(["unshare", "-m", "sh", "-c", script, TESSEL, mnt, archive], check=False)
        if b"mount" in proc.stderr and b"many" not in proc.stdout:
            self.skipTest("cannot mount a ramfs here: " + proc.stderr.decode())
        warnings = [l for l in proc.stderr.decode().splitlines() if "Cannot restore" in l]
        self.assertEqual(len(warnings), 1, proc.stderr)
        self.assertIn("many/f", warnings[0])
        self.assertIn("user.k", warnings[0])
        self.assertEqual(proc.stdout.decode().split(), ["f0", "f1", "f2", "f3"])
        self.assertEqual(proc.returncode, 1)  # an attribute was lost


class Holes(unittest.TestCase):
    SIZE = 1 << 30
    EXTENT = 64 * 1024

    def setUp(self):
        if missing_tools():
            self.skipTest("missing tools: " + ", ".join(missing_tools()))
        self.tmp = tempfile.mkdtemp(prefix="tessel-holes-")
        self.src = os.path.join(self.tmp, "sparse")
        with open(self.src, "wb") as f:
            f.truncate(self.SIZE)
            for i in range(10):
                f.seek(i * (self.SIZE // 10))
                f.write(os.urandom(self.EXTENT))
        if os.stat(self.src).st_blocks * 512 > 4 * 10 * self.EXTENT:
            self.skipTest("this file system keeps no holes")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def assert_restored(self, path, label):
        self.assertEqual(os.path.getsize(path), self.SIZE, label)
        run(["cmp", self.src, path])
        self.assertLess(os.stat(path).st_blocks * 512, 4 * 10 * self.EXTENT, label + ": holes lost")

    def test_sparse_file_archives_to_its_data(self):
        archive = os.path.join(self.tmp, "s.tar")
        run([TESSEL, "-cSf", archive, "sparse"], cwd=self.tmp)
        size = os.path.getsize(archive)
        self.assertLess(size, 2 * 10 * self.EXTENT, "archive is not about the data size")
        self.assertGreater(size, 10 * self.EXTENT)
        for label, command in (("tessel", [TESSEL, "-xf", archive]), ("GNU tar", ["tar", "-xf", archive])):
            out = os.path.join(self.tmp, label.replace(" ", "_"))
            os.makedirs(out)
            run(command, cwd=out)
            self.assert_restored(os.path.join(out, "sparse"), label)
        out = os.path.join(self.tmp, "python")
        with tarfile.open(archive) as t:
            self.assertEqual(t.getmember("sparse").size, self.SIZE)
            t.extractall(out, filter="fully_trusted")
        self.assert_restored(os.path.join(out, "sparse"), "tarfile")

    def test_formats_without_holes_store_the_whole_file(self):
        # ustar, cpio, zip and ar keep no sparse map: with -S the holes must
        # be stored as zeros, never left out with the data runs closed up.
        absent = [t for t in ("cpio", "unzip", "ar") if shutil.which(t) is None]
        if absent:
            self.skipTest("missing tools: " + ", ".join(absent))
        small = os.path.join(self.tmp, "small")
        with open(small, "wb") as f:
            f.truncate(4 << 20)
            for i in range(4):
                f.seek(i << 20)
                f.write(bytes([65 + i]) * 5000)
        with open(small, "rb") as f:
            want = f.read()
        peers = {
            "ustar": ["tar", "-xf"],
            "newc": ["sh", "-c", 'cpio -id --quiet < "$0"'],
            "odc": ["sh", "-c", 'cpio -id --quiet < "$0"'],
            "zip": ["unzip", "-q"],
        }
        for fmt, peer in peers.items():
            with self.subTest(format=fmt):
                archive = os.path.join(self.tmp, "small." + fmt)
                run([TESSEL, "-cSf", archive, "--format", fmt, "small"], cwd=self.tmp)
                for label, command in (("tessel", [TESSEL, "-xf"]), ("peer", peer)):
                    out = os.path.join(self.tmp, fmt + "-" + label)
                    os.makedirs(out)
                    run(command + [archive], cwd=out)
                    with open(os.path.join(out, "small"), "rb") as f:
                        self.assertTrue(f.read() == want, label + ": data differs")
        archive = os.path.join(self.tmp, "small.a")
        run([TESSEL, "-cSf", archive, "--format", "ar", "small"], cwd=self.tmp)
        self.assertTrue(run(["ar", "p", archive, "small"]).stdout == want, "ar: data differs")

    def test_without_s_holes_are_data(self):
        small = os.path.join(self.tmp, "small")
        with open(small, "wb") as f:
            f.truncate(1 << 20)
            f.seek(512 * 1024)
            f.write(b"x")
        archive = os.path.join(self.tmp, "plain.tar")
        run([TESSEL, "-cf", archive, "small"], cwd=self.tmp)
        self.assertGreater(os.path.getsize(archive), 1 << 20)
        with tarfile.open(archive) as t:
            self.assertNotIn("GNU.sparse.major", t.getmember("small").pax_headers)


if __name__ == "__main__":
    unittest.main()
