"""The other places in a file that hold a ReplayGain value get the value the
run stores in its TXXX frames, or lose it under -c: RVA2 frames "track" and
"album" (master-volume entry: gain and peak in the frame's own fixed-point
form; other channels kept), and the ReplayGain items of an APEv2 tag after
the audio (everything else in it, and after it, byte for byte). Every frame
and every APE item is compared before and after, as mutagen reads them and
as raw bytes."""
import math
import os
import struct
import tempfile
import unittest

from mutagen.apev2 import APEv2, APEValue, BINARY
from mutagen.id3 import ID3, TIT2, TXXX

from common import (TempDirTest, id3v1_tag, id3v2_header, read_bytes, run, tag_size,
                    write_bytes)
from old_tags import frame24, text_body, txxx_body
from test_interop import expected_frames, lame_radio_gain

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


# --- APEv2 tags after the audio ----------------------------------------------


def ape_bytes(items, header=True):
    """An APEv2 tag as mutagen writes it (header, items, footer), or without
    its header (the footer's has-header flag cleared)."""
    with tempfile.NamedTemporaryFile(suffix=".ape") as f:
        tag = APEv2()
        for key, value in items:
            tag[key] = value
        tag.save(f.name)
        data = read_bytes(f.name)
    assert data[:8] == b"APETAGEX" and data[-32:-24] == b"APETAGEX"
    if header:
        return data
    footer = bytearray(data[-32:])
    footer[20:24] = struct.pack("<I", struct.unpack("<I", footer[20:24])[0] & ~0x80000000)
    return data[32:-32] + bytes(footer)


def lyrics3v2(text):
    fields = b"IND00002" + b"10" + b"LYR" + b"%05d" % len(text) + text
    block = b"LYRICSBEGIN" + fields
    return block + b"%06d" % len(block) + b"LYRICS200"


def ape_items(path):
    """Every item of the file's APEv2 tag as mutagen reads it, in order:
    (key, kind, value bytes); [] when there is none."""
    try:
        tag = APEv2(path)
    except Exception:
        return []
    return [(k, v.kind, bytes(v.value) if v.kind == BINARY else str(v).encode("utf-8"))
            for k, v in tag.items()]


def frames_of(ape):
    """The header (or None) and footer of an APEv2 tag's bytes, less their
    size and count fields: version, flags and reserved bytes."""
    strip = lambda b: b[:12] + b[20:]
    footer = strip(ape[-32:])
    header = strip(ape[:32]) if ape[:8] == b"APETAGEX" else None
    return header, footer


RG_ITEMS = {"replaygain_track_gain", "replaygain_track_peak", "replaygain_album_gain",
            "replaygain_album_peak"}

APE_ITEMS = [
    ("Title", "Stale title"),
    ("REPLAYGAIN_TRACK_GAIN", "-20.00 dB"),
    ("Replaygain_Track_Peak", "0.100000"),
    ("Cover Art (Front)", APEValue(b"cover.jpg\0" + bytes(range(256)) * 4, BINARY)),
    ("MP3GAIN_MINMAX", "120,210"),
    ("MP3GAIN_UNDO", "+004,+004,N"),
    ("REPLAYGAIN_ALBUM_GAIN", "-19.00 dB"),
    ("replaygain_album_peak", "0.200000"),
    ("Artist", "Someone"),
]


class APEItems(TempDirTest):
    def make(self, name, items, header, rest, fixture="s44_stereo.mp3"):
        """The fixture behind an ID3v2 tag (a title and a stale gain), then
        the APEv2 tag, then `rest`."""
        path = self.fixture(fixture, name)
        tag = ID3()
        tag.add(TIT2(encoding=3, text=["v2 title"]))
        tag.add(TXXX(encoding=0, desc="replaygain_track_gain", text=["+1.36 dB"]))
        tag.save(path)
        ape = ape_bytes(items, header)
        write_bytes(path, read_bytes(path) + ape + rest)
        return path, ape

    def expected_items(self, before, figures, clear):
        out = []
        for key, kind, value in before:
            name = key.lower()
            if name in RG_ITEMS and kind == 0:
                if clear:
                    continue
                if name in figures:
                    value = figures[name].encode()
            out.append((key, kind, value))
        return out

    def test_items_follow_the_stored_values(self):
        v1 = id3v1_tag(title=b"v1 title")
        lyrics = lyrics3v2(b"[00:01]la la la")
        positions = [("end", b""), ("before ID3v1", v1), ("before Lyrics3", lyrics + v1)]
        for where, rest in positions:
            for header in (True, False):
                for options in ([], ["-a"], ["-c"]):
                    with self.subTest(where=where, header=header, options=options):
                        path, ape = self.make("ape.mp3", APE_ITEMS, header, rest)
                        other = self.fixture("loud44.mp3", "other.mp3")
                        before_items = ape_items(path)
                        before_frames = [f for f in mutagen_frames(path)
                                         if not f[0].startswith("TXXX:replaygain_")]
                        status, out, err = run(options + ["-V", path, other])
                        self.assertEqual((status, err), (0, ""), out)
                        clear = "-c" in options
                        figures = {} if clear else expected_frames(out, "-a" in options)[0]
                        self.assertIn("%s the ReplayGain items of the APEv2 tag.\n"
                                      % ("Removed" if clear else "Updated"), out)
                        self.assertEqual(ape_items(path),
                                         self.expected_items(before_items, figures, clear))
                        data = read_bytes(path)
                        # The bytes after it, and its version, flags and
                        # reserved bytes, as they were.
                        self.assertEqual(data[len(data) - len(rest):], rest)
                        new_ape_end = len(data) - len(rest)
                        footer = data[new_ape_end - 32:new_ape_end]
                        size = struct.unpack("<I", footer[12:16])[0] + (32 if header else 0)
                        self.assertEqual(frames_of(data[new_ape_end - size:new_ape_end]),
                                         frames_of(ape))
                        # The audio right before it, the ID3v2 frames as expected.
                        audio = read_bytes(os.path.join(os.environ.get("FIXTURES", ""),
                                                        "s44_stereo.mp3")) \
                            if os.environ.get("FIXTURES") else None
                        if audio is not None:
                            self.assertEqual(data[tag_size(data):new_ape_end - size], audio)
                        self.assertEqual([f for f in mutagen_frames(path)
                                          if not f[0].startswith("TXXX:replaygain_")],
                                         before_frames)
                        txxx = {fr.desc: fr.text[0] for fr in ID3(path).getall("TXXX")}
                        self.assertEqual(txxx, figures)

    def test_a_tag_of_only_replaygain_items_goes_under_clear(self):
        v1 = id3v1_tag(title=b"v1 title")
        for header in (True, False):
            for rest in (b"", v1):
                with self.subTest(header=header, rest=len(rest)):
                    path, ape = self.make("only.mp3", APE_ITEMS[1:3], header, rest)
                    data = read_bytes(path)
                    status, out, err = run(["-c", path])
                    self.assertEqual((status, out, err), (0, "", ""))
                    after = read_bytes(path)
                    self.assertEqual(ape_items(path), [])
                    # The ID3v2 tag loses its frame; the APEv2 tag goes with
                    # its header and footer; the audio and the rest stay.
                    self.assertEqual(after[tag_size(after):],
                                     data[tag_size(data):len(data) - len(rest) - len(ape)]
                                     + rest)

    def test_unchanged_values_leave_the_file_alone(self):
        path, ape = self.make("same.mp3", APE_ITEMS, True, id3v1_tag())
        self.assertEqual(run([path])[0], 0)
        before = read_bytes(path)
        status, out, err = run(["-V", path])
        self.assertEqual((status, err), (0, ""))
        self.assertIn("Tag is already up-to-date; file not written.\n", out)
        self.assertNotIn("APEv2", out)
        self.assertEqual(read_bytes(path), before)
        # An APEv2 tag that is behind while the ID3v2 tag is not: written.
        data = bytearray(before)
        at = data.rindex(b"REPLAYGAIN_TRACK_GAIN\0") + len(b"REPLAYGAIN_TRACK_GAIN\0")
        data[at:at + 1] = b"+" if data[at:at + 1] == b"-" else b"-"
        write_bytes(path, bytes(data))
        status, out, err = run(["-V", path])
        self.assertEqual((status, err), (0, ""))
        self.assertIn("Updated the ReplayGain items of the APEv2 tag.\n", out)
        self.assertEqual(read_bytes(path), before)

    def test_a_tag_that_does_not_hold_together_is_left_alone(self):
        good = ape_bytes(APE_ITEMS, True)
        # (name, the tag's bytes) with sizes that do not agree
        def footer_size(ape, delta):
            b = bytearray(ape)
            size = struct.unpack("<I", b[-20:-16])[0]
            b[-20:-16] = struct.pack("<I", size + delta)
            return bytes(b)
        def item_count(ape, delta):
            b = bytearray(ape)
            for at in (16, len(b) - 16):
                b[at:at + 4] = struct.pack("<I", struct.unpack("<I", b[at:at + 4])[0] + delta)
            return bytes(b)
        def item_size(ape):
            b = bytearray(ape)
            at = 32  # the first item's value size
            b[at:at + 4] = struct.pack("<I", struct.unpack("<I", b[at:at + 4])[0] + 3)
            return bytes(b)
        cases = [
            ("footer claims more", footer_size(good, 16)),
            ("footer claims less", footer_size(good, -16)),
            ("footer claims more than the file", footer_size(good, 1 << 30)),
            ("one item more than there are", item_count(good, 1)),
            ("an item longer than its place", item_size(good)),
        ]
        v1 = id3v1_tag(title=b"v1 title")
        for name, bad in cases:
            for rest in (b"", v1):
                with self.subTest(name, rest=len(rest)):
                    path = self.fixture("s44_stereo.mp3", "bad.mp3")
                    tag = ID3()
                    tag.add(TIT2(encoding=3, text=["v2 title"]))
                    tag.save(path)
                    write_bytes(path, read_bytes(path) + bad + rest)
                    data = read_bytes(path)
                    status, out, err = run([path])
                    self.assertEqual(status, 0)
                    # Not taken for a tag, it is decoded as audio: decoding
                    # errors, then the one warning.
                    lines = err.splitlines()
                    self.assertEqual([l for l in lines if l.startswith("WARNING")],
                                     ["WARNING: %s: its APEv2 tag after the audio does not "
                                      "hold together (sizes or items) and is left as it is"
                                      % path])
                    for line in lines[:-1]:
                        self.assertRegex(line, r"^(decoding error 0x0101 \(lost synchroni"
                                               r"zation\) at byte offset 0x[0-9a-f]+"
                                               r"|Decoding errors: \d+)$")
                    after = read_bytes(path)
                    # Everything after the ID3v2 tag as it was; the ID3v2
                    # tag written as today.
                    self.assertEqual(after[tag_size(after):], data[tag_size(data):])
                    figures = expected_frames(out, False)[0]
                    txxx = {fr.desc: fr.text[0] for fr in ID3(path).getall("TXXX")}
                    self.assertEqual(txxx, figures)


class LAMEHeader(TempDirTest):
    def test_radio_gain_is_left_as_it_is(self):
        # The Radio gain of a LAME header, which no player applies beside
        # the ID3v2 values: the audio, its first frame included, keeps its
        # bytes, in every mode.
        for options in ([], ["-a"], ["-c"]):
            with self.subTest(options=options):
                path = self.fixture("loud44.mp3", "lame.mp3")
                audio = lame_radio_gain(read_bytes(path), -120)
                write_bytes(path, audio)
                other = self.fixture("s44_stereo.mp3", "other.mp3")
                self.assertEqual(run(options + [path, other])[::2], (0, ""))
                data = read_bytes(path)
                self.assertEqual(data[tag_size(data):], audio)


if __name__ == "__main__":
    unittest.main()
