"""Tags that libid3tag refuses as a whole ("ERROR: could not parse id3
tag!"), made byte by byte: tagged when every byte of them is accounted for,
with every frame as mutagen and a plain frame walk see it kept; left
byte-identical when any frame cannot be read."""
import struct
import unittest
import zlib

from mutagen.id3 import ID3

from common import TempDirTest, read_bytes, run, synchsafe, tag_size

FIXTURE = "s44_stereo.mp3"

REFUSED = "Reading the old tag frame by frame: the tag library refuses it as a whole."
UP_TO_DATE = "Tag is already up-to-date; file not written."
# Zero bytes between the tag and the audio are one decoding error, as they
# were before the file was tagged.
ZEROS_ERROR = ("decoding error 0x0101 (lost synchronization) at byte offset 0x0\n"
               "Decoding errors: 1\n")


def frame(fid, body, flags=0, size=None):
    return fid + synchsafe(len(body) if size is None else size) + struct.pack(">H", flags) + body


def v24(frames, padding=0):
    body = b"".join(frames) + b"\0" * padding
    return b"ID3\x04\x00\x00" + synchsafe(len(body)) + body


TITLE = frame(b"TIT2", b"\x03Title")
ARTIST = frame(b"TPE1", b"\x00Artist")
CTOC_BODY = b"toc\x00\x03\x01ch1\x00" + frame(b"TIT2", b"\x00Contents")

# (name, tag, bytes between the tag and the audio, verbose lines of the
# write pass before the figures are stored, the stderr of the run)
ACCOUNTED = [
    ("unknown frame with compression but no data length",
     v24([TITLE, frame(b"XFOO", zlib.compress(b"private data " * 8), 0x0008), ARTIST]),
     b"", [REFUSED], ""),
    ("POPM whose counter is cut by the end of the tag",
     v24([TITLE, ARTIST, frame(b"POPM", b"a@b.org\x00\xc4\x00\x01", size=12)]),
     b"\x00" * 16, [REFUSED], ZEROS_ERROR),
    ("CTOC whose size counts its description twice",
     v24([TITLE, frame(b"CTOC", CTOC_BODY, size=len(CTOC_BODY) + 19)]),
     b"", [REFUSED], ""),
    ("frame whose size runs past the tag into padding",
     v24([TITLE, frame(b"TPE1", b"\x00Artist", size=40)]),
     b"\x00" * 64, [REFUSED], ZEROS_ERROR),
    ("frame with no body",
     v24([TITLE, frame(b"TXXX", b""), ARTIST], padding=32),
     b"", [REFUSED, "Dropping empty TXXX frame: it holds no value."], ""),
    ("POPM without its rating",
     v24([TITLE, frame(b"POPM", b"a@b.org\x00"), ARTIST], padding=32),
     b"", [REFUSED], ""),
]

BIG = b"\x00" + b"Long artist name " * 12


def tag_of(version, frames, flags=0):
    body = b"".join(frames)
    return b"ID3" + bytes([version, 0, flags]) + synchsafe(len(body)) + body


def frame23(fid, body):
    return fid + struct.pack(">IH", len(body), 0) + body


# (name, tag, -V lines of the write pass before the figures, the frames the
# new tag begins with): tags other readers read, written by tools that take
# liberties with the format.
LIBERTIES = [
    ("ID3v2.4 sizes stored as plain numbers",
     tag_of(4, [b"TPE1" + struct.pack(">IH", len(BIG), 0) + BIG, frame(b"TIT2", b"\x00Title")]),
     [REFUSED], [("TPE1", BIG), ("TIT2", b"\x00Title")]),
    ("ID3v2.2 names padded with a NUL in an ID3v2.3 tag",
     tag_of(3, [frame23(b"TT2\x00", b"\x00Title"), frame23(b"TP1\x00", b"\x00Artist")]),
     [REFUSED], [("TIT2", b"\x00Title"), ("TPE1", b"\x00Artist")]),
    ("ID3v2.4 tag whose header says every frame is unsynchronised",
     tag_of(4, [frame(b"TIT2", b"\x00T\xff\x00\xe0x\xff\x00")], flags=0x80),
     [], [("TIT2", b"\x00T\xff\xe0x\xff")]),
    ("ID3v2.4 tag flagged unsynchronised with a frame no unsynchronisation could make",
     tag_of(4, [frame(b"TIT2", b"\x00A\xff\xe0B\xff\x00C"),
                frame(b"TPE1", b"\x00T\xff\x00\xe0x")], flags=0x80),
     [], [("TIT2", b"\x00A\xff\xe0B\xff\x00C"), ("TPE1", b"\x00T\xff\xe0x")]),
]

# (name, tag, bytes between the tag and the audio): a frame that cannot be
# read, so the file stays as it is.
UNREADABLE = [
    ("compressed data that does not inflate",
     v24([TITLE, frame(b"XFOO", synchsafe(40) + b"not zlib data", 0x0009), ARTIST]), b""),
    ("frame whose size runs past the tag into the audio",
     v24([TITLE, frame(b"TPE1", b"\x00Artist", size=40)]), b""),
    ("frame header cut short", v24([TITLE, b"TPE1\x00\x00"]), b""),
    ("bytes after the frames that are not padding",
     v24([TITLE, frame(b"POPM", b"a@b.org\x00"), b"\x00\x00\x00leftover"]), b""),
    ("an id that is not capital letters and digits",
     v24([TITLE, frame(b"POPM", b"a@b.org\x00"), frame(b"tpe1", b"\x00Artist")]), b""),
]


def walk(data, end):
    """(id, body) of each ID3v2.4 frame in data[10:end], bodies cut at `end`
    and inflated when compressed, the way mutagen takes them."""
    frames = []
    at = 10
    while at + 10 <= end and data[at] != 0:
        fid = data[at:at + 4].decode("latin-1")
        s = data[at + 4:at + 8]
        size = (s[0] << 21) | (s[1] << 14) | (s[2] << 7) | s[3]
        flags = struct.unpack(">H", data[at + 8:at + 10])[0]
        body = data[at + 10:min(at + 10 + size, end)]
        if flags & 0x0001:
            body = body[4:]
        if flags & 0x0008:
            body = zlib.decompress(body)
        if body:
            frames.append((fid, body))
        at += 10 + size
    return frames


def mutagen_view(path):
    """Every frame mutagen reads, and the ids and (inflated) bodies of those
    it keeps as bytes, the frames this tool writes left out."""
    tag = ID3(path)
    frames = sorted(repr(f) for f in tag.values()
                    if not f.HashKey.startswith(("TXXX:replaygain_", "COMM:iTunNORM")))
    unknown = []
    for raw in tag.unknown_frames:
        flags = struct.unpack(">H", raw[8:10])[0]
        body = raw[14:] if flags & 0x0001 else raw[10:]
        unknown.append((raw[:4], zlib.decompress(body) if flags & 0x0008 else body))
    return frames, sorted(unknown)


class RefusedTags(TempDirTest):
    def make(self, name, tag, between):
        path = self.fixture(FIXTURE, name.replace(" ", "_") + ".mp3", prefix=tag + between)
        return path

    def test_accounted_tags_are_tagged_with_every_frame(self):
        audio = read_bytes(self.fixture(FIXTURE, "audio.mp3"))
        for options in ([], ["-C"], ["-I", "-g", "-2"]):
            for name, tag, between, lines, err_expected in ACCOUNTED:
                with self.subTest(options=options, case=name):
                    path = self.make(name, tag, between)
                    old_frames = walk(tag, len(tag))
                    mutagen_before = mutagen_view(path)
                    status, out, err = run(["-V"] + options + [path])
                    self.assertEqual((status, err), (0, err_expected))
                    stored = [line for line in out.splitlines()
                              if not line.startswith(("File", "Analyzing ", "  "))]
                    self.assertEqual(stored[:len(lines)], lines)
                    data = read_bytes(path)
                    size = tag_size(data)
                    self.assertEqual(data[size:], between + audio)
                    self.assertEqual(ID3(path).version, (2, 4, 0))
                    gains = [f for f in ID3(path).getall("TXXX")
                             if f.desc == "replaygain_track_gain"]
                    self.assertEqual(len(gains), 1)
                    # Every old frame, in its order, before the new ones.
                    new_frames = walk(data, size)
                    self.assertEqual(new_frames[:len(old_frames)], old_frames)
                    self.assertTrue(all(fid in ("TXXX", "COMM")
                                        for fid, _ in new_frames[len(old_frames):]))
                    self.assertEqual(mutagen_view(path), mutagen_before)
                    # A second run changes nothing.
                    before = read_bytes(path)
                    status, out, err = run(["-V"] + options + [path])
                    self.assertEqual((status, err), (0, err_expected))
                    self.assertEqual(out.splitlines()[-1], UP_TO_DATE)
                    self.assertEqual(read_bytes(path), before)

    def test_tags_other_readers_read_are_tagged_as_they_read_them(self):
        audio = read_bytes(self.fixture(FIXTURE, "audio.mp3"))
        for name, tag, lines, first_frames in LIBERTIES:
            with self.subTest(case=name):
                path = self.make(name, tag, b"")
                mutagen_before = mutagen_view(path)
                status, out, err = run(["-V", path])
                self.assertEqual((status, err), (0, ""))
                stored = [line for line in out.splitlines()
                          if not line.startswith(("File", "Analyzing ", "  "))]
                self.assertEqual(stored, lines)
                data = read_bytes(path)
                size = tag_size(data)
                self.assertEqual(data[size:], audio)
                self.assertEqual(walk(data, size)[:len(first_frames)], first_frames)
                self.assertEqual(mutagen_view(path), mutagen_before)
                before = read_bytes(path)
                status, out, err = run(["-V", path])
                self.assertEqual(out.splitlines()[-1], UP_TO_DATE)
                self.assertEqual(read_bytes(path), before)

    def test_a_tag_with_an_unreadable_frame_is_left_unchanged(self):
        for options in ([], ["-c"], ["-C", "-a"]):
            for name, tag, between in UNREADABLE:
                with self.subTest(options=options, case=name):
                    path = self.make(name, tag, between)
                    before = read_bytes(path)
                    status, out, err = run(options + [path])
                    self.assertEqual(status, 0)
                    self.assertEqual(err, "ERROR: could not parse id3 tag!\n"
                                          "WARNING: %s: its tag could not be read; file left "
                                          "unchanged\n" % path)
                    self.assertEqual(read_bytes(path), before)


if __name__ == "__main__":
    unittest.main()
