#!/usr/bin/env python3
"""tessel -t and -x on xar archives that the test builds itself.

A xar archive is a 28-byte header, the zlib-compressed XML table of contents
and a heap holding the TOC digest and the member data, each member stored or
compressed (gzip/zlib, bzip2, lzma, xz) and guarded by SHA-1/MD5 digests.
"""
import bz2
import hashlib
import lzma
import os
import shutil
import stat
import struct
import subprocess
import tempfile
import unittest
import zlib

BINARY_DIR = os.environ.get("CORVEX_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
TESSEL = os.path.join(BINARY_DIR, "tar", "tessel")

STYLES = {
    "stored": ("application/octet-stream", lambda b: b),
    "gzip": ("application/x-gzip", zlib.compress),
    "bzip2": ("application/x-bzip2", bz2.compress),
    "lzma": ("application/x-lzma", lambda b: lzma.compress(b, format=lzma.FORMAT_ALONE)),
    "xz": ("application/x-xz", lambda b: lzma.compress(b, format=lzma.FORMAT_XZ)),
}


class XarBuilder:
    """Collects members; build() lays out header, TOC and heap."""

    def __init__(self, toc_sum="sha1"):
        self.toc_sum = toc_sum
        self.heap = bytearray(20 if toc_sum == "sha1" else 16 if toc_sum == "md5" else 0)
        self.files = []
        self.next_id = 1

    def data_xml(self, plain, encoding="stored", tamper=False):
        style, encode = STYLES[encoding]
        stored = encode(plain)
        extracted = hashlib.md5(plain).hexdigest()
        if tamper:
            extracted = ("1" if extracted[0] == "0" else "0") + extracted[1:]
        xml = ("<offset>%d</offset><length>%d</length><size>%d</size>"
               '<encoding style="%s"/>'
               '<archived-checksum style="sha1">%s</archived-checksum>'
               '<extracted-checksum style="md5">%s</extracted-checksum>'
               % (len(self.heap), len(stored), len(plain), style,
                  hashlib.sha1(stored).hexdigest(), extracted))
        self.heap += stored
        return xml

    def add(self, name, kind, mode, data=None, encoding="stored", link=None, inner="",
            tamper=False, owner=("user", 1000, "group", 100), mtime="2021-06-01T12:00:00Z"):
        body = "<name>%s</name><type>%s</type><mode>%o</mode>" % (name, kind, mode)
        body += ("<user>%s</user><uid>%d</uid><group>%s</group><gid>%d</gid>" % owner)
        body += "<mtime>%s</mtime>" % mtime
        if link is not None:
            body += "<link>%s</link>" % link
        if data is not None:
            body += "<data>%s</data>" % self.data_xml(data, encoding, tamper)
        body += inner
        self.files.append('<file id="%d">%s</file>' % (self.next_id, body))
        self.next_id += 1

    def build(self):
        checksum = ""
        if self.toc_sum:
            checksum = ("<checksum style=\"%s\"><offset>0</offset><size>%d</size></checksum>"
                        % (self.toc_sum, 20 if self.toc_sum == "sha1" else 16))
        xml = ('<?xml version="1.0" encoding="UTF-8"?>\n<xar><toc>%s%s</toc></xar>\n'
               % (checksum, "".join(self.files))).encode()
        ztoc = zlib.compress(xml)
        heap = bytearray(self.heap)
        alg = {"": 0, "sha1": 1, "md5": 2}[self.toc_sum]
        if alg:
            digest = (hashlib.sha1 if alg == 1 else hashlib.md5)(ztoc).digest()
            heap[:len(digest)] = digest
        header = struct.pack(">IHHQQI", 0x78617221, 28, 1, len(ztoc), len(xml), alg)
        return header + ztoc + bytes(heap)


def tessel(args, cwd):
    env = dict(os.environ, LC_ALL="C.UTF-8", TZ="UTC")
    proc = subprocess.run([TESSEL] + args, cwd=cwd, capture_output=True, text=True, env=env,
                          timeout=120)
    return proc.returncode, proc.stdout, proc.stderr


PAYLOAD = bytes(range(256)) * 200 + b"end"


class TesselXar(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, builder, name="a.xar"):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(builder.build())
        return path

    def sample(self, toc_sum="sha1"):
        b = XarBuilder(toc_sum)
        b.add("top", "directory", 0o750)
        for enc in STYLES:
            b.add("top/%s.bin" % enc, "file", 0o640, PAYLOAD, enc)
        b.add("top/link", "symlink", 0o777, link="stored.bin")
        b.add("empty", "file", 0o600, b"")
        return b

    def test_list_names_and_long_form(self):
        path = self.write(self.sample())
        rc, out, err = tessel(["-tf", path], self.dir)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.splitlines(),
                         ["top"] + ["top/%s.bin" % e for e in STYLES] + ["top/link", "empty"])
        rc, out, err = tessel(["-tvf", path], self.dir)
        self.assertEqual(rc, 0, err)
        lines = out.splitlines()
        self.assertTrue(lines[0].startswith("drwxr-x---"), lines[0])
        self.assertIn("user", lines[1])
        self.assertIn("group", lines[1])
        self.assertIn(str(len(PAYLOAD)), lines[1])
        self.assertIn("Jun", lines[1])
        self.assertTrue(lines[6].startswith("lrwxrwxrwx"), lines[6])
        self.assertIn("top/link -> stored.bin", lines[6])

    def test_without_the_optional_libraries(self):
        """libxml2 and libcrypto are loaded only when needed: with them hidden
        (an empty file mounted over each, in a private mount namespace), a tar
        archive is still listed and created, while a xar archive, or an mtree
        manifest with digests, fails with the loader's reason."""
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare to hide the libraries")
        self.write(self.sample(toc_sum=""))  # no TOC digest: the TOC is parsed first
        self.write(self.sample(), "summed.xar")
        with open(os.path.join(self.dir, "f"), "wb") as f:
            f.write(b"data\n")
        hide = []
        for soname in ("libxml2.so.2", "libcrypto.so.3"):
            found = [os.path.join(d, soname) for d in ("/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu",
                                                      "/usr/lib", "/lib")
                     if os.path.exists(os.path.join(d, soname))]
            if not found:
                self.skipTest("%s is not where this test looks for it" % soname)
            hide.append(os.path.realpath(found[0]))
        empty = os.path.join(self.dir, "empty.so")
        open(empty, "wb").close()
        mounts = " && ".join('mount --bind "%s" "%s"' % (empty, h) for h in hide)
        script = (mounts + ' || exit 99; cd "$1" || exit 98; '
                  '"$0" -cf t.tar f && "$0" -tf t.tar && echo TAR-OK; '
                  '"$0" -tf a.xar; echo "xar=$?"; "$0" -tf summed.xar; echo "summed=$?"; '
                  '"$0" -cf m.mtree --format mtree --options mtree:sha256 f; echo "mtree=$?"')
        proc = subprocess.run(["unshare", "-m", "sh", "-c", script, TESSEL, self.dir],
                              capture_output=True, text=True, timeout=120)
        if proc.returncode == 99:
            self.skipTest("cannot mount here: " + proc.stderr)
        self.assertIn("f\nTAR-OK\n", proc.stdout)
        self.assertIn("xar=1\n", proc.stdout)
        self.assertIn("summed=1\n", proc.stdout)
        self.assertIn("Cannot check xar checksums: ", proc.stderr)
        self.assertIn("mtree=1\n", proc.stdout)
        self.assertIn("Cannot read the xar table of contents: ", proc.stderr)
        self.assertIn("Cannot compute digests: ", proc.stderr)

    def test_extract_every_encoding(self):
        for toc_sum in ("sha1", "md5", ""):
            with self.subTest(toc_sum=toc_sum):
                path = self.write(self.sample(toc_sum))
                out = os.path.join(self.dir, "out-" + (toc_sum or "none"))
                os.mkdir(out)
                rc, _, err = tessel(["-xf", path], out)
                self.assertEqual(rc, 0, err)
                for enc in STYLES:
                    with open(os.path.join(out, "top", enc + ".bin"), "rb") as f:
                        self.assertEqual(f.read(), PAYLOAD, enc)
                    st = os.stat(os.path.join(out, "top", enc + ".bin"))
                    self.assertEqual(stat.S_IMODE(st.st_mode), 0o640)
                    self.assertEqual(st.st_mtime, 1622548800)
                self.assertEqual(os.readlink(os.path.join(out, "top", "link")), "stored.bin")
                self.assertEqual(os.path.getsize(os.path.join(out, "empty")), 0)
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(out, "top")).st_mode), 0o750)

    def test_hard_links_are_extracted_as_links(self):
        b = XarBuilder()
        b.files.append('<file id="1"><name>orig</name><type link="original">file</type>'
                       "<mode>644</mode><data>%s</data></file>" % b.data_xml(b"shared\n"))
        b.files.append('<file id="2"><name>copy</name><type link="1">hardlink</type>'
                       "<mode>644</mode></file>")
        path = self.write(b)
        rc, _, err = tessel(["-xf", path], self.dir)
        self.assertEqual(rc, 0, err)
        a, c = os.stat(os.path.join(self.dir, "orig")), os.stat(os.path.join(self.dir, "copy"))
        self.assertEqual((a.st_dev, a.st_ino), (c.st_dev, c.st_ino))
        with open(os.path.join(self.dir, "copy"), "rb") as f:
            self.assertEqual(f.read(), b"shared\n")

    def test_checksum_mismatch_is_reported(self):
        b = XarBuilder()
        b.add("bad", "file", 0o644, b"payload", "gzip", tamper=True)
        b.add("good", "file", 0o644, b"fine")
        path = self.write(b)
        rc, _, err = tessel(["-xf", path], self.dir)
        self.assertNotEqual(rc, 0)
        self.assertIn("Sumcheck error", err)
        with open(os.path.join(self.dir, "good"), "rb") as f:
            self.assertEqual(f.read(), b"fine")

    def test_damaged_tocs_fail_with_a_message(self):
        good = self.sample().build()
        ztoc_len = struct.unpack(">Q", good[8:16])[0]
        cases = {
            "truncated header": good[:20],
            "TOC cut short": good[:28 + ztoc_len // 2],
            "uncompressed length lies": good[:16] + struct.pack(">Q", 5) + good[24:],
        }
        xml = b"<xar><toc><file id='1'><name>x</toc></xar>"
        ztoc = zlib.compress(xml)
        cases["malformed XML"] = struct.pack(">IHHQQI", 0x78617221, 28, 1, len(ztoc), len(xml),
                                             0) + ztoc
        # An encoding the XML parser refuses while it sniffs the first bytes.
        ucs4 = b"\x00\x00\x3c\x00\x00\x00x"
        zucs4 = zlib.compress(ucs4)
        cases["UCS-4 signature"] = struct.pack(">IHHQQI", 0x78617221, 28, 1, len(zucs4),
                                               len(ucs4), 0) + zucs4
        for what, data in cases.items():
            with self.subTest(what=what):
                path = os.path.join(self.dir, "bad.xar")
                with open(path, "wb") as f:
                    f.write(data)
                rc, _, err = tessel(["-tf", path], self.dir)
                self.assertNotEqual(rc, 0)
                self.assertTrue(err.strip(), "no message for " + what)
                # The parser's own reports reach the user only through tessel.
                for line in err.splitlines():
                    self.assertTrue(line.startswith("tessel: "), line)

    def test_path_escapes_are_refused(self):
        b = XarBuilder()
        b.add("../escape", "file", 0o644, b"x")
        b.add("/abs/file", "file", 0o644, b"y")
        path = self.write(b)
        out = os.path.join(self.dir, "out")
        os.mkdir(out)
        tessel(["-xf", path], out)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "escape")))
        self.assertFalse(os.path.exists("/abs/file"))


if __name__ == "__main__":
    unittest.main()
