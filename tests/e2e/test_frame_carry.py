"""Frames of ID3v2.2 and ID3v2.3 tags that libid3tag would leave out of the
new ID3v2.4 tag: converted in place, or the file is left byte-identical with
a warning. Tags are built byte by byte and read back with python3-mutagen."""
import re
import unittest

from mutagen.id3 import ID3

from common import TempDirTest, read_bytes, run, tag_size


def be(n, size):
    return n.to_bytes(size, "big")


def synchsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def frame22(fid, body):
    return fid.encode() + be(len(body), 3) + body


def frame23(fid, body):
    return fid.encode() + be(len(body), 4) + b"\0\0" + body


def tag(version, frames, flags=0):
    """A raw tag; flags 0x80 unsynchronises its body (a 0x00 after each 0xFF)."""
    body = b"".join(frames)
    if flags & 0x80:
        body = body.replace(b"\xff", b"\xff\x00")
    return b"ID3" + bytes([version, 0, flags]) + synchsafe(len(body)) + body


def text(s):
    return b"\0" + s.encode("latin-1")


def text16(s):
    return b"\x01\xff\xfe" + s.encode("utf-16-le")


def txxx22(desc, value):
    return frame22("TXX", b"\0" + desc.encode() + b"\0" + value.encode())


def txxx23(desc, value):
    return frame23("TXXX", b"\0" + desc.encode() + b"\0" + value.encode())


def pic(encoding, image_format, picture_type, description, data):
    """An ID3v2.2 PIC frame; the description with its terminator."""
    return frame22("PIC", bytes([encoding]) + image_format + bytes([picture_type])
                   + description + data)


def frame_ids(data):
    """The frame ids of the ID3v2.4 tag at the start of `data`, in order."""
    end = 10 + ((data[6] << 21) | (data[7] << 14) | (data[8] << 7) | data[9])
    at = 10
    if data[5] & 0x40:  # extended header, its size synchsafe and counting itself
        at += (data[10] << 21) | (data[11] << 14) | (data[12] << 7) | data[13]
    ids = []
    while at + 10 <= end and data[at] != 0:
        ids.append(data[at:at + 4].decode("latin-1"))
        s = data[at + 4:at + 8]
        at += 10 + ((s[0] << 21) | (s[1] << 14) | (s[2] << 7) | s[3])
    return ids


RVAD = b"\x03\x10\x00\x10\x00\x20\x00\x00\x00\x00"
SORT_TEXTS = {"TCMP": "1", "TSOT": "Sort title", "TSOA": "Sort album", "TSOP": "Sort artist",
              "TSO2": "Sort album artist", "TSOC": "Sort composer"}

# The iTunes-style ID3v2.2 tag: ordinary frames around the six frames that
# have no standard ID3v2.2 name.
ID3V22 = [frame22("TT2", text("Title")), frame22("TCP", text("1")),
          frame22("TST", text("Sort title")), frame22("TP1", text16("Artist é")),
          frame22("TSA", text("Sort album")), frame22("TSP", text16("Sort artist")),
          frame22("TS2", text("Sort album artist")), frame22("TSC", text("Sort composer")),
          frame22("TAL", text("Album")), frame22("TYE", text("1999"))]
ID3V22_IDS = ["TIT2", "TCMP", "TSOT", "TPE1", "TSOA", "TSOP", "TSO2", "TSOC", "TALB", "TDRC"]

ID3V23 = [frame23("TIT2", text("Title")), frame23("TSOP", text("Sort artist")),
          frame23("TCMP", text("1")), frame23("TPE1", text("Artist")),
          frame23("TSOA", text16("Sort album")), frame23("TSOT", text("Sort title")),
          frame23("TSO2", text("Sort album artist")), frame23("TSOC", text("Sort composer")),
          frame23("TYER", text("2001")), frame23("TDAT", text("0203")),
          frame23("TALB", text("Album"))]

# (name, tag bytes, lost frame ids as printed); each tag also holds a
# ReplayGain frame so that -c would rewrite it.
UNCARRIABLE = [
    ("v23 date without a year", tag(3, [frame23("TIT2", text("T")), frame23("TDAT", text("0203")),
                                        txxx23("replaygain_track_gain", "+1.00 dB")]), "TDAT"),
    ("v22 PIC and unknown", tag(2, [frame22("PIC", b"\0JPG\x03cover\0" + bytes(range(1, 60))),
                                    frame22("XYZ", b"abc"), frame22("TT2", text("T")),
                                    txxx22("replaygain_track_gain", "+1.00 dB")]), "XYZ"),
    ("v22 PIC and LNK", tag(2, [frame22("TT2", text("T")),
                                frame22("PIC", b"\0PNG\x03cover\0" + bytes(range(1, 60))),
                                frame22("LNK", b"TT2http://x\0"),
                                txxx22("replaygain_track_gain", "+1.00 dB")]), "LNK"),
]

# Pictures with the bytes unsynchronisation and terminators are about.
PNG = b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\x00\xff\xe0\x00\0\xff\xd8" + bytes(range(256))
JPEG = b"\xff\xd8\xff\xe0\x00\x10JFIF\0\xff\x00\xff\x00\x00\xff\xd9"

# (name, ID3v2.2 tag, MIME type, encoding, picture type, description, picture)
PICTURES = [
    ("ISO-8859-1 PNG", tag(2, [frame22("TT2", text("T")), pic(0, b"PNG", 3, b"cover\0", PNG)]),
     "image/png", 0, 3, "cover", PNG),
    ("UTF-16 JPG", tag(2, [frame22("TT2", text("T")),
                           pic(1, b"JPG", 3, "\ufeffcover".encode("utf-16-le") + b"\0\0", JPEG)]),
     "image/jpeg", 1, 3, "cover", JPEG),
    ("linked picture", tag(2, [frame22("TT2", text("T")),
                               pic(0, b"-->", 3, b"cover\0", b"http://x/cover.jpg")]),
     "-->", 0, 3, "cover", b"http://x/cover.jpg"),
    ("unsynchronised tag", tag(2, [frame22("TT2", text("T")), pic(0, b"PNG", 3, b"cover\0", PNG),
                                   frame22("TAL", text("Album"))], flags=0x80),
     "image/png", 0, 3, "cover", PNG),
]

# (name, old tag, the old frame's id, the frame in the new tag as id and
# body): the volume adjustment of iTunes, years that are not four
# characters (UTF-16 is rendered big-endian), and the other frames ID3v2.4
# dropped, kept as they stand.
OBSOLETE = [
    ("v23 RVAD", tag(3, ID3V23 + [frame23("RVAD", RVAD)]), "RVAD", ("RVAD", RVAD)),
    ("v22 RVA", tag(2, ID3V22[:-1] + [frame22("RVA", RVAD[:6])]), "RVA", ("RVAD", RVAD[:6])),
    ("v23 year 0", tag(3, [frame23("TIT2", text("T")), frame23("TYER", text("0"))]),
     "TYER", ("TDRC", text("0"))),
    ("v23 UTF-16 year 0", tag(3, [frame23("TYER", text16("0")), frame23("TIT2", text("T"))]),
     "TYER", ("TDRC", b"\x01\xfe\xff\x000")),
    ("v22 year 0", tag(2, [frame22("TT2", text("T")), frame22("TYE", text("0"))]),
     "TYE", ("TDRC", text("0"))),
    ("v23 year 19999", tag(3, [frame23("TIT2", text("T")), frame23("TYER", text("19999"))]),
     "TYER", ("TDRC", text("19999"))),
    ("v23 EQUA", tag(3, [frame23("TIT2", text("T")), frame23("EQUA", b"\x10\x80\x10\x00\x10")]),
     "EQUA", ("EQUA", b"\x10\x80\x10\x00\x10")),
    ("v23 TRDA", tag(3, [frame23("TRDA", text("Dec 31")), frame23("TIT2", text("T"))]),
     "TRDA", ("TRDA", text("Dec 31"))),
    ("v22 TSI", tag(2, [frame22("TT2", text("T")), frame22("TSI", text("1234"))]),
     "TSI", ("TSIZ", text("1234"))),
]

CARRIABLE = tag(2, [frame22("TT2", text("Good")), txxx22("replaygain_track_gain", "+1.00 dB")])


def raw_frames(data):
    """(id, body) of each frame of the ID3v2.4 tag at the start of `data`."""
    end = 10 + ((data[6] << 21) | (data[7] << 14) | (data[8] << 7) | data[9])
    at = 10
    frames = []
    while at + 10 <= end and data[at] != 0:
        s = data[at + 4:at + 8]
        size = (s[0] << 21) | (s[1] << 14) | (s[2] << 7) | s[3]
        frames.append((data[at:at + 4].decode("latin-1"), data[at + 10:at + 10 + size]))
        at += 10 + size
    return frames


def mutagen_frames(path, translate=True):
    """Every frame as mutagen reads it, the ReplayGain frames left out. The
    TDRC that mutagen itself makes of an older year frame is always
    ISO-8859-1: only its text counts."""
    frames = []
    for f in ID3(path, translate=translate).values():
        if f.HashKey.startswith("TXXX:replaygain_"):
            continue
        frames.append("TDRC %r" % [str(t) for t in f.text] if f.FrameID == "TDRC" else repr(f))
    return sorted(frames)


def track_frames(out, k=0):
    """The track frames as the k-th file's report lines print them."""
    gains = re.findall(r"Recommended dB change for song: (\S+ dB)", out)
    peaks = re.findall(r"Peak value: (\S+)", out)
    return {"replaygain_track_gain": gains[k], "replaygain_track_peak": peaks[k]}


class Converted(TempDirTest):
    def test_id3v22_frames_are_converted_in_place(self):
        path = self.fixture("s44_stereo.mp3", prefix=tag(2, ID3V22))
        audio = read_bytes(self.fixture("s44_stereo.mp3", "audio.mp3"))
        status, out, err = run([path])
        self.assertEqual((status, err), (0, ""))
        data = read_bytes(path)
        self.assertEqual(frame_ids(data), ID3V22_IDS + ["TXXX", "TXXX"])
        tag_v24 = ID3(path)
        self.assertEqual(tag_v24.version, (2, 4, 0))
        for fid, value in SORT_TEXTS.items():
            self.assertEqual(str(tag_v24[fid]), value, fid)
        self.assertEqual(tag_v24["TSOP"].encoding, 1)  # UTF-16, as in the old tag
        self.assertEqual((str(tag_v24["TIT2"]), str(tag_v24["TPE1"]), str(tag_v24["TALB"]),
                          str(tag_v24["TDRC"])), ("Title", "Artist é", "Album", "1999"))
        self.assertEqual({f.desc: f.text[0] for f in tag_v24.getall("TXXX")}, track_frames(out))
        self.assertTrue(data.endswith(audio))

    def test_id3v23_frames_survive(self):
        path = self.fixture("s44_stereo.mp3", prefix=tag(3, ID3V23))
        status, out, err = run([path])
        self.assertEqual((status, err), (0, ""))
        tag_v24 = ID3(path)
        for fid, value in SORT_TEXTS.items():
            self.assertEqual(str(tag_v24[fid]), value, fid)
        self.assertEqual((str(tag_v24["TIT2"]), str(tag_v24["TPE1"]), str(tag_v24["TALB"]),
                          str(tag_v24["TDRC"])), ("Title", "Artist", "Album", "2001-03-02"))
        self.assertEqual({f.desc: f.text[0] for f in tag_v24.getall("TXXX")}, track_frames(out))

    def test_clear_converts_and_removes_only_replaygain_frames(self):
        old = tag(2, ID3V22 + [txxx22("replaygain_track_gain", "+1.00 dB")])
        path = self.fixture("s44_stereo.mp3", prefix=old)
        status, out, err = run(["-c", path])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(frame_ids(read_bytes(path)), ID3V22_IDS)
        tag_v24 = ID3(path)
        for fid, value in SORT_TEXTS.items():
            self.assertEqual(str(tag_v24[fid]), value, fid)
        self.assertEqual(tag_v24.getall("TXXX"), [])


class ObsoleteFrames(TempDirTest):
    def test_obsolete_frames_are_carried(self):
        for options in ([], ["-c"], ["-C"]):
            for name, old, old_id, new_frame in OBSOLETE:
                with self.subTest(options=options, case=name):
                    rg = (txxx23 if old[3] == 3 else txxx22)("replaygain_track_gain", "+1.00 dB")
                    old_tag = tag(old[3], [old[10:]] + [rg])
                    path = self.fixture("s44_stereo.mp3", prefix=old_tag)
                    audio = read_bytes(self.fixture("s44_stereo.mp3", "audio.mp3"))
                    before = mutagen_frames(path)
                    before_raw = mutagen_frames(path, translate=False)
                    status, out, err = run(options + [path])
                    self.assertEqual((status, err), (0, ""))
                    data = read_bytes(path)
                    self.assertEqual(data[tag_size(data):], audio)
                    self.assertEqual(ID3(path).version, (2, 4, 0))
                    # mutagen's ID3v2.4 view of the old tag: the same frames.
                    self.assertEqual(mutagen_frames(path), before)
                    # The frame itself, with its body as it was.
                    frames = raw_frames(data) if "-C" not in options else None
                    if frames is not None:
                        self.assertIn(new_frame, frames)
                        self.assertEqual([f for f, _ in frames].count(new_frame[0]), 1)
                    if new_frame[0] == "RVAD":
                        # mutagen drops RVAD from its ID3v2.4 view of any
                        # tag; its plain view reads the frame the same.
                        kept = [f for f in before_raw if f.startswith(new_frame[0] + "(")]
                        self.assertEqual(len(kept), 1)
                        self.assertIn(kept[0], mutagen_frames(path, translate=False))


class Pictures(TempDirTest):
    def test_id3v22_picture_becomes_apic_in_place(self):
        for name, old, mime, encoding, picture_type, desc, picture in PICTURES:
            with self.subTest(case=name):
                path = self.fixture("s44_stereo.mp3", prefix=old)
                audio = read_bytes(self.fixture("s44_stereo.mp3", "audio.mp3"))
                status, out, err = run([path])
                self.assertEqual((status, err), (0, ""))
                data = read_bytes(path)
                ids = frame_ids(data)
                self.assertEqual(ids[:2], ["TIT2", "APIC"])
                self.assertEqual(ids[-2:], ["TXXX", "TXXX"])
                tag_v24 = ID3(path)
                self.assertEqual(tag_v24.version, (2, 4, 0))
                apic = tag_v24.getall("APIC")
                self.assertEqual(len(apic), 1)
                self.assertEqual((apic[0].mime, apic[0].encoding, apic[0].type, apic[0].desc),
                                 (mime, encoding, picture_type, desc))
                self.assertEqual(apic[0].data, picture)
                self.assertEqual({f.desc: f.text[0] for f in tag_v24.getall("TXXX")},
                                 track_frames(out))
                self.assertEqual(data[tag_size(data):], audio)


class LeftAlone(TempDirTest):
    def test_file_that_would_lose_a_frame_is_unchanged_and_the_run_goes_on(self):
        for options in ([], ["-c"], ["-a"]):
            for name, old, lost in UNCARRIABLE:
                with self.subTest(options=options, case=name):
                    bad = self.fixture("s44_stereo.mp3", "bad.mp3", prefix=old)
                    good = self.fixture("s44_stereo.mp3", "good.mp3", prefix=CARRIABLE)
                    before = read_bytes(bad)
                    status, out, err = run(options + [bad, good])
                    self.assertEqual(status, 0)
                    self.assertEqual(read_bytes(bad), before)
                    lines = err.splitlines()
                    self.assertEqual(len(lines), 1, err)
                    self.assertTrue(lines[0].startswith("WARNING: " + bad + ": "), err)
                    self.assertIn(" frames " + lost + " ", lines[0])
                    # The next file is still written.
                    gain = {f.desc: f.text[0] for f in ID3(good).getall("TXXX")}
                    expected = None if options == ["-c"] else track_frames(out, 1)
                    self.assertEqual(gain.get("replaygain_track_gain"),
                                     expected and expected["replaygain_track_gain"])
                    self.assertEqual(ID3(good).version, (2, 4, 0))

    def test_strip_is_unaffected(self):
        name, old, lost = UNCARRIABLE[0]
        path = self.fixture("s44_stereo.mp3", prefix=old)
        audio = read_bytes(self.fixture("s44_stereo.mp3", "audio.mp3"))
        status, out, err = run(["-N", path])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(read_bytes(path), audio)


if __name__ == "__main__":
    unittest.main()
