"""The analysis pass through the real binary: exact report lines for every
MPEG version, rate and channel layout, the tag regions the decoder skips, the
sample-rate warning, the error gate, and the failures that end a run."""
import os
import unittest

from common import (FIXTURES, TempDirTest, id3v1_tag, id3v2_header, read_bytes, run,
                    write_bytes)
from test_sample_rates import RATE_RUNS, added, db, gain, rate_runs


def gain_text(*paths):
    """The gain of all the files' windows together, worked out from their
    stretches at one rate (see test_sample_rates.py)."""
    return db(gain(added(h for path in paths for _, h in rate_runs(path))))

# Golden figures: "sonorel -d FILE" on each fixture (gain, peak). The engine
# behind them is checked against flac's metaflac on the same samples
# (tests/loudness/crosscheck_test.cpp) and against a plain transcription of
# the algorithm (tests/loudness/engine_test.cpp); they change only if the
# engine does.
GOLDEN = {
    "s44_stereo.mp3": ("-4.26", "0.620426"),
    "s48_mono.mp3": ("+0.41", "0.396066"),
    "s32_stereo.mp3": ("-6.32", "0.403193"),
    "s22_stereo.mp3": ("-7.25", "0.784022"),
    "s22_mono.mp3": ("-0.24", "0.324365"),
    "s24_mono.mp3": ("-1.08", "0.364815"),
    "s16_stereo.mp3": ("-11.38", "0.676531"),
    "s11_mono.mp3": ("-7.17", "0.628246"),
    "s12_stereo.mp3": ("-6.71", "0.581192"),
    "s8_mono.mp3": ("-5.51", "0.476699"),
    "loud44.mp3": ("-15.00", "0.999317"),
    "silence44.mp3": ("+64.82", "0.000000"),
    "short44.mp3": ("+23.25", "0.518118"),
}


def report(path, gain, peak):
    return ("Analyzing %s...\n  Recommended dB change for song: %s dB\n"
            "  Peak value: %s\n" % (path, gain, peak))


def figures(out):
    """(gain, peak) strings of every report in `out`."""
    gains = [l.split(": ")[1][:-3] for l in out.splitlines() if "dB change for song" in l]
    peaks = [l.split(": ")[1] for l in out.splitlines() if l.startswith("  Peak value")]
    return list(zip(gains, peaks))


class Reports(TempDirTest):
    def test_golden_reports_for_every_layout(self):
        self.assertGreaterEqual(len(GOLDEN), 9)
        for name, (gain, peak) in sorted(GOLDEN.items()):
            with self.subTest(name=name):
                path = os.path.join(FIXTURES, name)
                self.assertEqual(run(["-d", path]), (0, report(path, gain, peak), ""))

    def test_tags_around_the_audio_do_not_change_the_figures(self):
        plain = self.fixture("s44_stereo.mp3", "plain.mp3")
        body = b"TIT2" + bytes([0, 0, 0, 3, 0, 0, 0]) + b"ab"
        v2 = id3v2_header(len(body) + 500) + body + bytes(500)
        variants = [
            self.fixture("s44_stereo.mp3", "v2.mp3", prefix=v2),
            self.fixture("s44_stereo.mp3", "v1.mp3", suffix=id3v1_tag()),
            self.fixture("s44_stereo.mp3", "both.mp3", prefix=v2, suffix=id3v1_tag()),
        ]
        status, out, err = run(["-d", plain] + variants)
        self.assertEqual((status, err), (0, ""))
        results = figures(out)
        self.assertEqual(len(results), 4)
        self.assertEqual(results, [results[0]] * 4)

    def test_verbose_lines(self):
        both = self.fixture("s44_stereo.mp3", "both.mp3",
                            prefix=id3v2_header(20) + bytes(20), suffix=id3v1_tag())
        none = self.fixture("s48_mono.mp3", "none.mp3")
        status, out, err = run(["-d", "-V", "-a", both, none])
        self.assertEqual(status, 0)
        lines = out.splitlines()
        self.assertEqual(lines[:4], ["File: " + both, "File has an ID3v1 tag.",
                                     "File has an ID3v2 tag.", "Analyzing %s..." % both])
        self.assertIn("File: " + none, lines)
        self.assertEqual(lines[lines.index("File: " + none) + 1], "Analyzing %s..." % none)
        # The rate differs from the file before: one warning, and the album
        # goes on over both files.
        self.assertEqual(err, "WARNING: sample rate is different from previous file.\n")

    @unittest.skipUnless(os.access(RATE_RUNS, os.X_OK), "the test tool rate_runs is not built")
    def test_album_lines_and_rate_change_between_files(self):
        a = os.path.join(FIXTURES, "s44_stereo.mp3")
        b = os.path.join(FIXTURES, "loud44.mp3")
        c = os.path.join(FIXTURES, "s48_mono.mp3")
        status, out, err = run(["-d", "-a", a, b, c])
        self.assertEqual(status, 0)
        self.assertEqual(err.count("sample rate is different"), 1)
        album = [l.split(": ")[1] for l in out.splitlines() if "album gain up to" in l]
        peaks = [l.split(": ")[1] for l in out.splitlines() if "Album peak up to" in l]
        (ga, pa), (gb, pb), (gc, pc) = figures(out)
        self.assertEqual(album[0], ga + " dB")          # one track: its own gain
        # The change of rate at c keeps the album: the loud b still sets it.
        self.assertEqual(album[2], album[1])
        self.assertNotEqual(album[2], gc + " dB")
        self.assertEqual(album[1:], [gain_text(a, b), gain_text(a, b, c)])
        self.assertEqual(peaks, [pa, max(pa, pb), max(pa, pb, pc)])

    @unittest.skipUnless(os.access(RATE_RUNS, os.X_OK), "the test tool rate_runs is not built")
    def test_rate_change_inside_a_file(self):
        joined = self.fixture("s44_stereo.mp3", "joined.mp3",
                              suffix=read_bytes(os.path.join(FIXTURES, "s48_mono.mp3")))
        alone = os.path.join(FIXTURES, "s48_mono.mp3")
        status, out, err = run(["-d", joined, alone])
        self.assertEqual(status, 0)
        # The warning comes at the change inside the first file; the second
        # file has the same rate as the end of the first.
        self.assertEqual(err, "WARNING: sample rate is different from previous file.\n")
        (g_joined, p_joined), (g_alone, p_alone) = figures(out)
        # The title gain covers the whole file, both rates.
        self.assertEqual(g_joined + " dB", gain_text(joined))
        self.assertNotEqual(g_joined, g_alone)

    def test_mono_and_layouts_of_every_mpeg_version(self):
        names = ["s44_stereo.mp3", "s48_mono.mp3", "s32_stereo.mp3", "s22_stereo.mp3",
                 "s22_mono.mp3", "s24_mono.mp3", "s16_stereo.mp3", "s11_mono.mp3", "s12_stereo.mp3",
                 "s8_mono.mp3"]
        paths = [os.path.join(FIXTURES, n) for n in names]
        status, out, err = run(["-d", "-a"] + paths)
        self.assertEqual(status, 0)
        self.assertEqual(out.count("Analyzing"), len(names))
        for gain, peak in figures(out):
            self.assertNotEqual(gain, "-24601.00")
            self.assertGreater(float(peak), 0.0)


class Failures(TempDirTest):
    def test_empty_file_or_directory_ends_the_run_before_any_change(self):
        first = self.fixture("s44_stereo.mp3")
        empty = self.path("empty.mp3")
        write_bytes(empty, b"")
        os.mkdir(self.path("dir.mp3"))
        for bad in (empty, self.path("dir.mp3")):
            with self.subTest(bad=bad):
                before = read_bytes(first)
                for options in ([], ["-c"], ["-N"]):
                    status, out, err = run(options + [first, bad])
                    self.assertEqual((status, err), (1, "File could not be read or is empty.\n"))
                    self.assertEqual(read_bytes(first), before)

    def test_missing_file(self):
        missing = self.path("missing.mp3")
        self.assertEqual(run([missing]), (1, "", "Error while opening file for updating!\n"))
        # -c does not look at it in the analysis pass, but the write pass
        # does, and leaves it as any file it cannot examine; the strip pass
        # passes over a file the probe found no tag in.
        self.assertEqual(run(["-c", "-d", "-V", missing]),
                         (0, "File: %s\n" % missing,
                          "WARNING: %s: could not be examined (No such file or directory); "
                          "file left unchanged\n" % missing))
        self.assertEqual(run(["-N", "-d", missing]), (0, "", ""))

    def test_lying_header_or_tag_only_gives_no_audio(self):
        lying = self.fixture("s44_stereo.mp3", prefix=id3v2_header(10 ** 6))
        tag_only = self.path("tagonly.mp3")
        write_bytes(tag_only, id3v2_header(100) + bytes(100))
        for path in (lying, tag_only):
            with self.subTest(path=path):
                status, out, _ = run(["-d", path])
                self.assertEqual(status, 0)
                self.assertEqual(out, report(path, "-24601.00", "0.000000"))


BITRATES = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320]


def frame_offsets(data):
    """Offsets of the MPEG-1 Layer III frames of a plain stream."""
    offsets, pos = [], 0
    while pos + 4 <= len(data) and data[pos] == 0xFF and data[pos + 1] & 0xE0 == 0xE0:
        h = data[pos + 2]
        rate = [44100, 48000, 32000][(h >> 2) & 3]
        offsets.append(pos)
        pos += 144000 * BITRATES[h >> 4] // rate + ((h >> 1) & 1)
    return offsets


class ErrorGate(TempDirTest):
    def garbled(self, name, frames):
        """s44_stereo with a forbidden bit rate in `frames` frame headers, every
        second one from the third frame on. libmad reports each bad header
        and, for most, the damaged bit reservoir of the frame after it."""
        data = bytearray(read_bytes(os.path.join(FIXTURES, "s44_stereo.mp3")))
        for offset in frame_offsets(data)[2:2 + 2 * frames:2]:
            data[offset + 2] |= 0xF0
        path = self.path(name)
        write_bytes(path, bytes(data))
        return path

    def test_24_errors_pass_and_25_fail_unless_forced(self):
        passing = self.garbled("e24.mp3", 11)
        failing = self.garbled("e25.mp3", 12)
        gate = ["ERROR: Skipping this file because it has 25 decoding errors.",
                "       It may not be an MP3 file. Use -F to write anyway."]
        for path, errors, gate_lines, written in ((passing, 24, ["Decoding errors: 24"], True),
                                                  (failing, 25, gate, False)):
            with self.subTest(errors=errors):
                status, out, err = run(["-V", path])
                self.assertEqual(status, 0)
                # A damaged header can make the decoder resync on a false frame
                # of another rate; the rate warnings are not what is counted.
                lines = [l for l in err.splitlines() if not l.startswith("WARNING: sample rate")]
                self.assertEqual(len(lines), errors + len(gate_lines))
                self.assertTrue(all(l.startswith("decoding error 0x") for l in lines[:errors]))
                self.assertEqual(lines[errors:], gate_lines)
                self.assertEqual(out.count("Recommended dB change"), 1 if written else 0)
                self.assertEqual(b"replaygain_track_gain" in read_bytes(path), written)
        status, out, err = run(["-F", failing])
        self.assertEqual(out.count("Recommended dB change"), 1)
        self.assertIn(b"replaygain_track_gain", read_bytes(failing))

    def test_error_offsets_count_from_the_end_of_the_tag(self):
        plain = self.garbled("plain.mp3", 1)
        tagged = self.path("tagged.mp3")
        write_bytes(tagged, id3v2_header(300) + bytes(300) + read_bytes(plain))
        errors = [run(["-d", p])[2] for p in (plain, tagged)]
        self.assertIn("decoding error 0x0103 (forbidden bitrate value) at byte offset 0x272\n",
                      errors[0])
        self.assertEqual(errors[0], errors[1])

    def test_non_mp3_file_is_skipped_and_not_written(self):
        path = self.path("noise.mp3")
        state = 1
        data = bytearray()
        for _ in range(400000):
            state = (state * 1103515245 + 12345) & 0x7FFFFFFF
            data.append((state >> 16) & 0xFF)
        write_bytes(path, bytes(data))
        status, out, err = run([path])
        self.assertEqual(status, 0)
        self.assertIn("ERROR: Skipping this file because it has ", err)
        self.assertIn(" decoding errors.\n       It may not be an MP3 file. "
                      "Use -F to write anyway.\n", err)
        self.assertEqual(out, "Analyzing %s...\n" % path)
        self.assertEqual(read_bytes(path), bytes(data))


if __name__ == "__main__":
    unittest.main()
