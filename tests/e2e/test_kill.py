"""SIGKILL, which no program can hold off, sent to a real process at many
points of a run over two large files, for each kind of change: a tag that
grows (with the ID3v1 cut), one that shrinks, a tag rewritten in its room
with the ID3v1 cut, -N, the -i patch, and an APEv2 tag after the audio
rewritten with a growing tag or alone. After the same command is run
again, each file must equal what an uninterrupted run leaves, and no
recovery record may be left beside it.

The points are system calls: strace injects SIGKILL at the entry of the
k-th call of one kind (pwrite64, fdatasync, fsync, ftruncate, unlinkat) in
the process, chosen evenly over every such call an uninterrupted run makes,
so that every step of every window of the move is hit, and the kill is
exactly where it is meant to be. A second set of kills, sent after a share
of an uninterrupted run's duration, also lands inside the calls themselves
(in the middle of a long pwrite64).

Each file is about 20 MB of MPEG frames (three windows of the move) on
/dev/shm when there is one; nothing is decoded (-f re-uses stored values,
-c, -N and -i measure nothing)."""
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest

from common import FIXTURES, SONOREL, id3v1_tag, read_bytes
from test_signals import ALBUM, OLD_ITUNNORM, STORED, TITLE, frame, tag

AUDIO = read_bytes(os.path.join(FIXTURES, "s44_stereo.mp3")) * 800  # 19.8 MB
NAMES = ("a.mp3", "b.mp3")
STRACE = shutil.which("strace")
# LeakSanitizer cannot run under ptrace: a sanitized binary that strace
# traces checks everything but leaks.
TRACED_ENV = dict(os.environ,
                  ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
# The calls a change is made of, in the process that makes it.
CALLS = ("pwrite64", "fdatasync", "fsync", "ftruncate", "unlinkat")
KILL_POINTS = 34
TIMED_KILLS = (0.1, 0.25, 0.4, 0.55, 0.7, 0.85)

def ape_tag(items):
    """An APEv2 tag with header and footer."""
    body = b"".join(struct.pack("<II", len(v), 0) + k + b"\0" + v for k, v in items)
    size, count = len(body) + 32, len(items)
    return (b"APETAGEX" + struct.pack("<IIII", 2000, size, count, 0xA0000000) + b"\0" * 8 + body
            + b"APETAGEX" + struct.pack("<IIII", 2000, size, count, 0x80000000) + b"\0" * 8)


APE_STALE = ape_tag([(b"Title", b"Interrupted"), (b"REPLAYGAIN_TRACK_GAIN", b"-20.00 dB"),
                     (b"REPLAYGAIN_TRACK_PEAK", b"0.1"), (b"MP3GAIN_MINMAX", b"120,210")])

# Each kind: what comes before and after the audio, and the arguments.
KINDS = {
    # The new iTunNORM comment grows a tag without padding: the audio moves
    # up, and -2 cuts the ID3v1 tag in the same change.
    "grow": (tag([TITLE] + STORED), id3v1_tag(), ["-f", "-I", "-2"]),
    # The tag goes with its frames: the audio moves down by 256 KiB.
    "shrink": (tag(STORED + ALBUM, padding=256 * 1024), b"", ["-c"]),
    # The comment fits the padding: the tag is rewritten where it is and
    # the ID3v1 tag cut off.
    "cut": (tag([TITLE] + STORED, padding=4096), id3v1_tag(), ["-f", "-I", "-2"]),
    "strip": (tag([TITLE] + STORED), id3v1_tag(), ["-N"]),
    "patch": (tag(STORED + [frame(b"COMM", b"\0eng" + b"iTunNORM\0" + OLD_ITUNNORM.encode())]),
              b"", ["-i"]),
    # Stale items in an APEv2 tag before the ID3v1 tag: the tag grows by the
    # comment, the audio moves up, and the APEv2 tag is rewritten after it
    # in the same change.
    "ape": (tag([TITLE] + STORED), APE_STALE + id3v1_tag(), ["-f", "-I"]),
    # The ID3v2 tag already holds the values: only the APEv2 tag (and what
    # follows it) is rewritten.
    "ape_only": (tag([TITLE] + STORED, padding=512), APE_STALE + id3v1_tag(), ["-f"]),
}


def call_points(log):
    """The calls of CALLS that the thread making the first of them made, in
    order, as (call, k): the k-th call of that name (from 1). strace counts
    calls per thread, and one thread changes the files."""
    seen = {}
    points = []
    pid = None
    for line in log.splitlines():
        m = re.match(r"(\d+)\s+(\w+)\(", line)
        if not m or m.group(2) not in CALLS:
            continue
        pid = pid or m.group(1)
        if m.group(1) != pid:
            continue
        call = m.group(2)
        seen[call] = seen.get(call, 0) + 1
        points.append((call, seen[call]))
    return points


def spread(points, count):
    """`count` points chosen evenly over `points`, the first and the last
    among them."""
    if len(points) <= count:
        return list(points)
    return [points[round(i * (len(points) - 1) / (count - 1))] for i in range(count)]


@unittest.skipUnless(STRACE, "strace is not installed")
class KillKind:
    """One kind's kills; a subclass names the kind."""
    kind = None

    def setUp(self):
        base = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
        self.tmp = tempfile.mkdtemp(prefix="sonorel-kill-", dir=base)
        self.paths = [os.path.join(self.tmp, name) for name in NAMES]
        head, tail, self.args = KINDS[self.kind]
        self.original = head + AUDIO + tail
        self.restore()
        p = subprocess.run([SONOREL] + self.args + self.paths, capture_output=True, timeout=120)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.complete = read_bytes(self.paths[0])
        self.assertNotEqual(self.complete, self.original)
        self.assertEqual(read_bytes(self.paths[1]), self.complete)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def restore(self):
        for path in self.paths:
            with open(path, "wb") as f:
                f.write(self.original)

    def check_after_rerun(self, label):
        """The same command again; then each file is the complete result and
        no record is left."""
        p = subprocess.run([SONOREL] + self.args + self.paths, capture_output=True, timeout=120)
        err = p.stderr.decode("latin-1")
        self.assertEqual(p.returncode, 0, label + ": " + err)
        for line in err.splitlines():
            self.assertRegex(line, r"^sonorel: .*: (finished the change an interrupted run had "
                                   r"begun|removed the recovery record \S+ of a change that had "
                                   r"not begun)$", label)
        for path in self.paths:
            self.assertTrue(read_bytes(path) == self.complete, "%s: %s" % (label, path))
        self.assertEqual(sorted(os.listdir(self.tmp)), sorted(NAMES), label)
        return err

    def test_sigkill_at_every_step_then_the_same_command(self):
        self.restore()
        log_path = os.path.join(self.tmp, "trace.log")
        p = subprocess.run([STRACE, "-f", "-o", log_path, "-e", "trace=" + ",".join(CALLS),
                            SONOREL] + self.args + self.paths, env=TRACED_ENV,
                           capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(log_path) as f:
            log = f.read()
        os.unlink(log_path)
        every = call_points(log)
        points = spread(every, KILL_POINTS)
        # A change that moves nothing has fewer calls: then every one is hit.
        self.assertEqual(len(points), min(len(every), KILL_POINTS))
        self.assertGreaterEqual(len(points), 12)
        finished = 0
        for call, k in points:
            label = "%s: SIGKILL at %s #%d" % (self.kind, call, k)
            self.restore()
            p = subprocess.run([STRACE, "-f", "-o", "/dev/null", "-e", "trace=" + call,
                                "-e", "inject=%s:signal=KILL:when=%d" % (call, k),
                                SONOREL] + self.args + self.paths, env=TRACED_ENV,
                               capture_output=True, timeout=120)
            # strace ends by the signal its tracee died of.
            self.assertEqual(p.returncode, -signal.SIGKILL, label)
            if "finished the change" in self.check_after_rerun(label):
                finished += 1
        # Most points fall inside a change, which the next run finishes.
        self.assertGreater(finished, len(points) // 3)

    def test_sigkill_after_a_share_of_the_run(self):
        self.restore()
        began = time.monotonic()
        subprocess.run([SONOREL] + self.args + self.paths, capture_output=True, timeout=120)
        duration = time.monotonic() - began
        for share in TIMED_KILLS:
            label = "%s: SIGKILL at %.0f%% of %.3f s" % (self.kind, share * 100, duration)
            self.restore()
            p = subprocess.Popen([SONOREL] + self.args + self.paths, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            time.sleep(share * duration)
            p.kill()
            p.wait(timeout=120)
            self.check_after_rerun(label)


class GrowKill(KillKind, unittest.TestCase):
    kind = "grow"


class ShrinkKill(KillKind, unittest.TestCase):
    kind = "shrink"


class CutKill(KillKind, unittest.TestCase):
    kind = "cut"


class StripKill(KillKind, unittest.TestCase):
    kind = "strip"


class PatchKill(KillKind, unittest.TestCase):
    kind = "patch"


class APEKill(KillKind, unittest.TestCase):
    kind = "ape"


class APEOnlyKill(KillKind, unittest.TestCase):
    kind = "ape_only"


if __name__ == "__main__":
    unittest.main()
