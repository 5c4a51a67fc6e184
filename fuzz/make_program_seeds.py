#!/usr/bin/env python3
"""Makes the seed corpora of the program-loop fuzzers (tessel_read,
tessel_copy, pellin_read): one small archive of every format the readers
know, made by the peers (GNU tar, GNU cpio, zip, 7zz, ar, genisoimage,
xorriso, gzip, bzip2, xz, uuencode) from one small tree, plus the seeds of
the format fuzzers that no peer here makes (xar, mtree, rpm). Each seed is
one mode byte and the archive; the mode bytes rotate so that every mode of a
target starts from some seed.

Run by hand from the source tree: fuzz/make_program_seeds.py BUILD_DIR
(the build's tessel writes the one compressed form no peer here writes, .Z).
"""
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile

ROOT = os.path.dirname(os.path.abspath(__file__))
TARGETS = {"tessel_read": 6, "tessel_copy": 14, "pellin_read": 5}


def sh(args, cwd, stdin=None):
    return subprocess.run(args, cwd=cwd, input=stdin, check=True, capture_output=True).stdout


def make_tree(top):
    src = os.path.join(top, "src")
    os.makedirs(os.path.join(src, "dir", "sub"))
    with open(os.path.join(src, "dir", "file.txt"), "w") as f:
        f.write("hello\n")
    with open(os.path.join(src, "dir", "sub", "empty"), "w"):
        pass
    os.symlink("file.txt", os.path.join(src, "dir", "link"))
    os.link(os.path.join(src, "dir", "file.txt"), os.path.join(src, "dir", "hard"))
    os.mkfifo(os.path.join(src, "dir", "fifo"))
    with open(os.path.join(src, "sparse"), "wb") as f:
        f.seek(70000)
        f.write(b"tail")
    long_dir = os.path.join(src, "d" * 60, "e" * 60)
    os.makedirs(long_dir)
    with open(os.path.join(long_dir, "long"), "w") as f:
        f.write("long name\n")
    os.utime(os.path.join(src, "dir", "file.txt"), (1600000000, 1600000000))
    return src


def trim_tar(data):
    """The archive up to its two end blocks, without the padding of the last record."""
    end = len(data)
    while end >= 512 and data[end - 512:end] == bytes(512):
        end -= 512
    return data[:end] + bytes(1024)


def tar_seeds(src, work):
    seeds = {}
    common = ["--owner=user:1000", "--group=group:100", "-b1"]
    for fmt in ["v7", "oldgnu", "gnu", "ustar", "posix"]:
        names = {"v7": ["dir/file.txt", "dir/hard", "dir/link", "dir/sub"],
                 "ustar": ["dir"], "posix": ["dir/file.txt", "dir/link", "sparse", "d" * 60]
                 }.get(fmt, ["dir", "sparse", "d" * 60])
        out = os.path.join(work, fmt + ".tar")
        sparse = ["--sparse"] if fmt in ("oldgnu", "gnu", "posix") else []
        sh(["tar", "--format=" + fmt, "-cf", out] + sparse + common + names, src)
        seeds["gnutar_" + fmt + ".tar"] = trim_tar(open(out, "rb").read())
    out = os.path.join(work, "global.tar")
    sh(["tar", "--format=posix", "--pax-option=uname=daemon,gname=daemon", "-cf", out]
       + common + ["dir/file.txt", "dir/link"], src)
    seeds["gnutar_pax_global.tar"] = trim_tar(open(out, "rb").read())

    # A pax member whose sparse map overlaps, then a sound member.
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as tf:
        bad = tarfile.TarInfo("sparse")
        bad.size = 10
        bad.pax_headers = {"GNU.sparse.size": "100", "GNU.sparse.map": "0,5,3,5",
                           "GNU.sparse.name": "sparse"}
        tf.addfile(bad, io.BytesIO(b"x" * 10))
        good = tarfile.TarInfo("after")
        good.size = 3
        tf.addfile(good, io.BytesIO(b"ok\n"))
    seeds["pax_bad_sparse_map.tar"] = trim_tar(buf.getvalue())

    ustar = seeds["gnutar_ustar.tar"]
    seeds["ustar.tar.gz"] = sh(["gzip", "-9n"], work, ustar)
    seeds["ustar.tar.bz2"] = sh(["bzip2", "-9"], work, ustar)
    seeds["ustar.tar.xz"] = sh(["xz", "-9"], work, ustar)
    seeds["ustar.tar.lzma"] = sh(["xz", "--format=lzma"], work, ustar)
    seeds["ustar.tar.uu"] = sh(["uuencode", "a.tar"], work, ustar)
    return seeds


def cpio_seeds(src):
    names = b"dir\ndir/file.txt\ndir/hard\ndir/link\ndir/fifo\ndir/sub\ndir/sub/empty\n"
    return {"cpio_%s.cpio" % fmt: sh(["cpio", "-o", "--quiet", "-H", fmt], src, names)
            for fmt in ["odc", "newc", "crc", "bin"]}


def zip_seeds(src, work):
    seeds = {}
    for name, args in [("zip_deflate.zip", ["zip", "-qry"]), ("zip_stored.zip", ["zip", "-qr0"])]:
        out = os.path.join(work, name)
        sh(args + [out, "dir"], src)
        seeds[name] = open(out, "rb").read()
    out = os.path.join(work, "7z.zip")
    sh(["7zz", "a", "-tzip", "-bd", "-bso0", out, "dir/file.txt", "dir/sub"], src)
    seeds["zip_7z.zip"] = open(out, "rb").read()
    return seeds


def ar_seeds(src, work):
    out = os.path.join(work, "a.a")
    os.symlink(os.path.join(src, "dir", "file.txt"), os.path.join(work, "a_member_with_a_long_name.o"))
    shutil.copy(os.path.join(src, "dir", "file.txt"), os.path.join(work, "s.o"))
    sh(["ar", "rcD", out, "a_member_with_a_long_name.o", "s.o"], work)
    return {"ar_gnu.a": open(out, "rb").read()}


def iso_seeds(src, work):
    seeds = {}
    iso_src = os.path.join(work, "iso")
    os.makedirs(os.path.join(iso_src, "dir", "sub"))
    with open(os.path.join(iso_src, "dir", "file.txt"), "w") as f:
        f.write("hello\n")
    os.symlink("file.txt", os.path.join(iso_src, "dir", "link"))
    for name, args in [("genisoimage_rr_joliet.iso.gz", ["genisoimage", "-quiet", "-R", "-J"]),
                       ("xorriso_rr.iso.gz", ["xorriso", "-as", "mkisofs", "-quiet", "-R"])]:
        out = os.path.join(work, "x.iso")
        sh(args + ["-o", out, iso_src], work)
        seeds[name] = sh(["gzip", "-9n"], work, open(out, "rb").read())
    return seeds


def borrowed_seeds():
    seeds = {}
    for corpus, names in [("xar", ["gzip.xar", "links_xattr.xar"]),
                          ("mtree", ["basic", "keywords"]), ("rpm", ["package"])]:
        for name in names:
            with open(os.path.join(ROOT, "corpus", corpus, name), "rb") as f:
                seeds["%s_%s" % (corpus, name)] = f.read()
    return seeds


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "..", "build"))
    tessel = os.path.join(build, "tar", "tessel")
    with tempfile.TemporaryDirectory() as top:
        src = make_tree(top)
        work = os.path.join(top, "work")
        os.mkdir(work)
        seeds = {}
        seeds.update(tar_seeds(src, work))
        seeds.update(cpio_seeds(src))
        seeds.update(zip_seeds(src, work))
        seeds.update(ar_seeds(src, work))
        seeds.update(iso_seeds(src, work))
        seeds.update(borrowed_seeds())
        z = os.path.join(work, "a.tar.Z")
        sh([tessel, "-cZf", z, "--format", "ustar", "dir"], src)
        seeds["ustar.tar.Z"] = open(z, "rb").read()
    for target, modes in TARGETS.items():
        # Inputs that fuzzing found are kept beside the seeds: only the
        # seeds' own files are written.
        out = os.path.join(ROOT, "corpus", target)
        os.makedirs(out, exist_ok=True)
        for i, (name, data) in enumerate(sorted(seeds.items())):
            with open(os.path.join(out, name), "wb") as f:
                f.write(bytes([i % modes]) + data)
        print("%s: %d seeds" % (target, len(seeds)))


if __name__ == "__main__":
    main()
