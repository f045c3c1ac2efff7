"""Re-use of stored values (-f) through the real binary, in every album mode."""
import unittest

from mutagen.id3 import ID3, TIT2, TXXX

from common import TempDirTest, id3v2_header, read_bytes, run

REUSED = "Re-using existing ReplayGain values\n"


def stored(path, track_gain, track_peak, album_gain=None, album_peak=None):
    tag = ID3()
    tag.add(TIT2(encoding=3, text="t"))
    tag.add(TXXX(encoding=0, desc="replaygain_track_gain", text=track_gain))
    if track_peak is not None:
        tag.add(TXXX(encoding=0, desc="replaygain_track_peak", text=track_peak))
    if album_gain is not None:
        tag.add(TXXX(encoding=0, desc="replaygain_album_gain", text=album_gain))
    if album_peak is not None:
        tag.add(TXXX(encoding=0, desc="replaygain_album_peak", text=album_peak))
    tag.save(path, v2_version=4, padding=lambda info: 200)


def txxx(path):
    return {f.desc: f.text[0] for f in ID3(path).getall("TXXX")}


class Reuse(TempDirTest):
    def files(self, *values):
        paths = []
        for k, v in enumerate(values):
            path = self.fixture("s44_stereo.mp3", "f%d.mp3" % k)
            stored(path, *v)
            paths.append(path)
        return paths

    def test_album_mode_0_reuses_track_values(self):
        [path] = self.files(("-1.25 dB", "0.5"))
        status, out, err = run(["-f", path])
        self.assertEqual((status, out, err), (0, REUSED, ""))
        self.assertEqual(txxx(path), {"replaygain_track_gain": "-1.25 dB",
                                      "replaygain_track_peak": "0.500000"})

    def test_album_mode_2_counts_reused_peaks(self):
        paths = self.files(("-1.25 dB", "0.5"), ("+2.00 dB", "0.75"))
        status, out, err = run(["-f", "-g", "-4"] + paths)
        self.assertEqual((status, out, err), (0, REUSED * 2, ""))
        for path in paths:
            values = txxx(path)
            self.assertEqual(values["replaygain_album_gain"], "-4.00 dB")
            self.assertEqual(values["replaygain_album_peak"], "0.750000")

    def test_album_mode_1_reuses_only_a_consistent_album(self):
        paths = self.files(("-1.25 dB", "0.5", "-3.00 dB", "0.9"),
                           ("+2.00 dB", "0.75", "-3.00 dB", "0.9"))
        status, out, err = run(["-f", "-a"] + paths)
        self.assertEqual((status, out, err), (0, REUSED * 2, ""))
        for path, gain in zip(paths, ("-1.25 dB", "+2.00 dB")):
            self.assertEqual(txxx(path), {
                "replaygain_track_gain": gain,
                "replaygain_track_peak": "0.500000" if gain[0] == "-" else "0.750000",
                "replaygain_album_gain": "-3.00 dB",
                "replaygain_album_peak": "0.900000"})

    def test_album_mode_1_measures_everything_otherwise(self):
        cases = [
            # no album frames
            [("-1.25 dB", "0.5"), ("+2.00 dB", "0.75")],
            # album figures that differ between files
            [("-1.25 dB", "0.5", "-3.00 dB", "0.9"), ("+2.00 dB", "0.75", "-3.10 dB", "0.9")],
            # one file not acceptable (track peak 0)
            [("-1.25 dB", "0.5", "-3.00 dB", "0.9"), ("+2.00 dB", "0", "-3.00 dB", "0.9")],
            # album figures beyond float range
            [("-1.25 dB", "0.5", "-1e40 dB", "0.9"), ("+2.00 dB", "0.75", "-1e40 dB", "0.9")],
            [("-1.25 dB", "0.5", "-3.00 dB", "1e-50"), ("+2.00 dB", "0.75", "-3.00 dB", "1e-50")],
        ]
        for values in cases:
            with self.subTest(values=values):
                paths = self.files(*values)
                status, out, err = run(["-f", "-a", "-d"] + paths)
                self.assertEqual((status, err), (0, ""))
                self.assertNotIn(REUSED, out)
                self.assertEqual(out.count("Analyzing"), 2)

    def test_values_that_are_not_accepted_are_measured(self):
        cases = [
            ("+1.00 dB", "0"),          # track peak 0
            ("+1.00 dB", None),         # no track peak frame
            ("nan dB", "0.5"),          # a NaN gain counts as none
            ("inf dB", "0.5"),          # so does an infinite one
            ("-1e40 dB", "0.5"),        # and one beyond float range
            ("+1.00 dB", "1e-50"),      # a peak that is 0 as a float
            ("loud", "0.5"),            # no number
        ]
        for values in cases:
            with self.subTest(values=values):
                [path] = self.files(values)
                status, out, err = run(["-f", "-d", path])
                self.assertEqual((status, err), (0, ""))
                self.assertTrue(out.startswith("Analyzing "))

    def test_lying_tag_header_warns_and_measures(self):
        path = self.fixture("s44_stereo.mp3", prefix=id3v2_header(10 ** 6))
        status, out, err = run(["-f", "-d", path])
        self.assertEqual(status, 0)
        self.assertTrue(err.startswith("Warning: premature end of file, or tag is b0rked\n"
                                       "ERROR: could not parse id3 tag!\n"), err)
        self.assertTrue(out.startswith("Analyzing "))

    def test_not_run_with_clear_or_without_v2_tag(self):
        [path] = self.files(("-1.25 dB", "0.5"))
        plain = self.fixture("s44_stereo.mp3", "plain.mp3")
        status, out, _ = run(["-f", "-c", "-d", path])
        self.assertEqual((status, out), (0, ""))
        status, out, _ = run(["-f", "-d", plain])
        self.assertTrue(out.startswith("Analyzing "))


if __name__ == "__main__":
    unittest.main()
