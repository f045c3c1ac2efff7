"""Every value of every frame of the old tag reaches the new one: tags written
by python3-mutagen (multi-valued TXXX and COMM, ID3v2.3 genre lists, a
Picard-style tag, chapters), run through the binary in every option set that
writes a tag, and read back by mutagen as whole frame lists. Then the bytes
after the audio (APEv2, Lyrics3v2 and ID3v1 tags) and the ID3v1 fields."""
import os
import struct
import subprocess
import unittest

from mutagen.apev2 import APEv2
from mutagen.id3 import (APIC, CHAP, COMM, COMR, CTOC, GEOB, ID3, POPM, TCON, TDRC, TIPL,
                         TIT2, TMCL, TPE1, TXXX, UFID, USER, WOAR, WXXX)

from common import TempDirTest, id3v1_tag, id3v2_header, read_bytes, run, write_bytes

FIXTURE = "s44_stereo.mp3"


def rg(tag):
    tag.add(TXXX(encoding=0, desc="replaygain_track_gain", text=["-1.00 dB"]))
    tag.add(TXXX(encoding=0, desc="replaygain_track_peak", text=["0.500000"]))


def txxx_lists(tag):
    tag.add(TXXX(encoding=0, desc="Latin", text=["Beth Hart", "Joe Bonamassa"]))
    tag.add(TXXX(encoding=3, desc="UTF-8", text=["Björk", "サンプル", ""]))
    tag.add(TXXX(encoding=1, desc="UTF-16", text=["Ünï", "cödé", "x"]))
    tag.add(TXXX(encoding=2, desc="UTF-16BE", text=["one", "two"]))
    tag.add(TXXX(encoding=0, desc="Lines", text=["first line\nsecond line"]))
    tag.add(COMM(encoding=3, lang="eng", desc="", text=["one", "two"]))


def picard(tag):
    tag.add(TIT2(encoding=3, text=["Your Heart Is as Black as Night"]))
    tag.add(TPE1(encoding=3, text=["Beth Hart & Joe Bonamassa"]))
    tag.add(TXXX(encoding=3, desc="Artists", text=["Beth Hart", "Joe Bonamassa"]))
    tag.add(TXXX(encoding=3, desc="MusicBrainz Artist Id",
                 text=["2fc3b6a0-6b6a-4a8d-9bb5-3d3f1d0e9a11",
                       "5f1e0b3c-7a6d-4d1e-8c2b-9a0f3e4d5c6b"]))
    tag.add(TXXX(encoding=3, desc="MusicBrainz Album Type", text=["album", "soundtrack"]))
    tag.add(TCON(encoding=3, text=["Blues", "Rock", "Soul"]))
    tag.add(TDRC(encoding=3, text=["2011-09-27"]))
    tag.add(TIPL(encoding=3, people=[["producer", "Kevin Shirley"], ["engineer", ""],
                                     ["mix", "Kevin Shirley"]]))
    tag.add(TMCL(encoding=1, people=[["guitar", "Joe Bonamassa"], ["vocals", "Beth Hart"]]))
    tag.add(UFID(owner="http://musicbrainz.org", data=b"9f3c1a2b-0000-4000-8000-0123456789ab"))
    tag.add(POPM(email="user@example.org", rating=196, count=12345678901))
    tag.add(APIC(encoding=3, mime="image/png", type=3, desc="front", data=b"\x89PNG\r\n" * 40))
    tag.add(APIC(encoding=1, mime="image/jpeg", type=4, desc="back", data=b"\xff\xd8\xff" * 50))


def newlines(tag):
    tag.add(WXXX(encoding=1, desc="two\nlines", url="http://example.org/"))
    tag.add(WOAR(url="http://example.org/\nx"))
    tag.add(APIC(encoding=0, mime="image/png", type=3, desc="a\nb", data=b"\x89PNG"))
    tag.add(GEOB(encoding=3, mime="a/b", filename="f\ng", desc="d\ne", data=b"\x01\x02"))
    tag.add(USER(encoding=0, lang="eng", text="terms\nmore terms"))
    tag.add(UFID(owner="owner\nx", data=b"\x00\x01"))
    tag.add(COMR(encoding=0, price="USD1", valid_until="20301231", contact="c", format=1,
                 seller="s", desc="d"))


def genres23(tag):
    tag.add(TCON(encoding=0, text=["Dance", "Classics"]))
    tag.add(TPE1(encoding=1, text=["Ünï", "Other"]))
    tag.add(TXXX(encoding=1, desc="Artists", text=["A", "B"]))


def genre_references(tag):
    # As older taggers wrote ID3v2.3 genres: references to the ID3v1 list,
    # some followed by the genre's own name, which readers show once, and
    # names libid3tag spells otherwise than they do (AlternRock for "Alt.
    # Rock", Bebob for "Bebop"), which they show as values of their own.
    tag.add(TCON(encoding=0, text=["(17)Rock", "(4)Eurodisco", "(CR)Cover", "Jazz",
                                   "(40)AlternRock", "(85)Bebop"]))


def chapters(tag):
    tag.add(CTOC(element_id="toc", flags=3, child_element_ids=["ch1"],
                 sub_frames=[TIT2(encoding=3, text=["Contents"])]))
    tag.add(CHAP(element_id="ch1", start_time=0, end_time=1000,
                 sub_frames=[TIT2(encoding=1, text=["A chapter title long enough " * 6])]))


# (name, tag builder, ID3v2 version written by mutagen)
TAGS = [
    ("txxx_lists", txxx_lists, 4),
    ("picard", picard, 4),
    ("genres_v23", genres23, 3),
    ("genre_references_v23", genre_references, 3),
    ("txxx_lists_v23", txxx_lists, 3),
    ("chapters_v23", chapters, 3),
    ("newlines", newlines, 4),
    ("newlines_v23", newlines, 3),
    ("chapters_v24", chapters, 4),
]

OPTION_SETS = [[], ["-a"], ["-I"], ["-f"], ["-C"], ["-c"], ["-C", "-p", "0"]]


def frame_list(path):
    """Every frame as mutagen reads it, the ones this tool writes left out."""
    frames = []
    for frame in ID3(path).values():
        key = frame.HashKey
        if key.startswith("TXXX:replaygain_") or key.startswith("COMM:iTunNORM"):
            continue
        frames.append((key, repr(frame)))
    return sorted(frames)


class MultiValuedFrames(TempDirTest):
    def tagged(self, name, build, version):
        path = self.fixture(FIXTURE, name + ".mp3")
        tag = ID3()
        build(tag)
        rg(tag)
        tag.save(path, v2_version=version, v23_sep=None)
        return path

    def test_every_value_survives_every_option_set(self):
        for name, build, version in TAGS:
            for options in OPTION_SETS:
                with self.subTest(tag=name, options=options):
                    path = self.tagged(name, build, version)
                    before = frame_list(path)
                    status, out, err = run(options + [path])
                    self.assertEqual((status, err), (0, ""))
                    self.assertEqual(frame_list(path), before)
                    self.assertEqual(ID3(path).version, (2, 4, 0))

    def test_replaygain_frames_stay_single_valued(self):
        path = self.fixture(FIXTURE, "rg.mp3")
        tag = ID3()
        tag.add(TIT2(encoding=3, text=["t"]))
        tag.add(TXXX(encoding=0, desc="replaygain_track_gain", text=["+1.50 dB", "junk"]))
        tag.add(TXXX(encoding=0, desc="replaygain_track_peak", text=["0.500000"]))
        tag.add(COMM(encoding=0, lang="eng", desc="iTunNORM", text=[" 00000000" * 10 + " "]))
        tag.save(path)
        self.assertEqual(run(["-d", "-i", path])[:2],
                         (0, "Would update Sound Check to gain of 1.5dB and peak of 16384\n"))
        self.assertEqual(run(["-f", path])[:2], (0, "Re-using existing ReplayGain values\n"))
        gains = ID3(path).getall("TXXX:replaygain_track_gain")
        self.assertEqual([g.text for g in gains], [["+1.50 dB"]])
        self.assertEqual(run(["-c", path])[0], 0)
        self.assertEqual(ID3(path).getall("TXXX"), [])
        self.assertEqual(ID3(path).getall("TIT2")[0].text, ["t"])

    def test_another_reader_sees_the_values(self):
        script = ("import sys, eyed3\n"
                  "t = eyed3.load(sys.argv[1]).tag\n"
                  "print(repr(t.user_text_frames.get('Artists').text if sys.argv[2] == 'txxx'\n"
                  "           else [c.title for c in t.chapters]))\n")
        cases = [  # (tag, ID3v2 version, what eyeD3 reads)
            (picard, 4, "txxx", "Beth Hart\0Joe Bonamassa"),
            (chapters, 3, "chapters", ["A chapter title long enough " * 6]),
        ]
        for build, version, what, expected in cases:
            with self.subTest(tag=build.__name__):
                path = self.tagged("reader", build, version)
                self.assertEqual(run([path])[0], 0)
                p = subprocess.run(["/usr/bin/python3", "-c", script, path, what],
                                   capture_output=True, text=True)
                if "No module named" in p.stderr:
                    self.skipTest("eyeD3 (python3-eyed3) is not installed")
                self.assertEqual(p.stdout, repr(expected) + "\n")

    def test_a_value_that_cannot_be_carried_leaves_the_file_unchanged(self):
        # An ID3v2.3 chapter whose title frame is grouped: only plain
        # embedded frames are rewritten in ID3v2.4 form.
        title = b"TIT2" + struct.pack(">I", 3) + b"\x00\x20" + b"\x07\0t"
        chap = b"c1\0" + b"\0" * 16 + title
        body = b"CHAP" + struct.pack(">I", len(chap)) + b"\0\0" + chap
        path = self.fixture(FIXTURE, "refused.mp3")
        write_bytes(path, id3v2_header(len(body), version=3) + body + read_bytes(path))
        other = self.tagged("other", txxx_lists, 4)
        before = read_bytes(path)
        status, out, err = run([path, other])
        self.assertEqual((status, err), (0, "WARNING: %s: the new tag would lose frames CHAP of "
                                            "the old one; file left unchanged\n" % path))
        self.assertEqual(read_bytes(path), before)
        self.assertEqual(ID3(other).getall("TXXX:Latin")[0].text, ["Beth Hart", "Joe Bonamassa"])
        # -c with nothing to remove leaves the file alone before any loss matters.
        status, out, err = run(["-c", "-V", path])
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.endswith("No existing replaygain fields found.\n"), out)
        self.assertEqual(read_bytes(path), before)

    def test_year_and_date_of_an_id3v23_tag_make_one_date(self):
        cases = [  # (frames of an ID3v2.3 tag, the one TDRC afterwards)
            ([(b"TDRC", b"2001-05-06"), (b"TYER", b"2001")], ["2001-05-06"]),
            ([(b"TDRC", b"2001"), (b"TYER", b"2001")], ["2001"]),
            ([(b"TDRC", b"2001"), (b"TYER", b"2001"), (b"TDAT", b"0605")], ["2001-05-06"]),
        ]
        for frames, kept in cases:
            with self.subTest(frames=frames):
                path = self.fixture(FIXTURE, "date.mp3")
                body = b"".join(fid + struct.pack(">I", len(text) + 1) + b"\0\0\0" + text
                                for fid, text in frames)
                write_bytes(path, id3v2_header(len(body), version=3) + body + read_bytes(path))
                self.assertEqual(run([path])[:3:2], (0, ""))
                self.assertEqual(read_bytes(path)[:ID3(path).size].count(b"TDRC"), 1)
                self.assertEqual([str(t) for t in ID3(path).getall("TDRC")[0].text], kept)


def ape_tag(items):
    body = b"".join(struct.pack("<II", len(v), 0) + k + b"\0" + v for k, v in items)
    footer = b"APETAGEX" + struct.pack("<IIII", 2000, len(body) + 32, len(items), 0) + b"\0" * 8
    return body + footer


def lyrics3v2(text):
    fields = b"IND00002" + b"10" + b"LYR" + b"%05d" % len(text) + text
    block = b"LYRICSBEGIN" + fields
    return block + b"%06d" % len(block) + b"LYRICS200"


class BytesAfterTheAudio(TempDirTest):
    def make(self, name, audio, trailer, has_v2):
        """A file of `audio`, behind an ID3v2 tag when `has_v2`, then `trailer`."""
        path = self.path(name)
        write_bytes(path, audio)
        if has_v2:
            tag = ID3()
            tag.add(TIT2(encoding=3, text=["v2 title"]))
            tag.save(path)
        write_bytes(path, read_bytes(path) + trailer)
        return path

    def test_id3v1_tag_that_others_rely_on_is_kept(self):
        ape = ape_tag([(b"Artist", b"Someone"), (b"Title", b"Something")])
        lyrics = lyrics3v2(b"[00:01]la la la")
        v1 = id3v1_tag(title=b"Old title")
        audio = read_bytes(self.fixture(FIXTURE))
        cases = [  # (name, after the audio, has an ID3v2 tag, options, verbose line)
            ("ape_lyrics_v1only", ape + lyrics + v1, False, [], "a Lyrics3 block"),
            ("ape_lyrics_minus2", ape + lyrics + v1, True, ["-2"], "a Lyrics3 block"),
            ("lyrics_minus2", lyrics + v1, True, ["-2"], "a Lyrics3 block"),
            ("ape_v1only", ape + v1, False, [], "an APEv2 tag"),
            ("ape_minus2", ape + v1, True, ["-2"], "an APEv2 tag"),
        ]
        for name, trailer, has_v2, options, why in cases:
            with self.subTest(case=name):
                path = self.make(name + ".mp3", audio, trailer, has_v2)
                status, out, err = run(["-V"] + options + [path])
                # The blocks before the ID3v1 tag are not decoded: no
                # decoding error is reported.
                self.assertEqual((status, err), (0, ""))
                self.assertIn("Keeping old id3v1 tag: %s before it relies on it.\n" % why, out)
                self.assertNotIn("Erasing old id3v1 tag.", out)
                data = read_bytes(path)
                size = ID3(path).size
                self.assertEqual(data[size:], audio + trailer)
                if ape in trailer:
                    self.assertEqual(str(APEv2(path)["Artist"]), "Someone")

    def test_strip_keeps_an_id3v1_tag_a_lyrics3_block_relies_on(self):
        # -N removes the ID3 tags, not the lyrics or an APEv2 tag: an APEv2
        # tag is found at the end of the file as well, a Lyrics3 block only
        # right before an ID3v1 tag.
        ape = ape_tag([(b"Artist", b"Someone")])
        lyrics = lyrics3v2(b"[00:01]la la la")
        v1 = id3v1_tag(title=b"Old title")
        audio = read_bytes(self.fixture(FIXTURE))
        cases = [  # (after the audio, has an ID3v2 tag, what follows the audio afterwards)
            (ape + lyrics + v1, True, ape + lyrics + v1),
            (lyrics + v1, False, lyrics + v1),
            (ape + v1, True, ape),
        ]
        for k, (trailer, has_v2, kept) in enumerate(cases):
            with self.subTest(trailer=trailer[-140:-128], has_v2=has_v2):
                path = self.make("strip%d.mp3" % k, audio, trailer, has_v2)
                status, out, err = run(["-V", "-N", path])
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(read_bytes(path), audio + kept)
                if lyrics in kept:
                    self.assertIn("Keeping old id3v1 tag: a Lyrics3 block before it relies on it.\n",
                                  out)
                if ape in kept:
                    self.assertEqual(str(APEv2(path)["Artist"]), "Someone")

    def test_id3v1_fields(self):
        cases = [  # (title and comment bytes, track byte, TIT2 and COMM as mutagen reads them, TRCK)
            ("サンプル".encode("utf-8"), 255, "サンプル", "255"),
            ("Café".encode("latin-1"), 128, "Café", "128"),
            (b"Plain", 127, "Plain", "127"),
            ("caf\u00e9".encode("utf-8")[:-1] + b"x", 200, "caf\u00c3x", "200"),
        ]
        for text, track, decoded, trck in cases:
            with self.subTest(text=text, track=track):
                path = self.fixture(FIXTURE, "v1.mp3",
                                    suffix=id3v1_tag(title=text, comment=text, track=track))
                audio_end = os.path.getsize(path) - 128
                self.assertEqual(run([path])[:3:2], (0, ""))
                tag = ID3(path)
                self.assertEqual((tag["TIT2"].text, tag["COMM::XXX"].text, tag["TRCK"].text),
                                 ([decoded], [decoded], [trck]))
                self.assertEqual(os.path.getsize(path), tag.size + audio_end)

if __name__ == "__main__":
    unittest.main()
