"""Values at the edges of what the tool can store, through the real binary:
-p, -P and -g values an ID3v2 tag cannot hold, the largest tag a header can
state, and files beyond 4 GiB. Tags are read back with python3-mutagen.

The files beyond 4 GiB are sparse: a real MP3 at the start, a hole, an
ID3v1 tag at the end. Only the paths that move no audio are run on them, so
that the hole stays a hole (a moved hole would be written out in full)."""
import os
import re
import unittest
import zlib

from mutagen.id3 import COMM, ID3, TIT2, TXXX

from common import (TempDirTest, id3v1_tag, id3v2_header, read_bytes, run, synchsafe,
                    write_bytes)

AUDIO = "s44_stereo.mp3"
# The largest tag an ID3v2 header can state: the header and a body of
# 2^28 - 1 bytes (the 28 bits of its size field).
MAX_TAG = 10 + 0x0FFFFFFF
G_MESSAGE = "Error: -g expects a floating-point number als next argument.\n"


def refusal(path, size):
    return ("WARNING: %s: a tag of %s bytes is larger than an ID3v2 tag can be; "
            "file left unchanged\n" % (path, size))


def header_size(path):
    """The tag size that the ID3v2 header at the start of the file states."""
    with open(path, "rb") as f:
        head = f.read(10)
    assert head[:3] == b"ID3", head
    s = head[6:10]
    return 10 + ((s[0] << 21) | (s[1] << 14) | (s[2] << 7) | s[3])


def read_from(path, offset, count=-1):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(count)


def txxx(path):
    return {f.desc: f.text[0] for f in ID3(path).getall("TXXX")}


def compressed_priv(owner, inflated):
    """A v2.4 PRIV frame stored zlib-compressed (flags: compression and data
    length indicator) whose data inflates to `inflated` zero bytes."""
    raw = owner + b"\0" + bytes(inflated)
    data = synchsafe(len(raw)) + zlib.compress(raw, 9)
    return b"PRIV" + synchsafe(len(data)) + b"\x00\x09" + data


class TagSizeLimits(TempDirTest):
    """-p and -P at and beyond the largest tag; a refusal leaves the file
    byte-identical, names the file and the size, and the run goes on."""

    def setUp(self):
        super().setUp()
        # n: the size of the tag this fixture gets, frames and headers
        # without padding.
        path = self.fixture(AUDIO, "unpadded.mp3")
        status, _, err = run(["-p", "0", path])
        self.assertEqual((status, err), (0, ""))
        self.n = header_size(path)
        os.remove(path)

    def roomy(self):
        """A file whose tag has room for the frames: -p does not apply to it."""
        path = self.fixture(AUDIO, "roomy.mp3")
        tag = ID3()
        tag.add(TIT2(encoding=3, text="Roomy"))
        tag.save(path, v2_version=4, padding=lambda info: 4096)
        return path

    def test_refused(self):
        n = self.n
        # (option, its value, the size the refusal names, refused for a file
        # whose tag has room too)
        cases = [
            ("-p", "-1", "at least 2^64", False),
            ("-p", str(2 ** 64 - n), "at least 2^64", False),
            ("-p", "300000000", str(n + 300000000), False),
            ("-p", str(MAX_TAG - n + 1), str(MAX_TAG + 1), False),
            ("-P", "300000000", "300000000", True),
            ("-P", str(MAX_TAG + 1), str(MAX_TAG + 1), True),
        ]
        for option, value, size, roomy_refused in cases:
            with self.subTest(option=option, value=value):
                path = self.fixture(AUDIO, "a.mp3")
                roomy = self.roomy()
                before, roomy_before = read_bytes(path), read_bytes(roomy)
                status, out, err = run([option, value, path, roomy])
                self.assertEqual(status, 0)
                self.assertEqual(out.count("Analyzing "), 2)
                expected = refusal(path, size)
                if roomy_refused:
                    expected += refusal(roomy, value)
                self.assertEqual(err, expected)
                self.assertEqual(read_bytes(path), before)
                if roomy_refused:
                    self.assertEqual(read_bytes(roomy), roomy_before)
                else:
                    # The next file is written as usual, in place.
                    self.assertEqual(len(read_bytes(roomy)), len(roomy_before))
                    self.assertIn("replaygain_track_gain", txxx(roomy))

    def test_largest_tag(self):
        # The tag the header can just state: the file is that tag followed
        # by the audio, and an independent reader takes it as a tag.
        for option, value in [("-P", str(MAX_TAG)), ("-p", str(MAX_TAG - self.n))]:
            with self.subTest(option=option, value=value):
                path = self.fixture(AUDIO, "a.mp3")
                audio = read_bytes(path)
                status, out, err = run([option, value, path])
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(read_from(path, 6, 4), b"\x7f\x7f\x7f\x7f")
                self.assertEqual(header_size(path), MAX_TAG)
                self.assertEqual(os.path.getsize(path), MAX_TAG + len(audio))
                self.assertEqual(read_from(path, MAX_TAG), audio)
                self.assertEqual(read_from(path, MAX_TAG - 4096, 4096), bytes(4096))
                tag = ID3(path)  # reads all of the tag: once only
                self.assertEqual(tag.size, MAX_TAG)
                gain = re.search(r"dB change for song: (\S+ dB)", out).group(1)
                self.assertEqual(tag["TXXX:replaygain_track_gain"].text, [gain])
                del tag
                os.remove(path)

    def test_frames_alone_too_large(self):
        # Compressed frames of the old tag are rendered uncompressed and need
        # more than a tag can hold before any padding: every padding, also
        # one whose sum with the frames wraps at 2^64, is refused.
        path = self.fixture(AUDIO, "c.mp3")
        audio = read_bytes(path)
        body = compressed_priv(b"one", 1 << 27) + compressed_priv(b"two", 1 << 27) + bytes(512)
        write_bytes(path, id3v2_header(len(body)) + body + audio)
        before = read_bytes(path)

        status, _, err = run([path])
        self.assertEqual(status, 0)
        found = re.fullmatch(re.escape(refusal(path, "@")).replace("@", r"(\d+)"), err)
        self.assertIsNotNone(found, err)
        n = int(found.group(1)) - 128  # the default padding was added
        self.assertGreater(n, MAX_TAG)
        self.assertEqual(read_bytes(path), before)

        cases = [
            (["-P", "1000"], str(n)),
            (["-p", str(2 ** 64 - n)], "at least 2^64"),        # wraps to 0
            (["-p", str(2 ** 64 - n + 100)], "at least 2^64"),  # wraps to 100
            (["-p", "-1"], "at least 2^64"),
        ]
        for args, size in cases:
            with self.subTest(args=args):
                status, _, err = run(args + [path])
                self.assertEqual((status, err), (0, refusal(path, size)))
                self.assertEqual(read_bytes(path), before)


class AlbumGainLimits(TempDirTest):
    def test_values_a_float_cannot_hold(self):
        for value in ["inf", "-inf", "nan", "1e39", "-1e39"]:
            with self.subTest(value=value):
                path = self.fixture(AUDIO, "a.mp3")
                before = read_bytes(path)
                status, out, err = run(["-g", value, path])
                self.assertEqual((status, err), (1, G_MESSAGE))
                self.assertTrue(out.startswith("Usage:\n"), out)
                self.assertNotIn("Analyzing", out)
                self.assertEqual(read_bytes(path), before)

    def test_finite_value_is_stored(self):
        path = self.fixture(AUDIO, "a.mp3")
        status, _, err = run(["-g", "-3", path])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(txxx(path)["replaygain_album_gain"], "-3.00 dB")


# A file just beyond 4 GiB; the tail compared is the ID3v1 tag and the end
# of the hole.
BIG = (4 << 30) + (1 << 20) + 4321
TAIL = 1 << 16
STORED = [("replaygain_track_gain", "-3.20 dB"), ("replaygain_track_peak", "0.912345"),
          ("replaygain_album_gain", "-5.50 dB"), ("replaygain_album_peak", "0.750000")]
OLD_ITUNNORM = (" 000003E8 000003E8 000009C4 000009C4 0000ABCD 0000DCBA"
                " 00008000 00008000 00001234 00004321")


class BeyondFourGiB(TempDirTest):

    def setUp(self):
        super().setUp()
        # A file system that fills in holes would need the whole 4 GiB on
        # disk: find out with a small file first.
        probe = self.path("probe")
        with open(probe, "wb") as f:
            f.truncate(64 << 20)
            f.seek((64 << 20) - 1)
            f.write(b"\1")
        sparse = os.stat(probe).st_blocks * 512 < (1 << 20)
        os.remove(probe)
        if not sparse:
            self.skipTest("the file system of %s does not keep sparse files" % self.tmp)

    def make(self, length, frames=None, extra=b""):
        """A sparse file of `length` bytes: the fixture (with an ID3v2 tag of
        4096 bytes of padding holding `frames`, unless None) and `extra`, a
        hole, and an ID3v1 tag in its last 128 bytes. Returns the path and
        the bytes before the hole."""
        path = self.fixture(AUDIO, "big.mp3", suffix=extra)
        if frames is not None:
            tag = ID3()
            for frame in frames:
                tag.add(frame)
            tag.save(path, v2_version=4, padding=lambda info: 4096)
        head = read_bytes(path)
        try:
            os.truncate(path, length)
        except OSError as e:
            self.skipTest("%s cannot hold a file of %d bytes: %s" % (self.tmp, length, e))
        with open(path, "r+b") as f:
            f.seek(length - 128)
            f.write(id3v1_tag())
        return path, head

    def tail(self, path):
        """The last bytes of the file as made."""
        return read_from(path, BIG - TAIL)

    def assert_hole_kept(self, path, blocks_before):
        grown = (os.stat(path).st_blocks - blocks_before) * 512
        self.assertLess(grown, 16 << 20)

    def test_paths_that_move_no_audio(self):
        rg = [TXXX(encoding=0, desc=d, text=[v]) for d, v in STORED]
        title = TIT2(encoding=3, text="Big")
        comment = COMM(encoding=0, lang="eng", desc="iTunNORM", text=[OLD_ITUNNORM])
        # (name, options, tag frames, the ID3v1 tag is cut, what mutagen reads
        # from the new tag: TXXX values, or the comment text with -i)
        cases = [
            ("-c keeps the tag's size", ["-c"], [title] + rg, False, {}),
            ("-f -g rewrites the tag in place", ["-f", "-g", "3"], [title] + rg[:2], False,
             dict(STORED[:2], replaygain_album_gain="+3.00 dB",
                  replaygain_album_peak="0.912345")),
            ("-f -2 erases the ID3v1 tag", ["-f", "-2"], [title] + rg[:2], True,
             dict(STORED[:2])),
            ("-d changes nothing", ["-d", "-f", "-g", "3"], [title] + rg[:2], False, None),
            ("-i patches the comment", ["-i"], [title, comment] + rg[:2], False,
             " 00000829 00000829 00001467 00001467 0000ABCD 0000DCBA"
             " 000074C8 000074C8 00001234 00004321"),
        ]
        for name, options, frames, cut, expected in cases:
            with self.subTest(name):
                path, head = self.make(BIG, frames)
                size = header_size(path)
                tail = self.tail(path)
                blocks = os.stat(path).st_blocks
                status, out, err = run(["-V"] + options + [path])
                self.assertEqual((status, err), (0, ""))
                self.assertIn("File has an ID3v1 tag.\n", out)
                self.assertEqual(os.path.getsize(path), BIG - 128 if cut else BIG)
                new_head = read_from(path, 0, len(head))
                # Only the tag's bytes may change; the audio and the end of
                # the file stay, and the hole is not filled in.
                self.assertEqual(new_head[size:], head[size:])
                self.assertEqual(header_size(path), size)
                self.assertEqual(self.tail(path), tail[:-128] if cut else tail)
                if cut:
                    self.assertIn("Erasing old id3v1 tag.\n", out)
                self.assert_hole_kept(path, blocks)
                if expected is None:
                    self.assertEqual(new_head, head)
                elif options == ["-i"]:
                    start = head.index(b"engiTunNORM\0") + 12
                    self.assertEqual(new_head, head[:start] + expected.encode() +
                                     head[start + 90:])
                    self.assertEqual(ID3(path)["COMM:iTunNORM:eng"].text, [expected])
                else:
                    self.assertNotEqual(new_head[:size], head[:size])
                    self.assertEqual(txxx(path), expected)
                    self.assertEqual(ID3(path)["TIT2"].text, ["Big"])
                os.remove(path)

    def test_strip_of_id3v1_tag_is_a_cut(self):
        path, head = self.make(BIG)
        tail = self.tail(path)
        blocks = os.stat(path).st_blocks
        status, out, err = run(["-V", "-N", path])
        self.assertEqual((status, err), (0, ""))
        self.assertIn("File has an ID3v1 tag.\n", out)
        self.assertIn("Stripping v1 from file %s\n" % path, out)
        self.assertEqual(os.path.getsize(path), BIG - 128)
        self.assertEqual(read_from(path, 0, len(head)), head)
        self.assertEqual(self.tail(path), tail[:-128])
        self.assert_hole_kept(path, blocks)

    def test_measured_through_the_hole(self):
        # The whole file is decoded (the hole gives libmad nothing but lost
        # synchronisation, hence -F), up to the ID3v1 tag beyond 4 GiB. The
        # figures are those of the same audio before a short hole, and the
        # tag that has room is written in place.
        ref, _ = self.make(1 << 20, [TIT2(encoding=3, text="Big")], extra=bytes(4096))
        status, ref_out, _ = run(["-d", "-F", ref])
        self.assertEqual(status, 0)
        figures = re.findall(r"(?:song|Peak value): (\S+)", ref_out)
        self.assertEqual(len(figures), 2)
        os.remove(ref)

        path, head = self.make(BIG, [TIT2(encoding=3, text="Big")], extra=bytes(4096))
        size = header_size(path)
        tail = self.tail(path)
        blocks = os.stat(path).st_blocks
        status, out, err = run(["-F", path])
        self.assertEqual(status, 0)
        self.assertEqual(re.findall(r"(?:song|Peak value): (\S+)", out), figures)
        # Decoding went on past 4 GiB and stopped before the ID3v1 tag.
        offsets = [int(x, 16) for x in re.findall(r"at byte offset 0x([0-9a-f]+)", err)]
        self.assertGreater(max(offsets), 1 << 32)
        self.assertLess(max(offsets), BIG - size - 128)
        self.assertEqual(os.path.getsize(path), BIG)
        self.assertEqual(read_from(path, size, len(head) - size), head[size:])
        self.assertEqual(self.tail(path), tail)
        self.assert_hole_kept(path, blocks)
        self.assertEqual(txxx(path), {"replaygain_track_gain": figures[0] + " dB",
                                      "replaygain_track_peak": figures[1]})


if __name__ == "__main__":
    unittest.main()
