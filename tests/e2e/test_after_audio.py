"""Tags and blocks after the audio (APEv2 tags with covers, Lyrics3v1 and
Lyrics3v2 blocks, an appended ID3v2.4 tag with a footer, an extended ID3v1
block, the ID3v1 tag), in any order: none of them is decoded, so the figures
are those of the audio alone, and every byte of them stays. Also -N on ID3v2
tags stacked at the start, and "--" before file names that look like options.
Files are made here by mutagen and by hand."""
import itertools
import os
import random
import struct
import unittest

from mutagen.apev2 import APEv2, APEValue, BINARY
from mutagen.id3 import APIC, ID3, TIT2, TPE1

from common import TempDirTest, id3v1_tag, read_bytes, run, synchsafe, tag_size, write_bytes

FIXTURE = "s44_stereo.mp3"
# Covers of random bytes: like compressed picture data, they hold false
# frame syncs an MPEG decoder would take for audio.
COVER_A = random.Random(1).randbytes(250_000)
COVER_B = random.Random(2).randbytes(250_000)
APE_BINARY = 1 << 1  # item flags: binary value


def ape_tag(items, header=True, version=2000):
    """An APEv2 tag of (key, value, flags) items, with a header when asked."""
    body = b"".join(struct.pack("<II", len(v), f) + k + b"\0" + v for k, v, f in items)
    flags = 0x80000000 if header else 0
    fields = struct.pack("<IIII", version, len(body) + 32, len(items), flags) + b"\0" * 8
    footer = b"APETAGEX" + fields
    head = b"APETAGEX" + struct.pack("<IIII", version, len(body) + 32, len(items),
                                     flags | 0x20000000) + b"\0" * 8
    return (head if header else b"") + body + footer


def lyrics3v2(text):
    fields = b"IND00002" + b"10" + b"LYR" + b"%05d" % len(text) + text
    block = b"LYRICSBEGIN" + fields
    return block + b"%06d" % len(block) + b"LYRICS200"


def lyrics3v1(text):
    return b"LYRICSBEGIN" + text + b"LYRICSEND"


def mutagen_ape(path, items):
    """The bytes of an APEv2 tag as mutagen writes it, of (key, text or bytes)."""
    write_bytes(path, b"")
    tag = APEv2()
    for key, value in items:
        tag[key] = APEValue(value, BINARY) if isinstance(value, bytes) else value
    tag.save(path)
    return read_bytes(path)


def tag_plus(title=b"", artist=b"", album=b""):
    """An extended ID3v1 block: the rest of title, artist and album."""
    def pad(s, n):
        return s[:n].ljust(n, b"\0")
    return (b"TAG+" + pad(title, 60) + pad(artist, 60) + pad(album, 60) + b"\0"
            + pad(b"", 30) + b"000:00" + b"000:00")


def id3v2_bytes(frames, version=4, path=None):
    """The bytes of an ID3v2 tag of `frames` as mutagen renders it, unpadded."""
    tag = ID3()
    for frame in frames:
        tag.add(frame)
    write_bytes(path, b"")
    tag.save(path, v2_version=version, padding=lambda info: 0)
    return read_bytes(path)


def with_footer(tag):
    """An ID3v2.4 tag with the footer flag set and a footer behind it."""
    head = tag[:5] + bytes([tag[5] | 0x10]) + tag[6:10]
    return head + tag[10:] + b"3DI" + head[3:]


def ape_items(path):
    """Every item of the file's APEv2 tag as mutagen reads it, in order."""
    try:
        return [(key, bytes(value.value) if hasattr(value, "value") else repr(value))
                for key, value in APEv2(path).items()]
    except Exception:  # mutagen finds no APEv2 tag
        return None


def id3_frames(path):
    """The frames of the tag at the start, the ones this tool writes left out."""
    return sorted((f.HashKey, repr(f)) for f in ID3(path).values()
                  if not f.HashKey.startswith("TXXX:replaygain_"))


class TrailingStructures(TempDirTest):
    def setUp(self):
        super().setUp()
        self.audio = read_bytes(os.path.join(os.path.dirname(__file__), "../fixtures", FIXTURE))
        scratch = self.path("scratch.id3")
        self.front = id3v2_bytes([TIT2(encoding=3, text=["front title"])], path=scratch)
        self.blocks = {
            "ape": ape_tag([(b"Artist", b"Someone", 0),
                            (b"Cover Art (Front)", b"front.jpg\0" + COVER_A, APE_BINARY),
                            (b"Cover Art (Back)", b"back.jpg\0" + COVER_B, APE_BINARY)]),
            "ape_no_header": ape_tag([(b"Title", b"Something", 0),
                                      (b"Cover Art (Front)", b"c.jpg\0" + COVER_B, APE_BINARY)],
                                     header=False),
            "ape_mutagen": mutagen_ape(scratch, [("Artist", "Someone else"),
                                                 ("Cover Art (Front)", b"f.jpg\0" + COVER_B)]),
            "lyrics2": lyrics3v2(b"[00:01]la la la"),
            "lyrics1": lyrics3v1(b"la la la\r\nlo lo lo"),
            "id3v2": with_footer(id3v2_bytes(
                [TPE1(encoding=3, text=["appended artist"]),
                 APIC(encoding=3, mime="image/jpeg", type=3, desc="cover", data=COVER_A)],
                path=scratch)),
            "v1": id3v1_tag(title=b"Old title"),
        }

    def make(self, name, trailer, front=True):
        path = self.path(name)
        write_bytes(path, (self.front if front else b"") + self.audio + trailer)
        return path

    def figures(self, path, options=()):
        """The -d run's status, output with the path taken out, and errors."""
        status, out, err = run(["-d"] + list(options) + [path])
        return status, out.replace(path, "FILE"), err

    def orders(self):
        """(name, trailer) in many orders and numbers."""
        b = self.blocks
        cases = []
        for order in itertools.permutations(["ape", "lyrics2", "id3v2"]):
            cases.append(("+".join(order) + "+v1", b"".join(b[k] for k in order) + b["v1"]))
        cases += [
            ("ape", b["ape"]),
            ("ape_mutagen+lyrics2+v1", b["ape_mutagen"] + b["lyrics2"] + b["v1"]),
            ("ape_mutagen", b["ape_mutagen"]),
            ("ape_no_header+v1", b["ape_no_header"] + b["v1"]),
            ("id3v2", b["id3v2"]),
            ("lyrics1+v1", b["lyrics1"] + b["v1"]),
            ("ape+lyrics1+v1", b["ape"] + b["lyrics1"] + b["v1"]),
            ("v1+ape", b["v1"] + b["ape"]),
            ("ape+ape_no_header+lyrics2+v1",
             b["ape"] + b["ape_no_header"] + b["lyrics2"] + b["v1"]),
            ("tag_plus+v1", tag_plus(b"rest of the title") + b["v1"]),
            ("ape+tag_plus+v1", b["ape"] + tag_plus(b"rest") + b["v1"]),
        ]
        return cases

    def test_figures_are_those_of_the_audio_alone(self):
        plain = self.make("plain.mp3", b"")
        other = self.make("other.mp3", b"")
        for options in ([], ["-a", other]):
            expected = self.figures(plain, options)
            self.assertEqual((expected[0], expected[2]), (0, ""))
            self.assertIn("  Peak value: ", expected[1])
            for name, trailer in self.orders():
                with self.subTest(case=name, options=options):
                    path = self.make(name + ".mp3", trailer)
                    self.assertEqual(self.figures(path, options), expected)
                    status, out, err = self.figures(path, ["-F"] + options)
                    self.assertEqual((status, out, err), expected)

    def test_false_syncs_in_a_cover_add_no_samples(self):
        # Decoded as audio, these covers gave a peak of 5.096058 and 3.402216
        # and gains of -25.05 and -19.20 dB under -F instead of -15.00 dB.
        audio = read_bytes(os.path.join(os.path.dirname(__file__), "../fixtures", "loud44.mp3"))
        plain = self.path("loud.mp3")
        write_bytes(plain, audio)
        expected = self.figures(plain, ["-F"])
        self.assertEqual((expected[0], expected[2]), (0, ""))
        self.assertIn("  Peak value: ", expected[1])
        for seed in (103, 104):
            with self.subTest(seed=seed):
                cover = random.Random(seed).randbytes(400_000)
                path = self.path("cover%d.mp3" % seed)
                write_bytes(path, audio + ape_tag([(b"Cover Art (Front)", b"c.jpg\0" + cover,
                                                    APE_BINARY)]))
                self.assertEqual(self.figures(path, ["-F"]), expected)
                self.assertEqual(self.figures(path), expected)

    def test_every_byte_after_the_audio_stays(self):
        for name, trailer in self.orders():
            with self.subTest(case=name):
                path = self.make(name + ".mp3", trailer)
                items = ape_items(path)
                frames = id3_frames(path)
                status, out, err = run([path])
                self.assertEqual((status, err), (0, ""))
                data = read_bytes(path)
                self.assertEqual(data[tag_size(data):], self.audio + trailer)
                self.assertEqual(ape_items(path), items)
                self.assertEqual(id3_frames(path), frames)
                self.assertIn("TXXX:replaygain_track_gain", ID3(path))

    def test_an_appended_tag_is_not_the_tag_at_the_start(self):
        # Without an ID3v2 tag at the start the file gets a new one; the
        # appended tag after the audio stays as it was.
        trailer = self.blocks["id3v2"]
        path = self.make("appended.mp3", trailer, front=False)
        expected = self.figures(self.make("plain.mp3", b"", front=False))
        self.assertEqual(self.figures(path), expected)
        self.assertEqual(run([path])[::2], (0, ""))
        data = read_bytes(path)
        self.assertEqual(data[tag_size(data):], self.audio + trailer)

    def test_structures_whose_sizes_do_not_agree_are_decoded_as_now(self):
        ape = self.blocks["ape_no_header"]
        lyrics = self.blocks["lyrics2"]
        appended = self.blocks["id3v2"]
        cases = [  # (name, trailer): each decoded as audio, as before
            ("ape_count", ape[:-16] + struct.pack("<I", 3) + ape[-12:]),
            ("ape_size", ape[:-20] + struct.pack("<I", len(ape) + 100) + ape[-16:]),
            ("ape_header_size", self.blocks["ape"][:12] + struct.pack("<I", 7)
             + self.blocks["ape"][16:]),
            ("lyrics2_digits", lyrics[:-15] + b"%06d" % (len(lyrics) - 20) + b"LYRICS200"),
            ("lyrics2_field", lyrics.replace(b"LYR000", b"LYR900")),
            ("id3v2_header", appended[:3] + b"\x03" + appended[4:]),
        ]
        plain = self.figures(self.make("plain.mp3", b""))
        for name, trailer in cases:
            with self.subTest(case=name):
                path = self.make(name + ".mp3", trailer + self.blocks["v1"])
                status, out, err = self.figures(path, ["-F"])
                self.assertEqual(status, 0)
                self.assertIn("decoding error", err)
                self.assertNotEqual((out, err), plain[1:])
                self.assertEqual(run([path, "-F"])[0], 0)
                data = read_bytes(path)
                self.assertEqual(data[tag_size(data):], self.audio + trailer + self.blocks["v1"])

    def test_id3v1_tag_that_blocks_before_it_rely_on_is_kept(self):
        # A file without an ID3v2 tag loses its ID3v1 tag by default, unless
        # what stands before it is found only through it.
        cases = [  # (name, trailer, verbose line or None when it is erased)
            ("tag_plus", tag_plus(b"rest of the title") + self.blocks["v1"],
             "Keeping old id3v1 tag: an extended ID3v1 block (TAG+) before it belongs to it.\n"),
            ("lyrics1", self.blocks["lyrics1"] + self.blocks["v1"],
             "Keeping old id3v1 tag: a Lyrics3 block before it relies on it.\n"),
            ("id3v2", self.blocks["id3v2"] + self.blocks["v1"], None),
        ]
        for name, trailer, line in cases:
            for options in ([], ["-N"]):
                with self.subTest(case=name, options=options):
                    path = self.make(name + ".mp3", trailer, front=False)
                    status, out, err = run(["-V"] + options + [path])
                    self.assertEqual((status, err), (0, ""))
                    data = read_bytes(path)
                    kept = trailer if line else trailer[:-128]
                    self.assertEqual(data[tag_size(data):], self.audio + kept)
                    if line:
                        self.assertIn(line, out)
                    else:
                        self.assertIn("Erasing old id3v1 tag." if not options else
                                      "Stripping v1 from file", out)
                    if not options:
                        self.assertEqual(ID3(path)["TIT2"].text, ["Old title"])


    def test_tag_bytes_128_from_the_end_are_no_id3v1_tag(self):
        # An APEv2 tag or an appended ID3v2.4 tag that ends the file, whose
        # bytes 128 from the end happen to spell "TAG": that is no ID3v1 tag,
        # so nothing of it is erased, stripped or read as one.
        text = b"TAGS of the last item, and more text " * 4
        ape = ape_tag([(b"Title", b"Something", 0), (b"Comment", text[:96], 0)])
        frame = b"TIT2" + bytes([0, 0, 0, 119]) + b"\0\0" + b"\0" + text[:118]
        appended = with_footer(b"ID3\x04\x00\x00" + synchsafe(len(frame)) + frame)
        for name, trailer in (("ape", ape), ("id3v2", appended)):
            self.assertEqual(trailer[-128:-125], b"TAG", name)
            for options in ([], ["-N"], ["-c"]):
                with self.subTest(case=name, options=options):
                    path = self.make(name + ".mp3", trailer, front=False)
                    items = ape_items(path)
                    status, out, err = run(options + [path])
                    self.assertEqual((status, err), (0, ""))
                    data = read_bytes(path)
                    self.assertEqual(data[tag_size(data):], self.audio + trailer)
                    self.assertEqual(ape_items(path), items)
                    if not options:
                        self.assertEqual(sorted(ID3(path, load_v1=False).keys()),
                                         ["TXXX:replaygain_track_gain",
                                          "TXXX:replaygain_track_peak"])


class ExtendedID3v1(TempDirTest):
    def test_long_fields_reach_the_new_tag_and_both_blocks_stay(self):
        title = "A title of fifty-seven characters, longer than thirty...."
        utf8 = "サンプル" * 4 + "é" * 20  # 48 + 40 bytes, a character across byte 30
        cases = [  # (title, artist, album bytes of both blocks, TIT2, TPE1, TALB afterwards)
            (title.encode("latin-1"), b"Short artist", b"A" * 30 + b"lbum",
             title, "Short artist", "A" * 30 + "lbum"),
            ("Café über alles, l'été indien et la suite".encode("latin-1"), b"", b"",
             "Café über alles, l'été indien et la suite", None, None),
            (utf8.encode("utf-8"), b"B" * 29, b"", utf8, "B" * 29, None),
        ]
        audio = read_bytes(os.path.join(os.path.dirname(__file__), "../fixtures", FIXTURE))
        for k, (t, a, b, tit2, tpe1, talb) in enumerate(cases):
            with self.subTest(title=tit2):
                v1 = id3v1_tag(title=t[:30], artist=a[:30], album=b[:30])
                plus = tag_plus(t[30:], a[30:], b[30:])
                path = self.path("plus%d.mp3" % k)
                write_bytes(path, audio + plus + v1)
                status, out, err = run(["-V", path])
                self.assertEqual((status, err), (0, ""))
                self.assertIn("Keeping old id3v1 tag: an extended ID3v1 block (TAG+) before it "
                              "belongs to it.\n", out)
                data = read_bytes(path)
                self.assertEqual(data[tag_size(data):], audio + plus + v1)
                tag = ID3(path)
                self.assertEqual(tag["TIT2"].text, [tit2])
                self.assertEqual(tag["TPE1"].text if "TPE1" in tag else None,
                                 [tpe1] if tpe1 else None)
                self.assertEqual(tag["TALB"].text if "TALB" in tag else None,
                                 [talb] if talb else None)


class StackedTags(TempDirTest):
    def setUp(self):
        super().setUp()
        self.audio = read_bytes(os.path.join(os.path.dirname(__file__), "../fixtures", FIXTURE))

    def tag(self, title, version, cover=None):
        frames = [TIT2(encoding=3 if version == 4 else 1, text=[title])]
        if cover:
            frames.append(APIC(encoding=3, mime="image/jpeg", type=3, desc="", data=cover))
        return id3v2_bytes(frames, version=version, path=self.path("scratch.id3"))

    def test_a_second_tag_at_the_start_is_not_decoded(self):
        plain = self.path("plain.mp3")
        write_bytes(plain, self.tag("one", 4) + self.audio)
        expected = run(["-d", plain])
        self.assertEqual(expected[::2], (0, ""))
        second = self.tag("two", 3, COVER_A)
        path = self.path("stacked.mp3")
        write_bytes(path, self.tag("one", 4) + second + self.audio + lyrics3v2(b"la"))
        status, out, err = run(["-d", path])
        self.assertEqual((status, out.replace(path, plain), err), expected)
        # A normal run replaces the first tag; the second stays as it was.
        self.assertEqual(run([path])[::2], (0, ""))
        data = read_bytes(path)
        self.assertEqual(data[tag_size(data):], second + self.audio + lyrics3v2(b"la"))
        self.assertEqual(ID3(path)["TIT2"].text, ["one"])

    def test_strip_removes_every_tag_at_the_start(self):
        audio = self.audio
        tag = self.tag
        v1 = id3v1_tag()
        lyrics = lyrics3v2(b"la")
        cases = [  # (name, before the audio, after it, what the file is afterwards)
            ("two", tag("one", 4) + tag("two", 3), b"", audio),
            ("three_v1", tag("one", 3) + tag("two", 4) + with_footer(tag("three", 4)), v1, audio),
            ("lyrics", tag("one", 4) + tag("two", 4), lyrics + v1, audio + lyrics + v1),
        ]
        for name, front, back, after in cases:
            with self.subTest(case=name):
                path = self.path(name + ".mp3")
                write_bytes(path, front + audio + back)
                status, out, err = run(["-N", path])
                self.assertEqual((status, out, err), (0, "", ""))
                self.assertEqual(read_bytes(path), after)


class EndOfOptions(TempDirTest):
    def test_names_after_double_dash_are_files(self):
        names = ["-N.mp3", "01 - Song.mp3", "02 - Other.mp3"]
        frames = {}
        for name in names:
            path = self.fixture(FIXTURE, name)
            tag = ID3()
            tag.add(TIT2(encoding=3, text=[name]))
            tag.add(APIC(encoding=3, mime="image/png", type=3, desc="", data=b"\x89PNG" * 50))
            tag.save(path)
            frames[name] = id3_frames(path)
        for args in (["--"] + names, ["-f", "--"] + names, ["./" + n for n in names]):
            with self.subTest(args=args):
                status, out, err = run(args, cwd=self.tmp)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(out.count("Analyzing ") + out.count("Re-using"), 3, out)
                for name in names:
                    path = self.path(name)
                    self.assertEqual(id3_frames(path), frames[name])
                    self.assertIn("TXXX:replaygain_track_gain", ID3(path))

    def test_double_dash_is_taken_once(self):
        path = self.fixture(FIXTURE)
        alone = run(["-d", path])
        self.assertEqual(alone[::2], (0, ""))
        status, out, err = run(["-d", "--", path, "--"], cwd=self.tmp)
        self.assertEqual(status, 1)
        self.assertEqual(out, alone[1])
        self.assertEqual(err, "Error while opening file for updating!\n")


if __name__ == "__main__":
    unittest.main()
