"""Changes of sample rate, between files and inside a file, through the real
binary: the title gain covers all of a file's audio and the album gain every
file of the run, whatever their rates, with one warning per change.

The expected figures are worked out here, apart from the tool: the test tool
rate_runs (tests/loudness/rate_runs.cpp) gives the window histogram of each
stretch of a file at one rate, measured on a fresh engine; this file adds
them up and takes the gain of each sum by the ReplayGain rule, in single
precision as the tool does. Every run is made on one processor and on
several, so that the one-file, side-by-side, four-lane and spread
measurements all meet the same figures."""
import math
import os
import resource
import shutil
import struct
import subprocess
import unittest

from mutagen.id3 import ID3

from common import FIXTURES, SONOREL, TempDirTest, read_bytes, write_bytes

RATE_RUNS = os.environ.get("RATE_RUNS",
                           os.path.join(os.path.dirname(__file__), "../../build/rate_runs"))
WARNING = "WARNING: sample rate is different from previous file.\n"
ALLOWED = sorted(os.sched_getaffinity(0))


def rate_runs(path):
    """[(rate, {bin: windows})]: the file's stretches at one rate, in order."""
    p = subprocess.run([RATE_RUNS, path], capture_output=True, text=True, timeout=60, check=True)
    runs = []
    for line in p.stdout.splitlines():
        fields = line.split()
        bins = {}
        for item in fields[2:]:
            b, n = item.split(":")
            bins[int(b)] = int(n)
        runs.append((int(fields[0]), bins))
    return runs


def added(histograms):
    out = {}
    for h in histograms:
        for b, n in h.items():
            out[b] = out.get(b, 0) + n
    return out


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def gain(histogram):
    """The gain of a histogram as a float's value: the level that the loudest
    5 % of the windows reach (1 - 0.95 in double precision, rounded up),
    64.82 - bin/100 in single precision; -24601 without windows."""
    total = sum(histogram.values())
    if total == 0:
        return -24601.0
    upper = math.ceil(total * (1 - 0.95))
    i = 11999
    while i > 0:
        upper -= histogram.get(i, 0)
        if upper <= 0:
            break
        i -= 1
    return f32(f32(64.82) - f32(f32(float(i)) / f32(100.0)))


def db(value):
    return "%+.2f dB" % value


def fixture_bytes(name):
    return read_bytes(os.path.join(FIXTURES, name))


# The files: none has a tag, so the tool decodes every byte, as rate_runs does.
FILES = {
    "a44.mp3": fixture_bytes("s44_stereo.mp3"),
    "loud44.mp3": fixture_bytes("loud44.mp3"),
    "m48.mp3": fixture_bytes("s48_mono.mp3"),
    "m22.mp3": fixture_bytes("s22_mono.mp3"),
    "s22.mp3": fixture_bytes("s22_stereo.mp3"),
    # Joined from two rates, loud then quiet.
    "joined.mp3": fixture_bytes("loud44.mp3") + fixture_bytes("s48_mono.mp3"),
    # Copies under other names, for files that come twice in a run.
    "joined2.mp3": fixture_bytes("loud44.mp3") + fixture_bytes("s48_mono.mp3"),
    "m22b.mp3": fixture_bytes("s22_mono.mp3"),
    "a44b.mp3": fixture_bytes("s44_stereo.mp3"),
    # Long enough to be decoded in pieces on idle processors, with its mono
    # frames last: a mono frame with a stereo one after it is never cut.
    "long_rates.mp3": fixture_bytes("loud44.mp3") * 3 + fixture_bytes("s22_stereo.mp3") * 3
    + fixture_bytes("s32_stereo.mp3") * 3 + fixture_bytes("s44_stereo.mp3") * 2
    + fixture_bytes("s48_mono.mp3") * 3 + fixture_bytes("s22_mono.mp3") * 3,
}

# (label, file names): each run with -d -a, and the last one written.
CASES = [
    ("mixed-rate album", ["loud44.mp3", "m48.mp3", "m22.mp3", "a44.mp3"]),
    ("joined file alone", ["joined.mp3"]),
    ("joined file in the middle", ["a44.mp3", "joined.mp3", "m48.mp3"]),
    ("rates back and forth", ["m22.mp3", "joined.mp3", "a44.mp3", "m48.mp3", "s22.mp3",
                              "joined2.mp3", "m22b.mp3", "loud44.mp3", "a44b.mp3"]),
    ("long file among short ones", ["m48.mp3", "long_rates.mp3", "a44.mp3", "m22.mp3"]),
]


def one_processor():
    os.sched_setaffinity(0, {ALLOWED[0]})


def one_at_a_time():
    # So few descriptors that no worker starts: the pass measures each file
    # itself, on the one processor.
    one_processor()
    resource.setrlimit(resource.RLIMIT_NOFILE, (11, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))


def two_processors():
    os.sched_setaffinity(0, set(ALLOWED[:2]))


# (label, preexec_fn): the ways a run may be measured.
PLACEMENTS = [
    ("one file at a time", one_at_a_time),
    ("one processor", one_processor),
    ("two processors", two_processors),
    ("every processor", None),
]


def run_in(folder, args, preexec_fn=None):
    p = subprocess.run([SONOREL] + args, cwd=folder, capture_output=True,
                       preexec_fn=preexec_fn, timeout=120)
    return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")


@unittest.skipUnless(os.access(RATE_RUNS, os.X_OK), "the test tool rate_runs is not built")
class RateChanges(TempDirTest):
    def setUp(self):
        super().setUp()
        for name, data in FILES.items():
            write_bytes(self.path(name), data)
        self.runs = {name: rate_runs(self.path(name)) for name in FILES}
        # A file's peak does not depend on the files around it.
        self.peaks = {}
        for name in FILES:
            status, out, _ = run_in(self.tmp, ["-d", name])
            self.assertEqual(status, 0)
            self.peaks[name] = out.splitlines()[2].split(": ")[1]

    def expected(self, names, album):
        """What -d (with -a when `album`) prints for the files in this order,
        and the album gain of the run."""
        out, err = "", ""
        whole = []
        previous = None
        peak = None
        for name in names:
            runs = self.runs[name]
            for rate, _ in runs:
                if previous is not None and rate != previous:
                    err += WARNING
                previous = rate
            own = added(h for _, h in runs)
            whole.append(own)
            out += "Analyzing %s...\n" % name
            out += "  Recommended dB change for song: %s\n" % db(gain(own))
            out += "  Peak value: %s\n" % self.peaks[name]
            if album:
                peak = self.peaks[name] if peak is None or float(self.peaks[name]) > float(peak) else peak
                out += "  Recommended album gain up to this file: %s\n" % db(gain(added(whole)))
                out += "  Album peak up to this file: %s\n" % peak
        return out, err, db(gain(added(whole)))

    def test_the_files_have_the_rates_they_are_here_for(self):
        rates = {name: [r for r, _ in runs] for name, runs in self.runs.items()}
        self.assertEqual(rates["m22.mp3"], [22050])
        self.assertEqual(rates["joined.mp3"], [44100, 48000])
        self.assertEqual(rates["long_rates.mp3"], [44100, 22050, 32000, 44100, 48000, 22050])
        # The figures over everything differ from those of the audio after
        # the last change alone: the cases tell the rule apart from a restart
        # at each change.
        joined = self.runs["joined.mp3"]
        self.assertNotEqual(db(gain(added(h for _, h in joined))), db(gain(joined[-1][1])))
        album = [h for name in CASES[0][1] for _, h in self.runs[name]]
        self.assertNotEqual(db(gain(added(album))), db(gain(album[-1])))

    def test_every_figure_follows_from_the_added_histograms(self):
        for label, names in CASES:
            out, err, _ = self.expected(names, album=len(names) > 1)
            args = ["-d", "-a"] + names if len(names) > 1 else ["-d"] + names
            for placement, preexec_fn in PLACEMENTS:
                with self.subTest(label, placement=placement):
                    self.assertEqual(run_in(self.tmp, args, preexec_fn), (0, out, err))

    def test_the_written_album_gain_covers_every_file(self):
        names = CASES[2][1] + ["m22.mp3", "long_rates.mp3"]
        _, _, album_gain = self.expected(names, album=True)
        written = {}
        for placement, preexec_fn in PLACEMENTS:
            with self.subTest(placement=placement):
                folder = os.path.join(self.tmp, placement.replace(" ", "_"))
                os.mkdir(folder)
                for name in set(names):
                    shutil.copy(self.path(name), folder)
                status, out, err = run_in(folder, ["-a"] + names, preexec_fn)
                self.assertEqual(status, 0)
                for name in set(names):
                    tag = ID3(os.path.join(folder, name))
                    track = added(h for _, h in self.runs[name])
                    self.assertEqual(tag.getall("TXXX:replaygain_track_gain")[0].text,
                                     [db(gain(track))])
                    self.assertEqual(tag.getall("TXXX:replaygain_album_gain")[0].text,
                                     [album_gain])
                written[placement] = {n: read_bytes(os.path.join(folder, n)) for n in set(names)}
        for placement in written:
            self.assertEqual(written[placement], written[PLACEMENTS[0][0]], placement)


if __name__ == "__main__":
    unittest.main()
