"""The other places in a file that hold a ReplayGain value get the value the
run stores in its TXXX frames, or lose it under -c: RVA2 frames "track" and
"album" (master-volume entry: gain and peak in the frame's own fixed-point
form; other channels kept). Files are made byte by byte; every frame is
compared before and after, by mutagen and as raw bodies."""
import math
import struct
import unittest

from mutagen.id3 import ID3

from common import TempDirTest, id3v2_header, read_bytes, run, tag_size
from old_tags import frame24, text_body, txxx_body
from test_interop import expected_frames

MASTER, FRONT_LEFT, FRONT_RIGHT = 1, 3, 2


def entry(channel, gain_steps, bits=0, peak=0):
    """One RVA2 channel entry: the adjustment in 1/512 dB steps and a peak of
    `bits` bits (its integer value)."""
    size = (bits + 7) // 8
    return (bytes([channel]) + struct.pack(">h", gain_steps) + bytes([bits])
            + peak.to_bytes(size, "big"))


def rva2(identification, *entries):
    return frame24(b"RVA2", identification.encode("latin-1") + b"\0" + b"".join(entries))


def raw_frames(data):
    """(id, body) of every frame of the ID3v2.4 tag at the start of `data`."""
    end = tag_size(data)
    pos, frames = 10, []
    while pos + 10 <= end and data[pos] != 0:
        size = (data[pos + 4] << 21) | (data[pos + 5] << 14) | (data[pos + 6] << 7) | data[pos + 7]
        frames.append((data[pos:pos + 4], data[pos + 10:pos + 10 + size]))
        pos += 10 + size
    return frames


def mutagen_frames(path):
    """Every frame as mutagen reads it, in tag order: (key, repr)."""
    try:
        return [(f.HashKey, repr(f)) for f in ID3(path).values()]
    except Exception:  # no tag left
        return []


def steps(text):
    """A printed gain in 1/512 dB, to the nearest step, halves away from zero."""
    value = float(text.split()[0]) * 512
    return int(math.copysign(math.floor(abs(value) + 0.5), value))


def peak_value(text, bits):
    """A printed peak as a `bits`-bit value, 1.0 being 2^(bits - 1)."""
    return min(math.floor(float(text) * 2 ** (bits - 1) + 0.5), 2 ** bits - 1)


TITLE = frame24(b"TIT2", text_body("Title"))
OTHER = frame24(b"TXXX", txxx_body("other tool", "kept"))
OUR_GAIN = frame24(b"TXXX", txxx_body("replaygain_track_gain", "+9.99 dB"))
OUR_PEAK = frame24(b"TXXX", txxx_body("replaygain_track_peak", "0.100000"))


class VolumeFrames(TempDirTest):
    def make(self, name, frames, fixture="s44_stereo.mp3"):
        body = b"".join(frames)
        return self.fixture(fixture, name, prefix=id3v2_header(len(body) + 256) + body
                            + b"\0" * 256)

    # (name, options, old frames, expected RVA2 bodies after the run as
    # functions of the printed figures: f -> [bodies in tag order])
    def cases(self):
        track_16 = lambda f: entry(MASTER, steps(f["replaygain_track_gain"]), 16,
                                   peak_value(f["replaygain_track_peak"], 16))
        return [
            ("track before our frames, 16-bit peak, another channel kept", [],
             [TITLE, rva2("track", entry(FRONT_LEFT, -1024, 8, 0x7f), entry(MASTER, -7680, 16, 0x4000)),
              OUR_GAIN, OUR_PEAK, OTHER],
             lambda f: [b"track\0" + entry(FRONT_LEFT, -1024, 8, 0x7f) + track_16(f)]),
            ("track after our frames, in capitals, no peak", [],
             [TITLE, OUR_GAIN, OTHER, rva2("TRACK", entry(MASTER, 2000))],
             lambda f: [b"TRACK\0" + entry(MASTER, steps(f["replaygain_track_gain"]))]),
            ("8-bit and 24-bit peaks, in their own widths", [],
             [rva2("Track", entry(MASTER, 0, 8, 1), entry(FRONT_RIGHT, 5, 24, 3)),
              rva2("track", entry(MASTER, 0, 24, 1))],
             lambda f: [b"Track\0" + entry(MASTER, steps(f["replaygain_track_gain"]), 8,
                                           peak_value(f["replaygain_track_peak"], 8))
                        + entry(FRONT_RIGHT, 5, 24, 3),
                        b"track\0" + entry(MASTER, steps(f["replaygain_track_gain"]), 24,
                                           peak_value(f["replaygain_track_peak"], 24))]),
            ("album frame without album mode, other identifications: untouched", [],
             [rva2("album", entry(MASTER, -5632, 16, 0x2000)),
              rva2("normalize", entry(MASTER, 100))],
             lambda f: [b"album\0" + entry(MASTER, -5632, 16, 0x2000),
                        b"normalize\0" + entry(MASTER, 100)]),
            ("album mode: track and album frames", ["-a"],
             [rva2("album", entry(MASTER, -5632, 16, 0x2000)), TITLE,
              rva2("track", entry(MASTER, -7680, 16, 0x4000))],
             lambda f: [b"album\0" + entry(MASTER, steps(f["replaygain_album_gain"]), 16,
                                           peak_value(f["replaygain_album_peak"], 16)),
                        b"track\0" + track_16(f)]),
            ("-c: master entries go, other channels stay, an empty frame goes", ["-c"],
             [TITLE, rva2("track", entry(FRONT_LEFT, -1024, 8, 0x7f), entry(MASTER, -7680, 16, 0x4000)),
              rva2("ALBUM", entry(MASTER, -5632, 16, 0x2000)), OTHER,
              rva2("normalize", entry(MASTER, 100))],
             lambda f: [b"track\0" + entry(FRONT_LEFT, -1024, 8, 0x7f),
                        b"normalize\0" + entry(MASTER, 100)]),
        ]

    def test_rva2_values_follow_the_stored_ones(self):
        for name, options, frames, expected in self.cases():
            with self.subTest(name):
                path = self.make("rva2.mp3", frames)
                other = self.fixture("loud44.mp3", "other.mp3")
                before = mutagen_frames(path)
                status, out, err = run(options + [path, other])
                self.assertEqual((status, err), (0, ""), out)
                figures = expected_frames(out, "-a" in options)[0] if "-c" not in options else {}
                after = raw_frames(read_bytes(path))
                self.assertEqual([body for fid, body in after if fid == b"RVA2"],
                                 expected(figures))
                # Every other frame as mutagen sees it: only our own frames
                # changed (and under -c went).
                ours = ("TXXX:replaygain_", "RVA2")
                keep = lambda frames: [f for f in frames if not f[0].startswith(ours)]
                mutagen_after = mutagen_frames(path)
                self.assertEqual(keep(mutagen_after), keep(before))
                txxx = {fr.desc: fr.text[0] for fr in ID3(path).getall("TXXX")
                        if fr.desc.startswith("replaygain_")}
                self.assertEqual(txxx, figures)

    def test_a_frame_cut_short_is_left_with_one_warning(self):
        cut = rva2("track", entry(MASTER, -7680, 16, 0x4000))[:-1]
        cut = cut[:4] + bytes([0, 0, 0, len(cut) - 10]) + cut[8:]
        for options in ([], ["-c"]):
            with self.subTest(options=options):
                path = self.make("cut.mp3", [TITLE, cut, OUR_GAIN])
                status, out, err = run(options + [path])
                self.assertEqual(status, 0)
                self.assertEqual(err, "WARNING: %s: an RVA2 frame \"track\" or \"album\" whose "
                                 "channel entries cannot be read is left as it is\n" % path)
                after = raw_frames(read_bytes(path))
                self.assertEqual([body for fid, body in after if fid == b"RVA2"],
                                 [cut[10:]])
                txxx = [fr.desc for fr in ID3(path).getall("TXXX")]
                self.assertEqual(txxx, [] if options else ["replaygain_track_gain",
                                                           "replaygain_track_peak"])

    def test_a_second_run_with_the_same_values_writes_nothing(self):
        path = self.make("again.mp3", [TITLE, rva2("track", entry(MASTER, 0, 16, 0))])
        self.assertEqual(run([path])[0], 0)
        before = read_bytes(path)
        status, out, err = run(["-V", path])
        self.assertEqual((status, err), (0, ""))
        self.assertIn("Tag is already up-to-date; file not written.\n", out)
        self.assertEqual(read_bytes(path), before)


if __name__ == "__main__":
    unittest.main()
