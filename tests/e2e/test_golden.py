"""Whole multi-file runs against golden transcripts (tests/e2e/golden/): the
exit status, every line of both streams and every frame of every file
afterwards, as mutagen reads it. See golden.py for how to regenerate them."""
import os
import unittest

from mutagen.id3 import APIC, COMM, ID3, TIT2, TPE1, TXXX

from common import FIXTURES, TempDirTest, id3v1_tag, id3v2_header, read_bytes, write_bytes
from golden import GoldenMixin, transcript
from test_analysis import frame_offsets

# An iTunNORM text with words 5, 6, 9 and 10 of its own, as iTunes leaves it.
ITUNNORM = (" 00000001 00000002 00000003 00000004 0000ABCD 0000DCBA"
            " 00000007 00000008 00001234 00004321")


class GoldenRuns(TempDirTest, GoldenMixin):
    def put(self, name, fixture, prefix=b"", suffix=b""):
        write_bytes(self.path(name), prefix + read_bytes(os.path.join(FIXTURES, fixture)) + suffix)
        return name

    def tag(self, name, frames, version=4):
        tag = ID3()
        for frame in frames:
            tag.add(frame)
        tag.save(self.path(name), v2_version=version, padding=lambda info: 0)

    def garbled(self, name, frames):
        """s44_stereo with a forbidden bit rate in `frames` frame headers
        (see test_analysis.py): 11 give 24 decoding errors, 12 give 25."""
        data = bytearray(read_bytes(os.path.join(FIXTURES, "s44_stereo.mp3")))
        for offset in frame_offsets(data)[2:2 + 2 * frames:2]:
            data[offset + 2] |= 0xF0
        write_bytes(self.path(name), bytes(data))
        return name

    # Each file gets its own track frames and the album frames of the last
    # report lines, in this order, after a tag that had none of them.
    def test_album_run_gives_every_file_its_track_and_the_album_frames(self):
        names = [self.put(n, n) for n in ("s44_stereo.mp3", "loud44.mp3", "silence44.mp3")]
        self.assertGolden("album_run", transcript(self.tmp, ["-a"] + names, names))

    def test_tagged_files_with_sound_check(self):
        picture = bytes(range(256)) * 40
        names = [self.put("v23.mp3", "s44_stereo.mp3"),
                 self.put("v1.mp3", "loud44.mp3", suffix=id3v1_tag()),
                 self.put("itunnorm.mp3", "s48_mono.mp3"),
                 self.put("plain.mp3", "s22_stereo.mp3")]
        self.tag("v23.mp3", [TIT2(encoding=3, text="Title é"), TPE1(encoding=1, text="Artist"),
                             APIC(encoding=0, mime="image/png", type=3, desc="cover",
                                  data=picture),
                             TXXX(encoding=1, desc="replaygain_track_gain", text="+9.99 dB")],
                 version=3)
        self.tag("itunnorm.mp3", [COMM(encoding=0, lang="eng", desc="iTunNORM", text=ITUNNORM),
                                  TIT2(encoding=3, text="With Sound Check")])
        self.assertGolden("tagged_sound_check",
                          transcript(self.tmp, ["-a", "-I", "-V"] + names, names))

    def test_error_gate_and_unmeasurable_files_in_one_run(self):
        short = "short.mp3"
        write_bytes(self.path(short), read_bytes(os.path.join(FIXTURES, "s44_stereo.mp3"))[:500])
        names = [self.garbled("e25.mp3", 12), self.garbled("e24.mp3", 11),
                 self.put("lying.mp3", "short44.mp3", prefix=id3v2_header(100000)),
                 short, self.put("s32.mp3", "s32_stereo.mp3")]
        self.assertGolden("gate_and_left_alone", transcript(self.tmp, ["-V"] + names, names))

    def test_album_run_then_reuse_then_clear(self):
        names = [self.put(n, n) for n in ("s44_stereo.mp3", "loud44.mp3", "silence44.mp3")]
        runs = [["-a"], ["-f", "-a", "-V"], ["-c", "-V"], ["-c", "-V"]]
        self.assertGolden("album_reuse_clear",
                          "".join(transcript(self.tmp, args + names, names) for args in runs))


if __name__ == "__main__":
    unittest.main()
