#!/usr/bin/env python3
"""uuencoded archives and RPM packages read by tessel and pellin with no flag.

uuencoded input comes from two independent encoders: uuencode from sharutils
(traditional and -m, base64) and Python's binascii/base64, over tar archives
made by GNU tar, plain and gzip-compressed. RPM packages are assembled here:
a 96-byte lead, a signature header section padded to a multiple of 8, the
main header section, then a newc cpio payload made by GNU cpio and compressed
by gzip or xz. Listing and extracting must reproduce the tree; damaged input
must fail with a message.
"""
import base64
import binascii
import os
import random
import shutil
import struct
import tempfile
import unittest

from progrun import TESSEL, PELLIN, run, ScratchFiles


def make_tree(root):
    """A small tree with text, binary and empty files; returns its file contents."""
    rng = random.Random(7)
    files = {
        "tree/notes.txt": b"".join(b"line %d of the notes\n" % i for i in range(2000)),
        "tree/sub/random.bin": rng.randbytes(90_000),
        "tree/sub/deeper/small": b"x",
        "tree/empty": b"",
    }
    for name, data in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return files


def read_tree(root):
    found = {}
    for dirpath, _, names in os.walk(root):
        for n in names:
            path = os.path.join(dirpath, n)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = f.read()
    return found


# ---- Independent encoders ----------------------------------------------------

def py_uuencode(data, name="archive.tar", eol=b"\n"):
    out = [b"begin 644 " + name.encode() + eol]
    for i in range(0, len(data), 45):
        out.append(binascii.b2a_uu(data[i:i + 45], backtick=True).rstrip(b"\n") + eol)
    out.append(b"`" + eol + b"end" + eol)
    return b"".join(out)


def py_base64(data, name="archive.tar"):
    return b"begin-base64 644 " + name.encode() + b"\n" + base64.encodebytes(data) + b"====\n"


# ---- RPM packages ------------------------------------------------------------

def rpm_lead(name=b"tree-1.0-1"):
    lead = b"\xed\xab\xee\xdb" + bytes([3, 0]) + struct.pack(">HH", 0, 1)
    lead += name.ljust(66, b"\0") + struct.pack(">HH", 5, 0)
    return lead.ljust(96, b"\0")


def rpm_header(entries):
    """A header section from (tag, type, bytes) entries: magic, reserved,
    index count, data size, the index, then the data store."""
    index, store = b"", b""
    for tag, kind, value in entries:
        index += struct.pack(">IIII", tag, kind, len(store), 1)
        store += value
    return b"\x8e\xad\xe8\x01\0\0\0\0" + struct.pack(">II", len(entries), len(store)) + index + store


def rpm_package(payload):
    signature = rpm_header([(1000, 7, bytes(range(16))), (1004, 4, struct.pack(">I", 12345))])
    signature += b"\0" * (-len(signature) % 8)
    main = rpm_header([(1000, 6, b"tree\0"), (1001, 6, b"1.0\0"), (1002, 6, b"1\0"),
                       (1125, 6, b"gzip\0")])
    return rpm_lead() + signature + main + payload


class Fixture(ScratchFiles, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for program in ("tar", "gzip"):
            if shutil.which(program) is None:
                raise unittest.SkipTest(program + " is not installed")
        cls.tmp = tempfile.mkdtemp(prefix="tessel-uurpm-")
        cls.src = os.path.join(cls.tmp, "src")
        os.makedirs(cls.src)
        cls.files = make_tree(cls.src)
        cls.names = set(cls.files) | {"tree", "tree/sub", "tree/sub/deeper"}
        cls.counter = 0

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def listed(self, archive):
        rc, out, err = run([TESSEL, "-tf", archive])
        self.assertEqual(rc, 0, err)
        return {line.rstrip("/") for line in out.decode().splitlines()}

    def extract_and_compare(self, program_args, archive=None, stdin_bytes=None):
        type(self).counter += 1
        dest = self.path("out%d" % self.counter)
        os.makedirs(dest)
        args = program_args + ([archive] if archive else [])
        rc, _, err = run(args, cwd=dest, stdin_bytes=stdin_bytes)
        self.assertEqual(rc, 0, err)
        self.assertEqual(read_tree(dest), self.files)


class UuencodedArchives(Fixture):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        rc, cls.tar, err = run(["tar", "-cf", "-", "--format=ustar", "tree"], cwd=cls.src)
        assert rc == 0, err
        rc, cls.tgz, err = run(["gzip", "-c"], stdin_bytes=cls.tar)
        assert rc == 0, err

    def encoded_forms(self):
        forms = [
            ("python uu", py_uuencode(self.tar)),
            ("python uu, CR LF", py_uuencode(self.tar, eol=b"\r\n")),
            ("python base64", py_base64(self.tar)),
            ("python uu of tar.gz", py_uuencode(self.tgz, "a.tgz")),
            ("mail headers first", b"From: a\nSubject: the tree\n\n" + py_uuencode(self.tar)),
        ]
        if shutil.which("uuencode"):
            tar_file = self.write("plain.tar", self.tar)
            tgz_file = self.write("plain.tgz", self.tgz)
            for flags, src, label in (([], tar_file, "uuencode"), (["-m"], tar_file, "uuencode -m"),
                                      (["-m"], tgz_file, "uuencode -m of tar.gz")):
                rc, text, err = run(["uuencode"] + flags + [src, "x"])
                self.assertEqual(rc, 0, err)
                forms.append((label, text))
        return forms

    def test_peer_encoders_agree_with_uudecode(self):
        # The Python encoders are checked against the real decoder first, so a
        # fault in them is not taken for a fault in tessel.
        if shutil.which("uudecode") is None:
            self.skipTest("uudecode (sharutils) is not installed")
        for label, text in (("uu", py_uuencode(self.tar)), ("base64", py_base64(self.tar))):
            with self.subTest(label):
                rc, out, err = run(["uudecode", "-o", "/dev/stdout"], stdin_bytes=text)
                self.assertEqual(rc, 0, err)
                self.assertEqual(out, self.tar)

    def test_list_and_extract(self):
        for label, text in self.encoded_forms():
            with self.subTest(label):
                archive = self.write("a.uu", text)
                self.assertEqual(self.listed(archive), self.names)
                self.extract_and_compare([TESSEL, "-xf"], archive)
                # Standard input too: a pipe, read without seeking.
                self.extract_and_compare([TESSEL, "-xf", "-"], stdin_bytes=text)

    def test_verbose_listing_names_the_filters(self):
        archive = self.write("b.uu", py_uuencode(self.tgz, "b.tgz"))
        rc, out, err = run([TESSEL, "-tvvf", archive])
        self.assertEqual(rc, 0, err)
        self.assertIn("notes.txt", out.decode())

    def test_damaged_text_is_an_error(self):
        good = py_uuencode(self.tar)
        lines = good.split(b"\n")
        bad_char = b"\n".join(lines[:5] + [b"M" + b"a" * 60] + lines[6:])
        bad_count = b"\n".join(lines[:5] + [b"M" + b"!" * 20] + lines[6:])
        b64 = py_base64(self.tar).split(b"\n")
        bad_b64 = b"\n".join(b64[:4] + [b"AAAA*AAA"] + b64[5:])
        for label, text in (("character outside the uu range", bad_char),
                            ("line shorter than its count", bad_count),
                            ("bad base64", bad_b64)):
            with self.subTest(label):
                rc, _, err = run([TESSEL, "-tf", self.write("bad.uu", text)])
                self.assertNotEqual(rc, 0)
                self.assertIn(b"Insufficient compressed data", err)


class RpmPackages(Fixture):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if shutil.which("cpio") is None:
            raise unittest.SkipTest("cpio is not installed")
        names = "\n".join(sorted(cls.names)).encode() + b"\n"
        rc, cls.cpio, err = run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=cls.src,
                                stdin_bytes=names)
        assert rc == 0, err

    def payloads(self):
        forms = [("gzip", ["gzip", "-c"]), ("xz", ["xz", "-c"]), ("bzip2", ["bzip2", "-c"])]
        out = [("uncompressed", self.cpio)]
        for label, command in forms:
            if shutil.which(command[0]) is None:
                continue
            rc, data, err = run(command, stdin_bytes=self.cpio)
            self.assertEqual(rc, 0, err)
            out.append((label, data))
        return out

    def test_list_and_extract(self):
        for label, payload in self.payloads():
            with self.subTest(label):
                package = self.write("p.rpm", rpm_package(payload))
                self.assertEqual(self.listed(package), self.names)
                self.extract_and_compare([TESSEL, "-xf"], package)
                self.extract_and_compare([TESSEL, "-xf", "-"], stdin_bytes=rpm_package(payload))

    def test_pellin_reads_packages(self):
        rc, payload, err = run(["gzip", "-c"], stdin_bytes=self.cpio)
        self.assertEqual(rc, 0, err)
        package = rpm_package(payload)
        rc, out, err = run([PELLIN, "-it"], stdin_bytes=package)
        self.assertEqual(rc, 0, err)
        self.assertEqual(set(out.decode().split()), self.names)
        self.extract_and_compare([PELLIN, "-id"], stdin_bytes=package)

    def test_damaged_packages_are_errors(self):
        rc, payload, err = run(["gzip", "-c"], stdin_bytes=self.cpio)
        self.assertEqual(rc, 0, err)
        whole = rpm_package(payload)
        absurd = rpm_lead() + b"\x8e\xad\xe8\x01\0\0\0\0" + struct.pack(">II", 0x7FFFFFFF, 64)
        cases = [
            ("no header after the lead", rpm_lead() + payload, b"Unrecoginized rpm header"),
            ("absurd index count", absurd + payload, b"Damaged rpm header"),
            ("cut inside the headers", whole[:150], b"Truncated rpm package"),
        ]
        for label, data, message in cases:
            with self.subTest(label):
                rc, _, err = run([TESSEL, "-tf", self.write("bad.rpm", data)])
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)


if __name__ == "__main__":
    unittest.main()
