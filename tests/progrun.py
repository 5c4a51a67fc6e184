"""What several program tests share: where the built programs are, a runner
with a fixed locale and time zone, and scratch-file methods for fixtures.
Imported by the test_*.py scripts; runs no tests of its own."""
import os
import shutil
import subprocess

BINARY_DIR = os.environ.get("CORVEX_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
TESSEL = os.path.join(BINARY_DIR, "tar", "tessel")
PELLIN = os.path.join(BINARY_DIR, "cpio", "pellin")


def run(args, cwd=None, stdin_bytes=None):
    env = dict(os.environ, LC_ALL="C.UTF-8", TZ="UTC")
    env.pop("TAPE", None)
    proc = subprocess.run(args, cwd=cwd, input=stdin_bytes, capture_output=True, env=env,
                          timeout=300)
    return proc.returncode, proc.stdout, proc.stderr


def write(path, data=b"", mtime=None):
    """Writes `data` to `path`, making its directories, with `mtime` if given."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def can_mount():
    """True when a private mount namespace with a tmpfs can be had (root and unshare)."""
    if shutil.which("unshare") is None or os.geteuid() != 0:
        return False
    probe = subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs none /mnt"],
                           capture_output=True)
    return probe.returncode == 0


class ScratchFiles:
    """For a test class whose fixture directory is `cls.tmp`."""

    def path(self, name):
        return os.path.join(self.tmp, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)
