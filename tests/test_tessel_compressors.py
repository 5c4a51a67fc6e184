#!/usr/bin/env python3
"""zstd, lz4 and lzip, the threaded compressors, -a and the filter messages.

Every stream tessel and pellin write is checked by the peer program that owns
the format, and every stream the peers write (several levels, several frames
or members, legacy lz4, skippable frames, multi-block xz, pigz output) is read
back by tessel. Damaged and cut streams must fail with the decoder's own
message and status 1, never with a generic "Truncated input file".
"""
import os
import shutil
import struct
import tempfile
import unittest

from progrun import TESSEL, PELLIN, run, ScratchFiles

PEERS = ("tar", "gzip", "xz", "zstd", "lz4", "lzip", "pigz")


def text_sample(size, seed):
    """Compressible but not trivial: words from a small vocabulary."""
    words = [b"alpha", b"beta", b"gamma", b"delta", b"epsilon", b"zeta", b"eta", b"theta",
             b"iota", b"kappa", b"lambda", b"mu", b"\n"]
    out = bytearray()
    x = seed
    while len(out) < size:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out += words[(x >> 8) % len(words)] + b" "
    return bytes(out[:size])


class Compressors(ScratchFiles, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [tool for tool in PEERS if shutil.which(tool) is None]
        if missing:
            raise unittest.SkipTest("not installed: " + " ".join(missing))
        cls.tmp = tempfile.mkdtemp(prefix="tessel-compressors-")
        tree = os.path.join(cls.tmp, "tree")
        os.makedirs(os.path.join(tree, "sub"))
        with open(os.path.join(tree, "words.txt"), "wb") as f:
            f.write(text_sample(3_000_000, 7))
        with open(os.path.join(tree, "sub", "noise.bin"), "wb") as f:
            f.write(os.urandom(400_000) + bytes(100_000))
        with open(os.path.join(tree, "sub", "small"), "w") as f:
            f.write("small\n")
        rc, cls.tar_bytes, err = run(["tar", "--format=pax", "-cf", "-", "tree"], cwd=cls.tmp)
        assert rc == 0, err
        rc, listing, err = run(["tar", "-tf", "-"], stdin_bytes=cls.tar_bytes)
        cls.names = listing.decode().splitlines()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def peer(self, command, data):
        rc, out, err = run(command, stdin_bytes=data)
        self.assertEqual(rc, 0, err)
        return out

    def assert_same_tree(self, archive):
        dest = tempfile.mkdtemp(dir=self.tmp)
        rc, _, err = run([TESSEL, "-xf", archive, "-C", dest])
        self.assertEqual(rc, 0, err)
        rc, out, err = run(["diff", "-r", self.path("tree"), os.path.join(dest, "tree")])
        self.assertEqual(rc, 0, out + err)

    def test_peer_streams_are_read(self):
        tar = self.tar_bytes
        half = len(tar) // 2
        skippable = struct.pack("<II", 0x184D2A5B, 5) + b"hello"
        cases = [
            ("zstd -1", "zstd", lambda: self.peer(["zstd", "-q", "-1", "-c"], tar)),
            ("zstd -19", "zstd", lambda: self.peer(["zstd", "-q", "-19", "-c"], tar)),
            ("zstd --fast=5 --long=27", "zstd",
             lambda: self.peer(["zstd", "-q", "--fast=5", "--long=27", "-c"], tar)),
            ("zstd two frames and a skippable one", "zstd",
             lambda: skippable + self.peer(["zstd", "-q", "-c"], tar[:half]) + skippable
             + self.peer(["zstd", "-q", "-c"], tar[half:])),
            ("lz4 -1", "lz4", lambda: self.peer(["lz4", "-q", "-1", "-c"], tar)),
            ("lz4 -9 block checksums 64 KiB blocks", "lz4",
             lambda: self.peer(["lz4", "-q", "-9", "-BX", "-B4", "-c"], tar)),
            ("lz4 linked blocks no content checksum", "lz4",
             lambda: self.peer(["lz4", "-q", "-BD", "--no-frame-crc", "-c"], tar)),
            ("lz4 legacy", "lz4", lambda: self.peer(["lz4", "-q", "-l", "-c"], tar)),
            ("lz4 two frames", "lz4",
             lambda: self.peer(["lz4", "-q", "-c"], tar[:half]) + self.peer(["lz4", "-q", "-c"], tar[half:])),
            ("lzip -0", "lzip", lambda: self.peer(["lzip", "-0", "-c"], tar)),
            ("lzip -9", "lzip", lambda: self.peer(["lzip", "-9", "-c"], tar)),
            ("lzip two members", "lzip",
             lambda: self.peer(["lzip", "-c"], tar[:half]) + self.peer(["lzip", "-c"], tar[half:])),
            ("lzip padded with zeros", "lzip", lambda: self.peer(["lzip", "-c"], tar) + bytes(700)),
            ("xz -T0 several blocks", "xz",
             lambda: self.peer(["xz", "-T4", "--block-size=300000", "-c"], tar)),
            ("pigz independent blocks", "gzip", lambda: self.peer(["pigz", "-i", "-c"], tar)),
            ("gzip two members", "gzip",
             lambda: self.peer(["gzip", "-c"], tar[:half]) + self.peer(["gzip", "-c"], tar[half:])),
        ]
        for label, filter_name, make in cases:
            with self.subTest(label):
                archive = self.write("peer.bin", make())
                for threads in ("1", "4"):
                    rc, out, err = run([TESSEL, "--threads=" + threads, "-tf", archive])
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(out.decode().splitlines(), self.names)
                rc, out, err = run([TESSEL, "-tvvf", archive])
                self.assertEqual(rc, 0, err)
                self.assertIn(("Compression: " + filter_name).encode(), out + err)
                self.assert_same_tree(archive)

    def test_created_streams_pass_the_peers(self):
        # (tessel options, peer command that decompresses to standard output)
        cases = [
            (["-z"], ["gzip", "-dc"]),
            (["-z", "--options", "gzip:compression-level=1"], ["pigz", "-dc"]),
            (["-z", "--options", "gzip:compression-level=9", "--threads=3"], ["gzip", "-dc"]),
            (["-z", "--options", "gzip:compression-level=0"], ["gzip", "-dc"]),
            (["-J", "--options", "xz:compression-level=1"], ["xz", "-dc"]),
            (["-J", "--threads=1"], ["xz", "-dc"]),
            (["--zstd"], ["zstd", "-dc"]),
            (["--zstd", "--options", "zstd:compression-level=19"], ["zstd", "-dc"]),
            (["--zstd", "--options", "zstd:compression-level=-5"], ["zstd", "-dc"]),
            (["--zstd", "--options", "zstd:long,zstd:compression-level=3"],
             ["zstd", "-dc", "--long=27"]),
            (["--lz4"], ["lz4", "-dc"]),
            (["--lz4", "--options", "lz4:compression-level=9,lz4:block-size=4"], ["lz4", "-dc"]),
            (["--lz4", "--options", "lz4:compression-level=12,lz4:!content-checksum"],
             ["lz4", "-dc"]),
        ]
        for options, decompress in cases:
            with self.subTest(" ".join(options)):
                archive = self.path("made.bin")
                rc, _, err = run([TESSEL, "-c"] + options + ["-f", archive, "tree"], cwd=self.tmp)
                self.assertEqual(rc, 0, err)
                with open(archive, "rb") as f:
                    packed = f.read()
                rc, plain, err = run(decompress, stdin_bytes=packed)
                self.assertEqual(rc, 0, err)
                rc, out, err = run(["tar", "-tf", "-"], stdin_bytes=plain)
                self.assertEqual(rc, 0, err)
                self.assertEqual(sorted(out.decode().splitlines()), sorted(self.names))
                self.assert_same_tree(archive)
        # gzip's own check of the member, and a header time of 0.
        archive = self.path("made.tgz")
        rc, _, err = run([TESSEL, "-czf", archive, "tree"], cwd=self.tmp)
        self.assertEqual(rc, 0, err)
        rc, _, err = run(["gzip", "-t", archive])
        self.assertEqual(rc, 0, err)
        with open(archive, "rb") as f:
            self.assertEqual(f.read(10), b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03")

    def test_output_does_not_depend_on_the_thread_count(self):
        # Enough input for many gzip blocks, several xz blocks at level 1
        # and several zstd jobs.
        big = os.path.join(self.tmp, "bigtree")
        os.makedirs(big, exist_ok=True)
        with open(os.path.join(big, "words"), "wb") as f:
            f.write(text_sample(24_000_000, 11))
        for options in (["-z"], ["-J", "--options", "xz:compression-level=1"], ["--zstd"]):
            with self.subTest(options[0]):
                made = []
                for threads in ("1", "16", "0"):
                    archive = self.path("threads-" + threads)
                    rc, _, err = run([TESSEL, "-c", "--threads=" + threads] + options
                                     + ["-f", archive, "bigtree"], cwd=self.tmp)
                    self.assertEqual(rc, 0, err)
                    with open(archive, "rb") as f:
                        made.append(f.read())
                self.assertEqual(made[0], made[1])
                self.assertEqual(made[0], made[2])
                rc, out, err = run([TESSEL, "-tf", self.path("threads-16")])
                self.assertEqual((rc, out), (0, b"bigtree/\nbigtree/words\n"), err)

    def test_damaged_and_cut_streams_name_the_cause(self):
        tar = self.tar_bytes

        def flipped(data):
            out = bytearray(data)
            middle = len(out) // 2
            for i in range(middle, middle + 16):
                out[i] ^= 0x5A
            return bytes(out)

        gz = self.peer(["gzip", "-c"], tar)
        xz = self.peer(["xz", "-c"], tar)
        zst = self.peer(["zstd", "-q", "-c"], tar)
        lz4 = self.peer(["lz4", "-q", "-B4", "-c"], tar)
        lz = self.peer(["lzip", "-c"], tar)
        bz = self.peer(["bzip2", "-c"], tar)
        cases = [
            ("gzip damaged", flipped(gz), [b"gzip decompression failed", b"gzip CRC-32 mismatch"]),
            ("gzip cut", gz[: len(gz) * 2 // 3], [b"Truncated gzip input"]),
            ("xz damaged", flipped(xz), [b"Lzma library error: Corrupted input data"]),
            ("xz cut", xz[: len(xz) // 2], [b"No progress is possible"]),
            ("bzip2 damaged", flipped(bz), [b"bzip decompression failed"]),
            ("zstd damaged", flipped(zst), [b"zstd decompression failed"]),
            ("zstd cut", zst[: len(zst) // 2], [b"Truncated zstd input"]),
            ("lz4 damaged", flipped(lz4), [b"lz4 decompression failed"]),
            ("lz4 cut", lz4[: len(lz4) // 2], [b"Truncated lz4 input"]),
            ("lz4 trailing data", lz4 + b"garbage!", [b"trailing data after the last frame"]),
            ("lzip damaged", flipped(lz), [b"lzip decompression failed: Compressed data is corrupt"]),
            ("lzip cut", lz[: len(lz) // 2], [b"lzip decompression failed: Unexpected end of input"]),
            ("lzip trailing data", lz + b"trailing junk", [b"trailing data after the last member"]),
        ]
        for label, data, messages in cases:
            archive = self.write("bad.bin", data)
            for mode in ("-tf", "-xOf"):
                with self.subTest(label + " " + mode):
                    rc, _, err = run([TESSEL, mode, archive])
                    self.assertEqual(rc, 1, err)
                    self.assertTrue(any(m in err for m in messages), err)
                    self.assertNotIn(b"Truncated input file", err)

    def test_zstd_window_beyond_the_limit_is_refused(self):
        # A frame header asking for a 2^32-byte window: window descriptor
        # exponent 22 (log 10 + 22), no content size, no single segment.
        frame = struct.pack("<I", 0xFD2FB528) + bytes([0x00, 22 << 3]) + bytes(64)
        archive = self.write("window.zst", frame)
        rc, _, err = run([TESSEL, "-tf", archive])
        self.assertEqual(rc, 1, err)
        self.assertIn(b"zstd decompression failed", err)

    def test_auto_compress_by_suffix(self):
        magic = {
            "gzip": b"\x1f\x8b", "bzip2": b"BZh", "xz": b"\xfd7zXZ\x00", "lzma": b"\x5d\x00",
            "zstd": b"\x28\xb5\x2f\xfd", "lz4": b"\x04\x22\x4d\x18", "compress": b"\x1f\x9d",
            "none": b"tree/",
        }
        cases = [
            ("a.tar.gz", "gzip"), ("a.tgz", "gzip"), ("a.taz", "gzip"),
            ("a.tar.bz2", "bzip2"), ("a.tbz", "bzip2"), ("a.tbz2", "bzip2"), ("a.tz2", "bzip2"),
            ("a.tar.xz", "xz"), ("a.txz", "xz"), ("a.tar.lzma", "lzma"), ("a.tlzma", "lzma"),
            ("a.tar.zst", "zstd"), ("a.tzst", "zstd"), ("a.tar.lz4", "lz4"),
            ("a.tar.Z", "compress"), ("a.taZ", "compress"),
            ("a.tar", "none"), ("a.tar.gzip", "none"), ("archive", "none"), ("a.TGZ", "none"),
        ]
        for name, kind in cases:
            with self.subTest(name):
                archive = self.path(name)
                rc, _, err = run([TESSEL, "-caf", archive, "tree/sub/small"], cwd=self.tmp)
                self.assertEqual(rc, 0, err)
                with open(archive, "rb") as f:
                    self.assertTrue(f.read(8).startswith(magic[kind]), name)
                rc, out, err = run([TESSEL, "-tf", archive])
                self.assertEqual((rc, out), (0, b"tree/sub/small\n"), err)
        # An explicit compressor wins over the suffix.
        rc, _, err = run([TESSEL, "-ca", "--zstd", "-f", self.path("b.tgz"), "tree/sub/small"],
                         cwd=self.tmp)
        self.assertEqual(rc, 0, err)
        with open(self.path("b.tgz"), "rb") as f:
            self.assertEqual(f.read(4), magic["zstd"])

    def test_lzip_is_read_only(self):
        for args in (["-caf", self.path("a.tar.lz")], ["-caf", self.path("a.tlz")],
                     ["-c", "--lzip", "-f", self.path("x.tar")]):
            with self.subTest(" ".join(args)):
                rc, out, err = run([TESSEL] + args + ["tree/sub/small"], cwd=self.tmp)
                self.assertEqual(rc, 1)
                self.assertIn(b"lzip compression is not supported for writing", err)
        rc, _, err = run([TESSEL, "--threads=x", "-cf", self.path("t.tar"), "tree"], cwd=self.tmp)
        self.assertEqual(rc, 1)
        self.assertIn(b"--threads", err)

    def test_refused_compressor_options_fail_the_run(self):
        # An option that names the compressor in use and that it refuses is an
        # error, not a silent fall-back to the default; one for another
        # module is still left alone.
        for compress, option in [("--zstd", "zstd:compression-level=30"), ("--zstd", "zstd:bogus"),
                                 ("--lz4", "lz4:block-size=9"), ("-z", "gzip:compression-level=99"),
                                 ("-J", "xz:compression-level=42"),
                                 ("-z", "gzip:compression-level=3,gzip:compression-level=x")]:
            with self.subTest(option):
                archive = self.path("refused.out")
                if os.path.exists(archive):
                    os.unlink(archive)
                rc, _, err = run([TESSEL, "-c", compress, "--options", option, "-f", archive,
                                  "tree/sub/small"], cwd=self.tmp)
                self.assertEqual(rc, 1, err)
                self.assertIn(b"Invalid option", err)
                self.assertFalse(os.path.exists(archive))
        rc, _, err = run([TESSEL, "-cz", "--options", "zstd:compression-level=30", "-f",
                          self.path("other.tgz"), "tree/sub/small"], cwd=self.tmp)
        self.assertEqual(rc, 0, err)

    def test_pellin_compressors_and_programs(self):
        names = b"tree/sub/small\ntree/words.txt\n"
        cases = [
            (["--zstd"], ["zstd", "-dc"]),
            (["--lz4"], ["lz4", "-dc"]),
            (["-z", "--threads=2"], ["gzip", "-dc"]),
            (["--use-compress-program", "xz -1 -T2"], ["xz", "-dc"]),
            (["--auto-compress", "-O", "pellin.cpio.zst"], ["zstd", "-dc"]),
        ]
        for options, decompress in cases:
            with self.subTest(" ".join(options)):
                archive = options[-1] if "-O" in options else "pellin.out"
                args = options if "-O" in options else options + ["-O", archive]
                rc, _, err = run([PELLIN, "-o", "--quiet"] + args, cwd=self.tmp, stdin_bytes=names)
                self.assertEqual(rc, 0, err)
                with open(self.path(archive), "rb") as f:
                    rc, plain, err = run(decompress, stdin_bytes=f.read())
                self.assertEqual(rc, 0, err)
                rc, out, err = run(["cpio", "-it", "--quiet"], stdin_bytes=plain)
                self.assertEqual(out, names, err)
                rc, out, err = run([PELLIN, "-it", "--quiet", "-I", self.path(archive)])
                self.assertEqual(out, names, err)
        # Reading through a program with arguments.
        rc, out, err = run([PELLIN, "-it", "--quiet", "--use-compress-program", "xz -d -c",
                            "-I", self.path("pellin.out")])
        self.assertEqual((rc, out), (0, names), err)
        rc, _, err = run([PELLIN, "-o", "--lzip", "-O", self.path("x.cpio")], cwd=self.tmp,
                         stdin_bytes=names)
        self.assertEqual(rc, 1)
        self.assertIn(b"lzip compression is not supported for writing", err)


if __name__ == "__main__":
    unittest.main()
