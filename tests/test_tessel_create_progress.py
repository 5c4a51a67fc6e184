#!/usr/bin/env python3
"""tessel -c reports its progress once on SIGUSR1.

The archive goes to a pipe that the test stops reading, so tessel is surely
inside the large file's data copy when the signal arrives.
"""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

BINARY_DIR = os.environ.get("CORVEX_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
TESSEL = os.path.join(BINARY_DIR, "tar", "tessel")


class CreateProgress(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tessel-progress-")
        self.size = 8 << 20
        with open(os.path.join(self.tmp, "big"), "wb") as f:
            f.write(os.urandom(self.size))

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_sigusr1_while_writing_reports_once(self):
        env = dict(os.environ, LC_ALL="C.UTF-8")
        env.pop("TAPE", None)
        proc = subprocess.Popen([TESSEL, "-cf", "-", "big"], cwd=self.tmp, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env)
        first = proc.stdout.read(64 << 10)  # then stop reading: the pipe fills
        time.sleep(0.5)
        proc.send_signal(signal.SIGUSR1)
        time.sleep(0.2)
        rest = proc.stdout.read()
        err = proc.stderr.read().decode()
        self.assertEqual(proc.wait(timeout=60), 0, err)
        archive = first + rest
        self.assertEqual(len(archive) % 10240, 0)
        m = re.fullmatch(r"In: 1 files, (\d+) bytes; Out: (\d+) bytes, compression \d+%\n"
                         r"Current: big \((\d+)/(\d+) bytes\)\n", err)
        self.assertIsNotNone(m, err)
        uncompressed, compressed, done, total = map(int, m.groups())
        self.assertEqual(total, self.size)
        self.assertGreater(done, 0)
        self.assertLess(done, total)
        # Without a compressor, Out trails In only by the block still being
        # filled.
        self.assertLessEqual(compressed, uncompressed)
        self.assertLess(uncompressed - compressed, 10240)
        self.assertLessEqual(compressed, len(archive))


if __name__ == "__main__":
    unittest.main()
