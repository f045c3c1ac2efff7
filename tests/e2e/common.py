"""Shared helpers for the end-to-end tests: run the real binary on copies of
the fixtures and read the results back with python3-mutagen."""
import os
import shutil
import subprocess
import tempfile
import unittest

SONOREL = os.environ.get("SONOREL", os.path.join(os.path.dirname(__file__), "../../build/sonorel"))
FIXTURES = os.environ.get("FIXTURES", os.path.join(os.path.dirname(__file__), "../fixtures"))


def run(args, cwd=None, preexec_fn=None, env=None):
    """Runs sonorel with the argument list; returns (status, stdout, stderr) as str."""
    p = subprocess.run([SONOREL] + list(args), cwd=cwd, capture_output=True,
                       preexec_fn=preexec_fn, env=env, timeout=120)
    return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


def synchsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def id3v2_header(body_size, version=4, flags=0):
    """A 10-byte ID3v2 header for a tag body of body_size bytes."""
    return b"ID3" + bytes([version, 0, flags]) + synchsafe(body_size)


def id3v1_tag(title=b"Title", artist=b"Artist", album=b"Album", year=b"2001",
              comment=b"Comment", track=1, genre=12):
    def pad(s, n):
        return s[:n].ljust(n, b"\0")
    return (b"TAG" + pad(title, 30) + pad(artist, 30) + pad(album, 30) + pad(year, 4)
            + pad(comment, 28) + b"\0" + bytes([track, genre]))


class TempDirTest(unittest.TestCase):
    """A test with a fresh temporary folder; fixture() copies a fixture into it."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="sonorel-e2e-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def fixture(self, name, new_name=None, prefix=b"", suffix=b""):
        """Copies fixture `name` (optionally with bytes before/after it) and
        returns the copy's path."""
        dst = os.path.join(self.tmp, new_name or name)
        write_bytes(dst, prefix + read_bytes(os.path.join(FIXTURES, name)) + suffix)
        return dst

    def path(self, name):
        return os.path.join(self.tmp, name)


def tag_size(data, at=0):
    """Size of the ID3v2 tag at offset `at` of `data`, with its footer (0 when none)."""
    if data[at:at + 3] != b"ID3":
        return 0
    s = data[at + 6:at + 10]
    size = 10 + ((s[0] << 21) | (s[1] << 14) | (s[2] << 7) | s[3])
    return size + (10 if data[at + 5] & 0x10 else 0)
