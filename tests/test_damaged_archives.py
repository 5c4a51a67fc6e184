#!/usr/bin/env python3
"""Archives with one damaged entry, read by every loop of both programs.

Each fixture holds an entry that its reader refuses (a header that fails, or
data whose digest is wrong) followed by a sound entry. Whatever the mode, the
run must not abort, must print the reader's message, must end with status 1,
and the sound entry after the damage must still be listed, extracted or
copied.
"""
import hashlib
import io
import os
import subprocess
import tarfile
import tempfile
import unittest

from test_tessel_xar import XarBuilder

BINARY_DIR = os.environ.get("CORVEX_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
TESSEL = os.path.join(BINARY_DIR, "tar", "tessel")
PELLIN = os.path.join(BINARY_DIR, "cpio", "pellin")

SURVIVOR = "after"
SURVIVOR_DATA = b"still here\n"


def run(program, args, cwd, stdin=None):
    """Runs `program`; `stdin` is a file name (a seekable standard input) or
    bytes (sent through a pipe)."""
    env = dict(os.environ, LC_ALL="C.UTF-8", TZ="UTC")
    if isinstance(stdin, bytes):
        proc = subprocess.run([program] + args, cwd=cwd, input=stdin, capture_output=True,
                              env=env, timeout=120)
        return proc.returncode, proc.stdout, proc.stderr.decode("utf-8", "replace")
    source = open(stdin, "rb") if stdin else subprocess.DEVNULL
    try:
        proc = subprocess.run([program] + args, cwd=cwd, stdin=source, capture_output=True,
                              env=env, timeout=120)
    finally:
        if stdin:
            source.close()
    return proc.returncode, proc.stdout, proc.stderr.decode("utf-8", "replace")


def pax_sparse_tar(sparse_map, realsize):
    """A pax sparse (0.1 map) member whose map cannot be honoured, then the survivor."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as tf:
        bad = tarfile.TarInfo("sparse")
        bad.size = 10
        bad.pax_headers = {"GNU.sparse.size": str(realsize), "GNU.sparse.map": sparse_map,
                           "GNU.sparse.name": "sparse"}
        tf.addfile(bad, io.BytesIO(b"x" * 10))
        good = tarfile.TarInfo(SURVIVOR)
        good.size = len(SURVIVOR_DATA)
        tf.addfile(good, io.BytesIO(SURVIVOR_DATA))
    return buf.getvalue()


def add_heap(builder, data):
    offset = len(builder.heap)
    builder.heap += data
    return offset


def xar_bad_xattr_digest():
    b = XarBuilder()
    value = b"attribute value"
    offset = add_heap(b, value)
    wrong = "0" * 40
    ea = ("<ea><name>user.note</name><offset>%d</offset><length>%d</length><size>%d</size>"
          '<encoding style="application/octet-stream"/>'
          '<archived-checksum style="sha1">%s</archived-checksum>'
          '<extracted-checksum style="sha1">%s</extracted-checksum></ea>'
          % (offset, len(value), len(value), wrong, wrong))
    b.add("tagged", "file", 0o644, inner=ea)
    b.add(SURVIVOR, "file", 0o644, SURVIVOR_DATA)
    return b.build()


def xar_backward_heap_offset():
    """A member whose data lies before the heap position already passed."""
    b = XarBuilder()
    first = b"first member\n"
    offset = len(b.heap)
    b.add("first", "file", 0o644, first)
    back = ("<data><offset>%d</offset><length>%d</length><size>%d</size>"
            '<encoding style="application/octet-stream"/>'
            '<archived-checksum style="sha1">%s</archived-checksum>'
            '<extracted-checksum style="sha1">%s</extracted-checksum></data>'
            % (offset, len(first), len(first), hashlib.sha1(first).hexdigest(),
               hashlib.sha1(first).hexdigest()))
    b.add("backwards", "file", 0o644, inner=back)
    b.add(SURVIVOR, "file", 0o644, SURVIVOR_DATA)
    return b.build()


def xar_bad_data_digest():
    b = XarBuilder()
    b.add("tampered", "file", 0o644, b"payload\n", "gzip", tamper=True)
    b.add(SURVIVOR, "file", 0o644, SURVIVOR_DATA)
    return b.build()


def mtree_long_path():
    text = "#mtree\n%s type=file\n%s type=file\n" % ("n" * 16400, SURVIVOR)
    return text.encode()


# name: (archive bytes, message, survivor's data or None when the reader
# takes the data from elsewhere, whether the header itself fails)
# Damage that only a stream shows: a reader that can seek goes back for data
# that lies behind it, so these fixtures are fed through a pipe.
STREAM_ONLY = {"xar heap offset backwards"}
FIXTURES = {
    "pax sparse blocks overlap": (pax_sparse_tar("0,5,3,5", 100), "Invalid sparse map", SURVIVOR_DATA, True),
    "pax sparse block past the size": (pax_sparse_tar("0,5,98,5", 100), "Invalid sparse map",
                                       SURVIVOR_DATA, True),
    "xar attribute digest": (xar_bad_xattr_digest(), "Sumcheck error", SURVIVOR_DATA, True),
    "xar heap offset backwards": (xar_backward_heap_offset(), "Cannot seek.", SURVIVOR_DATA, True),
    "xar data digest": (xar_bad_data_digest(), "Sumcheck error", SURVIVOR_DATA, False),
    "mtree pathname too long": (mtree_long_path(), "Pathname too long in mtree specification", None, True),
}


class DamagedEntries(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.count = 0

    def tearDown(self):
        self.tmp.cleanup()

    def fresh_dir(self):
        self.count += 1
        path = os.path.join(self.dir, "d%d" % self.count)
        os.mkdir(path)
        return path

    def write(self, data):
        self.count += 1
        path = os.path.join(self.dir, "a%d" % self.count)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def assert_damage_reported(self, rc, err, message):
        self.assertNotIn("INTERNAL ERROR", err)
        self.assertEqual(rc, 1, err)
        self.assertIn(message, err)

    def assert_survivor_extracted(self, target, data):
        path = os.path.join(target, SURVIVOR)
        self.assertTrue(os.path.isfile(path), os.listdir(target))
        if data is not None:
            with open(path, "rb") as f:
                self.assertEqual(f.read(), data)

    def test_listing(self):
        for name, (archive, message, _, header_fails) in FIXTURES.items():
            path, piped = self.source(name, archive)
            runs = {
                "tessel -t": (TESSEL, ["-tf", path], piped),
                "tessel -tv": (TESSEL, ["-tvf", path], piped),
                "pellin -it": (PELLIN, ["-it"], piped if piped is not None else path),
                "pellin -itv": (PELLIN, ["-itv"], piped if piped is not None else path),
            }
            for mode, (program, args, stdin) in runs.items():
                with self.subTest(fixture=name, mode=mode):
                    rc, out, err = run(program, args, self.dir, stdin)
                    listed = [line.split()[-1] for line in out.decode().splitlines()]
                    self.assertIn(SURVIVOR, listed)
                    if header_fails:
                        self.assert_damage_reported(rc, err, message)
                    else:
                        # Listing skips data, so a data digest is never checked.
                        self.assertEqual(rc, 0, err)

    def source(self, name, archive):
        """The archive argument and standard input for a fixture: a file,
        or a pipe for the damage that only a stream shows."""
        if name in STREAM_ONLY:
            return "-", archive
        return self.write(archive), None

    def test_extraction(self):
        for name, (archive, message, data, _) in FIXTURES.items():
            path, piped = self.source(name, archive)
            for mode, program, args in [("tessel -x", TESSEL, ["-xf", path]),
                                        ("tessel -xp", TESSEL, ["-xpf", path]),
                                        ("pellin -i", PELLIN, ["-i"])]:
                with self.subTest(fixture=name, mode=mode):
                    target = self.fresh_dir()
                    stdin = piped if piped is not None else (path if program == PELLIN else None)
                    rc, _, err = run(program, args, target, stdin)
                    self.assert_damage_reported(rc, err, message)
                    self.assert_survivor_extracted(target, data)

    def test_extraction_to_stdout(self):
        for name, (archive, message, data, _) in FIXTURES.items():
            if data is None:
                continue
            with self.subTest(fixture=name):
                path, piped = self.source(name, archive)
                rc, out, err = run(TESSEL, ["-xOf", path], self.fresh_dir(), piped)
                self.assert_damage_reported(rc, err, message)
                self.assertTrue(out.endswith(data), out)

    def test_copy_into_a_new_archive(self):
        for name, (archive, message, data, header_fails) in FIXTURES.items():
            path, piped = self.source(name, archive)
            for mode in ["-cf", "-rf"]:
                with self.subTest(fixture=name, mode=mode):
                    out = os.path.join(self.fresh_dir(), "out.tar")
                    if mode == "-rf":
                        with tarfile.open(out, "w", format=tarfile.PAX_FORMAT) as tf:
                            tf.addfile(tarfile.TarInfo("base"))
                    rc, _, err = run(TESSEL, [mode, out, "@" + path], self.dir, piped)
                    self.assert_damage_reported(rc, err, message)
                    with tarfile.open(out) as tf:
                        names = tf.getnames()
                        self.assertIn(SURVIVOR, names)
                        if data is not None:
                            self.assertEqual(tf.extractfile(SURVIVOR).read(), data)
                    if mode == "-rf":
                        self.assertIn("base", names)

    def test_appending_to_a_damaged_tar(self):
        # The reader steps over the damaged entry, so the end of the archive
        # is known and the new member goes after the survivor.
        archive = FIXTURES["pax sparse blocks overlap"][0]
        for mode in ["-rf", "-uf"]:
            with self.subTest(mode=mode):
                work = self.fresh_dir()
                path = os.path.join(work, "a.tar")
                with open(path, "wb") as f:
                    f.write(archive)
                with open(os.path.join(work, "new"), "wb") as f:
                    f.write(b"new member\n")
                rc, _, err = run(TESSEL, [mode, path, "new"], work)
                self.assert_damage_reported(rc, err, "Invalid sparse map")
                rc, out, err = run(TESSEL, ["-tf", path], work)
                self.assertEqual(out.decode().splitlines(), [SURVIVOR, "new"], err)


if __name__ == "__main__":
    unittest.main()
