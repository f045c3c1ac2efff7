"""Album figures through the real binary, for albums as they come. Every file
is compared byte for byte afterwards, and its frames are read back with
python3-mutagen as one whole list."""
import os
import unittest

from mutagen.id3 import ID3, TIT2, TXXX

from common import FIXTURES, TempDirTest, read_bytes, run, write_bytes
from test_analysis import frame_offsets

ALLOWED = sorted(os.sched_getaffinity(0))


def pinned():
    os.sched_setaffinity(0, {ALLOWED[0]})


def fixture_bytes(name):
    return read_bytes(os.path.join(FIXTURES, name))


def loud_and_damaged():
    """loud44 (-15.00 dB, peak 0.999317) with a forbidden bit rate in every
    second frame header from the third on: far more than 25 decoding errors,
    and still enough windows decoded to pull an album gain towards -15 dB."""
    data = bytearray(fixture_bytes("loud44.mp3"))
    for offset in frame_offsets(data)[2:2 + 2 * 12:2]:
        data[offset + 2] |= 0xF0
    return bytes(data)


def frames(path):
    """Every frame of the file's ID3v2 tag, in tag order, as mutagen reads it."""
    return [(f.FrameID, getattr(f, "desc", ""), [str(t) for t in f.text])
            for f in ID3(path).values()]


def sorted_frames(path):
    """frames() in a fixed order, for a tag that mutagen wrote (it puts the
    frames in an order of its own)."""
    return sorted(frames(path))


def replaygain(track_gain, track_peak, album_gain=None, album_peak=None):
    listed = [("TXXX", "replaygain_track_gain", [track_gain]),
              ("TXXX", "replaygain_track_peak", [track_peak])]
    if album_gain is not None:
        listed += [("TXXX", "replaygain_album_gain", [album_gain]),
                   ("TXXX", "replaygain_album_peak", [album_peak])]
    return listed


def sound_check_text(gain, peak):
    """The iTunNORM text of a new comment for a stored gain (dB) and peak, as
    iTunes reads it: the words of each pair equal, words 5, 6, 9 and 10 the
    defaults, the 90 characters without the final space."""
    def rounded(x):
        return int(x + 0.5)
    scale = 10 ** (gain / -10.0)
    a = min(rounded(1000 * scale), 0xFFFF)
    b = min(rounded(2500 * scale), 0xFFFF)
    p = min(rounded(peak * 32768), 0x8000)
    words = [a, a, b, b, 0x20000, 0x20000, p, p, 0x3000, 0x3000]
    return "".join(" %08X" % w for w in words)


class SkippedFile(TempDirTest):
    """A file the error gate refuses is no part of the album, wherever it
    stands and on whichever path it is measured; with -F it counts."""

    # Sixteen seconds each: long enough for an idle processor to help decode.
    QUIET = fixture_bytes("s44_stereo.mp3") * 8

    def album(self, folder, order, options=(), preexec_fn=None):
        """Runs sonorel -a over fresh copies in `order` inside `folder`; returns
        (status, stdout, stderr, {name: bytes afterwards})."""
        os.makedirs(self.path(folder))
        contents = {"q1.mp3": self.QUIET, "q2.mp3": self.QUIET, "bad.mp3": loud_and_damaged()}
        paths = []
        for name in order:
            paths.append(os.path.join(self.path(folder), name))
            write_bytes(paths[-1], contents[name])
        status, out, err = run(["-a"] + list(options) + paths, preexec_fn=preexec_fn)
        return status, out, err, {name: read_bytes(p) for name, p in zip(order, paths)}

    ORDERS = [("bad.mp3", "q1.mp3", "q2.mp3"), ("q1.mp3", "bad.mp3", "q2.mp3"),
              ("q1.mp3", "q2.mp3", "bad.mp3")]

    def test_skipped_file_enters_the_album_in_no_position(self):
        status, out, err, alone = self.album("alone", ("q1.mp3", "q2.mp3"))
        self.assertEqual((status, err), (0, ""))
        q1 = self.path("alone/q1.mp3")
        self.assertEqual(frames(q1), replaygain("-4.30 dB", "0.620426", "-4.30 dB", "0.620426"))
        for order in self.ORDERS:
            for label, preexec_fn in (("all processors", None), ("one processor", pinned)):
                with self.subTest(order=order, run=label):
                    folder = "-".join(n[:-4] for n in order) + ("-pinned" if preexec_fn else "")
                    status, out, err, after = self.album(folder, order, preexec_fn=preexec_fn)
                    self.assertEqual(status, 0)
                    self.assertIn("ERROR: Skipping this file because it has ", err)
                    # The album lines of the two quiet files, as without it.
                    self.assertEqual(out.count("Recommended album gain up to this file: -4.30 dB\n"),
                                     2, out)
                    self.assertEqual(out.count("Album peak up to this file: 0.620426\n"), 2, out)
                    self.assertEqual(after["q1.mp3"], alone["q1.mp3"])
                    self.assertEqual(after["q2.mp3"], alone["q2.mp3"])
                    self.assertEqual(after["bad.mp3"], loud_and_damaged())

    def test_forced_file_counts_in_every_position(self):
        written = set()
        for order in self.ORDERS:
            with self.subTest(order=order):
                folder = "forced-" + "-".join(n[:-4] for n in order)
                status, out, _, after = self.album(folder, order, options=["-F"])
                self.assertEqual(status, 0)
                self.assertEqual(out.count("Recommended album gain up to this file: "), 3)
                q1 = frames(os.path.join(self.path(folder), "q1.mp3"))
                bad = frames(os.path.join(self.path(folder), "bad.mp3"))
                # The loud file's windows and peak are the album's.
                self.assertEqual(q1[2:], bad[2:])
                self.assertEqual(q1[3], ("TXXX", "replaygain_album_peak", [bad[1][2][0]]))
                self.assertNotEqual(q1[2], ("TXXX", "replaygain_album_gain", ["-4.30 dB"]))
                written.add((after["q1.mp3"], after["q2.mp3"], after["bad.mp3"]))
        self.assertEqual(len(written), 1)


class LoneFile(TempDirTest):
    """-a on a single file turns album mode off: with -A, Sound Check takes
    the track's figures, in the write pass (-I) as in the update (-i)."""

    def test_album_sound_check_on_one_file_uses_the_track_figures(self):
        written = {}
        for options in (["-a", "-I", "-A"], ["-I", "-A"], ["-I"]):
            with self.subTest(options=options):
                path = self.fixture("loud44.mp3", "-".join(o[1] for o in options) + ".mp3")
                status, out, err = run(options + [path])
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(frames(path), replaygain("-15.00 dB", "0.999317") + [
                    ("COMM", "iTunNORM", [sound_check_text(-15.0, 0.999317)])])
                written[tuple(options)] = read_bytes(path)
        self.assertEqual(len(set(written.values())), 1)

        # -i -A on the same file finds nothing to change; on a file whose
        # comment is stale it writes the same words as -I -A.
        path = self.path("update.mp3")
        write_bytes(path, written[("-a", "-I", "-A")])
        status, out, err = run(["-V", "-i", "-A", path])
        self.assertEqual((status, err), (0, ""))
        self.assertIn("iTunNORM tag is already up-to-date\n", out)
        self.assertEqual(read_bytes(path), written[("-a", "-I", "-A")])

        stale = self.fixture("s44_stereo.mp3", "stale.mp3")
        self.assertEqual(run(["-I", stale])[0], 0)
        tag = ID3(stale)
        tag.add(TXXX(encoding=0, desc="replaygain_track_gain", text=["-15.00 dB"]))
        tag.add(TXXX(encoding=0, desc="replaygain_track_peak", text=["0.999317"]))
        tag.save(stale, v2_version=4, padding=lambda info: 0)
        status, out, err = run(["-i", "-A", stale])
        self.assertEqual((status, out, err), (0, "", ""))
        self.assertEqual(sorted_frames(stale), sorted(replaygain("-15.00 dB", "0.999317") + [
            ("COMM", "iTunNORM", [sound_check_text(-15.0, 0.999317)])]))


class StoredFigures(TempDirTest):
    """-I takes the Sound Check words from the gain and peak as the TXXX
    frames store them, so -i, which reads them back, finds nothing to
    change."""

    def test_words_follow_the_stored_texts(self):
        # s12_stereo's peak is 19044.5 units as measured, 0.581192 (19044.499)
        # as stored; -g 2.005 and -14.185 are stored as +2.01 and -14.19 dB
        # (words 628 and FFFA from the figures given).
        cases = [
            ("s12_stereo.mp3", ["-I"], False, ("-6.71 dB", "0.581192")),
            ("s12_stereo.mp3", ["-a", "-I", "-A"], False, ("-6.71 dB", "0.581192")),
            ("s44_stereo.mp3", ["-g", "2.005", "-I", "-A"], True, ("+2.01 dB", "0.620426")),
            ("s44_stereo.mp3", ["-g", "-14.185", "-I", "-A"], True, ("-14.19 dB", "0.620426")),
        ]
        for name, options, album, (gain, peak) in cases:
            with self.subTest(options=options):
                path = self.fixture(name, "-".join(o.strip("-") for o in options) + ".mp3")
                status, out, err = run(options + [path])
                self.assertEqual((status, err), (0, ""))
                track = [f for f in frames(path) if f[1] == "replaygain_track_gain"][0][2][0]
                track_peak = [f for f in frames(path) if f[1] == "replaygain_track_peak"][0][2][0]
                stored = replaygain(track, track_peak, gain, peak) if album else \
                    replaygain(gain, peak)
                self.assertEqual(frames(path), stored + [
                    ("COMM", "iTunNORM", [sound_check_text(float(gain[:-3]), float(peak))])])
                written = read_bytes(path)
                status, out, err = run(["-V", "-i"] + (["-A"] if album else []) + [path])
                self.assertEqual((status, err), (0, ""))
                self.assertIn("iTunNORM tag is already up-to-date\n", out)
                self.assertEqual(read_bytes(path), written)


class NoWindow(TempDirTest):
    """The value -24601 dB, which stands for no measured window, reaches no
    file: a file is refused for it only with a message that says why."""

    def test_too_short_names_only_the_file_without_a_window(self):
        # The short file is at another rate: the album keeps the other
        # file's windows, so that file gets its album figures, in either
        # order, and only the short file is named.
        for first in (True, False):
            with self.subTest(short_first=first):
                folder = self.path("short-first" if first else "short-last")
                os.makedirs(folder)
                measured = os.path.join(folder, "a44.mp3")
                short = os.path.join(folder, "short48.mp3")
                write_bytes(measured, fixture_bytes("s44_stereo.mp3"))
                # The first frame and a little of the next: 1152 samples,
                # less than a 2400-sample window at 48 kHz.
                write_bytes(short, fixture_bytes("s48_mono.mp3")[:400])
                status, out, err = run(["-a"] + ([short, measured] if first else [measured, short]))
                self.assertEqual(status, 0)
                self.assertEqual(out.count("Recommended album gain up to this file: -4.26 dB\n"),
                                 1 if first else 2)
                warnings = [l for l in err.splitlines() if not l.startswith("WARNING: sample rate")]
                self.assertEqual(warnings, ["WARNING: %s: too short to measure (no complete 50 ms "
                                            "window); file left unchanged" % short])
                self.assertEqual(frames(measured),
                                 replaygain("-4.26 dB", "0.620426", "-4.26 dB", "0.620426"))
                self.assertEqual(read_bytes(short), fixture_bytes("s48_mono.mp3")[:400])

    def test_given_album_gain_of_no_measurement_is_named(self):
        path = self.fixture("s44_stereo.mp3")
        status, out, err = run(["-g", "-24601", path])
        self.assertEqual(status, 0)
        self.assertEqual(err, "WARNING: %s: the album gain given with -g, -24601.00 dB, is the "
                              "value that stands for no measurement; file left unchanged\n" % path)
        self.assertEqual(read_bytes(path), fixture_bytes("s44_stereo.mp3"))

    def test_stored_no_measurement_gain_is_measured_again(self):
        # Stored by another writer: re-use (-f) does not take it, so neither
        # the track nor the album is refused for it.
        reference = [self.fixture("s44_stereo.mp3", "ref1.mp3"),
                     self.fixture("loud44.mp3", "ref2.mp3")]
        self.assertEqual(run(["-a"] + reference)[0], 0)
        for stored in ("track", "album"):
            with self.subTest(stored=stored):
                paths = [self.fixture("s44_stereo.mp3", stored + "1.mp3"),
                         self.fixture("loud44.mp3", stored + "2.mp3")]
                for path in paths:
                    tag = ID3()
                    tag.add(TIT2(encoding=3, text="t"))
                    tag.add(TXXX(encoding=0, desc="replaygain_track_gain",
                                 text=["-24601.00 dB" if stored == "track" else "-1.00 dB"]))
                    tag.add(TXXX(encoding=0, desc="replaygain_track_peak", text=["0.5"]))
                    tag.add(TXXX(encoding=0, desc="replaygain_album_gain", text=["-24601.00 dB"]))
                    tag.add(TXXX(encoding=0, desc="replaygain_album_peak", text=["0.5"]))
                    tag.save(path, v2_version=4)
                status, out, err = run(["-f", "-a"] + paths)
                self.assertEqual((status, err), (0, ""))
                self.assertNotIn("Re-using", out)
                for path, ref in zip(paths, reference):
                    self.assertEqual(sorted_frames(path), sorted([("TIT2", "", ["t"])] + frames(ref)))


if __name__ == "__main__":
    unittest.main()
