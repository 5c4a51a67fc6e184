#!/usr/bin/env python3
"""tessel's command line seen from outside: message text and exit status."""
import os
import re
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

MAN_PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "man", "tessel.1")
VERSION = "tessel 2.8.4 - corvex 2.8.4\n"


def run(args, program=TESSEL, argv0=None, cwd=None):
    env = dict(os.environ)
    env.pop("TAPE", None)
    proc = subprocess.run(
        [argv0 or program] + list(args), executable=program, capture_output=True, text=True,
        env=env, cwd=cwd, timeout=60, stdin=subprocess.DEVNULL)
    return proc.returncode, proc.stdout, proc.stderr


def man_page_options():
    """Every option spelling the man page gives in its option headings."""
    spellings = set()
    with open(MAN_PAGE) as f:
        lines = f.read().splitlines()
    for previous, line in zip(lines, lines[1:]):
        if previous.strip() != ".TP" or not line.startswith(".B"):
            continue
        text = line.replace("\\-", "-").replace("\\fR", " ").replace("\\fP", " ")
        spellings.update(re.findall(r"(?<![\w-])(--[a-z][a-z0-9-]*|-[A-Za-z])(?![\w-])", text))
    return spellings


class FatalErrors(unittest.TestCase):
    """Each is exactly one diagnostic line on standard error and status 1."""

    CASES = [
        ([], "Must specify one of -A, -c, -d, -r, -t, -u, -x, --delete"),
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
        (["-x", "--no-selinux"], "Option --no-selinux is not permitted in mode -x"),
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
        (["-x", "--exclude-tag=x"], "tessel: Option --exclude-tag=x is not supported\n"),
        (["-xQ"], "tessel: Option -Q is not supported\n"),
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
        rc, out, err = run(["--help"])
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(out.startswith("tessel: manipulate archive files\nUsage: tessel MODE "), out)
        self.assertTrue(out.endswith("\n" + VERSION), out)
        self.assertEqual(run(["-h"]), (0, out, ""))
        rc, other, _ = run(["--help"], argv0="/opt/bin/mytar")
        self.assertTrue(other.startswith("mytar(tessel): manipulate archive files\nUsage: mytar MODE "), other)

        # One line per option: every spelling the man page documents starts
        # a help row or is listed in one, every row's option is documented
        # and accepted.
        rows = [line.strip() for line in out.splitlines() if line.startswith("  -")]
        listed = set()
        for row in rows:
            spelling = re.split(r"\s{2,}", row)[0]
            listed.update(re.findall(r"(?<![\w-])(--[a-z][a-z0-9-]*|-[A-Za-z])", spelling))
        documented = man_page_options()
        self.assertGreater(len(documented), 60)
        self.assertEqual(sorted(documented - listed), [])
        # And the other way: an option that --help offers has a heading in
        # the man page.
        self.assertEqual(sorted(listed - documented), [])
        for option in sorted(o for o in listed if o.startswith("--")):
            with self.subTest(option=option):
                _, _, err = run(["-t", option])
                self.assertNotIn("is not supported", err)
                self.assertNotIn("Ambiguous", err)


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
