#!/usr/bin/env python3
"""compress (.Z) streams between tessel/pellin and independent peers.

There is no compress program here, so the peers are gzip (which decodes .Z
streams) and a small LZW encoder and decoder written below from the .Z
format alone: magic 1F 9D, a flags byte (maximum code width, 0x80 block
mode), codes of 9 bits and up packed least significant bit first in groups
of eight, each group padded out at a clear code or a change of width.

The encoder is checked against gzip first, so a fault in the encoder is not
mistaken for a fault in tessel. Then streams it makes at every code width
from 9 to 16 bits, without block mode, and with clear codes in odd places,
are listed and extracted by tessel; and tessel's and pellin's -Z output is
decoded by gzip and by the decoder here.
"""
import io
import os
import random
import shutil
import tarfile
import tempfile
import unittest

from progrun import TESSEL, PELLIN, run

CLEAR = 256


def lzw_compress(data, max_bits=16, block_mode=True, clear_after=()):
    """Encodes `data`. `clear_after` holds code counts (codes emitted so far,
    clear codes included) after which a clear code is forced; block mode
    only."""
    out = bytearray([0x1F, 0x9D, max_bits | (0x80 if block_mode else 0)])
    first_free = 257 if block_mode else 256
    limit = 1 << max_bits
    state = {"bits": 9, "maxcode": 511, "group": [], "emitted": 0}

    def flush_group(pad_to_width):
        group, bits = state["group"], state["bits"]
        value = 0
        for i, code in enumerate(group):
            value |= code << (i * bits)
        length = bits if pad_to_width else (len(group) * bits + 7) // 8
        out.extend(value.to_bytes(length, "little"))
        state["group"] = []

    def emit(code, next_free):
        state["group"].append(code)
        state["emitted"] += 1
        if len(state["group"]) == 8:
            flush_group(True)
        if code == CLEAR and block_mode:
            if state["group"]:
                flush_group(True)
            state["bits"], state["maxcode"] = 9, 511
        elif next_free > state["maxcode"]:
            if state["group"]:
                flush_group(True)
            state["bits"] += 1
            state["maxcode"] = limit if state["bits"] == max_bits else (1 << state["bits"]) - 1

    if not data:
        return bytes(out)
    table = {}
    next_free = first_free
    clears = set(clear_after)
    prefix = data[0]
    for c in data[1:]:
        key = (prefix, c)
        if key in table:
            prefix = table[key]
            continue
        emit(prefix, next_free)
        if next_free < limit:
            table[key] = next_free
            next_free += 1
        prefix = c
        if block_mode and state["emitted"] in clears:
            table.clear()
            next_free = first_free
            emit(CLEAR, next_free)
    emit(prefix, next_free)
    if state["group"]:
        flush_group(False)
    return bytes(out)


def lzw_decompress(stream):
    """Decodes a .Z stream; returns (data, number of clear codes seen)."""
    if stream[:2] != b"\x1f\x9d":
        raise ValueError("bad magic")
    max_bits, block_mode = stream[2] & 0x1F, bool(stream[2] & 0x80)
    body = stream[3:]
    total_bits = len(body) * 8
    limit = 1 << max_bits
    free = 257 if block_mode else 256
    bits, maxcode = 9, 511
    pos = section_start = 0
    table = {c: bytes([c]) for c in range(256)}
    previous = None
    out = bytearray()
    clears = 0

    def align(pos, start, width):
        group = width * 8
        return start + -(-(pos - start) // group) * group

    while True:
        if free > maxcode:
            pos = section_start = align(pos, section_start, bits)
            bits += 1
            maxcode = limit if bits == max_bits else (1 << bits) - 1
        if pos + bits > total_bits:
            break
        start = pos >> 3
        code = (int.from_bytes(body[start:start + 3], "little") >> (pos & 7)) & ((1 << bits) - 1)
        pos += bits
        if block_mode and code == CLEAR:
            clears += 1
            pos = section_start = align(pos, section_start, bits)
            bits, maxcode, free, previous = 9, 511, 257, None
            continue
        if previous is None:
            if code >= 256:
                raise ValueError("first code %d is not a byte" % code)
            entry = table[code]
        elif code < free and code in table:
            entry = table[code]
        elif code == free:
            entry = previous + previous[:1]
        else:
            raise ValueError("code %d beyond the table (next free %d)" % (code, free))
        out += entry
        if previous is not None and free < limit:
            table[free] = previous + entry[:1]
            free += 1
        previous = entry
    return bytes(out), clears


def gzip_decode(stream):
    return run(["gzip", "-dc"], stdin_bytes=stream)


def sample(size, seed):
    rng = random.Random(seed)
    parts = []
    while sum(map(len, parts)) < size:
        if rng.random() < 0.5:
            parts.append(b"line %d of the sample text, repeated now and then\n" % rng.randrange(500))
        else:
            parts.append(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40))))
    return b"".join(parts)[:size]


class IndependentCodec(unittest.TestCase):
    """The test's own encoder and decoder against gzip, the real peer."""

    @classmethod
    def setUpClass(cls):
        if shutil.which("gzip") is None:
            raise unittest.SkipTest("gzip is not installed")

    def test_encoder_output_is_accepted_by_gzip(self):
        data = sample(60_000, 1)
        cases = [(bits, True, ()) for bits in range(9, 17)]
        cases += [(12, False, ()), (16, False, ()), (16, True, (3, 100, 300, 1000))]
        for bits, block, clears in cases:
            with self.subTest(bits=bits, block=block, clears=clears):
                stream = lzw_compress(data, bits, block, clears)
                rc, out, err = gzip_decode(stream)
                self.assertEqual(rc, 0, err)
                self.assertEqual(out, data)
                self.assertEqual(lzw_decompress(stream)[0], data)


class TesselReadsZ(unittest.TestCase):
    """Streams from the independent encoder, read by tessel with no flag."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tessel-dotz-")
        cls.members = {
            "tree/": None,
            "tree/notes.txt": sample(40_000, 2),
            "tree/random.bin": random.Random(3).randbytes(70_000),
            "tree/zeros.bin": bytes(50_000),
            "tree/empty": b"",
        }
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as tf:
            for name, data in cls.members.items():
                info = tarfile.TarInfo(name.rstrip("/"))
                info.mtime = 1_600_000_000
                if data is None:
                    info.type, info.mode = tarfile.DIRTYPE, 0o755
                    tf.addfile(info)
                else:
                    info.size, info.mode = len(data), 0o644
                    tf.addfile(info, io.BytesIO(data))
        cls.tar_bytes = buf.getvalue()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def check_stream(self, stream, label):
        path = os.path.join(self.tmp, label + ".tar.Z")
        with open(path, "wb") as f:
            f.write(stream)
        rc, out, err = run([TESSEL, "-tf", path])
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.decode().splitlines(), list(self.members))
        dest = os.path.join(self.tmp, label)
        os.makedirs(dest)
        rc, out, err = run([TESSEL, "-xf", path, "-C", dest])
        self.assertEqual(rc, 0, err)
        for name, data in self.members.items():
            if data is not None:
                with open(os.path.join(dest, name), "rb") as f:
                    self.assertEqual(f.read(), data, name)

    def test_every_code_width(self):
        for bits in range(9, 17):
            with self.subTest(bits=bits):
                self.check_stream(lzw_compress(self.tar_bytes, bits), "bits%d" % bits)

    def test_without_block_mode(self):
        # The width grows in the middle of a group of codes here; the rest of
        # the group is padding.
        for bits in (9, 12, 16):
            with self.subTest(bits=bits):
                self.check_stream(lzw_compress(self.tar_bytes, bits, block_mode=False),
                                  "noblock%d" % bits)

    def test_clear_codes_mid_stream(self):
        cases = {
            "early": (3,),             # inside the first group of 9-bit codes
            "after_restart": (2, 5),   # a second clear while still at 9 bits
            "wider": (300, 1500),      # at 10 and 11 bits
            "many": tuple(range(50, 20000, 997)),
        }
        for label, clears in cases.items():
            with self.subTest(label=label):
                stream = lzw_compress(self.tar_bytes, 16, True, clears)
                self.assertEqual(lzw_decompress(stream)[1], len(clears))
                self.check_stream(stream, "clear_" + label)

    def test_damaged_streams_fail_with_a_message(self):
        good = lzw_compress(self.tar_bytes, 16)
        # A code above the next free code: 9 bits of 0x1FF right after two
        # literal codes.
        beyond = bytearray(lzw_compress(b"ab", 16))
        beyond = bytes(beyond[:3]) + (ord("a") | ord("b") << 9 | 0x1FF << 18).to_bytes(4, "little")
        cases = [
            ("truncated", good[:len(good) // 2], "Truncated"),
            ("beyond_table", beyond, "Invalid compressed data"),
            ("wide_codes", b"\x1f\x9d\x91" + good[3:], "17-bit codes"),
        ]
        for label, stream, message in cases:
            with self.subTest(label=label):
                path = os.path.join(self.tmp, "bad_" + label + ".Z")
                with open(path, "wb") as f:
                    f.write(stream)
                rc, out, err = run([TESSEL, "-tf", path])
                self.assertEqual(rc, 1)
                self.assertIn(message, err.decode())


class WritersMakeZ(unittest.TestCase):
    """tessel -cZ and pellin -oZ, decoded by gzip and by the decoder here."""

    @classmethod
    def setUpClass(cls):
        for tool in ("gzip", "tar"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(tool + " is not installed")
        cls.tmp = tempfile.mkdtemp(prefix="tessel-dotz-w-")
        tree = os.path.join(cls.tmp, "tree")
        os.makedirs(os.path.join(tree, "sub", "deeper"))
        cls.files = {
            "tree/a.txt": sample(120_000, 4),
            # Random bytes fill the dictionary and make the writer restart it.
            "tree/sub/random.bin": random.Random(5).randbytes(1_200_000),
            "tree/sub/deeper/same.bin": b"x" * 300_000,
            "tree/empty": b"",
        }
        for name, data in cls.files.items():
            with open(os.path.join(cls.tmp, name), "wb") as f:
                f.write(data)
        cls.names = sorted(["tree", "tree/sub", "tree/sub/deeper"] + list(cls.files))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def check_tar_listing(self, tar_bytes):
        rc, out, err = run(["tar", "-tf", "-"], stdin_bytes=tar_bytes)
        self.assertEqual(rc, 0, err)
        self.assertEqual(sorted(n.rstrip("/") for n in out.decode().splitlines()), self.names)

    def test_tessel_cZ_through_gzip_and_tar(self):
        rc, stream, err = run([TESSEL, "-cZf", "-", "tree"], cwd=self.tmp)
        self.assertEqual(rc, 0, err)
        self.assertEqual(stream[:3], b"\x1f\x9d\x90")
        rc, tar_bytes, err = gzip_decode(stream)
        self.assertEqual(rc, 0, err)
        self.check_tar_listing(tar_bytes)
        decoded, clears = lzw_decompress(stream)
        self.assertEqual(decoded, tar_bytes)
        self.assertGreater(clears, 0)
        with tarfile.open(fileobj=io.BytesIO(decoded)) as tf:
            for name, data in self.files.items():
                self.assertEqual(tf.extractfile(name).read(), data, name)

    def test_tessel_cZf_file_reads_back(self):
        path = os.path.join(self.tmp, "a.tar.Z")
        rc, out, err = run([TESSEL, "-cZf", path, "tree"], cwd=self.tmp)
        self.assertEqual(rc, 0, err)
        with open(path, "rb") as f:
            rc, tar_bytes, err = gzip_decode(f.read())
        self.assertEqual(rc, 0, err)
        self.check_tar_listing(tar_bytes)
        rc, out, err = run([TESSEL, "-tf", path])
        self.assertEqual(rc, 0, err)
        self.assertEqual(sorted(n.rstrip("/") for n in out.decode().splitlines()), self.names)
        dest = os.path.join(self.tmp, "out")
        os.makedirs(dest)
        rc, out, err = run([TESSEL, "-xf", path, "-C", dest])
        self.assertEqual(rc, 0, err)
        for name, data in self.files.items():
            with open(os.path.join(dest, name), "rb") as f:
                self.assertEqual(f.read(), data, name)

    def test_pellin_oZ(self):
        names = "".join(n + "\n" for n in self.names).encode()
        rc, stream, err = run([PELLIN, "-oZ"], cwd=self.tmp, stdin_bytes=names)
        self.assertEqual(rc, 0, err)
        rc, cpio_bytes, err = gzip_decode(stream)
        self.assertEqual(rc, 0, err)
        self.assertEqual(lzw_decompress(stream)[0], cpio_bytes)
        if shutil.which("cpio"):
            rc, out, err = run(["cpio", "-it"], stdin_bytes=cpio_bytes)
            self.assertEqual(rc, 0, err)
            self.assertEqual(sorted(out.decode().splitlines()), self.names)
        rc, out, err = run([PELLIN, "-it"], stdin_bytes=stream)
        self.assertEqual(rc, 0, err)
        self.assertEqual(sorted(out.decode().splitlines()), self.names)


if __name__ == "__main__":
    unittest.main()
