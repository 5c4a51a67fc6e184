"""Installs the build into a temporary prefix and uses it as a C program and a
user would: the headers compile as C99 and C++, a C program builds with
pkg-config alone, and the installed programs run without a library path."""
import os
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("CORVEX_BINARY_DIR", "")
SOURCE = os.environ.get("CORVEX_SOURCE_DIR", "")
# A sanitized library needs its runtime in the programs that load it.
SANITIZE = ["-fsanitize=address,undefined"] if os.environ.get("CORVEX_SANITIZE") == "1" else []


def run(cmd, env=None, cwd=None):
    return subprocess.run(cmd, env=env, cwd=cwd, capture_output=True, text=True)


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="corvex-install-")
        r = run(["cmake", "--install", BUILD, "--prefix", cls.prefix])
        if r.returncode != 0:
            raise RuntimeError("install failed: " + r.stdout + r.stderr)
        libdir = None
        for cand in ("lib", "lib64", os.path.join("lib", "x86_64-linux-gnu")):
            if os.path.exists(os.path.join(cls.prefix, cand, "pkgconfig", "corvex.pc")):
                libdir = os.path.join(cls.prefix, cand)
        cls.libdir = libdir
        cls.env = dict(os.environ)
        cls.env.pop("LD_LIBRARY_PATH", None)
        if libdir:
            cls.env["PKG_CONFIG_PATH"] = os.path.join(libdir, "pkgconfig")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def test_installed_files(self):
        self.assertIsNotNone(self.libdir, "corvex.pc not installed")
        for rel in ("include/corvex/archive.h", "include/corvex/archive_entry.h"):
            self.assertTrue(os.path.exists(os.path.join(self.prefix, rel)), rel)
        names = os.listdir(self.libdir)
        self.assertIn("libcorvex.a", names)
        self.assertIn("libcorvex.so", names)
        self.assertTrue(any(n.startswith("libcorvex.so.") for n in names), names)
        r = run(["readelf", "-d", os.path.join(self.libdir, "libcorvex.so")])
        self.assertIn("SONAME", r.stdout)

    def test_headers_compile_as_c99_and_cxx(self):
        inc = os.path.join(self.prefix, "include", "corvex")
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "h.c")
            with open(src, "w") as f:
                f.write("#include <archive.h>\n#include <archive_entry.h>\nint main(void){return 0;}\n")
            for compiler, std, lang in (("cc", "-std=c99", "c"), ("c++", "-std=c++17", "c++")):
                r = run([compiler, std, "-x", lang, "-Wall", "-Wextra", "-pedantic", "-Werror",
                         "-I", inc, "-c", src, "-o", os.path.join(tmp, "h.o")])
                self.assertEqual(r.returncode, 0, r.stderr)

    def test_c_program_with_pkg_config(self):
        with tempfile.TemporaryDirectory() as tmp:
            flags = run(["pkg-config", "--cflags", "--libs", "corvex"], env=self.env)
            self.assertEqual(flags.returncode, 0, flags.stderr)
            exe = os.path.join(tmp, "version")
            src = os.path.join(SOURCE, "tests", "c_api", "version.c")
            r = run(["cc", "-std=c99", "-Wall", "-Wextra", src, "-o", exe] + SANITIZE +
                    flags.stdout.split(), env=self.env)
            self.assertEqual(r.returncode, 0, r.stderr)
            r = run([exe], env=self.env)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.strip(), "corvex 2.8.4 2008004")

    def test_entry_api_from_c(self):
        """Names round-trip between forms, stat records, mode texts, ACL texts,
        extended attributes and the hard-link resolver, all from C99."""
        with tempfile.TemporaryDirectory() as tmp:
            flags = run(["pkg-config", "--cflags", "--libs", "corvex"], env=self.env)
            exe = os.path.join(tmp, "entry")
            src = os.path.join(SOURCE, "tests", "c_api", "entry.c")
            r = run(["cc", "-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror", src, "-o", exe]
                    + SANITIZE + flags.stdout.split(), env=self.env)
            self.assertEqual(r.returncode, 0, r.stderr)
            r = run([exe], env=self.env)
            if r.returncode == 77:
                self.skipTest("the C.UTF-8 locale is missing")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def build_and_run_c(self, name, scratch=False):
        """Compiles tests/c_api/NAME.c as C99 against the installed library and
        runs it, with an empty scratch directory as its argument when asked."""
        with tempfile.TemporaryDirectory() as tmp:
            flags = run(["pkg-config", "--cflags", "--libs", "corvex"], env=self.env)
            exe = os.path.join(tmp, name)
            src = os.path.join(SOURCE, "tests", "c_api", name + ".c")
            r = run(["cc", "-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror", src, "-o", exe]
                    + SANITIZE + flags.stdout.split(), env=self.env)
            self.assertEqual(r.returncode, 0, r.stderr)
            args = [exe]
            if scratch:
                args.append(os.path.join(tmp, "scratch"))
                os.mkdir(args[-1])
            return run(args, env=self.env)

    def test_disk_metadata_api_from_c(self):
        """The disk reader's metadata setters and the entry's sparse map,
        from C99."""
        r = self.build_and_run_c("disk_metadata")
        if r.returncode == 77:
            self.skipTest("the temporary file system keeps neither user attributes nor holes")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_seek_callback_from_c(self):
        """A caller's seek callback makes the zip reader use the central
        directory; without one the same bytes are read as a stream."""
        r = self.build_and_run_c("seek")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout.strip(), "ok")

    def test_disk_queue_api_from_c(self):
        """The disk reader's read-ahead queue on worker threads and
        archive_write_data_from_fd, from C99."""
        r = self.build_and_run_c("disk_queue")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_compressors_from_c(self):
        """zstd, lz4, threaded gzip and xz written and read back from C99,
        with the read thread setter."""
        r = self.build_and_run_c("compression")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_disk_writer_threads_from_c(self):
        """Worker threads give the same files as the serial path; a worker's
        failure reaches archive_write_close with the entry's name."""
        r = self.build_and_run_c("write_disk_threads", scratch=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_output_thread_from_c(self):
        """The write handle's output thread writes the file the caller's
        thread would, and reports a failed write on a later call."""
        r = self.build_and_run_c("output_thread", scratch=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_installed_programs_run_without_library_path(self):
        tessel = os.path.join(self.prefix, "bin", "tessel")
        self.assertTrue(os.path.exists(tessel), "tessel not installed")
        r = run([tessel, "--version"], env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("corvex 2.8.4", r.stdout)
        man = os.path.join(self.prefix, "share", "man", "man1", "tessel.1")
        self.assertTrue(os.path.exists(man), "tessel.1 not installed")


if __name__ == "__main__":
    unittest.main()
