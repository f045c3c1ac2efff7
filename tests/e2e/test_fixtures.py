"""The committed MP3 fixtures and demo samples are the ones their script
makes: each matches its line in tests/fixtures/SHA256SUMS, every MP3 file of
those folders is listed, and tests/fixtures/make_fixtures.sh rebuilds them
byte for byte (needs Debian's lame and ffmpeg)."""
import glob
import hashlib
import os
import shutil
import subprocess
import unittest

from common import TempDirTest, read_bytes

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SUMS = os.path.join(TOP, "tests", "fixtures", "SHA256SUMS")
SCRIPT = os.path.join(TOP, "tests", "fixtures", "make_fixtures.sh")


def listed():
    """{path relative to the top folder: sha256} from the list."""
    sums = {}
    with open(SUMS) as f:
        for line in f:
            digest, name = line.rstrip("\n").split("  ", 1)
            sums[name] = digest
    return sums


def sha256(path):
    return hashlib.sha256(read_bytes(path)).hexdigest()


class Fixtures(TempDirTest):
    def test_committed_files_match_the_list(self):
        sums = listed()
        on_disk = sorted(os.path.relpath(p, TOP) for pattern in ("tests/fixtures/*.mp3",
                                                                  "samples/*.mp3")
                         for p in glob.glob(os.path.join(TOP, pattern)))
        self.assertEqual(sorted(sums), on_disk)
        for name, digest in sums.items():
            with self.subTest(name=name):
                self.assertEqual(sha256(os.path.join(TOP, name)), digest)

    @unittest.skipUnless(shutil.which("lame"), "lame is not installed (Debian package lame)")
    @unittest.skipUnless(shutil.which("ffmpeg"), "ffmpeg is not installed (Debian package ffmpeg)")
    def test_make_fixtures_rebuilds_them_byte_for_byte(self):
        fixtures, samples = self.path("fixtures"), self.path("samples")
        os.mkdir(fixtures)
        os.mkdir(samples)
        p = subprocess.run(["sh", SCRIPT, fixtures, samples], capture_output=True, text=True,
                           timeout=300)
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        made = {}
        for folder, prefix in ((fixtures, "tests/fixtures/"), (samples, "samples/")):
            for name in os.listdir(folder):
                made[prefix + name] = sha256(os.path.join(folder, name))
        self.assertEqual(made, listed())


if __name__ == "__main__":
    unittest.main()
