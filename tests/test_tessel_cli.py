#!/usr/bin/env python3
"""tessel's command line seen from outside: message text and exit status."""
import os
import subprocess
import tarfile
import tempfile
import unittest

BINARY_DIR = os.environ.get("CORVEX_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
TESSEL = os.path.join(BINARY_DIR, "tar", "tessel")

USAGE = (
    "Usage:\n"
    "  List:    tessel -tf <archive-filename>\n"
    "  Extract: tessel -xf <archive-filename>\n"
    "  Create:  tessel -cf <archive-filename> [filenames...]\n"
    "  Help:    tessel --help\n"
)

HELP_LINES = [
    "First option must be a mode specifier:",
    "  -c Create  -r Add/Replace  -t List  -u Update  -x Extract",
    "Common Options:",
    "  -b #  Use # 512-byte records per I/O block",
    "  -f <filename>  Location of archive (default /dev/tape)",
    "  -v    Verbose",
    "  -w    Interactive",
    "Create: {p} -c [options] [<file> | <dir> | @<archive> | -C <dir> ]",
    "  <file>, <dir>  add these items to archive",
    "  -z, -j, -J, --lzma, --zstd, --lz4  Compress archive with gzip/bzip2/xz/lzma/zstd/lz4",
    "  -a    Choose the compressor from the archive name's suffix",
    "  --threads=N  Threads for compression (0 = one per core, the default)",
    "  --use-compress-program='CMD [ARGS]'  Filter the archive through CMD",
    "  --format {{ustar|pax|cpio|shar}}  Select archive format",
    "  --exclude <pattern>  Skip files that match pattern",
    "  -C <dir>  Change to <dir> before processing remaining files",
    "  @<archive>  Add entries from <archive> to output",
    "List: {p} -t [options] [<patterns>]",
    "  <patterns>  If specified, list only entries that match",
    "Extract: {p} -x [options] [<patterns>]",
    "  <patterns>  If specified, extract only entries that match",
    "  -k    Keep (don't overwrite) existing files",
    "  -m    Don't restore modification times",
    "  -O    Write entries to stdout, don't restore to disk",
    "  -p    Restore permissions (including ACLs, owner, file flags)",
]
VERSION = "tessel 2.8.4 - corvex 2.8.4\n"


def run(args, program=TESSEL, argv0=None, cwd=None):
    env = dict(os.environ)
    env.pop("TAPE", None)
    proc = subprocess.run(
        [argv0 or program] + list(args), executable=program, capture_output=True, text=True,
        env=env, cwd=cwd, timeout=60, stdin=subprocess.DEVNULL)
    return proc.returncode, proc.stdout, proc.stderr


def help_text(prog, suffix=""):
    return (f"{prog}{suffix}: manipulate archive files\n"
            + "".join(line.format(p=prog) + "\n" for line in HELP_LINES) + VERSION)


class FatalErrors(unittest.TestCase):
    """Each is exactly one diagnostic line on standard error and status 1."""

    CASES = [
        ([], "Must specify one of -c, -r, -t, -u, -x"),
        (["-th"], "Option -L is not permitted in mode -t"),
        (["-c", "-x"], "Can't specify both -x and -c"),
        (["-cx"], "Can't specify both -x and -c"),
        (["-z", "-z", "-x"], "Can't specify both -z and -z"),
        (["-x", "-b", "0"], "Argument to -b is out of range (1..8192)"),
        (["-x", "-b", "8193"], "Argument to -b is out of range (1..8192)"),
        (["-t", "-o"], "Option -o is not permitted in mode -t"),
        (["-c", "-q"], "Option --fast-read is not permitted in mode -c"),
        (["-r", "-j"], "Option -j is not permitted in mode -r"),
        (["-t", "--posix"], "Option --format is not permitted in mode -t"),
        (["-x", "--exclude-from", "/nonexistent/list"],
         "Couldn't open /nonexistent/list: No such file or directory"),
    ]

    def test_messages_and_status(self):
        for args, message in self.CASES:
            with self.subTest(args=args):
                rc, out, err = run(args)
                self.assertEqual(rc, 1)
                self.assertEqual(err, f"tessel: {message}\n")
                self.assertEqual(out, "")

    def test_program_name_is_the_last_component_of_argv0(self):
        rc, _, err = run(["-cx"], argv0="/some/where/mytar")
        self.assertEqual((rc, err), (1, "mytar: Can't specify both -x and -c\n"))


class ParserErrors(unittest.TestCase):
    """The parser's warning (if any), then the usage text, then status 1."""

    CASES = [
        (["--same", "-x"], "tessel: Ambiguous option --same (matches --same-permissions and --same-owner)\n"),
        (["-x", "--verbose=1"], "tessel: Option --verbose does not allow an argument\n"),
        (["-x", "--new=1"], "tessel: Ambiguous option --new=1 (matches --newer-than and --newer-mtime-than)\n"),
        (["-x", "--nosuch"], "tessel: Option --nosuch is not supported\n"),
        (["-xf"], "tessel: Option -f requires an argument\n"),
        (["xf"], "tessel: Option f requires an argument\n"),
        (["-x", "--file"], "tessel: Option --file requires an argument\n"),
        (["-x", "-Wnosuch"], "tessel: Option -W nosuch is not supported\n"),
        (["-xQ"], ""),
    ]

    def test_warning_then_usage(self):
        for args, warning in self.CASES:
            with self.subTest(args=args):
                rc, out, err = run(args)
                self.assertEqual(rc, 1)
                self.assertEqual(err, warning + USAGE)
                self.assertEqual(out, "")


class HelpAndVersion(unittest.TestCase):
    def test_version(self):
        self.assertEqual(run(["--version"]), (0, VERSION, ""))
        # Options act as they are read: nothing after --version is looked at.
        self.assertEqual(run(["--version", "--bogus", "-cx"]), (0, VERSION, ""))

    def test_long_help(self):
        self.assertEqual(run(["--help"]), (0, help_text("tessel"), ""))
        self.assertEqual(run(["-h"]), (0, help_text("tessel"), ""))
        self.assertEqual(run(["-W", "help"]), (0, help_text("tessel"), ""))
        self.assertEqual(run(["--help"], argv0="/opt/bin/mytar"), (0, help_text("mytar", "(tessel)"), ""))


class AcceptedCommandLines(unittest.TestCase):
    """Command lines that the option checks must let through to the mode.

    What the mode then does is not this test's business; it must not be
    stopped by an option error or the usage text."""

    CASES = [
        ["-c", "-c", "-f", "/nonexistent/dir/a.tar", "x"],
        ["-zxf", "/nonexistent/a.tar"],
        ["-x", "-z", "-f", "/nonexistent/a.tar"],
        ["-c", "--form=pax", "-f", "/nonexistent/dir/a.tar", "x"],
        ["-c", "-Wformat=ustar", "-f", "/nonexistent/dir/a.tar", "x"],
        ["-c", "-b", "8192", "-f", "/nonexistent/dir/a.tar", "x"],
        ["cvf", "/nonexistent/dir/a.tar", "x"],
        ["-x", "-o", "-f", "/nonexistent/a.tar"],
        ["-c", "-o", "-f", "/nonexistent/dir/a.tar", "x"],
    ]
    OPTION_ERRORS = ("Can't specify both", "is not permitted in mode", "Usage:", "Must specify",
                     "out of range", "Ambiguous", "not supported", "requires an argument")

    def test_reaches_the_mode(self):
        for args in self.CASES:
            with self.subTest(args=args):
                rc, _, err = run(args)
                for text in self.OPTION_ERRORS:
                    self.assertNotIn(text, err)
                self.assertIn(rc, (0, 1))
                if rc == 1:
                    self.assertTrue(err.startswith("tessel: "), err)


class DelayedErrorExit(unittest.TestCase):
    def test_non_fatal_error_gives_status_one_after_the_delayed_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            archive = os.path.join(tmp, "a.tar")
            member = os.path.join(tmp, "present")
            with open(member, "w") as f:
                f.write("data\n")
            with tarfile.open(archive, "w", format=tarfile.USTAR_FORMAT) as tf:
                tf.add(member, arcname="present")
            rc, out, err = run(["-tf", archive, "present", "missing"])
            if "not implemented yet" in err:
                self.skipTest("list mode is not built yet: " + err.strip())
            self.assertEqual(out, "present\n")
            self.assertEqual(err, "tessel: missing: Not found in archive\n"
                                  "tessel: Error exit delayed from previous errors.\n")
            self.assertEqual(rc, 1)


if __name__ == "__main__":
    unittest.main()
