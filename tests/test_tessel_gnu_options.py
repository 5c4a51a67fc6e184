#!/usr/bin/env python3
"""tessel's command line as GNU tar users type it: options anywhere, the
GNU-style options, and the modes -A, -d, --delete and -W. Where GNU tar takes
the same command line, it runs on its own copy of the same tree and the two
results are compared."""
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

from progrun import write

BINARY_DIR = os.environ.get("CORVEX_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
TESSEL = os.path.join(BINARY_DIR, "tar", "tessel")
PELLIN = os.path.join(BINARY_DIR, "cpio", "pellin")
GNU_TAR = shutil.which("tar")
CACHE_SIGNATURE = b"Signature: 8a477f597d28d172789f06886806bc55\n"


def run(program, args, cwd, env_extra=None):
    env = dict(os.environ)
    env.pop("TAPE", None)
    env.pop("POSIXLY_CORRECT", None)
    env["LC_ALL"] = "C"
    env.update(env_extra or {})
    proc = subprocess.run([program] + list(args), capture_output=True, cwd=cwd, env=env, timeout=120,
                          stdin=subprocess.DEVNULL)
    err = proc.stderr.decode("utf-8", "replace")
    if program == GNU_TAR:
        err = err.replace(GNU_TAR + ":", "tar:")
    return proc.returncode, proc.stdout.decode("utf-8", "replace"), err


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def names(archive):
    with tarfile.open(archive) as tf:
        return sorted(m.name.rstrip("/") for m in tf.getmembers())


def make_tree(root):
    """A small source tree with something for each exclusion option."""
    write(os.path.join(root, "d/a.c"), b"int a;\n", mtime=1_000_000_000)
    write(os.path.join(root, "d/a.o"), b"\x7fELF", mtime=1_000_000_000)
    write(os.path.join(root, "d/sub/s"), b"sub\n", mtime=1_000_000_000)
    write(os.path.join(root, "d/.git/HEAD"), b"ref\n")
    write(os.path.join(root, "d/.gitignore"), b"*.o\n")
    write(os.path.join(root, "d/CVS/Root"), b"cvs\n")
    write(os.path.join(root, "d/cache/CACHEDIR.TAG"), CACHE_SIGNATURE + b"# a cache\n")
    write(os.path.join(root, "d/cache/blob"), b"cached\n")
    write(os.path.join(root, "d/cache/inner/deep"), b"deeper\n")
    write(os.path.join(root, "d/notcache/CACHEDIR.TAG"), b"Signature: wrong\n")
    write(os.path.join(root, "d/notcache/kept"), b"kept\n")
    write(os.path.join(root, "-dash"), b"dash\n")
    write(os.path.join(root, "sub2/b"), b"b\n")
    write(os.path.join(root, "list1"), b"d/a.c\n")
    write(os.path.join(root, "sub2/list2"), b"b\n")


class Workspace(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def tree(self, name):
        """A fresh copy of the fixture tree at root/name."""
        make_tree(self.path(name))
        return self.path(name)


class CommandLineOrder(Workspace):
    """Options anywhere: each command line creates the archive named, with
    the members named, as GNU tar's own reading of it does."""

    # (arguments, members; GNU tar: None when it reads the line the same way
    # (checked against it), else the reason it is not compared)
    CASES = [
        (["-cf", "x.tar", "d/sub", "-v"], ["d/sub", "d/sub/s"], None),
        (["-c", "d/sub", "-f", "x.tar"], ["d/sub", "d/sub/s"], None),
        (["cvf", "x.tar", "d/sub"], ["d/sub", "d/sub/s"], None),
        (["-cf", "x.tar", "--", "-dash"], ["-dash"], None),
        (["-cf", "x.tar", "-", "-C", "sub2", "b"], None, "'-' is standard input here"),
        (["-cf", "x.tar", "d/a.c", "-C", "sub2", "b", "-C", "..", "--", "-dash"], ["-dash", "b", "d/a.c"],
         None),
        (["-cf", "x.tar", "d/a.c", "-C", "sub2", "b"], ["b", "d/a.c"], None),
        # -T lists are read from the starting directory, their names from the -C in force.
        (["-cf", "x.tar", "-T", "list1", "-C", "sub2", "-T", "sub2/list2"], ["b", "d/a.c"], None),
        (["-cf", "x.tar", "-C", "sub2", "b", "-T", "sub2/list2"], ["b", "b"], None),
        (["--file=x.tar", "d/sub", "--create"], ["d/sub", "d/sub/s"], None),
        # Exclusions apply to the whole command line wherever they stand.
        (["-cf", "x.tar", "d", "--exclude", "*.o", "--exclude-vcs", "--exclude-caches-all", "-v"],
         ["d", "d/a.c", "d/notcache", "d/notcache/CACHEDIR.TAG", "d/notcache/kept", "d/sub", "d/sub/s"],
         "GNU tar refuses exclusions after the names"),
    ]

    def test_table(self):
        for args, members, gnu_note in self.CASES:
            if members is None:
                continue
            with self.subTest(args=args):
                here = self.tree("t%d" % self.CASES.index((args, members, gnu_note)))
                rc, _, err = run(TESSEL, args, here)
                self.assertEqual(rc, 0, err)
                self.assertEqual(names(os.path.join(here, "x.tar")), members)
                if gnu_note is None and GNU_TAR is not None:
                    there = self.tree("g%d" % self.CASES.index((args, members, gnu_note)))
                    grc, _, gerr = run(GNU_TAR, args, there)
                    self.assertEqual(grc, 0, gerr)
                    self.assertEqual(names(os.path.join(there, "x.tar")), members)

    def test_posixly_correct_keeps_the_strict_order(self):
        here = self.tree("p")
        rc, _, err = run(TESSEL, ["-cf", "x.tar", "d/sub", "-v", "-C", "sub2", "b"], here,
                         {"POSIXLY_CORRECT": "1"})
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith("tessel: -v: Cannot stat: No such file or directory\n"), err)
        self.assertEqual(names(os.path.join(here, "x.tar")), ["b", "d/sub", "d/sub/s"])

    def test_extract_with_options_after_the_names(self):
        here = self.tree("e")
        self.assertEqual(run(TESSEL, ["-cf", "x.tar", "d/sub", "d/a.c"], here)[0], 0)
        os.mkdir(os.path.join(here, "out"))
        rc, _, err = run(TESSEL, ["-x", "d/sub", "-f", "x.tar", "-C", "out"], here)
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(os.path.exists(os.path.join(here, "out/d/sub/s")))
        self.assertFalse(os.path.exists(os.path.join(here, "out/d/a.c")))

    def test_unknown_options_are_named(self):
        for args, message in [(["-c", "--foo"], "tessel: Option --foo is not supported\n"),
                              (["-cQ"], "tessel: Option -Q is not supported\n")]:
            with self.subTest(args=args):
                rc, _, err = run(TESSEL, args, self.root)
                self.assertEqual(rc, 1)
                self.assertTrue(err.startswith(message + "Usage:\n"), err)


@unittest.skipIf(GNU_TAR is None, "GNU tar is not installed")
class ExclusionsLikeGnuTar(Workspace):
    def test_same_members_as_gnu_tar(self):
        for option in ["--exclude-vcs", "--exclude-caches", "--exclude-caches-under", "--exclude-caches-all"]:
            with self.subTest(option=option):
                results = []
                for program, name in [(TESSEL, "t" + option), (GNU_TAR, "g" + option)]:
                    here = self.tree(name)
                    rc, _, err = run(program, ["-cf", "x.tar", option, "d"], here)
                    self.assertEqual(rc, 0, err)
                    results.append(names(os.path.join(here, "x.tar")))
                self.assertEqual(results[0], results[1])
                # The wrongly signed tag never excludes.
                self.assertIn("d/notcache/kept", results[0])

    def test_vcs_ignore_files(self):
        # Shell patterns of .gitignore, .bzrignore and .hgignore, matched
        # against last elements only ("/x" and "sub/x" never match).
        results = []
        for program, name in [(TESSEL, "t"), (GNU_TAR, "g")]:
            here = self.path(name)
            for path, data in [("d/a.o", b"a"), ("d/a.c", b"c"), ("d/sub/b.o", b"b"),
                               ("d/sub/deep/c.o", b"c"), ("d/build/out", b"o"), ("d/x/y", b"y"),
                               ("d/sub/x/z", b"z"), ("d/sub/t.tmp", b"t"),
                               ("d/.gitignore", b"*.o\nbuild\n# comment\n\n/x\nsub/x\n"),
                               ("d/.hgignore", b"syntax: glob\n*.c\n"),
                               ("d/sub/.bzrignore", b"*.tmp\n")]:
                write(os.path.join(here, path), data)
            rc, _, err = run(program, ["-cf", "x.tar", "--exclude-vcs-ignores", "d"], here)
            self.assertEqual(rc, 0, err)
            results.append(names(os.path.join(here, "x.tar")))
        self.assertEqual(results[0], results[1])
        self.assertEqual(results[0], ["d", "d/.gitignore", "d/.hgignore", "d/sub", "d/sub/.bzrignore",
                                      "d/sub/deep", "d/sub/x", "d/sub/x/z", "d/x", "d/x/y"])

    def test_transform_and_newer(self):
        for args in (["--transform", "s/^d/D/", "d/sub"], ["--xform=s,a\\.c,b.c,;s/^d/e/", "d/a.c"],
                     ["--transform=s/s/S/g", "d/sub"], ["--transform=s/[ab]/<&>/g;s/^/top\\//", "d/a.c"],
                     ["-N", "2010-01-01", "d/sub", "d/a.c", "d/.gitignore"],
                     ["--after-date=2010-01-01", "d/a.c", "d/.gitignore"],
                     # A date starting with '.' or '/' is a file's modification time.
                     ["--newer", "./d/a.c", "d/.gitignore", "d/sub"]):
            with self.subTest(args=args):
                results = []
                for program, name in [(TESSEL, "t"), (GNU_TAR, "g")]:
                    here = self.tree(name + str(len(results)) + args[0].strip("-=,"))
                    rc, _, err = run(program, ["-cf", "x.tar"] + args, here)
                    self.assertEqual(rc, 0, err)
                    with tarfile.open(os.path.join(here, "x.tar")) as tf:
                        results.append(sorted(m.name.rstrip("/") for m in tf.getmembers() if m.isfile()))
                self.assertEqual(results[0], results[1])

    def test_wildcards(self):
        for program, name in [(TESSEL, "t"), (GNU_TAR, "g")]:
            with self.subTest(program=program):
                here = self.path(name)
                write(os.path.join(here, "a*b"), b"1")
                write(os.path.join(here, "axb"), b"2")
                self.assertEqual(run(program, ["-cf", "x.tar", "a*b", "axb"], here)[0], 0)
                self.assertEqual(run(program, ["-tf", "x.tar", "--wildcards", "a*b"], here)[:2],
                                 (0, "a*b\naxb\n"))
                self.assertEqual(run(program, ["-tf", "x.tar", "--no-wildcards", "a*b"], here)[:2],
                                 (0, "a*b\n"))
                rc, out, _ = run(program, ["-tf", "x.tar", "--no-wildcards", "a?b"], here)
                self.assertNotEqual(rc, 0)
                self.assertEqual(out, "")


class VcsIgnoreSemantics(Workspace):
    """What --exclude-vcs-ignores does beyond shell patterns: .cvsignore
    names apply to their own directory only; regular expressions (.hgignore
    by default, "RE:" in .bzrignore) are extended ones searched for in the
    last element of a name."""

    def test_cvs_scope_and_regular_expressions(self):
        for path, data in [("d/sub/keep", b"k"), ("d/sub/more/keep", b"k"), ("d/sub/other", b"o"),
                           ("d/zz", b"z"), ("d/z9", b"z"), ("d/deep/f", b"f"), ("d/kept", b"k"),
                           ("d/sub/.cvsignore", b"keep  other\n"),
                           ("d/.hgignore", b"# regular expressions first\n^z+$\nsyntax: glob\nz?\n"),
                           ("d/.bzrignore", b"RE:^d.+p$\nRE:(\n")]:
            write(self.path(path), data)
        rc, _, err = run(TESSEL, ["-cf", "x.tar", "--exclude-vcs-ignores", "d"], self.root)
        self.assertEqual(rc, 0, err)
        self.assertIn("invalid regular expression '(' left out", err)
        self.assertEqual(names(self.path("x.tar")),
                         ["d", "d/.bzrignore", "d/.hgignore", "d/kept", "d/sub", "d/sub/.cvsignore",
                          "d/sub/more", "d/sub/more/keep"])


@unittest.skipIf(GNU_TAR is None, "GNU tar is not installed")
class ExtractOptionsLikeGnuTar(Workspace):
    """Each option extracts over an existing file; the file's contents and
    the exit status are GNU tar's."""

    # (options, the existing file is newer than the archived one, expected contents)
    CASES = [
        (["--skip-old-files"], False, b"disk\n"),
        (["--skip-old-files"], True, b"disk\n"),
        (["--keep-newer-files"], True, b"disk\n"),
        (["--keep-newer-files"], False, b"archived\n"),
        (["--overwrite"], True, b"archived\n"),
    ]

    def test_table(self):
        for options, disk_newer, contents in self.CASES:
            with self.subTest(options=options, disk_newer=disk_newer):
                for program, name in [(TESSEL, "t"), (GNU_TAR, "g")]:
                    here = self.path(name + "-".join(options) + str(disk_newer))
                    write(os.path.join(here, "e/f"), b"archived\n", mtime=1_500_000_000)
                    self.assertEqual(run(program, ["-cf", "y.tar", "e"], here)[0], 0)
                    write(os.path.join(here, "e/f"), b"disk\n",
                          mtime=1_600_000_000 if disk_newer else 1_400_000_000)
                    rc, _, err = run(program, ["-xf", "y.tar"] + options, here)
                    self.assertEqual(rc, 0, (program, err))
                    with open(os.path.join(here, "e/f"), "rb") as f:
                        self.assertEqual(f.read(), contents, program)

    def test_conflicts(self):
        for options in (["-k", "--overwrite"], ["--overwrite", "--skip-old-files"],
                        ["--keep-newer-files", "--overwrite"]):
            for program in (TESSEL, GNU_TAR):
                with self.subTest(options=options, program=program):
                    rc, _, err = run(program, ["-xf", "y.tar"] + options, self.root)
                    self.assertNotEqual(rc, 0)
                    self.assertIn("cannot be used with", err)

    def test_one_top_level(self):
        for program, name in [(TESSEL, "t"), (GNU_TAR, "g")]:
            with self.subTest(program=program):
                here = self.path(name)
                write(os.path.join(here, "e/f"), b"f")
                write(os.path.join(here, "e/f2"), b"f2")
                if program == TESSEL:  # GNU tar leaves hard-link targets outside the directory
                    os.link(os.path.join(here, "e/f"), os.path.join(here, "e/hard"))
                self.assertEqual(run(program, ["-cf", "pkg-1.0.tar", "e"], here)[0], 0)
                os.mkdir(os.path.join(here, "out"))
                cases = [(["--one-top-level"], "pkg-1.0/e/f"), (["--one-top-level=top"], "top/e/f"),
                         (["--one-top-level=e"], "e/f")]  # already under the directory
                for options, where in cases:
                    rc, _, err = run(program, ["-xf", "../pkg-1.0.tar"] + options, os.path.join(here, "out"))
                    self.assertEqual(rc, 0, err)
                    self.assertTrue(os.path.isfile(os.path.join(here, "out", where)), (options, where))
                    if program == TESSEL:
                        hard = os.path.join(os.path.dirname(os.path.join(here, "out", where)), "hard")
                        self.assertEqual(os.stat(hard).st_ino, os.stat(os.path.join(here, "out", where)).st_ino)
                shutil.copy(os.path.join(here, "pkg-1.0.tar"), os.path.join(here, "plain.bin"))
                rc, _, err = run(program, ["-xf", "plain.bin", "--one-top-level"], here)
                self.assertNotEqual(rc, 0)
                self.assertIn("Cannot deduce top-level directory name", err)


class CheckpointsAndTotals(Workspace):
    def setUp(self):
        super().setUp()
        write(self.path("big"), bytes(range(256)) * 1200)  # 307200 bytes: 31 records with headers

    @unittest.skipIf(GNU_TAR is None, "GNU tar is not installed")
    def test_write_checkpoints_like_gnu_tar(self):
        rc, _, err = run(TESSEL, ["-cf", "x.tar", "--checkpoint=10", "--checkpoint-action=echo", "big"], self.root)
        grc, _, gerr = run(GNU_TAR, ["-cf", "g.tar", "--checkpoint=10", "big"], self.root)
        self.assertEqual((rc, grc), (0, 0))
        self.assertEqual(err.replace("tessel:", "tar:"), gerr)
        self.assertEqual(err, "".join("tessel: Write checkpoint %d\n" % n for n in (10, 20, 30)))

    @unittest.skipIf(GNU_TAR is None, "GNU tar is not installed")
    def test_every_written_record_counts(self):
        # The end marker and a last short record are records too: one dot per
        # record, as GNU tar prints, for an archive whose end lands exactly on
        # a record, one that ends short of it and one smaller than a record.
        write(self.path("exact"), b"e" * (10240 * 3 - 512 - 1024))
        write(self.path("small"), b"s" * 100)
        for operand in ["big", "exact", "small"]:
            with self.subTest(operand=operand):
                dots = []
                for program in (TESSEL, GNU_TAR):
                    rc, _, err = run(program, ["-cf", "-", "--checkpoint=1", "--checkpoint-action=dot",
                                               operand], self.root)
                    self.assertEqual(rc, 0, err)
                    dots.append(err)
                self.assertEqual(dots[0], dots[1])
                self.assertGreater(len(dots[0]), 0)

    @unittest.skipIf(GNU_TAR is None, "GNU tar is not installed")
    def test_every_read_record_counts(self):
        # Reading counts the end marker and a last short record as well: the
        # same dots as GNU tar extracting the same archive.
        write(self.path("exact"), b"e" * (10240 * 3 - 512 - 1024))
        write(self.path("small"), b"s" * 100)
        for operand in ["big", "exact", "small"]:
            with self.subTest(operand=operand):
                archive = self.path(operand + ".tar")
                rc, _, err = run(GNU_TAR, ["-cf", archive, operand], self.root)
                self.assertEqual(rc, 0, err)
                dots = []
                for program in (TESSEL, GNU_TAR):
                    target = self.path("%s-%s" % (operand, os.path.basename(program)))
                    os.mkdir(target)
                    rc, out, err = run(program, ["-xf", archive, "-C", target, "--checkpoint=1",
                                                 "--checkpoint-action=dot"], self.root)
                    self.assertEqual((rc, err), (0, ""))
                    dots.append(out)
                self.assertEqual(dots[0], dots[1])
                self.assertGreater(len(dots[0]), 0)

    def test_dots_and_read_checkpoints(self):
        rc, out, err = run(TESSEL, ["-cf", "x.tar", "--checkpoint=5", "--checkpoint-action=dot", "big"], self.root)
        self.assertEqual((rc, out, err), (0, "......", ""))
        os.mkdir(self.path("out"))
        rc, _, err = run(TESSEL, ["-xf", "x.tar", "-C", "out", "--checkpoint=10"], self.root)
        self.assertEqual(rc, 0)
        self.assertEqual(err, "".join("tessel: Read checkpoint %d\n" % n for n in (10, 20, 30)))

    def test_totals_on_every_mode(self):
        size = 512 + 307200 + 1024  # header, data, end marker
        rc, _, err = run(TESSEL, ["-cf", "x.tar", "--totals", "big"], self.root)
        self.assertEqual((rc, err), (0, "Total bytes written: %d\n" % os.path.getsize(self.path("x.tar"))))
        os.mkdir(self.path("out"))
        for args in (["-xf", "x.tar", "-C", "out", "--totals"], ["-tf", "x.tar", "--totals"]):
            with self.subTest(args=args):
                rc, _, err = run(TESSEL, args, self.root)
                self.assertEqual((rc, err), (0, "Total bytes read: %d\n" % size))


class Concatenate(Workspace):
    def setUp(self):
        super().setUp()
        write(self.path("a/one"), b"1" * 700)
        write(self.path("b/two"), b"2" * 10000)
        write(self.path("c/three"), b"3")
        for name in "abc":
            self.assertEqual(run(TESSEL, ["-cf", name + ".tar", name], self.root)[0], 0)

    def test_appends_the_members(self):
        shutil.copy(self.path("a.tar"), self.path("x.tar"))
        rc, _, err = run(TESSEL, ["-Af", "x.tar", "b.tar", "c.tar"], self.root)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(names(self.path("x.tar")), ["a", "a/one", "b", "b/two", "c", "c/three"])
        with tarfile.open(self.path("x.tar")) as tf:
            self.assertEqual(tf.extractfile("b/two").read(), b"2" * 10000)
        self.assertEqual(os.path.getsize(self.path("x.tar")) % 10240, 0)
        if GNU_TAR is not None:  # one archive to GNU tar too, without --ignore-zeros
            rc, out, err = run(GNU_TAR, ["-tf", "x.tar"], self.root)
            self.assertEqual((rc, out, err), (0, "a/\na/one\nb/\nb/two\nc/\nc/three\n", ""))

    def test_refusals(self):
        subprocess.run(["gzip", "-k", self.path("b.tar")], check=True)
        before = read_bytes(self.path("a.tar"))
        cases = [
            (["-Af", "a.tar", "a.tar"], "tessel: a.tar: file is the archive; not dumped\n"),
            (["-Af", "a.tar", "b.tar.gz"], "tessel: b.tar.gz: Cannot edit a compressed archive in place\n"),
            (["-Azf", "a.tar", "b.tar"], "tessel: Cannot concatenate a compressed archive\n"),
            (["-Af", "a.tar", "missing.tar"], "tessel: Cannot open missing.tar: No such file or directory\n"),
            (["-Af", "a.tar", "-C", "b", "b.tar"], "tessel: -C and -T are not supported with -A\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, _, err = run(TESSEL, args, self.root)
                self.assertEqual(rc, 1)
                self.assertTrue(err.startswith(message), err)
                self.assertEqual(read_bytes(self.path("a.tar")), before)


class Delete(Workspace):
    def setUp(self):
        super().setUp()
        write(self.path("d/keep1"), b"k" * 3000)
        write(self.path("d/gone/x"), b"x" * 20000)
        write(self.path("d/gone/y"), b"y")
        write(self.path("d/" + "long" * 40), b"long name\n")  # needs an extension header
        write(self.path("d/keep2"), b"K" * 100000)
        self.assertEqual(run(TESSEL, ["-cf", "x.tar", "d"], self.root)[0], 0)

    def contents(self, archive):
        with tarfile.open(archive) as tf:
            return {m.name.rstrip("/"): tf.extractfile(m).read() if m.isfile() else None for m in tf}

    def test_removes_members_and_directories_with_their_contents(self):
        before = self.contents(self.path("x.tar"))
        rc, _, err = run(TESSEL, ["--delete", "-f", "x.tar", "d/gone", "d/" + "long" * 40], self.root)
        self.assertEqual((rc, err), (0, ""))
        after = self.contents(self.path("x.tar"))
        expected = {k: v for k, v in before.items() if not k.startswith("d/gone") and "long" not in k}
        self.assertEqual(after, expected)
        self.assertEqual(os.path.getsize(self.path("x.tar")) % 10240, 0)
        if GNU_TAR is not None:  # the edited archive is sound for GNU tar too
            rc, out, err = run(GNU_TAR, ["-tf", "x.tar"], self.root)
            self.assertEqual((rc, err), (0, ""))
            self.assertEqual(sorted(n.rstrip("/") for n in out.splitlines()), sorted(after))

    def test_exclude_protects_and_unmatched_names_fail(self):
        rc, _, err = run(TESSEL, ["--delete", "-f", "x.tar", "d/gone", "--exclude", "d/gone/y", "nosuch"], self.root)
        self.assertEqual(rc, 1)
        self.assertIn("tessel: nosuch: Not found in archive\n", err)
        self.assertEqual(sorted(n for n in self.contents(self.path("x.tar")) if "gone" in n), ["d/gone/y"])

    def test_nothing_named_changes_nothing(self):
        before = read_bytes(self.path("x.tar"))
        self.assertEqual(run(TESSEL, ["--delete", "-f", "x.tar"], self.root), (0, "", ""))
        self.assertEqual(read_bytes(self.path("x.tar")), before)

    def test_damaged_and_foreign_files_are_left_alone(self):
        with open(self.path("x.tar"), "rb") as f:
            head = f.read(5000)
        write(self.path("cut.tar"), head)
        subprocess.run(["zip", "-qr", self.path("d.zip"), "d"], cwd=self.root, check=True)
        for name, message in [("cut.tar", "tessel: cut.tar: Truncated"),
                              ("d.zip", "tessel: d.zip: Unrecognized archive format")]:
            with self.subTest(name=name):
                before = read_bytes(self.path(name))
                rc, _, err = run(TESSEL, ["--delete", "-f", name, "d/keep1"], self.root)
                self.assertEqual(rc, 1)
                self.assertTrue(err.startswith(message), err)
                self.assertEqual(read_bytes(self.path(name)), before)

    def test_only_regular_files(self):
        os.mkfifo(self.path("fifo"))
        self.assertEqual(run(TESSEL, ["--delete", "-f", "fifo", "d"], self.root),
                         (1, "", "tessel: Cannot delete from fifo: not a regular file\n"))
        self.assertEqual(run(TESSEL, ["-Af", "fifo", "x.tar"], self.root),
                         (1, "", "tessel: Cannot concatenate to fifo: not a regular file\n"))

    def test_compressed_archives_are_refused(self):
        self.assertEqual(run(TESSEL, ["-czf", "x.tgz", "d"], self.root)[0], 0)
        before = read_bytes(self.path("x.tgz"))
        for args, message in [(["--delete", "-f", "x.tgz", "d/keep1"], "tessel: x.tgz: Cannot edit a compressed archive in place\n"),
                              (["--delete", "-zf", "x.tgz", "d/keep1"], "tessel: Cannot delete from a compressed archive\n")]:
            with self.subTest(args=args):
                self.assertEqual(run(TESSEL, args, self.root), (1, "", message))
                self.assertEqual(read_bytes(self.path("x.tgz")), before)


    def pipe(self, program, args, source):
        """Runs `program` with the file `source` on standard input; returns
        the status, standard output as bytes and standard error."""
        with open(self.path(source), "rb") as f:
            proc = subprocess.run([program] + args, stdin=f, capture_output=True, cwd=self.root,
                                  timeout=120, env=dict(os.environ, LC_ALL="C"))
        return proc.returncode, proc.stdout, proc.stderr.decode("utf-8", "replace")

    def test_from_standard_input_to_standard_output(self):
        """With -f - the archive streams through: the chosen members (their
        extension headers with them) are left out, the rest is copied as it
        came; what GNU tar writes for the same command, byte for byte."""
        write(self.path("d/big"), bytes(range(256)) * 40000)  # 10 MB, streamed, not held
        self.assertEqual(run(TESSEL, ["-cf", "x.tar", "d"], self.root)[0], 0)
        before = self.contents(self.path("x.tar"))
        cases = [
            (["d/gone", "d/" + "long" * 40], lambda k: k.startswith("d/gone") or "long" in k),
            (["d/big"], lambda k: k == "d/big"),
            (["--exclude", "d/gone/y", "d/gone"], lambda k: k.startswith("d/gone") and k != "d/gone/y"),
            ([], lambda k: False),
        ]
        for names_, goes in cases:
            with self.subTest(names=names_):
                rc, out, err = self.pipe(TESSEL, ["--delete", "-f", "-"] + names_, "x.tar")
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(len(out) % 10240, 0)
                write(self.path("out.tar"), out)
                self.assertEqual(self.contents(self.path("out.tar")),
                                 {k: v for k, v in before.items() if not goes(k)})
                # (GNU tar does not let --exclude keep a member --delete names.)
                if GNU_TAR is not None and names_ and "--exclude" not in names_:
                    rc, theirs, _ = self.pipe(GNU_TAR, ["--delete", "-f", "-"] + names_, "x.tar")
                    self.assertEqual(rc, 0)
                    self.assertEqual(out, theirs)

    def test_from_standard_input_failures(self):
        rc, out, err = self.pipe(TESSEL, ["--delete", "-vf", "-", "d/keep1", "nosuch"], "x.tar")
        self.assertEqual(rc, 1)
        self.assertIn("d d/keep1\n", err)
        self.assertIn("tessel: nosuch: Not found in archive\n", err)
        with open(self.path("x.tar"), "rb") as f:
            write(self.path("cut.tar"), f.read(5000))
        self.assertEqual(run(TESSEL, ["-czf", "x.tgz", "d"], self.root)[0], 0)
        write(self.path("empty.tar"), b"")
        self.assertEqual(self.pipe(TESSEL, ["--delete", "-f", "-", "d/keep1"], "empty.tar"),
                         (1, b"", "tessel: d/keep1: Not found in archive\n"
                                  "tessel: Error exit delayed from previous errors.\n"))
        for source, message in [("cut.tar", "tessel: Truncated"),
                                ("x.tgz", "tessel: Cannot delete from a compressed archive")]:
            with self.subTest(source=source):
                rc, _, err = self.pipe(TESSEL, ["--delete", "-f", "-", "d/keep1"], source)
                self.assertEqual(rc, 1)
                self.assertTrue(err.startswith(message), err)


class Compare(Workspace):
    """-d: each change to the disk gives GNU tar's report, exit status 1."""

    def setUp(self):
        super().setUp()
        self.build()

    def build(self):
        write(self.path("d/f"), b"hello\n", mtime=1_000_000_000)
        write(self.path("d/g"), b"same\n", mtime=1_000_000_000)
        os.chmod(self.path("d/g"), 0o644)
        os.symlink("f", self.path("d/link"))
        os.link(self.path("d/f"), self.path("d/hard"))

    def change(self, what):
        p = self.path
        if what == "contents":
            write(p("d/g"), b"SAME\n", mtime=1_000_000_000)
        elif what == "size":
            write(p("d/g"), b"longer\n", mtime=1_000_000_000)
        elif what == "mtime":
            os.utime(p("d/g"), (2_000_000_000, 2_000_000_000))
        elif what == "mode":
            os.chmod(p("d/g"), 0o600)
        elif what == "owner":
            os.chown(p("d/g"), 4242, 4343)
        elif what == "symlink":
            os.unlink(p("d/link"))
            os.symlink("g", p("d/link"))
        elif what == "type":
            os.unlink(p("d/g"))
            os.mkdir(p("d/g"))
        elif what == "missing":
            os.unlink(p("d/g"))
        elif what == "unlinked":
            os.unlink(p("d/hard"))
            write(p("d/hard"), b"hello\n", mtime=1_000_000_000)

    CASES = [
        ("contents", "d/g: Contents differ\n", ""),
        ("size", "d/g: Size differs\n", ""),
        ("mtime", "d/g: Mod time differs\n", ""),
        ("mode", "d/g: Mode differs\n", ""),
        ("owner", "d/g: Uid differs\nd/g: Gid differs\n", ""),
        ("symlink", "d/link: Symlink differs\n", ""),
        ("type", "d/g: File type differs\n", ""),
        ("missing", "", "d/g: Warning: Cannot stat: No such file or directory\n"),
        ("unlinked", None, ""),
    ]

    def test_table(self):
        for what, out_expected, err_expected in self.CASES:
            if what == "owner" and os.geteuid() != 0:
                continue  # changing a file's owner needs root
            with self.subTest(what=what):
                shutil.rmtree(self.path("d"))
                self.build()
                for program in ([TESSEL] + ([GNU_TAR] if GNU_TAR else [])):
                    self.assertEqual(run(program, ["-cf", "x.tar", "d"], self.root)[0], 0)
                    self.assertEqual(run(program, ["-df", "x.tar"], self.root), (0, "", ""), program)
                self.change(what)
                rc, out, err = run(TESSEL, ["-df", "x.tar"], self.root)
                self.assertEqual(rc, 1)
                if out_expected is not None:
                    self.assertEqual(out, out_expected)
                else:
                    self.assertRegex(out, r"^d/(hard|f): Not linked to d/(f|hard)\n$")
                self.assertTrue(err.startswith("tessel: " + err_expected) if err_expected else
                                err == "tessel: Error exit delayed from previous errors.\n", err)
                if GNU_TAR is not None:
                    grc, gout, gerr = run(GNU_TAR, ["-df", "x.tar"], self.root)
                    self.assertEqual((grc, gout), (1, out))
                    if err_expected:
                        self.assertTrue(gerr.startswith("tar: " + err_expected), gerr)

    def test_verbose_names_and_patterns(self):
        self.assertEqual(run(TESSEL, ["-cf", "x.tar", "d"], self.root)[0], 0)
        self.change("mtime")
        rc, out, _ = run(TESSEL, ["-dvf", "x.tar", "d/g", "d/f"], self.root)
        self.assertEqual(rc, 1)
        self.assertEqual(sorted(out.splitlines()), ["d/f", "d/g", "d/g: Mod time differs"])


class Verify(Workspace):
    def test_verify_after_create(self):
        write(self.path("d/f"), b"f" * 5000)
        write(self.path("d/sub/g"), b"g")
        rc, out, err = run(TESSEL, ["-cWf", "x.tar", "d"], self.root)
        self.assertEqual((rc, out, err), (0, "", ""))
        rc, out, _ = run(TESSEL, ["-cvWf", "x.tar", "-C", "d", "sub"], self.root)
        self.assertEqual(rc, 0)
        self.assertEqual(out, "Verify sub/\nVerify sub/g\n")
        if GNU_TAR is not None:  # GNU tar lists the members on standard output first
            rc, out, _ = run(GNU_TAR, ["-cvWf", "g.tar", "-C", "d", "sub"], self.root)
            self.assertEqual(rc, 0)
            self.assertEqual([line for line in out.splitlines() if line.startswith("Verify")],
                             ["Verify sub/", "Verify sub/g"])

    def test_names_the_disk_no_longer_has_fail(self):
        # The leading '/' is gone from the stored names, so, as with GNU tar,
        # verification from another directory cannot find them.
        write(self.path("d/f"), b"f")
        os.mkdir(self.path("elsewhere"))
        rc, _, err = run(TESSEL, ["-cWf", "x.tar", self.path("d/f")], self.path("elsewhere"))
        self.assertEqual(rc, 1)
        self.assertIn("Warning: Cannot stat: No such file or directory", err)


class Messages(Workspace):
    def test_failures_name_the_reason(self):
        os.mkdir(self.path("dir"))
        cases = [
            (TESSEL, ["-tf", "missing.tar"], b"",
             "tessel: Error opening archive: Failed to open 'missing.tar': No such file or directory\n"),
            (TESSEL, ["-tf", "dir"], b"",
             "tessel: Error opening archive: Error reading 'dir': Is a directory\n"),
            (TESSEL, ["-cf", "nodir/x.tar", "dir"], b"",
             "tessel: Failed to open 'nodir/x.tar': No such file or directory\n"),
            (PELLIN, ["-o", "-F", "out.cpio"], b"missing\n",
             "pellin: Can't lstat missing: No such file or directory\n"),
        ]
        for program, args, stdin, message in cases:
            with self.subTest(args=args):
                proc = subprocess.run([program] + args, input=stdin, capture_output=True, cwd=self.root,
                                      timeout=60)
                self.assertNotEqual(proc.returncode, 0)
                self.assertTrue(proc.stderr.decode().startswith(message), proc.stderr)


if __name__ == "__main__":
    unittest.main()
