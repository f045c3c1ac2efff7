"""Album figures through the real binary, for albums as they come. Every file
is compared byte for byte afterwards, and its frames are read back with
python3-mutagen as one whole list."""
import os
import unittest

from mutagen.id3 import ID3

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


def replaygain(track_gain, track_peak, album_gain=None, album_peak=None):
    listed = [("TXXX", "replaygain_track_gain", [track_gain]),
              ("TXXX", "replaygain_track_peak", [track_peak])]
    if album_gain is not None:
        listed += [("TXXX", "replaygain_album_gain", [album_gain]),
                   ("TXXX", "replaygain_album_peak", [album_peak])]
    return listed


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


if __name__ == "__main__":
    unittest.main()
