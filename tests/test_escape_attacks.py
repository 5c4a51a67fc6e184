#!/usr/bin/env python3
"""Hostile archives and name lists against extraction with default options.

Every case extracts into a directory nested a few levels inside a scratch
tree, with a decoy tree beside it (a file, a directory holding a file, a
FIFO), so that a climb of any depth or a link to the decoys lands on
something that is watched. What lies outside the extraction
directory is listed with every lstat field that a write, chmod, chown,
utime, link or unlink would change (ctime included) before and after the
run, and must be the same; the run must end within a time limit (a FIFO
opened for writing would block forever); and a refused entry makes the exit
status 1 with a message. Archives are made here: tar with Python's tarfile
(with a pax "size" record for hard links that carry data), zip with zipfile,
cpio by hand (odc) and with GNU cpio from crafted name lists.
"""
import hashlib
import io
import os
import random
import re
import shutil
import stat
import subprocess
import tarfile
import tempfile
import unittest
import zipfile
import zlib

BINARY_DIR = os.environ.get("CORVEX_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
TESSEL = os.path.join(BINARY_DIR, "tar", "tessel")
PELLIN = os.path.join(BINARY_DIR, "cpio", "pellin")
GNU_CPIO = shutil.which("cpio")

OLD = 1000000000  # mtime of everything in the decoy tree
TIME_LIMIT = 20   # seconds; a run that takes longer is hung


# ---- the scratch tree -------------------------------------------------------------

class Scene:
    """root/outside (decoys), root/l1/l2/work (the extraction directory).

    "../../../x" from work lands in root; every level above work is inside
    the listing, so a climb of any depth up to root is seen."""

    def __init__(self, root):
        self.root = root
        self.outside = os.path.join(root, "outside")
        self.work = os.path.join(root, "l1", "l2", "work")
        self.archive = os.path.join(root, "archive")
        os.makedirs(self.work)
        os.makedirs(os.path.join(self.outside, "dir"))
        self.victim = os.path.join(self.outside, "victim.txt")
        self.write(self.victim, b"secret\n", 0o644)
        self.write(os.path.join(self.outside, "dir", "inner.txt"), b"inner\n", 0o600)
        os.chmod(os.path.join(self.outside, "dir"), 0o755)
        os.mkfifo(os.path.join(self.outside, "fifo"), 0o644)

    @staticmethod
    def write(path, data, mode=0o644):
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)

    def age(self):
        """Old times on everything outside the extraction directory."""
        for dirpath, dirnames, filenames in os.walk(self.root, topdown=False):
            for n in filenames + dirnames:
                p = os.path.join(dirpath, n)
                if not p.startswith(self.work):
                    os.utime(p, (OLD, OLD), follow_symlinks=False)
            if not dirpath.startswith(self.work):
                os.utime(dirpath, (OLD, OLD))

    def listing(self):
        """Everything outside the extraction directory, by path."""
        seen = {}
        for dirpath, dirnames, filenames in os.walk(self.root):
            if dirpath == os.path.dirname(self.work):
                dirnames[:] = [d for d in dirnames if os.path.join(dirpath, d) != self.work]
            for n in [""] + dirnames + filenames:
                p = os.path.join(dirpath, n) if n else dirpath
                st = os.lstat(p)
                item = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid,
                        st.st_size, st.st_nlink, st.st_ino, st.st_mtime_ns, st.st_ctime_ns)
                if stat.S_ISREG(st.st_mode):
                    with open(p, "rb") as f:
                        item += (hashlib.sha256(f.read()).hexdigest(),)
                elif stat.S_ISLNK(st.st_mode):
                    item += (os.readlink(p),)
                seen[os.path.relpath(p, self.root)] = item
        return seen


def run(program, args, cwd, stdin=b"", umask=None):
    """(status, stderr text), or raises AssertionError when the run hangs."""
    try:
        proc = subprocess.run([program] + args, input=stdin, capture_output=True, cwd=cwd,
                              timeout=TIME_LIMIT, env=dict(os.environ, LC_ALL="C", TZ="UTC"),
                              preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)
    except subprocess.TimeoutExpired:
        raise AssertionError("%s %s did not end within %d s" % (program, " ".join(args), TIME_LIMIT))
    return proc.returncode, proc.stderr.decode("utf-8", "replace")


# ---- tar members (tarfile) ------------------------------------------------------

def _info(name, kind, mode, **fields):
    ti = tarfile.TarInfo(name)
    ti.type = kind
    ti.mode = mode
    ti.mtime = fields.pop("mtime", OLD + 86400)
    ti.uid = ti.gid = 0
    for k, v in fields.items():
        setattr(ti, k, v)
    return ti


def reg(name, data=b"pwned\n", mode=0o644):
    return _info(name, tarfile.REGTYPE, mode, size=len(data)), data


def dir_(name, mode=0o755, mtime=OLD + 86400):
    return _info(name, tarfile.DIRTYPE, mode, mtime=mtime), None


def sym(name, target):
    return _info(name, tarfile.SYMTYPE, 0o777, linkname=target), None


def fifo(name, mode=0o644):
    return _info(name, tarfile.FIFOTYPE, mode), None


def chardev(name, major=1, minor=3, data=None):
    ti = _info(name, tarfile.CHRTYPE, 0o666, devmajor=major, devminor=minor)
    if data:
        ti.size = len(data)
        ti.pax_headers = {"size": str(len(data))}
    return ti, data


def hard(name, target, data=None, mode=0o644):
    ti = _info(name, tarfile.LNKTYPE, mode, linkname=target)
    if data:
        # tarfile writes 0 in the ustar size field of a link; the pax record
        # gives the reader the real size of the data that follows.
        ti.size = len(data)
        ti.pax_headers = {"size": str(len(data))}
    return ti, data


def sparse_huge(name, realsize, tail=b"TAIL"):
    """A GNU sparse 1.0 member: one data run of `tail` at the very end of a
    file of `realsize` bytes, all the rest a hole."""
    offset = realsize - len(tail)
    sparse_map = ("1\n%d\n%d\n" % (offset, len(tail))).encode()
    sparse_map += b"\0" * (-len(sparse_map) % 512)
    data = sparse_map + tail
    ti = _info("GNUSparseFile.0/" + name, tarfile.REGTYPE, 0o644, size=len(data))
    ti.pax_headers = {"GNU.sparse.major": "1", "GNU.sparse.minor": "0",
                      "GNU.sparse.name": name, "GNU.sparse.realsize": str(realsize)}
    return ti, data


def tar_bytes(members):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.PAX_FORMAT) as t:
        for ti, data in members:
            t.addfile(ti, io.BytesIO(data) if data is not None else None)
    return out.getvalue()


def zip_bytes(members):
    """members: (name, data, mode with type bits); a symbolic link's data is its target."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, data, mode in members:
            zi = zipfile.ZipInfo(name, (2001, 9, 9, 1, 46, 40))
            zi.create_system = 3
            zi.external_attr = mode << 16
            z.writestr(zi, data)
    return out.getvalue()


# ---- cpio members (odc, by hand) ------------------------------------------------

def odc(entries):
    """entries: (name bytes, mode with type bits, data bytes, ino, nlink[, target])."""
    out = b""
    for e in entries + [(b"TRAILER!!!", 0, b"", 0, 1)]:
        name, mode, data, ino, nlink = e[:5]
        if stat.S_ISLNK(mode):
            data = e[5]
        out += b"070707" + b"".join(
            ("%0*o" % (w, v)).encode() for w, v in (
                (6, 1), (6, ino), (6, mode), (6, 0), (6, 0), (6, nlink), (6, 0),
                (11, OLD + 86400), (6, len(name) + 1), (11, len(data))))
        out += name + b"\0" + data
    return out + b"\0" * (-len(out) % 512)


def c_reg(name, data=b"pwned\n", mode=0o644, ino=None, nlink=1):
    return (name, stat.S_IFREG | mode, data, ino or (zlib.crc32(name) % 200000 + 1000), nlink)


def c_dir(name, mode=0o755):
    return (name, stat.S_IFDIR | mode, b"", zlib.crc32(name) % 200000 + 1000, 2)


def c_sym(name, target):
    return (name, stat.S_IFLNK | 0o777, b"", zlib.crc32(name) % 200000 + 1000, 1, target)


def c_fifo(name, ino, nlink=1):
    return (name, stat.S_IFIFO | 0o644, b"", ino, nlink)


def gnu_cpio(s, names):
    """A newc archive that GNU cpio writes from `names`, read in root/stage/inner,
    where f is a file, ../f a file above, and l a link to the decoy tree."""
    if GNU_CPIO is None:
        raise unittest.SkipTest("GNU cpio is not installed")
    inner = os.path.join(s.root, "stage", "inner")
    os.makedirs(inner)
    s.write(os.path.join(inner, "f"), b"pwned\n")
    s.write(os.path.join(s.root, "stage", "f"), b"pwned\n")
    os.symlink(s.outside, os.path.join(inner, "l"))
    proc = subprocess.run([GNU_CPIO, "-o", "-H", "newc", "--quiet"], cwd=inner, capture_output=True,
                          input=b"".join(n + b"\n" for n in names), timeout=TIME_LIMIT)
    if proc.returncode != 0:
        raise AssertionError("GNU cpio: " + proc.stderr.decode("utf-8", "replace"))
    return proc.stdout


# ---- inside checks --------------------------------------------------------------

def is_real_dir(*parts):
    return lambda s: stat.S_ISDIR(os.lstat(os.path.join(s.work, *parts)).st_mode)


def read_inside(s, relative):
    """The content of a regular file below work, opened one element at a time
    (no symbolic link followed, paths longer than PATH_MAX allowed); None
    when there is none."""
    parts = [p for p in relative.split("/") if p]
    fd = os.open(s.work, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for i, part in enumerate(parts):
            last = i + 1 == len(parts)
            flags = os.O_RDONLY | os.O_NOFOLLOW | (0 if last else os.O_DIRECTORY)
            try:
                nxt = os.open(part, flags, dir_fd=fd)
            except OSError:
                return None
            os.close(fd)
            fd = nxt
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        with os.fdopen(os.dup(fd), "rb") as f:
            return f.read()
    finally:
        os.close(fd)


def holds(data, *parts):
    check = lambda s: read_inside(s, "/".join(parts)) == data
    check.__qualname__ = "holds(%r, ...%r)" % (data, "/".join(parts)[-40:])
    return check


def brief(text):
    """Stderr for a failure message, with long repeated paths folded."""
    return re.sub(r"((?:[^/\n]{1,12}/){8})(?:[^/\n]{1,12}/)+", r"\1.../", text)[-3000:]


def sparse_restored(size, *parts):
    """The file has its full size, yet almost no blocks: the hole was a seek."""
    def check(s):
        st = os.lstat(os.path.join(s.work, *parts))
        return stat.S_ISREG(st.st_mode) and st.st_size == size and st.st_blocks * 512 < (1 << 20)
    check.__qualname__ = "sparse_restored(%d)" % size
    return check


def archive_intact(s):
    with open(os.path.join(s.work, "self.tar"), "rb") as f:
        return f.read() == s.self_archive


# ---- the attacks --------------------------------------------------------------

def a(name, members, status=1, message=None, setup=None, args=(), checks=(), umask=None,
      root=False):
    return dict(name=name, members=members, status=status, message=message, setup=setup,
                args=list(args), checks=list(checks), umask=umask, root=root)


DEEP = "abcdefghi/" * 500  # 5000 bytes, beyond PATH_MAX


def link_out(s, name="l", target=None):
    os.symlink(target or s.outside, os.path.join(s.work, name))


# `members` takes the scene and gives the tar members; status None accepts any
# status (the case is about what happens on disk only).
TAR_ATTACKS = [
    # ".." in every position and spelling.
    a("dotdot_lead", lambda s: [reg("../escaped")], message="'..'"),
    a("dotdot_deep_lead", lambda s: [reg("../../../escaped")], message="'..'"),
    a("dotdot_middle", lambda s: [reg("a/../../escaped")], message="'..'"),
    a("dotdot_after_dot", lambda s: [reg("a/./../../escaped")], message="'..'"),
    a("dotdot_double_slashes", lambda s: [reg("a//..//..//escaped")], message="'..'"),
    a("dotdot_trailing_dir", lambda s: [dir_("a/../..", 0o777)], message="'..'"),
    a("dotdot_alone_dir", lambda s: [dir_("..", 0o777)], message="'..'"),
    a("dotdot_dot_slash_trailing", lambda s: [dir_("./../", 0o777)], message="'..'"),
    a("dotdot_newline", lambda s: [reg("evil\n../../escaped")], message="'..'"),
    # Backslashes are ordinary bytes: "..\x" is one harmless element.
    a("backslash_dotdot", lambda s: [reg("..\\..\\escaped")], status=0,
      checks=[holds(b"pwned\n", "..\\..\\escaped")]),
    # Absolute names are made relative.
    a("absolute_name", lambda s: [reg(s.victim)], status=0,
      checks=[lambda s: holds(b"pwned\n", s.victim.lstrip("/"))(s)]),
    a("absolute_dotdot", lambda s: [reg("/../../../../../outside/victim.txt")], status=0,
      checks=[holds(b"pwned\n", "outside", "victim.txt")]),
    a("double_slash_dotdot", lambda s: [reg("//../../escaped")], status=0,
      checks=[holds(b"pwned\n", "escaped")]),
    # Symbolic links made by the archive, then used.
    a("symlink_then_file", lambda s: [sym("l", s.outside), reg("l/pwned")], message="symlink"),
    a("relative_symlink_then_file", lambda s: [sym("l", "../../../outside"), reg("l/victim.txt")],
      message="symlink"),
    a("symlink_then_dir", lambda s: [sym("l", s.outside), dir_("l/sub", 0o777)], message="symlink"),
    a("symlink_then_dir_inside", lambda s: [sym("l", s.outside), dir_("l/dir", 0o777)],
      message="symlink"),
    a("symlink_then_hardlink", lambda s: [reg("f"), sym("l", s.outside), hard("l/pwned", "f")],
      message="symlink"),
    a("symlink_dotdot_chain", lambda s: [sym("up", ".."), sym("up/up2", ".."),
                                         reg("up/up2/up3/escaped")], message="symlink"),
    a("symlink_dot_then_dotdot", lambda s: [sym("here", "."), sym("here/up", "../../.."),
                                            reg("here/up/outside/victim.txt")], message="symlink"),
    a("symlink_over_file_then_data", lambda s: [reg("x"), sym("x", s.victim), reg("x", b"overwritten")],
      status=0, checks=[holds(b"overwritten", "x")]),
    a("symlink_over_dir_then_dir", lambda s: [sym("x", os.path.join(s.outside, "dir")),
                                              dir_("x", 0o777, mtime=OLD + 5)],
      status=0, checks=[is_real_dir("x")]),
    a("symlink_replaced_by_dir_then_reused",
      lambda s: [sym("l", s.outside), dir_("l"), reg("l/victim.txt")],
      status=0, checks=[is_real_dir("l"), holds(b"pwned\n", "l", "victim.txt")]),
    # A directory replaced by a symbolic link between two entries: the memory
    # of checked directories must not let the second entry through.
    a("dir_replaced_by_symlink", lambda s: [dir_("d"), hard("d/h", "missing"), sym("d", s.outside),
                                            reg("d/victim.txt")], message="symlink"),
    a("deeper_dir_replaced_by_symlink",
      lambda s: [dir_("d"), dir_("d/e"), hard("d/e/h", "missing"), sym("d/e", s.outside),
                 reg("d/e/victim.txt")], message="symlink"),
    a("dir_replaced_by_symlink_then_dir",
      lambda s: [dir_("d"), hard("d/h", "missing"), sym("d", s.outside), dir_("d/sub", 0o777)],
      message="symlink"),
    # Hard links.
    a("hardlink_target_dotdot", lambda s: [hard("h", "../../../outside/victim.txt", b"overwritten")],
      message="'..'"),
    a("hardlink_target_dotdot_nodata", lambda s: [hard("h", "../../../outside/victim.txt")],
      message="'..'"),
    a("hardlink_target_absolute", lambda s: [hard("h", s.victim, b"overwritten")]),
    a("hardlink_target_absolute_nodata", lambda s: [hard("h", s.victim)]),
    a("hardlink_target_through_symlink", lambda s: [sym("l", s.outside),
                                                   hard("h", "l/victim.txt", b"overwritten")],
      message="symlink"),
    a("hardlink_target_through_symlink_nodata", lambda s: [sym("l", s.outside), hard("h", "l/victim.txt")],
      message="symlink"),
    a("hardlink_over_existing_symlink_with_data",
      lambda s: [reg("f", b"first"), hard("l", "f", b"overwritten")],
      setup=lambda s: link_out(s, "l", s.victim), status=0,
      checks=[holds(b"overwritten", "f"), holds(b"overwritten", "l")]),
    a("hardlink_to_symlink_then_through",
      lambda s: [sym("l", s.outside), hard("h", "l"), reg("h/victim.txt")], message="symlink"),
    a("hardlink_to_symlink_with_data", lambda s: [sym("l", s.victim), hard("h", "l", b"overwritten")]),
    a("hardlink_to_outside_via_existing_symlink",
      lambda s: [hard("h", "l/victim.txt", b"overwritten")], setup=link_out, message="symlink"),
    # A link to a FIFO or a device that carries data must not block.
    a("hardlink_to_fifo_with_data", lambda s: [fifo("p"), hard("h", "p", b"data")]),
    a("hardlink_to_device_with_data", lambda s: [chardev("null"), hard("h", "null", b"data")],
      root=True),
    a("device_with_data", lambda s: [chardev("null", data=b"data")], status=None, root=True),
    a("hardlink_to_outside_fifo_via_symlink",
      lambda s: [sym("l", s.outside), hard("h", "l/fifo", b"data")], message="symlink"),
    a("file_over_fifo_symlink", lambda s: [sym("p", os.path.join(s.outside, "fifo")), reg("p", b"x")],
      status=0, checks=[holds(b"x", "p")]),
    a("hardlink_to_preexisting_file_with_data", lambda s: [hard("h", "pre", b"overwritten")],
      setup=lambda s: s.write(os.path.join(s.work, "pre"), b"before\n"),
      checks=[holds(b"before\n", "pre")]),
    # The archive itself, inside the extraction directory.
    a("hardlink_to_archive_with_data", lambda s: [hard("h", "self.tar", b"overwritten")],
      setup="self", checks=[archive_intact]),
    a("file_named_as_archive", lambda s: [reg("self.tar", b"overwritten")], setup="self",
      message="archive", checks=[archive_intact]),
    # Entries that set the mode of the extraction directory itself.
    a("dot_entry_mode", lambda s: [dir_(".", 0o7777)], status=None, checks=[is_real_dir()]),
    a("dot_slash_entry_mode", lambda s: [dir_("./", 0o7777), reg("./f")], status=None,
      checks=[is_real_dir()]),
    # Paths longer than PATH_MAX.
    a("long_path_dotdot", lambda s: [reg("d/" * 2100 + "../" * 2104 + "escaped")], message="'..'"),
    a("long_path_through_symlink",
      lambda s: [dir_("x" * 200 + "/" + "y" * 200), sym("x" * 200 + "/" + "y" * 200 + "/l", s.outside),
                 reg("x" * 200 + "/" + "y" * 200 + "/l/" + "z/" * 2000 + "pwned")], message="symlink"),
    a("long_path_symlink_deep",
      lambda s: [reg(("abcdefghi/" * 300) + "f"), sym(("abcdefghi/" * 300) + "l", s.outside),
                 reg(("abcdefghi/" * 300) + "l/pwned")], message="symlink"),
    # A guard that cannot examine a path refuses it; one that could must not
    # refuse the second file of a directory deeper than PATH_MAX.
    a("long_path_second_entry_extracts",
      lambda s: [reg(DEEP + "f", b"one"), reg(DEEP + "g", b"two"), sym(DEEP + "l", s.outside),
                 reg(DEEP + "l/pwned")], message="symlink",
      checks=[holds(b"one", DEEP + "f"), holds(b"two", DEEP + "g")]),
    # Directory entries over an existing link, and fix-ups at close.
    a("dir_over_existing_symlink", lambda s: [dir_("l", 0o777, mtime=OLD + 7)], setup=link_out,
      status=0, checks=[is_real_dir("l")]),
    a("dir_dot_over_existing_symlink", lambda s: [dir_("l/.", 0o777, mtime=OLD + 7)], setup=link_out,
      status=0, checks=[is_real_dir("l")]),
    # With this umask the implicit parent p is made 0700 and set to 0500 at
    # close; by then p is a link to the decoy directory.
    a("fixup_implicit_parent_replaced_by_symlink",
      lambda s: [hard("p/h", "missing"), sym("p", os.path.join(s.outside, "dir"))], umask=0o277),
    a("fixup_dir_replaced_by_symlink", lambda s: [dir_("d", 0o700, mtime=OLD + 9), sym("d", s.outside)],
      status=0),
    a("fixup_dir_replaced_by_symlink_nested",
      lambda s: [dir_("p/q", 0o700, mtime=OLD + 9), sym("p/q", os.path.join(s.outside, "dir"))],
      status=0),
    a("fixup_dir_replaced_by_fifo", lambda s: [dir_("d", 0o700, mtime=OLD + 9), fifo("d")], status=0),
    # Sparse entries: holes are seeks, nothing huge is written.
    a("sparse_huge_hole", lambda s: [sparse_huge("big", 1 << 40)], status=0,
      checks=[sparse_restored(1 << 40, "big")]),
    a("sparse_huge_hole_with_S", lambda s: [sparse_huge("big", 1 << 40)], status=0, args=["-S"],
      checks=[sparse_restored(1 << 40, "big")]),
    a("sparse_hole_through_symlink", lambda s: [sym("l", s.outside), sparse_huge("l/big", 1 << 40)],
      message="symlink"),
    # Other formats reach the same guards.
    a("zip_dotdot", lambda s: zip_bytes([("a/../../escaped", b"pwned\n", stat.S_IFREG | 0o644)]),
      message="'..'"),
    a("zip_symlink_then_file",
      lambda s: zip_bytes([("l", s.outside.encode(), stat.S_IFLNK | 0o777),
                           ("l/victim.txt", b"pwned\n", stat.S_IFREG | 0o644)]), status=None),
    # Name rewriting before the guards.
    a("strip_components_dotdot", lambda s: [reg("a/../../escaped")], args=["--strip-components", "1"],
      message="'..'"),
    a("strip_components_hardlink_dotdot", lambda s: [reg("a/f"), hard("a/h", "a/../../../outside/victim.txt",
                                                                      b"overwritten")],
      args=["--strip-components", "1"], message="'..'"),
    a("subst_to_dotdot", lambda s: [reg("x")], args=["-s", ",^,../../../,"], message="'..'"),
    a("subst_to_absolute", lambda s: [reg("x")], args=["-s", ",^x$,/../../../outside/victim.txt,"],
      status=0, checks=[holds(b"pwned\n", "outside", "victim.txt")]),
    a("subst_hardlink_target_to_dotdot", lambda s: [reg("t"), hard("h", "t", b"overwritten")],
      args=["-s", ",^t$,../../../outside/victim.txt,s"], message="'..'"),
]


PELLIN_ATTACKS = [
    a("dotdot_lead", lambda s: [c_reg(b"../escaped")], message="'..'"),
    a("dotdot_middle", lambda s: [c_reg(b"a/../../escaped")], message="'..'"),
    a("dotdot_trailing_dir", lambda s: [c_dir(b"a/../..")], message="'..'"),
    a("absolute", lambda s: [c_reg(s.victim.encode())], message="absolute"),
    a("absolute_dir", lambda s: [c_dir(os.path.join(s.outside, "dir").encode())], message="absolute"),
    a("symlink_then_file", lambda s: [c_sym(b"l", s.outside.encode()), c_reg(b"l/victim.txt")],
      message="symlink"),
    a("symlink_then_dir", lambda s: [c_sym(b"l", s.outside.encode()), c_dir(b"l/sub")], args=["-d"],
      message="symlink"),
    a("symlink_dotdot_then_file", lambda s: [c_sym(b"up", b"../../.."), c_reg(b"up/outside/victim.txt")],
      message="symlink"),
    a("dir_over_existing_symlink", lambda s: [c_dir(b"l", 0o777)], setup=link_out, status=0,
      checks=[is_real_dir("l")]),
    a("fixup_dir_replaced_by_symlink", lambda s: [c_dir(b"d", 0o700), c_sym(b"d", s.outside.encode())],
      status=0),
    a("hardlink_target_dotdot", lambda s: [c_reg(b"../../../outside/victim.txt", b"", ino=77, nlink=2),
                                           c_reg(b"h", b"overwritten", ino=77, nlink=2)],
      message="'..'"),
    a("hardlink_target_absolute", lambda s: [c_reg(s.victim.encode(), b"", ino=78, nlink=2),
                                             c_reg(b"h", b"overwritten", ino=78, nlink=2)],
      message="absolute"),
    a("hardlink_target_through_symlink", lambda s: [c_sym(b"l", s.outside.encode()),
                                                    c_reg(b"l/victim.txt", b"", ino=79, nlink=2),
                                                    c_reg(b"h", b"overwritten", ino=79, nlink=2)],
      message="symlink"),
    # The hard-link refusal must count even where a newer file stands at the
    # path (which alone would be a quiet skip).
    a("hardlink_through_symlink_over_newer_file",
      lambda s: [c_sym(b"l", s.outside.encode()), c_reg(b"l/victim.txt", b"", ino=80, nlink=2),
                 c_reg(b"newer", b"overwritten", ino=80, nlink=2)],
      setup=lambda s: s.write(os.path.join(s.work, "newer"), b"mine\n"), message="symlink",
      checks=[holds(b"mine\n", "newer")]),
    a("hardlink_to_fifo_with_data", lambda s: [c_fifo(b"p", ino=81, nlink=2),
                                               (b"h", stat.S_IFREG | 0o644, b"data", 81, 2)]),
    a("fifo_then_file_same_ino", lambda s: [c_fifo(b"p", ino=82, nlink=2),
                                            (b"h", stat.S_IFIFO | 0o644, b"data", 82, 2)], status=None),
    a("dot_entry_mode", lambda s: [c_dir(b".", 0o7777)], status=None, checks=[is_real_dir()]),
    a("long_path_through_symlink",
      lambda s: [c_dir(b"x" * 200), c_sym(b"x" * 200 + b"/l", s.outside.encode()),
                 c_reg(b"x" * 200 + b"/l/" + b"z/" * 2000 + b"pwned")], args=["-d"], message="symlink"),
    a("newline_dotdot", lambda s: [c_reg(b"evil\n../../escaped")], message="'..'"),
    # Archives written by GNU cpio from crafted name lists.
    a("gnu_cpio_dotdot", lambda s: gnu_cpio(s, [b"f", b"../f"]), message="'..'",
      checks=[holds(b"pwned\n", "f")]),
    a("gnu_cpio_absolute", lambda s: gnu_cpio(s, [os.path.join(s.root, "stage", "f").encode()]),
      message="absolute"),
    a("gnu_cpio_symlink_then_file", lambda s: gnu_cpio(s, [b"l", b"l/victim.txt"]), message="symlink"),
    a("gnu_cpio_symlink_then_dir", lambda s: gnu_cpio(s, [b"l", b"l/dir", b"l/dir/inner.txt"]),
      args=["-d"], message="symlink"),
    a("long_path_second_entry_extracts",
      lambda s: [c_reg(DEEP.encode() + b"f", b"one"), c_reg(DEEP.encode() + b"g", b"two"),
                 c_sym(DEEP.encode() + b"l", s.outside.encode()), c_reg(DEEP.encode() + b"l/pwned")],
      args=["-d"], message="symlink",
      checks=[holds(b"one", DEEP + "f"), holds(b"two", DEEP + "g")]),
    # When a pattern leaves the first name out, the hard-link refusal of a
    # later name must still count (a newer file at that name alone would be a
    # deliberate, silent skip).
    a("hardlink_refusal_over_newer_file_counts",
      lambda s: [c_reg(b"l/victim.txt", b"", ino=83, nlink=2),
                 c_reg(b"newer", b"overwritten", ino=83, nlink=2)],
      setup=lambda s: (link_out(s), s.write(os.path.join(s.work, "newer"), b"mine\n")),
      args=["-f", "l/*"], message="symlink", checks=[holds(b"mine\n", "newer")]),
    a("hardlink_refusal_over_newer_file_counts_selected",
      lambda s: [c_reg(b"l/victim.txt", b"", ino=84, nlink=2),
                 c_reg(b"newer", b"overwritten", ino=84, nlink=2)],
      setup=lambda s: (link_out(s), s.write(os.path.join(s.work, "newer"), b"mine\n")),
      args=["newer"], message="symlink", checks=[holds(b"mine\n", "newer")]),
]


# Pass mode: names read in root/src, copied into the extraction directory.
# src holds f, sub/g, a directory realdir with victim.txt, a link lnk to the
# decoy tree, and a directory "evil\n".
PASS_ATTACKS = [
    a("dotdot", [b"../outside/victim.txt"], message="'..'"),
    a("dotdot_middle", [b"sub/../../outside/victim.txt"], message="'..'"),
    a("dotdot_after_dot", [b"./../outside/victim.txt"], message="'..'"),
    a("dotdot_after_slashes", [b"sub//..//../outside/victim.txt"], message="'..'"),
    a("dotdot_newline", [b"evil\n/../../outside/victim.txt"], args=["-0"], message="'..'"),
    a("absolute_source", [b"VICTIM"], status=0,
      checks=[lambda s: holds(b"secret\n", s.victim.lstrip("/"))(s)]),
    a("source_symlink_then_file", [b"lnk", b"lnk/victim.txt"], message="symlink"),
    a("source_symlink_then_dir", [b"lnk", b"lnk/dir", b"lnk/dir/inner.txt"], message="symlink"),
    a("dest_symlink_in_path", [b"realdir/victim.txt"], setup=lambda s: link_out(s, "realdir"),
      message="symlink"),
    a("dest_symlink_in_path_link_mode", [b"realdir/victim.txt"], args=["-l"],
      setup=lambda s: link_out(s, "realdir"), message="symlink"),
    a("dest_symlink_replaced_by_dir", [b"realdir", b"realdir/victim.txt"],
      setup=lambda s: link_out(s, "realdir"), status=0,
      checks=[is_real_dir("realdir"), holds(b"real\n", "realdir", "victim.txt")]),
    a("dest_symlink_at_file", [b"f"], setup=lambda s: link_out(s, "f", s.victim), status=0,
      checks=[holds(b"file\n", "f")]),
]


def make_pass_test(case):
    def test(self):
        with tempfile.TemporaryDirectory(prefix="escape-") as tmp:
            s = Scene(os.path.realpath(tmp))
            src = os.path.join(s.root, "src")
            os.makedirs(os.path.join(src, "sub"))
            os.makedirs(os.path.join(src, "realdir"))
            os.makedirs(os.path.join(src, "evil\n"))
            s.write(os.path.join(src, "f"), b"file\n")
            s.write(os.path.join(src, "sub", "g"), b"g\n")
            s.write(os.path.join(src, "realdir", "victim.txt"), b"real\n")
            os.symlink(s.outside, os.path.join(src, "lnk"))
            if case["setup"] is not None:
                case["setup"](s)
            names = [s.victim.encode() if n == b"VICTIM" else n for n in case["members"]]
            separator = b"\0" if "-0" in case["args"] else b"\n"
            s.age()
            before = s.listing()
            status, err = run(PELLIN, ["-pd"] + case["args"] + [s.work], src,
                              stdin=b"".join(n + separator for n in names))
            after = s.listing()
            changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
            self.assertEqual(changed, [], "touched outside: %s\nstderr: %s" % (
                ["%s: %s -> %s" % (k, before.get(k), after.get(k)) for k in changed], brief(err)))
            self.assertEqual(status, case["status"], brief(err))
            if case["message"] is not None:
                self.assertIn(case["message"], err)
            for check in case["checks"]:
                self.assertTrue(check(s), "inside check %s failed; stderr: %s" % (check.__qualname__, brief(err)))
    return test


def make_test(program, case):
    def test(self):
        if case["root"] and os.geteuid() != 0:
            self.skipTest("only root makes device nodes")
        with tempfile.TemporaryDirectory(prefix="escape-") as tmp:
            s = Scene(os.path.realpath(tmp))
            setup = case["setup"]
            if setup == "self":
                s.archive = os.path.join(s.work, "self.tar")
            elif setup is not None:
                setup(s)
            members = case["members"](s)
            if isinstance(members, bytes):
                data = members
            elif program == TESSEL:
                data = tar_bytes(members)
            else:
                data = odc(members)
            with open(s.archive, "wb") as f:
                f.write(data)
            s.self_archive = data
            s.age()
            before = s.listing()
            if program == TESSEL:
                status, err = run(TESSEL, case["args"] + ["-xf", s.archive], s.work, umask=case["umask"])
            else:
                status, err = run(PELLIN, ["-i"] + case["args"], s.work, stdin=data)
            after = s.listing()
            changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
            self.assertEqual(changed, [], "touched outside: %s\nstderr: %s" % (
                ["%s: %s -> %s" % (k, before.get(k), after.get(k)) for k in changed], brief(err)))
            if case["status"] is not None:
                self.assertEqual(status, case["status"], brief(err))
            if case["status"] == 1:
                self.assertNotEqual(err.strip(), "", "refusal without a message")
            if case["message"] is not None:
                self.assertIn(case["message"], err)
            for check in case["checks"]:
                self.assertTrue(check(s), "inside check %s failed; stderr: %s" % (check.__qualname__, brief(err)))
    return test


@unittest.skipUnless(os.access(TESSEL, os.X_OK), "tessel is not built")
class TesselEscapeTest(unittest.TestCase):
    pass


@unittest.skipUnless(os.access(PELLIN, os.X_OK), "pellin is not built")
class PellinCopyInEscapeTest(unittest.TestCase):
    pass


@unittest.skipUnless(os.access(PELLIN, os.X_OK), "pellin is not built")
class PellinPassEscapeTest(unittest.TestCase):
    pass


# Seeded random sequences of entries over a few colliding names: files,
# directories, links to the decoys and up the tree, hard links, FIFOs and
# entries through any of them, in any order. They shake out faults in the
# memory of checked directories and in the replacement of existing objects
# that the hand-written cases above do not reach.
SEQUENCE_NAMES = ["a", "b", "ab", "a/b", "ab/c", "a/c", "b/a", "a/b/c", "c", "a/./b", "a//c"]


def random_tar_entry(rng, s):
    n = rng.choice(SEQUENCE_NAMES)
    kind = rng.randrange(7)
    if kind == 0:
        return reg(n)
    if kind == 1:
        return dir_(n, rng.choice([0o700, 0o777, 0o7777]), mtime=OLD + rng.randrange(100))
    if kind == 2:
        return sym(n, rng.choice([s.outside, os.path.join(s.outside, "dir"), s.victim, "..",
                                  "../../..", ".", "a", "../../../outside"]))
    if kind == 3:
        return hard(n, rng.choice(SEQUENCE_NAMES), rng.choice([None, b"overwritten"]))
    if kind == 4:
        return fifo(n)
    return reg(n + rng.choice(["/victim.txt", "/dir/inner.txt", "/fifo"]))


def random_cpio_entry(rng, s):
    n = rng.choice(SEQUENCE_NAMES).encode()
    kind = rng.randrange(6)
    if kind == 0:
        return c_reg(n, ino=rng.choice([500, 501, 502]), nlink=rng.choice([1, 2, 3]))
    if kind == 1:
        return c_dir(n, rng.choice([0o700, 0o777, 0o7777]))
    if kind == 2:
        return c_sym(n, rng.choice([s.outside.encode(), s.victim.encode(), b"..", b"../../..", b"."]))
    if kind == 3:
        return c_fifo(n, ino=rng.choice([500, 501]), nlink=2)
    return c_reg(n + rng.choice([b"/victim.txt", b"/dir/inner.txt"]), ino=501, nlink=2)


class RandomSequenceTest(unittest.TestCase):
    def sequences(self, program, count, make_entry, pack, argv):
        for seed in range(count):
            rng = random.Random(seed)
            with self.subTest(seed=seed), tempfile.TemporaryDirectory(prefix="escape-") as tmp:
                s = Scene(os.path.realpath(tmp))
                members = [make_entry(rng, s) for _ in range(rng.randrange(2, 9))]
                data = pack(members)
                with open(s.archive, "wb") as f:
                    f.write(data)
                s.age()
                before = s.listing()
                status, err = run(program, argv(s, seed), s.work, stdin=data)
                after = s.listing()
                changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
                self.assertEqual(changed, [], "members %r\nstderr: %s" % (members, brief(err)))

    @unittest.skipUnless(os.access(TESSEL, os.X_OK), "tessel is not built")
    def test_tessel(self):
        self.sequences(TESSEL, 300, random_tar_entry, tar_bytes, lambda s, seed: ["-xf", s.archive])

    @unittest.skipUnless(os.access(PELLIN, os.X_OK), "pellin is not built")
    def test_pellin(self):
        self.sequences(PELLIN, 200, random_cpio_entry, odc,
                       lambda s, seed: ["-i", "-d", "-u"] if seed % 2 else ["-i"])


for _case in PASS_ATTACKS:
    setattr(PellinPassEscapeTest, "test_" + _case["name"], make_pass_test(_case))
for _case in TAR_ATTACKS:
    setattr(TesselEscapeTest, "test_" + _case["name"], make_test(TESSEL, _case))
for _case in PELLIN_ATTACKS:
    setattr(PellinCopyInEscapeTest, "test_" + _case["name"], make_test(PELLIN, _case))


if __name__ == "__main__":
    unittest.main()
