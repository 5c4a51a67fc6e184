#!/usr/bin/env python3
"""tessel --format shar and --format shardump end to end: the scripts are run
by sh in fresh directories and the trees they make are compared with the
originals; hostile names must not run anything. Without uudecode the dump
kind's data is decoded with binascii instead of running the script."""
import binascii
import gzip
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

BINARY_DIR = os.environ.get("CORVEX_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
TESSEL = os.path.join(BINARY_DIR, "tar", "tessel")
UUDECODE = shutil.which("uudecode")

HOSTILE_NAMES = [
    "$(touch pwned)",
    "`touch pwned`",
    "; touch pwned #",
    "a\ntouch pwned\nb",
    "'; touch pwned; '",
    "\"$(touch pwned)\"",
    "-rf",
    "-n",
    "with space",
    "tab\tname",
    "star*?[x]",
    "~tilde",
    "back\\slash",
]


def run_tessel(args, cwd):
    env = dict(os.environ)
    env.pop("TAPE", None)
    env["LC_ALL"] = "C.UTF-8"
    return subprocess.run([TESSEL] + list(args), cwd=cwd, env=env, capture_output=True, timeout=120)


def write(path, data=b"", mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


def build_tree(root, binary):
    """Text files (and binary ones when `binary`), empty files, directories,
    symbolic links, a hard link, hostile names and the end marker as content."""
    write(os.path.join(root, "top/text.txt"), b"hello\nworld\n")
    write(os.path.join(root, "top/marker"), b"SHAR_END\nXSHAR_END\nend\n`\nSHAR_END\n")
    write(os.path.join(root, "top/empty"), b"", mode=0o600)
    write(os.path.join(root, "top/long line"), b"q" * 150000 + b"\n" + b"line\n" * 30000)
    write(os.path.join(root, "top/script"), b"#!/bin/sh\necho hi\n", mode=0o755)
    # Text that does not end with a newline keeps its last byte.
    write(os.path.join(root, "top/no newline"), b"first\nlast")
    write(os.path.join(root, "top/hostile/$(touch pwned) tail"), b"x")
    write(os.path.join(root, "top/blank lines"), b"a\n\n\nb")
    os.makedirs(os.path.join(root, "top/emptydir"))
    os.makedirs(os.path.join(root, "top/a/b/c"))
    write(os.path.join(root, "top/a/b/c/deep"), b"deep\n")
    for i, name in enumerate(HOSTILE_NAMES):
        write(os.path.join(root, "top/hostile", name), b"hostile %d\n" % i)
    os.makedirs(os.path.join(root, "top/$(touch pwned) dir"))
    write(os.path.join(root, "top/$(touch pwned) dir/inside"), b"inside\n")
    os.symlink("text.txt", os.path.join(root, "top/link"))
    os.symlink("$(touch pwned)", os.path.join(root, "top/hostile link"))
    os.symlink("-n", os.path.join(root, "top/dash link"))
    os.link(os.path.join(root, "top/text.txt"), os.path.join(root, "top/hard"))
    if binary:
        write(os.path.join(root, "top/bin/all bytes"), bytes(range(256)) * 40)
        write(os.path.join(root, "top/bin/random"), os.urandom(100003), mode=0o640)
        write(os.path.join(root, "top/bin/nul"), b"\0")
        write(os.path.join(root, "top/bin/setuid"), b"\x7fELF", mode=0o4755)


def snapshot(root):
    """path -> (kind, content or target, permission bits or None)."""
    result = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                result[rel] = ("link", os.readlink(path), None)
            elif stat.S_ISDIR(st.st_mode):
                result[rel] = ("dir", None, stat.S_IMODE(st.st_mode))
            else:
                with open(path, "rb") as f:
                    result[rel] = ("file", f.read(), stat.S_IMODE(st.st_mode))
    return result


def run_script(script_path, out_dir):
    """Runs the script with sh in the empty out_dir with a plain PATH."""
    os.makedirs(out_dir)
    return subprocess.run(["sh", script_path], cwd=out_dir, capture_output=True, timeout=120,
                          env={"PATH": "/usr/bin:/bin"})


HERE_DOCUMENT = re.compile(rb"(?ms)^(uudecode -o /dev/stdout|sed 's/\^X//') > (.*?) << 'SHAR_END'\n"
                           rb"(.*?)^SHAR_END\n")


def shell_unquote(word):
    """The bytes a word of the forms the writer uses stands for: bare
    characters, '...' runs and backslash escapes."""
    out = bytearray()
    i = 0
    while i < len(word):
        c = word[i:i + 1]
        if c == b"'":
            end = word.index(b"'", i + 1)
            out += word[i + 1:end]
            i = end + 1
        elif c == b"\\":
            out += word[i + 1:i + 2]
            i += 2
        else:
            out += c
            i += 1
    return bytes(out)


def here_documents(script):
    """The here-documents of a script: (decoding command, target path, body lines)."""
    return [(m.group(1), shell_unquote(m.group(2)), m.group(3).split(b"\n")[:-1])
            for m in HERE_DOCUMENT.finditer(script)]


class SharScripts(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tessel-shar-")
        self.src = os.path.join(self.tmp, "src")
        os.makedirs(self.src)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def create(self, fmt, name, *extra):
        archive = os.path.join(self.tmp, name)
        proc = run_tessel(["--format", fmt] + list(extra) + ["-cf", archive, "top"], cwd=self.src)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(archive, "rb") as f:
            return archive, f.read()

    def assert_nothing_ran(self, out):
        for dirpath, _, filenames in os.walk(self.tmp):
            self.assertNotIn("pwned", filenames, dirpath)

    def test_text_kind_recreates_the_tree(self):
        build_tree(self.src, binary=False)
        archive, script = self.create("shar", "t.shar")
        self.assertTrue(script.startswith(b"#!/bin/sh\n# This is a shell archive\n"))
        self.assertTrue(script.endswith(b"\nexit\n"))  # never padded
        out = os.path.join(self.tmp, "out")
        proc = run_script(archive, out)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assert_nothing_ran(out)
        want = snapshot(self.src)
        got = snapshot(out)
        self.assertEqual(sorted(got), sorted(want))
        for path, (kind, content, _) in want.items():
            # The text kind restores kinds, contents and link targets, not modes.
            self.assertEqual(got[path][:2], (kind, content), path)
        self.assertEqual(os.stat(os.path.join(out, "top/hard")).st_ino,
                         os.stat(os.path.join(out, "top/text.txt")).st_ino)

    def test_text_kind_never_restores_damaged_binary_data(self):
        # NUL bytes cannot pass through a here-document: such a file is not
        # left behind damaged, and running the script says which it was.
        build_tree(self.src, binary=True)
        archive = os.path.join(self.tmp, "b.shar")
        proc = run_tessel(["--format", "shar", "-cf", archive, "top"], cwd=self.src)
        # The archive lacks their data: creation says so for each, and fails.
        self.assertEqual(proc.returncode, 1, proc.stderr)
        made = proc.stderr.decode(errors="replace")
        for name in ("all bytes", "nul"):
            self.assertIn("top/bin/%s: binary data is not carried by a text shar archive" % name,
                          made)
        self.assertNotIn("top/bin/setuid", made)
        out = os.path.join(self.tmp, "out")
        proc = run_script(archive, out)
        err = proc.stderr.decode(errors="replace")
        for name in ("all bytes", "nul"):
            path = os.path.join(out, "top/bin", name)
            self.assertFalse(os.path.exists(path), name)
            self.assertIn("top/bin/%s: binary data is not carried" % name, err)
        with open(os.path.join(out, "top/bin/setuid"), "rb") as f:
            self.assertEqual(f.read(), b"\x7fELF")  # no NUL: text enough
        with open(os.path.join(out, "top/text.txt"), "rb") as f:
            self.assertEqual(f.read(), b"hello\nworld\n")

    def test_dump_kind_recreates_data_and_modes(self):
        build_tree(self.src, binary=True)
        archive, script = self.create("shardump", "d.shar")
        self.assertTrue(script.endswith(b"\nexit\n"))
        self.assertIn(b"uudecode", script)
        if UUDECODE is None:
            self.skipTest("uudecode is not installed; the dump script is not run "
                          "(test_dump_data_decodes_with_binascii checks the data)")
        out = os.path.join(self.tmp, "out")
        proc = run_script(archive, out)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assert_nothing_ran(out)
        self.assertEqual(snapshot(out), snapshot(self.src))

    def test_dump_data_decodes_with_binascii(self):
        # Independent of uudecode: every here-document is a uuencoded body
        # that decodes to the file named on its command line.
        build_tree(self.src, binary=True)
        _, script = self.create("shardump", "d.shar")
        docs = here_documents(script)
        decoded = {}
        for command, target, body in docs:
            self.assertEqual(command, b"uudecode -o /dev/stdout")
            self.assertTrue(body[0].startswith(b"begin "), body[0])
            self.assertEqual(body[-2:], [b"`", b"end"])
            decoded[target] = b"".join(binascii.a2b_uu(line) for line in body[1:-2])
        # Every file with data exactly once per inode (a hard link carries none).
        want = {}
        for path, (kind, content, _) in snapshot(self.src).items():
            if kind == "file" and content:
                want[os.lstat(os.path.join(self.src, path)).st_ino] = content
        got = {}
        for path, data in decoded.items():
            ino = os.lstat(os.path.join(os.fsencode(self.src), path)).st_ino
            self.assertNotIn(ino, got, path)
            got[ino] = data
        self.assertEqual(got, want)

    def test_stdout_and_gzip_give_the_same_unpadded_script(self):
        build_tree(self.src, binary=False)
        _, plain = self.create("shar", "t.shar")
        proc = run_tessel(["--format", "shar", "-cf", "-", "top"], cwd=self.src)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout, plain)  # a pipe gets no padding either
        _, zipped = self.create("shar", "t.shar.gz", "-z")
        self.assertEqual(gzip.decompress(zipped), plain)

    def test_leading_dash_operands(self):
        # Names that start with '-' at the top, not below a directory.
        write(os.path.join(self.src, "-rf"), b"not an option\n")
        os.makedirs(os.path.join(self.src, "-d"))
        os.symlink("-rf", os.path.join(self.src, "-l"))
        for fmt in ("shar", "shardump"):
            if fmt == "shardump" and UUDECODE is None:
                continue
            archive = os.path.join(self.tmp, fmt + ".shar")
            proc = run_tessel(["--format", fmt, "-cf", archive, "--", "-rf", "-d", "-l"],
                              cwd=self.src)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            out = os.path.join(self.tmp, "out-" + fmt)
            proc = run_script(archive, out)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            got = snapshot(out)
            self.assertEqual(got["-rf"][:2], ("file", b"not an option\n"), fmt)
            self.assertEqual(got["-d"][0], "dir", fmt)
            self.assertEqual(got["-l"], ("link", "-rf", None), fmt)


if __name__ == "__main__":
    unittest.main()
