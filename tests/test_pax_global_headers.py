#!/usr/bin/env python3
"""pax global headers (type 'g') as GNU tar and Python's tarfile write them.

A global record holds for every member after it until another global header
changes or drops it; a member's own extended header wins over it. The owner
names of the listing and of the extracted files show which value applied.
"""
import grp
import io
import os
import pwd
import shutil
import subprocess
import tarfile
import tempfile
import unittest

BINARY_DIR = os.environ.get("CORVEX_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
TESSEL = os.path.join(BINARY_DIR, "tar", "tessel")
GNU_TAR = shutil.which("tar")

# Names that exist on Debian systems, so extraction as root can map them.
USER_A, USER_B, GROUP_A, GROUP_B = "daemon", "bin", "daemon", "bin"


def tessel(args, cwd):
    env = dict(os.environ, LC_ALL="C.UTF-8", TZ="UTC")
    proc = subprocess.run([TESSEL] + args, cwd=cwd, capture_output=True, text=True, env=env,
                          timeout=120)
    return proc.returncode, proc.stdout, proc.stderr


def owners(listing):
    """{name: (owner, group)} from a -tv listing."""
    result = {}
    for line in listing.splitlines():
        fields = line.split()
        result[fields[-1]] = (fields[2], fields[3])
    return result


def names_exist():
    try:
        for user in (USER_A, USER_B):
            pwd.getpwnam(user)
        for group in (GROUP_A, GROUP_B):
            grp.getgrnam(group)
    except KeyError:
        return False
    return True


def global_header(records):
    """The blocks of one 'g' header holding `records`."""
    return tarfile.TarInfo._create_pax_generic_header(records, tarfile.XGLTYPE, "utf-8")


def member(tf, name, data=b"", pax=None, uname="root", gname="root"):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.uname, info.gname = uname, gname
    if pax:
        info.pax_headers = pax
    tf.addfile(info, io.BytesIO(data))


def insert_raw(tf, blocks):
    tf.fileobj.write(blocks)
    tf.offset += len(blocks)


class PaxGlobalHeaders(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def tarfile_archive(self):
        """Globals first, a member with its own owner, then a second global
        header that drops the user name and changes the group."""
        path = os.path.join(self.dir, "py.tar")
        with tarfile.open(path, "w", format=tarfile.PAX_FORMAT,
                          pax_headers={"uname": USER_A, "gname": GROUP_A}) as tf:
            member(tf, "first", b"1")
            member(tf, "own", b"2", pax={"uname": USER_B})
            insert_raw(tf, global_header({"uname": "", "gname": GROUP_B}))
            member(tf, "later", b"3", uname="nobody-here")
        return path

    def test_listing_applies_globals_under_the_entry_header(self):
        rc, out, err = tessel(["-tvf", self.tarfile_archive()], self.dir)
        self.assertEqual(rc, 0, err)
        self.assertEqual(owners(out), {"first": (USER_A, GROUP_A), "own": (USER_B, GROUP_A),
                                       "later": ("nobody-here", GROUP_B)})

    @unittest.skipUnless(os.geteuid() == 0, "restoring owners needs root")
    @unittest.skipUnless(names_exist(), "the test's user and group names are missing")
    def test_extraction_takes_the_owners_from_the_globals(self):
        path = self.tarfile_archive()
        target = os.path.join(self.dir, "out")
        os.mkdir(target)
        rc, _, err = tessel(["-xpf", path], target)
        self.assertEqual(rc, 0, err)
        want = {"first": (USER_A, GROUP_A), "own": (USER_B, GROUP_A)}
        for name, (user, group) in want.items():
            st = os.stat(os.path.join(target, name))
            self.assertEqual((st.st_uid, st.st_gid),
                             (pwd.getpwnam(user).pw_uid, grp.getgrnam(group).gr_gid), name)
        self.assertEqual(os.stat(os.path.join(target, "later")).st_gid,
                         grp.getgrnam(GROUP_B).gr_gid)

    @unittest.skipUnless(GNU_TAR, "GNU tar is not installed")
    def test_gnu_tar_pax_option_globals(self):
        src = os.path.join(self.dir, "src")
        os.mkdir(src)
        for name in ("a", "b"):
            with open(os.path.join(src, name), "w") as f:
                f.write(name)
        path = os.path.join(self.dir, "gnu.tar")
        subprocess.run([GNU_TAR, "--format=pax", "--pax-option=uname=%s,gname=%s" % (USER_A, GROUP_B),
                        "--owner=root", "--group=root", "-cf", path, "a", "b"],
                       cwd=src, check=True)
        rc, out, err = tessel(["-tvf", path], self.dir)
        self.assertEqual(rc, 0, err)
        self.assertEqual(owners(out), {"a": (USER_A, GROUP_B), "b": (USER_A, GROUP_B)})

    def test_globals_never_rename_or_reframe_members(self):
        path = os.path.join(self.dir, "frame.tar")
        with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as tf:
            insert_raw(tf, global_header({"path": "renamed", "size": "7", "linkpath": "x",
                                          "GNU.sparse.size": "9999", "uname": USER_A}))
            member(tf, "one", b"first member")
            member(tf, "two", b"second")
        rc, out, err = tessel(["-tvf", path], self.dir)
        self.assertEqual(rc, 0, err)
        self.assertEqual(owners(out), {"one": (USER_A, "root"), "two": (USER_A, "root")})
        rc, out, err = tessel(["-xOf", path], self.dir)
        self.assertEqual((rc, out), (0, "first membersecond"), err)

    def test_global_records_are_bounded(self):
        # They apply again to every later member: past the bound the rest
        # are dropped with a warning, the ones before it still hold.
        records = {"uname": USER_A}
        records.update(("key%03d" % i, "v") for i in range(300))
        path = os.path.join(self.dir, "many.tar")
        with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as tf:
            insert_raw(tf, global_header(records))
            member(tf, "one", b"1")
            member(tf, "two", b"2")
        rc, out, err = tessel(["-tvf", path], self.dir)
        self.assertEqual(rc, 1)
        self.assertIn("Too many pax global records", err)
        self.assertEqual(owners(out), {"one": (USER_A, "root"), "two": (USER_A, "root")})

    def test_archive_of_only_a_global_header(self):
        path = os.path.join(self.dir, "empty.tar")
        with tarfile.open(path, "w", format=tarfile.PAX_FORMAT, pax_headers={"comment": "none"}):
            pass
        rc, out, err = tessel(["-tf", path], self.dir)
        self.assertEqual((rc, out, err), (0, "", ""))


if __name__ == "__main__":
    unittest.main()
