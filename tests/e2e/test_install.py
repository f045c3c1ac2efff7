"""Installing: CMake's install rules and `make install` put the tool and its
manual page where packagers and users expect them, and `make install` after
a build builds nothing."""
import os
import shutil
import subprocess
import unittest

from common import SONOREL, TempDirTest, read_bytes

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.dirname(os.path.abspath(SONOREL))
MANPAGE = os.path.join(TOP, "sonorel.1")


@unittest.skipUnless(os.path.exists(os.path.join(BUILD, "CMakeCache.txt")),
                     "the binary is not in a CMake build folder")
class Install(TempDirTest):
    def assertInstalled(self, prefix):
        self.assertEqual(read_bytes(os.path.join(prefix, "bin", "sonorel")), read_bytes(SONOREL))
        self.assertTrue(os.access(os.path.join(prefix, "bin", "sonorel"), os.X_OK))
        self.assertEqual(read_bytes(os.path.join(prefix, "share", "man", "man1", "sonorel.1")),
                         read_bytes(MANPAGE))
        installed = sorted(os.path.relpath(os.path.join(d, f), prefix)
                           for d, _, files in os.walk(prefix) for f in files)
        self.assertEqual(installed, ["bin/sonorel", "share/man/man1/sonorel.1"])

    @unittest.skipUnless(shutil.which("cmake"), "cmake is not installed")
    def test_cmake_install_with_a_prefix(self):
        prefix = self.path("prefix")
        p = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertInstalled(prefix)

    @unittest.skipUnless(shutil.which("make"), "make is not installed")
    def test_make_install_after_a_build_builds_nothing(self):
        stage = self.path("stage")
        args = ["make", "--no-print-directory", "-C", TOP, "BUILD_DIR=" + BUILD,
                "PREFIX=/usr", "DESTDIR=" + stage, "install"]
        # What make would run: only the install commands, no build.
        dry = subprocess.run(args + ["-n"], capture_output=True, text=True, timeout=120)
        self.assertEqual((dry.returncode, dry.stderr), (0, ""))
        commands = dry.stdout.splitlines()
        self.assertTrue(commands, dry.stdout)
        for command in commands:
            self.assertTrue(command.startswith("install "), command)
        p = subprocess.run(args, capture_output=True, text=True, timeout=120)
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        self.assertInstalled(os.path.join(stage, "usr"))


if __name__ == "__main__":
    unittest.main()
