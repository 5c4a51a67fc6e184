#!/usr/bin/env python3
"""tessel -t and -x on ISO9660 images made by genisoimage and xorriso.

Plain, Rock Ridge (-R, -r), Joliet (-J), deep trees (relocated and not),
hard links, symbolic links, zisofs-compressed files; names, modes, times,
link targets and bytes are compared with the tree the image was made from.
"""
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

BINARY_DIR = os.environ.get("CORVEX_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
TESSEL = os.path.join(BINARY_DIR, "tar", "tessel")
GENISOIMAGE = shutil.which("genisoimage")
XORRISO = shutil.which("xorriso")

MTIME = 1262347445  # 2010-01-01 12:04:05 UTC
DEEP = "/".join("d%d" % i for i in range(1, 11))  # deeper than 8 levels: relocated


def env():
    e = dict(os.environ)
    e.pop("TAPE", None)
    e["LC_ALL"] = "C.UTF-8"
    e["TZ"] = "UTC"
    return e


def tessel(args, cwd=None, stdin=subprocess.DEVNULL):
    proc = subprocess.run([TESSEL] + list(args), cwd=cwd, capture_output=True, env=env(),
                          timeout=120, stdin=stdin)
    return proc.returncode, proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")


def make_tree(root):
    os.makedirs(os.path.join(root, "dir", "sub"))
    os.makedirs(os.path.join(root, DEEP))
    files = {
        "readme.txt": b"hello\n",
        "dir/data.bin": bytes(range(256)) * 1200,  # spans many sectors
        "dir/sub/empty": b"",
        DEEP + "/bottom.txt": b"deep down\n",
        "a rather long file name for joliet.text": b"long\n",
        "caf\u00e9.txt": b"accent\n",
    }
    for name, data in files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    os.chmod(os.path.join(root, "dir", "data.bin"), 0o751)
    os.link(os.path.join(root, "readme.txt"), os.path.join(root, "dir", "hard"))
    os.symlink("../readme.txt", os.path.join(root, "dir", "sym"))
    os.symlink("/usr/share", os.path.join(root, "abs"))
    for base, dirs, names in os.walk(root):
        for n in names + dirs:
            os.utime(os.path.join(base, n), (MTIME, MTIME), follow_symlinks=False)
    os.utime(root, (MTIME, MTIME))
    return files


def listing(image, *options):
    rc, out, err = tessel(list(options) + ["-tf", image])
    return rc, [line for line in out.splitlines() if line], err


@unittest.skipUnless(GENISOIMAGE, "genisoimage is not installed")
class GenisoimageImages(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.src = os.path.join(self.tmp, "src")
        os.mkdir(self.src)
        self.files = make_tree(self.src)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def image(self, *flags):
        path = os.path.join(self.tmp, "img%d.iso" % len(os.listdir(self.tmp)))
        subprocess.run([GENISOIMAGE, "-quiet", "-o", path] + list(flags) + [self.src], check=True,
                       capture_output=True)
        return path

    def extract(self, image, *options):
        out = os.path.join(self.tmp, "out%d" % len(os.listdir(self.tmp)))
        os.mkdir(out)
        rc, _, err = tessel(list(options) + ["-xf", image, "-C", out])
        self.assertEqual(0, rc, err)
        return out

    def test_rock_ridge_round_trip(self):
        image = self.image("-R")
        rc, names, err = listing(image)
        self.assertEqual(0, rc, err)
        self.assertEqual(".", names[0])
        self.assertNotIn("rr_moved", " ".join(names))
        for name in list(self.files) + ["dir/hard", "dir/sym", "abs", DEEP]:
            self.assertIn(name, names)
        out = self.extract(image)
        for name, data in self.files.items():
            with open(os.path.join(out, name), "rb") as f:
                self.assertEqual(data, f.read(), name)
            self.assertEqual(MTIME, int(os.stat(os.path.join(out, name)).st_mtime), name)
        self.assertEqual(0o751, stat.S_IMODE(os.stat(os.path.join(out, "dir", "data.bin")).st_mode))
        self.assertEqual("../readme.txt", os.readlink(os.path.join(out, "dir", "sym")))
        self.assertEqual("/usr/share", os.readlink(os.path.join(out, "abs")))
        self.assertEqual(os.stat(os.path.join(out, "readme.txt")).st_ino,
                         os.stat(os.path.join(out, "dir", "hard")).st_ino)

    def test_long_listing_of_rock_ridge(self):
        rc, out, err = tessel(["-tvf", self.image("-R")])
        self.assertEqual(0, rc, err)
        lines = {line.split()[-1] if "->" not in line else line.split()[-3]: line
                 for line in out.splitlines()}
        self.assertTrue(lines["dir/data.bin"].startswith("-rwxr-x--x"), lines["dir/data.bin"])
        self.assertIn("-> ../readme.txt", lines["dir/sym"])
        self.assertTrue(lines["dir"].startswith("d"))

    def test_rationalized_rock_ridge(self):
        out = self.extract(self.image("-r"))
        # -r gives every file read permission and drops write bits.
        self.assertEqual(0o555, stat.S_IMODE(os.stat(os.path.join(out, "dir", "data.bin")).st_mode))
        with open(os.path.join(out, DEEP, "bottom.txt"), "rb") as f:
            self.assertEqual(b"deep down\n", f.read())

    def test_deep_tree_without_relocation(self):
        rc, names, err = listing(self.image("-R", "-D"))
        self.assertEqual(0, rc, err)
        self.assertIn(DEEP + "/bottom.txt", names)

    def test_unpadded_deep_tree(self):
        # Without padding the relocated directory's zero-length placeholder
        # has its extent right at the end of the image.
        for source in ("file", "pipe"):
            with self.subTest(source=source):
                image = self.image("-R", "-no-pad")
                if source == "file":
                    rc, names, err = listing(image)
                else:
                    with open(image, "rb") as f:
                        rc, out, err = tessel(["-tf", "-"], stdin=f)
                    names = out.splitlines()
                self.assertEqual(0, rc, err)
                self.assertIn(DEEP + "/bottom.txt", names)
                self.assertNotIn("rr_moved", " ".join(names))
        out = self.extract(self.image("-R", "-no-pad"))
        with open(os.path.join(out, DEEP, "bottom.txt"), "rb") as f:
            self.assertEqual(b"deep down\n", f.read())

    def test_joliet_names(self):
        image = self.image("-J")
        rc, names, err = listing(image)
        self.assertEqual(0, rc, err)
        self.assertIn("a rather long file name for joliet.text", names)
        self.assertIn("caf\u00e9.txt", names)
        self.assertIn("dir/data.bin", names)
        out = self.extract(image)
        with open(os.path.join(out, "dir", "data.bin"), "rb") as f:
            self.assertEqual(self.files["dir/data.bin"], f.read())

    def test_joliet_option_negated_gives_iso_names(self):
        rc, names, err = listing(self.image("-J"), "--options", "iso9660:!joliet")
        self.assertEqual(0, rc, err)
        self.assertIn("README.TXT", names)
        self.assertNotIn("readme.txt", names)

    def test_rock_ridge_wins_over_joliet(self):
        rc, names, err = listing(self.image("-R", "-J"))
        self.assertEqual(0, rc, err)
        self.assertIn("dir/sym", names)  # Joliet has no symbolic links
        self.assertIn(DEEP + "/bottom.txt", names)

    def test_plain_iso_names(self):
        rc, names, err = listing(self.image())
        self.assertEqual(0, rc, err)
        self.assertIn("README.TXT", names)
        self.assertIn("DIR/DATA.BIN", names)

    def test_image_from_a_pipe(self):
        image = self.image("-R")
        with open(image, "rb") as f:
            rc, out, err = tessel(["-tf", "-"], stdin=f)
        self.assertEqual(0, rc, err)
        self.assertIn("dir/data.bin", out.splitlines())


@unittest.skipUnless(XORRISO, "xorriso is not installed")
class XorrisoImages(unittest.TestCase):
    def test_zisofs_files_come_out_inflated(self):
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "src")
            os.mkdir(src)
            text = b"".join(b"line %d of some text\n" % i for i in range(20000))
            files = {"text.txt": text, "zeros.bin": bytes(100000), "tiny": b"x"}
            for name, data in files.items():
                with open(os.path.join(src, name), "wb") as f:
                    f.write(data)
            image = os.path.join(tmp, "z.iso")
            subprocess.run([XORRISO, "-outdev", image, "-map", src, "/", "-set_filter_r", "--zisofs",
                            "/", "--", "-commit"], check=True, capture_output=True)
            # The image must really hold compressed data, or this tests nothing.
            with open(image, "rb") as f:
                self.assertNotIn(b"line 19999 of some text", f.read())
            rc, out, err = tessel(["-tvf", image])
            self.assertEqual(0, rc, err)
            self.assertRegex(out, r"\b%d\b.*text\.txt" % len(text))
            dest = os.path.join(tmp, "out")
            os.mkdir(dest)
            rc, _, err = tessel(["-xf", image, "-C", dest])
            self.assertEqual(0, rc, err)
            for name, data in files.items():
                with open(os.path.join(dest, name), "rb") as f:
                    self.assertEqual(data, f.read(), name)


if __name__ == "__main__":
    unittest.main()
