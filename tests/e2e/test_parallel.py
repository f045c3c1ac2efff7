"""Measuring on every processor changes nothing that the tool prints or
writes: each run below is made twice, on two copies of the same files, once
pinned to one processor and once on all the processors the test may use, and
both streams, the exit status and every file afterwards must be the same."""
import os
import random
import shutil
import subprocess
import unittest

from mutagen.id3 import ID3, TIT2, TXXX

from common import (FIXTURES, SONOREL, TempDirTest, id3v1_tag, id3v2_header, read_bytes,
                    write_bytes)
from test_analysis import frame_offsets

ALLOWED = sorted(os.sched_getaffinity(0))


def pinned():
    os.sched_setaffinity(0, {ALLOWED[0]})


def fixture_bytes(name):
    return read_bytes(os.path.join(FIXTURES, name))


def garbled(frames):
    """s44_stereo with a forbidden bit rate in `frames` frame headers (see
    tests/e2e/test_analysis.py): 11 give 24 decoding errors, 12 give 25."""
    data = bytearray(fixture_bytes("s44_stereo.mp3"))
    for offset in frame_offsets(data)[2:2 + 2 * frames:2]:
        data[offset + 2] |= 0xF0
    return bytes(data)


def store_values(path, track_gain, track_peak, album_gain=None, album_peak=None):
    tag = ID3()
    tag.add(TIT2(encoding=3, text="t"))
    tag.add(TXXX(encoding=0, desc="replaygain_track_gain", text=track_gain))
    tag.add(TXXX(encoding=0, desc="replaygain_track_peak", text=track_peak))
    if album_gain is not None:
        tag.add(TXXX(encoding=0, desc="replaygain_album_gain", text=album_gain))
        tag.add(TXXX(encoding=0, desc="replaygain_album_peak", text=album_peak))
    tag.save(path, v2_version=4, padding=lambda info: 200)


def damaged(data, start, every, count, run):
    """`count` runs of `run` pseudo-random bytes, `every` bytes apart."""
    out = bytearray(data)
    rng = random.Random(start)
    for k in range(count):
        at = start + k * every
        out[at:at + run] = rng.randbytes(len(out[at:at + run]))
    return bytes(out)


def repeated(name, times):
    return fixture_bytes(name) * times


# Files long enough to be decoded in pieces on idle processors (the
# processors left over when fewer files than processors are measured).
LONG_FILES = {
    # An ID3v2 tag before and an ID3v1 tag after: the byte limit ends inside
    # the last piece.
    "long44.mp3": id3v2_header(500) + bytes(500) + repeated("s44_stereo.mp3", 8) + id3v1_tag(),
    "long_damaged.mp3": damaged(damaged(repeated("s44_stereo.mp3", 6), 3000, 9000, 12, 40),
                                20000, 13001, 5, 3),
    # Its mono frames last: a mono frame with a stereo one after it is never
    # cut, and a stream with too few cuts is not split at all.
    "long_rates.mp3": repeated("loud44.mp3", 3) + repeated("s22_stereo.mp3", 3)
    + repeated("s44_stereo.mp3", 2) + repeated("s48_mono.mp3", 3),
    "long22.mp3": repeated("s22_stereo.mp3", 8),
    "long11.mp3": repeated("s11_mono.mp3", 30),
    "long_layer2.mp3": repeated("l2_stereo.mp3", 4),
    # A tag that claims more than the file holds: nothing is decoded.
    "long_overclaim.mp3": id3v2_header(2000000) + repeated("s44_stereo.mp3", 4),
}
LONG = sorted(LONG_FILES)


# The fixture set: file name -> bytes, or a callable that makes the file.
def make_set(folder):
    noise = random.Random(8).randbytes(3 * 1024 * 1024)
    files = {
        "a44.mp3": fixture_bytes("s44_stereo.mp3"),
        "noise.mp3": noise,  # thousands of decoding errors
        "loud44.mp3": fixture_bytes("loud44.mp3"),
        "m48.mp3": fixture_bytes("s48_mono.mp3"),
        # A rate change inside the file, and its end at the next file's rate.
        "joined.mp3": fixture_bytes("s44_stereo.mp3") + fixture_bytes("s48_mono.mp3"),
        "b48.mp3": fixture_bytes("s48_mono.mp3"),
        "e24.mp3": garbled(11),
        "e25.mp3": garbled(12),
        "s22.mp3": fixture_bytes("s22_stereo.mp3"),
        "tagged.mp3": id3v2_header(300) + bytes(300) + fixture_bytes("s8_mono.mp3"),
        "s32.mp3": fixture_bytes("s32_stereo.mp3"),
        "r1.mp3": fixture_bytes("s44_stereo.mp3"),
        "r2.mp3": fixture_bytes("loud44.mp3"),
        "empty.mp3": b"",
    }
    files.update(LONG_FILES)
    for name, data in files.items():
        write_bytes(os.path.join(folder, name), data)
    store_values(os.path.join(folder, "r1.mp3"), "-1.25 dB", "0.5", "-3.00 dB", "0.9")
    store_values(os.path.join(folder, "r2.mp3"), "+2.00 dB", "0.75", "-3.00 dB", "0.9")
    store_values(os.path.join(folder, "tagged.mp3"), "+1.00 dB", "0.25")


MEASURED = ["a44.mp3", "noise.mp3", "loud44.mp3", "m48.mp3", "joined.mp3", "b48.mp3",
            "e24.mp3", "e25.mp3", "s22.mp3", "tagged.mp3", "s32.mp3", "r1.mp3", "r2.mp3"]

# (label, arguments): the runs, in order, on the same two folders, so that
# later runs see what the earlier ones wrote.
RUNS = [
    ("display", ["-d"] + MEASURED),
    ("album display verbose", ["-d", "-a", "-V"] + MEASURED),
    ("album forced", ["-a", "-F"] + MEASURED),
    ("reuse", ["-f", "-V"] + MEASURED),
    ("reuse album", ["-f", "-a"] + MEASURED),
    ("reuse album, all stored", ["-f", "-a", "r1.mp3", "r2.mp3"]),
    ("album gain given, reuse", ["-f", "-g", "-4"] + MEASURED),
    ("rate change order", ["-a", "m48.mp3", "joined.mp3", "a44.mp3", "joined.mp3", "b48.mp3"]),
    ("missing in the middle", ["-a"] + MEASURED[:5] + ["missing.mp3"] + MEASURED[5:]),
    ("empty in the middle", ["-a", "-V"] + MEASURED[:4] + ["empty.mp3"] + MEASURED[4:]),
    ("clear", ["-c", "-V"] + MEASURED),
    ("gate", ["-a", "-V", "e25.mp3", "e24.mp3", "a44.mp3", "e25.mp3"]),
    ("plain", MEASURED),
    # One file, a few, many: decoded in pieces where processors idle.
    ("one long file", ["-d", "long44.mp3"]),
    ("one damaged long file", ["-d", "-V", "long_damaged.mp3"]),
    ("noise alone", ["-d", "noise.mp3"]),
    ("album of three long files", ["-a", "-V", "long44.mp3", "long_rates.mp3", "long22.mp3"]),
    ("long and short files", ["-a", "-V"] + LONG + MEASURED[:4]),
    ("long files written", ["-a"] + LONG),
    ("nuke", ["-N"] + MEASURED[:6]),
]


def run_in(folder, args, preexec_fn=None):
    p = subprocess.run([SONOREL] + args, cwd=folder, capture_output=True,
                       preexec_fn=preexec_fn, timeout=300)
    return p.returncode, p.stdout, p.stderr


def contents(folder):
    return {name: read_bytes(os.path.join(folder, name)) for name in sorted(os.listdir(folder))}


@unittest.skipIf(len(ALLOWED) < 2, "only one processor allowed: nothing runs in parallel")
class OneOrAllProcessors(TempDirTest):
    def test_every_run_is_the_same_on_one_or_all_processors(self):
        one = os.path.join(self.tmp, "one")
        every = os.path.join(self.tmp, "all")
        os.mkdir(one)
        make_set(one)
        shutil.copytree(one, every)
        for label, args in RUNS:
            with self.subTest(label):
                sequential = run_in(one, args, preexec_fn=pinned)
                parallel = run_in(every, args)
                self.assertEqual(parallel[0], sequential[0])
                self.assertEqual(parallel[1].decode("latin-1"), sequential[1].decode("latin-1"))
                self.assertEqual(parallel[2].decode("latin-1"), sequential[2].decode("latin-1"))
                self.assertEqual(contents(every), contents(one))

    def test_the_runs_reach_what_they_are_meant_to(self):
        # The fixture set does exercise the cases: warnings, the gate, re-use,
        # held-back decoding errors, failures in the middle.
        folder = os.path.join(self.tmp, "set")
        os.mkdir(folder)
        make_set(folder)
        results = {label: run_in(folder, args) for label, args in RUNS[:4]}
        err = results["album display verbose"][2].decode("latin-1")
        self.assertGreaterEqual(err.count("WARNING: sample rate is different"), 3)
        self.assertIn("ERROR: Skipping this file because it has 25 decoding errors.", err)
        self.assertIn("Decoding errors: 24", err)
        self.assertGreater(len(err), 64 * 1024)
        self.assertIn(b"Re-using existing ReplayGain values", results["reuse"][1])
        status, out, err = run_in(folder, RUNS[8][1])
        self.assertEqual(status, 1)
        self.assertTrue(err.endswith(b"\nError while opening file for updating!\n"))
        self.assertNotIn(b"b48.mp3", out)
        status, out, err = run_in(folder, RUNS[9][1])
        self.assertEqual(status, 1)
        self.assertTrue(err.endswith(b"File could not be read or is empty.\n"))
        self.assertNotIn(b"joined.mp3", out)


# Six minutes of audio: a long file, decoded in pieces where processors
# idle.
HUGE = repeated("s44_stereo.mp3", 180)
# The files of the shapes below, taken in turn: mixed lengths and rates.
SHAPE_POOL = [HUGE, fixture_bytes("s44_stereo.mp3"), fixture_bytes("s48_mono.mp3"),
              LONG_FILES["long22.mp3"], fixture_bytes("s22_stereo.mp3"), garbled(11),
              LONG_FILES["long_rates.mp3"], fixture_bytes("s32_stereo.mp3"),
              fixture_bytes("s8_mono.mp3"), fixture_bytes("loud44.mp3"),
              LONG_FILES["long11.mp3"], fixture_bytes("s12_stereo.mp3")]
SHAPE_COUNTS = [1, 2, 3, 4, 5, 12, 15, 16, 31]


def make_shape(folder, count):
    """`count` files of SHAPE_POOL in turn, a second long file last from 12
    files on; their names in order."""
    names = []
    for k in range(count):
        data = SHAPE_POOL[k % len(SHAPE_POOL)]
        if count >= 12 and k == count - 1:
            data = HUGE
        name = "f%02d.mp3" % k
        write_bytes(os.path.join(folder, name), data)
        names.append(name)
    return names


def on_processors(n):
    return lambda: os.sched_setaffinity(0, set(ALLOWED[:n]))


class FileCountsAndProcessors(TempDirTest):
    """Every file count, long files first and last, gives the same output and
    messages on 1, 2, 3 and all the processors allowed, and the same files
    after a run that writes."""

    def test_every_count_is_the_same_on_any_number_of_processors(self):
        counts = sorted({n for n in (1, 2, 3, len(ALLOWED)) if n <= len(ALLOWED)})
        for count in SHAPE_COUNTS:
            folder = os.path.join(self.tmp, "n%d" % count)
            os.mkdir(folder)
            names = make_shape(folder, count)
            args = ["-d", "-a", "-V"] + names
            reference = run_in(folder, args, preexec_fn=on_processors(1))
            self.assertEqual(reference[0], 0)
            self.assertEqual(reference[1].count(b"Recommended dB change for song"), count)
            for n in counts[1:]:
                with self.subTest(files=count, processors=n):
                    got = run_in(folder, args, preexec_fn=on_processors(n))
                    self.assertEqual(got[0], reference[0])
                    self.assertEqual(got[1].decode("latin-1"), reference[1].decode("latin-1"))
                    self.assertEqual(got[2].decode("latin-1"), reference[2].decode("latin-1"))

    def test_a_written_run_is_the_same_on_one_or_all_processors(self):
        one = os.path.join(self.tmp, "one")
        every = os.path.join(self.tmp, "all")
        os.mkdir(one)
        names = make_shape(one, 31)
        shutil.copytree(one, every)
        sequential = run_in(one, ["-a"] + names, preexec_fn=on_processors(1))
        parallel = run_in(every, ["-a"] + names)
        self.assertEqual(sequential[0], 0)
        self.assertEqual(parallel, sequential)
        self.assertEqual(contents(every), contents(one))
        self.assertNotEqual(contents(one)["f00.mp3"], HUGE)


if __name__ == "__main__":
    unittest.main()
