"""Interrupting a run through the real binary with real signals: SIGINT,
SIGTERM, SIGHUP and SIGQUIT sent to a real process while large files are
being changed, and standard output closed under it. Every file must end
byte-identical to its original or to the result of an uninterrupted run,
the files are changed in command-line order and none after the one the
signal found, the process dies by the signal it was sent (or, for a closed
pipe, exits with status 1), and the line on standard error names the last
file completed.

Each file is about 50 MB of MPEG frames (a fixture repeated) behind an
ID3v2 tag without padding, so that a tag that grows or shrinks, -N and the
ID3v1 erase move or cut the whole audio, which takes long enough for a
signal to arrive in the middle. The files live on /dev/shm when there is
one, to keep the suite fast."""
import os
import resource
import signal
import subprocess
import tempfile
import time
import unittest

from common import FIXTURES, SONOREL, id3v1_tag, id3v2_header, read_bytes, synchsafe

AUDIO = read_bytes(os.path.join(FIXTURES, "s44_stereo.mp3")) * 2048  # 50.7 MB
NAMES = ("a.mp3", "b.mp3")
TERMINATION = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)

OLD_ITUNNORM = (" 000003E8 000003E8 000009C4 000009C4 0000ABCD 0000DCBA"
                " 00008000 00008000 00001234 00004321")


def frame(frame_id, data):
    return frame_id + synchsafe(len(data)) + b"\0\0" + data


def txxx(desc, value):
    return frame(b"TXXX", b"\0" + desc + b"\0" + value)


def tag(frames, padding=0):
    body = b"".join(frames) + b"\0" * padding
    return id3v2_header(len(body)) + body


STORED = [txxx(b"replaygain_track_gain", b"-3.20 dB"),
          txxx(b"replaygain_track_peak", b"0.912345")]
ALBUM = [txxx(b"replaygain_album_gain", b"-5.50 dB"),
         txxx(b"replaygain_album_peak", b"0.750000")]
TITLE = frame(b"TIT2", b"\0Interrupted")

# Each case: what comes before and after the audio in the file as it is
# before the run, and the arguments that change it; every case changes it.
CASES = {
    # -f re-uses the stored values, so nothing is decoded; the new iTunNORM
    # comment grows the tag (no padding), the audio moves up, and -2 then
    # cuts the ID3v1 tag: the two are one change.
    "grow": (tag([TITLE] + STORED), id3v1_tag(), ["-f", "-I", "-2"]),
    # Without its ReplayGain frames the tag is empty: it goes, and the audio
    # moves down by the whole tag (256 KiB of padding).
    "shrink": (tag(STORED + ALBUM, padding=256 * 1024), b"", ["-c"]),
    "strip": (tag([TITLE] + STORED), id3v1_tag(), ["-N"]),
    # 90 bytes patched in place.
    "patch": (tag(STORED + [frame(b"COMM", b"\0eng" + b"iTunNORM\0" + OLD_ITUNNORM.encode())]),
              b"", ["-i"]),
}

# Signals spread over an uninterrupted run, as fractions of its duration.
SPREAD = [(signal.SIGINT, 0.15), (signal.SIGTERM, 0.3), (signal.SIGHUP, 0.45),
          (signal.SIGINT, 0.6), (signal.SIGTERM, 0.75), (signal.SIGHUP, 0.9)]


def interrupted_line(signum, path):
    return "sonorel: interrupted by %s after %s; no later file was changed\n" % (
        signal.Signals(signum).name, path)


class ChildSignals:
    """While it lives, a child started by this process has the termination
    signals at their default action (a shell's background child ignores
    SIGINT, nohup SIGHUP; Python may have any of them blocked), unless named
    in `ignored`. Set here rather than in a preexec function, which would
    make every start a fork of this large process."""

    def __init__(self, ignored=()):
        self.ignored = ignored

    def __enter__(self):
        self.saved = {s: signal.getsignal(s) for s in TERMINATION}
        for signum in TERMINATION:
            signal.signal(signum, signal.SIG_IGN if signum in self.ignored else signal.SIG_DFL)
        self.mask = signal.pthread_sigmask(signal.SIG_UNBLOCK, TERMINATION)

    def __exit__(self, *exc):
        signal.pthread_sigmask(signal.SIG_SETMASK, self.mask)
        for signum, handler in self.saved.items():
            signal.signal(signum, handler)


def process_state(pid):
    """The state letter of /proc/PID/stat ("R", "S", "T", "Z", ...)."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def signature(path):
    """Length, first and last 64 KiB: enough to tell the states of a file
    apart while it is being changed."""
    size = os.stat(path).st_size
    with open(path, "rb") as f:
        head = f.read(65536)
        f.seek(max(0, size - 65536))
        tail = f.read()
    return size, head, tail


def signature_of(data):
    return len(data), data[:65536], data[-65536:]


class SignalTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        # No core file from the SIGQUIT rows.
        resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))

    def setUp(self):
        base = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
        self.tmp = tempfile.mkdtemp(prefix="sonorel-signals-", dir=base)
        self.paths = [os.path.join(self.tmp, name) for name in NAMES]
        self.buffers = {}

    def tearDown(self):
        for name in os.listdir(self.tmp):
            os.unlink(os.path.join(self.tmp, name))
        os.rmdir(self.tmp)

    def prepare(self, case):
        """Makes the case's original files; returns the original bytes, the
        bytes an uninterrupted run leaves, and that run's duration from its
        start to its end."""
        head, tail, args = CASES[case]
        self.original = head + AUDIO + tail
        self.restore()
        began = time.monotonic()
        p = self.start(case)
        _, err = p.communicate(timeout=120)
        duration = time.monotonic() - began
        self.assertEqual((p.returncode, err), (0, b""), case)
        complete = read_bytes(self.paths[0])
        self.assertNotEqual(complete, self.original, case)
        self.assertEqual(self.states(self.original, complete), ["complete"] * len(NAMES), case)
        return self.original, complete, duration

    def restore(self):
        """Every file back to the original bytes; written over the old ones,
        which is quicker than a new file."""
        for path in self.paths:
            fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
            try:
                os.pwrite(fd, self.original, 0)
                os.ftruncate(fd, len(self.original))
            finally:
                os.close(fd)

    def start(self, case, ignored=(), stdout=subprocess.DEVNULL, extra=()):
        with ChildSignals(ignored):
            return subprocess.Popen([SONOREL] + list(extra) + CASES[case][2] + self.paths,
                                    stdout=stdout, stderr=subprocess.PIPE)

    def states(self, original, complete):
        states = []
        for path in self.paths:
            with open(path, "rb", buffering=0) as f:
                size = os.fstat(f.fileno()).st_size
                if size not in (len(original), len(complete)):
                    states.append("broken")
                    continue
                # One buffer per length, read into again and again: a new
                # 50 MB object per look costs more than the comparison.
                if size not in self.buffers:
                    self.buffers[size] = bytearray(size)
                data = self.buffers[size]
                self.assertEqual(f.readinto(data), size)
            states.append("original" if data == original else
                          "complete" if data == complete else "broken")
        return states

    def check_order(self, states, label):
        """Nothing broken, and the files changed in order: no complete file
        after an untouched one. Returns the number of complete files."""
        self.assertNotIn("broken", states, label)
        done = states.count("complete")
        self.assertEqual(states, ["complete"] * done + ["original"] * (len(states) - done), label)
        return done

    def check_interrupted(self, states, status, stderr, signum, label):
        """A run sent `signum` died by it. When the signal came during a
        change, the one line names the last file completed and no later file
        was changed; outside a change the run ended at once, silently."""
        done = self.check_order(states, label)
        self.assertEqual(status, -signum, label)
        if stderr:
            self.assertGreater(done, 0, label)
            self.assertEqual(stderr, interrupted_line(signum, self.paths[done - 1]), label)

    def stop_in_first_change(self, p, original, complete):
        """Stops the child with SIGSTOP, again and again, until it is caught
        with the first file neither original nor complete: inside that file's
        change. True with the child left stopped there; False when it ended
        first."""
        outside = (signature_of(original), signature_of(complete))
        while True:
            os.kill(p.pid, signal.SIGSTOP)
            while process_state(p.pid) not in ("T", "t", "Z"):
                pass
            if process_state(p.pid) == "Z":
                return False
            if signature(self.paths[0]) not in outside:
                return True
            os.kill(p.pid, signal.SIGCONT)
            time.sleep(0.0005)

    def test_signals_spread_over_a_run_leave_every_file_original_or_complete(self):
        for case in CASES:
            original, complete, duration = self.prepare(case)
            killed = 0
            for signum, at in SPREAD:
                label = "%s: %s at %.0f%% of %.4f s" % (case, signal.Signals(signum).name,
                                                       at * 100, duration)
                self.restore()
                began = time.monotonic()
                p = self.start(case)
                time.sleep(max(0.0, began + at * duration - time.monotonic()))
                p.send_signal(signum)
                _, err = p.communicate(timeout=120)
                states = self.states(original, complete)
                if p.returncode == 0:
                    # The signal came as the process was ending.
                    self.assertEqual((err, states), (b"", ["complete"] * len(NAMES)), label)
                else:
                    self.check_interrupted(states, p.returncode, err.decode(), signum, label)
                    killed += 1
            self.assertGreater(killed, 0, "%s: every run was over before its signal" % case)

    def test_a_signal_during_a_change_waits_for_the_file_then_ends_the_run(self):
        # (case, signal, ignored by the child): a signal the child was started
        # ignoring (nohup, a background job) must not stop it.
        rows = [("grow", signal.SIGINT, False), ("grow", signal.SIGTERM, False),
                ("grow", signal.SIGHUP, True), ("shrink", signal.SIGHUP, False),
                ("shrink", signal.SIGQUIT, False), ("strip", signal.SIGINT, False),
                ("strip", signal.SIGTERM, False), ("strip", signal.SIGINT, True)]
        prepared = {}
        for case, signum, ignored in rows:
            label = "%s: %s%s" % (case, signal.Signals(signum).name, " ignored" if ignored else "")
            if case not in prepared:
                prepared[case] = self.prepare(case)
            original, complete, _ = prepared[case]
            self.original = original
            for _ in range(5):
                self.restore()
                p = self.start(case, ignored=(signum,) if ignored else ())
                caught = self.stop_in_first_change(p, original, complete)
                if caught:
                    os.kill(p.pid, signum)
                    os.kill(p.pid, signal.SIGCONT)
                _, err = p.communicate(timeout=120)
                if caught:
                    break
                self.assertEqual((p.returncode, err), (0, b""), label)
            else:
                self.fail("%s: the run was never caught inside its first change" % label)
            states = self.states(original, complete)
            if ignored:
                self.assertEqual((p.returncode, err, states),
                                 (0, b"", ["complete"] * len(NAMES)), label)
            else:
                self.assertEqual((p.returncode, err.decode(), states),
                                 (-signum, interrupted_line(signum, self.paths[0]),
                                  ["complete", "original"]), label)

    def test_standard_output_closed_stops_the_run_after_a_whole_file(self):
        original, complete, _ = self.prepare("grow")
        stopped = ("sonorel: could not write to standard output; stopped after %s; "
                   "no later file was changed\n")

        # Closed from the start: the first report line fails, the run stops
        # after the analysis of the first file, and no file is changed.
        self.restore()
        read_end, write_end = os.pipe()
        os.close(read_end)
        p = self.start("grow", stdout=write_end, extra=["-V"])
        os.close(write_end)
        _, err = p.communicate(timeout=120)
        self.assertEqual((p.returncode, err.decode(), self.states(original, complete)),
                         (1, stopped % self.paths[0], ["original", "original"]))

        # Closed by the reader right before the first file's change, whose
        # "Erasing old id3v1 tag." line comes between the new tag and the
        # ID3v1 cut: the file is still completed, and the run stops after it.
        self.restore()
        p = self.start("grow", stdout=subprocess.PIPE, extra=["-V"])
        for line in p.stdout:
            if line == b"Added new iTunNORM tag\n":
                break
        p.stdout.close()
        p.stdout = None
        _, err = p.communicate(timeout=120)
        done = self.check_order(self.states(original, complete), "closed before the first change")
        self.assertGreater(done, 0)
        self.assertEqual((p.returncode, err.decode()), (1, stopped % self.paths[done - 1]))


if __name__ == "__main__":
    unittest.main()
