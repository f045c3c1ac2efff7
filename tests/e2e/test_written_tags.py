"""The form of every tag the tool writes, through the real binary on real
files: no extended header (the frames start right after the 10-byte header),
whatever the old tag carried, and one spelling per ReplayGain name.

The old tags with an extended header and a CRC come from old_tags.py."""
import json
import shutil
import subprocess
import unittest

from mutagen.id3 import ID3

from common import TempDirTest, id3v1_tag, read_bytes, run, synchsafe
from old_tags import (OLD_RG, frame23, frame24, old_frames, text_body, txxx_body,
                      v23_crc_tag, v24_crc_tag, v24_flags_tag)
from test_interop import expected_frames, printed_figures

RG_NAMES = ("replaygain_track_gain", "replaygain_track_peak",
            "replaygain_album_gain", "replaygain_album_peak")


# --- Reading written tags byte by byte ------------------------------------------


def decode(encoding, data):
    if encoding == 0:
        return data.decode("latin-1")
    if encoding == 1:
        return data.decode("utf-16")
    if encoding == 2:
        return data.decode("utf-16-be")
    return data.decode("utf-8")


def split_txxx(body):
    encoding, rest = body[0], body[1:]
    terminator = b"\0\0" if encoding in (1, 2) else b"\0"
    at = 0
    while True:
        at = rest.index(terminator, at)
        if len(terminator) == 1 or at % 2 == 0:
            break
        at += 1
    value = rest[at + len(terminator):]
    if value.endswith(terminator):
        value = value[:-len(terminator)]
    return decode(encoding, rest[:at]), decode(encoding, value)


def tag_frames(data):
    """Every frame of the ID3v2.4 tag at the start of `data`, in tag order:
    (id, description, value) for TXXX frames, (id,) for the rest."""
    assert data[:3] == b"ID3" and data[3] == 4, "not an ID3v2.4 tag"
    end = 10 + ((data[6] << 21) | (data[7] << 14) | (data[8] << 7) | data[9])
    pos = 10 + (((data[10] << 21) | (data[11] << 14) | (data[12] << 7) | data[13])
                if data[5] & 0x40 else 0)
    frames = []
    while pos + 10 <= end and data[pos] != 0:
        frame_id = data[pos:pos + 4].decode("latin-1")
        size = (data[pos + 4] << 21) | (data[pos + 5] << 14) | (data[pos + 6] << 7) | data[pos + 7]
        body = data[pos + 10:pos + 10 + size]
        frames.append((frame_id,) + (split_txxx(body) if frame_id == "TXXX" else ()))
        pos += 10 + size
    return frames


def rg_frames(data):
    """The TXXX frames whose description is a ReplayGain name in any case."""
    return [f for f in tag_frames(data) if f[0] == "TXXX" and f[1].lower() in RG_NAMES]


class NoExtendedHeader(TempDirTest):
    # Each input: a name, the bytes before and after the audio, and the
    # title and artist that must be carried over.
    INPUTS = [
        ("no tag", lambda: b"", b"", None),
        ("ID3v1 only", lambda: b"", id3v1_tag(), ("Title", "Artist")),
        ("ID3v2.4 with CRC", lambda: v24_crc_tag(old_frames(frame24)), b"",
         ("Old title", "Old artist")),
        ("ID3v2.4 with update flag and restrictions",
         lambda: v24_flags_tag(old_frames(frame24)), b"", ("Old title", "Old artist")),
        ("ID3v2.3 with CRC", lambda: v23_crc_tag(old_frames(frame23)), b"",
         ("Old title", "Old artist")),
    ]
    MODES = [[], ["-a"], ["-f"], ["-C"], ["-c"]]

    def test_frames_start_at_byte_10_in_every_mode(self):
        for name, prefix, suffix, kept in self.INPUTS:
            for options in self.MODES:
                with self.subTest(input=name, options=options):
                    path = self.fixture("s44_stereo.mp3", "in.mp3", prefix=prefix(), suffix=suffix)
                    # A second file, so that -a has an album.
                    other = self.fixture("loud44.mp3", "other.mp3")
                    before = read_bytes(path)
                    status, out, err = run(options + [path, other])
                    self.assertEqual((status, err), (0, ""), out)
                    data = read_bytes(path)
                    has_old_rg = prefix() != b""
                    if options == ["-c"] and not has_old_rg:
                        self.assertEqual(data, before, "-c without frames changed the file")
                        continue
                    self.assertEqual(data[:4], b"ID3\x04", "no ID3v2.4 tag")
                    self.assertEqual(data[5] & 0x40, 0, "extended header flag set")
                    self.assertRegex(data[10:14].decode("latin-1"), "^[A-Z][A-Z0-9]{3}$",
                                     "no frame at byte 10")

                    tag = ID3(path)
                    stored = {d: tag["TXXX:" + d].text[0] for d in RG_NAMES
                              if "TXXX:" + d in tag}
                    if options == ["-c"]:
                        expected = {}
                    elif options == ["-f"] and has_old_rg:
                        self.assertIn("Re-using existing ReplayGain values", out)
                        expected = OLD_RG
                    else:
                        self.assertEqual(len(printed_figures(out)), 2, out)
                        expected = expected_frames(out, options == ["-a"])[0]
                    self.assertEqual(stored, expected)
                    if kept:
                        self.assertEqual((tag["TIT2"].text[0], tag["TPE1"].text[0]), kept)


class OtherCaseNames(TempDirTest):
    def make(self, frames):
        body = b"".join(frame24(b"TXXX", txxx_body(d, v, e)) if fid == b"TXXX"
                        else frame24(fid, text_body(d)) for fid, d, v, e in frames)
        return self.fixture("s44_stereo.mp3", "case.mp3",
                            prefix=b"ID3\x04\x00\x00" + synchsafe(len(body) + 64) + body
                            + b"\0" * 64)

    # The old tag: other taggers' spellings beside and instead of ours, and a
    # second frame of our own spelling appended by a tagger.
    OLD = [
        (b"TIT2", "Old title", None, 0),
        (b"TXXX", "REPLAYGAIN_TRACK_GAIN", "-8.27 dB", 0),
        (b"TXXX", "Replaygain_Track_Peak", "0.100000", 1),
        (b"TPE1", "Old artist", None, 0),
        (b"TXXX", "replaygain_track_gain", "+9.99 dB", 0),
        (b"TXXX", "REPLAYGAIN_TRACK_GAIN", "-7.00 dB", 1),
        (b"TXXX", "REPLAYGAIN_ALBUM_PEAK", "0.200000", 0),
        (b"TXXX", "replaygain_track_gain", "+8.88 dB", 1),
    ]

    def test_one_frame_per_name_in_its_place(self):
        # The first frame of a name, whatever its spelling, is the one kept.
        # (options, the frame list afterwards: ids, or (TXXX, name, printed figure))
        cases = [
            ([], ["TIT2", ("replaygain_track_gain",), ("replaygain_track_peak",), "TPE1",
                  ("REPLAYGAIN_ALBUM_PEAK", "0.200000")]),
            (["-a"], ["TIT2", ("replaygain_track_gain",), ("replaygain_track_peak",), "TPE1",
                      ("replaygain_album_peak",), ("replaygain_album_gain",)]),
            (["-c"], ["TIT2", "TPE1"]),
        ]
        for options, expected in cases:
            with self.subTest(options=options):
                path = self.make(self.OLD)
                other = self.fixture("loud44.mp3", "other.mp3")
                status, out, err = run(options + [path, other])
                self.assertEqual((status, err), (0, ""), out)
                figures = expected_frames(out, options == ["-a"])[0] if options != ["-c"] else {}
                want = []
                for item in expected:
                    if isinstance(item, str):
                        want.append((item,))
                    elif len(item) == 2:
                        want.append(("TXXX",) + item)
                    else:
                        want.append(("TXXX", item[0], figures[item[0]]))
                self.assertEqual(tag_frames(read_bytes(path)), want)
                if shutil.which("ffprobe") is None:
                    self.skipTest("ffprobe is not installed (Debian package ffmpeg)")
                p = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format_tags",
                                    "-of", "json", path], capture_output=True, timeout=60)
                tags = {k.lower(): v for k, v in
                        json.loads(p.stdout)["format"].get("tags", {}).items()}
                for name in ("replaygain_track_gain", "replaygain_track_peak"):
                    self.assertEqual(tags.get(name), figures.get(name), name)

    def test_reuse_and_update_read_only_lower_case(self):
        path = self.make([(b"TXXX", "REPLAYGAIN_TRACK_GAIN", "-8.27 dB", 0),
                          (b"TXXX", "REPLAYGAIN_TRACK_PEAK", "0.500000", 0)])
        status, out, err = run(["-f", path])
        self.assertEqual((status, err), (0, ""))
        self.assertNotIn("Re-using", out)
        self.assertEqual(len(printed_figures(out)), 1, out)

        text = (" 000003E8 000003E8 000009C4 000009C4 00020000 00020000"
                " 00008000 00008000 00003000 00003000")
        body = (frame24(b"TXXX", txxx_body("REPLAYGAIN_TRACK_GAIN", "-8.27 dB"))
                + frame24(b"COMM", b"\0eng" + b"iTunNORM\0" + text.encode() + b"\0"))
        path = self.fixture("s44_stereo.mp3", "update.mp3",
                            prefix=b"ID3\x04\x00\x00" + synchsafe(len(body)) + body)
        before = read_bytes(path)
        self.assertEqual(run(["-i", path]),
                         (0, "", "Skipping `%s': no ReplayGain tags found\n" % path))
        self.assertEqual(read_bytes(path), before)


if __name__ == "__main__":
    unittest.main()
