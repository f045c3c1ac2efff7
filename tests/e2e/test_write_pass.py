"""The write pass through the real binary: what goes into the file, the
padding policy, -c, the ID3v1 rule, -d, and files that must be left alone.
Tags are read back with python3-mutagen, an independent reader."""
import os
import re
import unittest

from mutagen.id3 import APIC, COMM, ID3, TIT2, TPE1, TXXX

from common import FIXTURES, TempDirTest, id3v1_tag, id3v2_header, read_bytes, run, tag_size, write_bytes


def after_tag(data):
    return data[tag_size(data):]


def txxx(path):
    return {f.desc: f.text[0] for f in ID3(path).getall("TXXX")}


def listed_frames(path):
    """Every frame of the tag in tag order, as mutagen reads it."""
    return [(f.FrameID, getattr(f, "desc", ""), [str(t) for t in f.text])
            for f in ID3(path).values()]


def printed(out):
    """The figures of the analysis pass's report lines, as printed."""
    return {
        "track_gain": re.findall(r"Recommended dB change for song: (\S+ dB)", out),
        "track_peak": re.findall(r"Peak value: (\S+)", out),
        "album_gain": re.findall(r"album gain up to this file: (\S+ dB)", out),
        "album_peak": re.findall(r"Album peak up to this file: (\S+)", out),
    }


def save_tag(path, frames, version=4, padding=0, total=None):
    """Writes an ID3v2 tag with mutagen; `total` asks for that tag size."""
    tag = ID3()
    for frame in frames:
        tag.add(frame)
    tag.save(path, v2_version=version, padding=lambda info: 0)
    if total is not None:
        padding = total - tag_size(read_bytes(path))
    tag.save(path, v2_version=version, padding=lambda info: padding)


class WriteNewTags(TempDirTest):
    def test_file_without_tag_gets_track_frames_and_default_padding(self):
        path = self.fixture("s44_stereo.mp3")
        original = read_bytes(path)
        status, out, err = run(["-V", path])
        self.assertEqual((status, err), (0, ""))
        self.assertIn("File has no ID3 tag\n", out)
        data = read_bytes(path)
        self.assertEqual(after_tag(data), original)
        self.assertEqual(data[3:5], b"\x04\x00")  # ID3v2.4.0
        figures = printed(out)
        self.assertEqual(txxx(path), {
            "replaygain_track_gain": figures["track_gain"][0],
            "replaygain_track_peak": figures["track_peak"][0],
        })
        # 128 zero bytes of padding after the last frame.
        size = tag_size(data)
        self.assertEqual(data[size - 128:size], bytes(128))
        self.assertNotEqual(data[size - 129], 0)

    # An album run over several files: tests/e2e/test_golden.py (album_run).

    def test_existing_frames_survive_with_picture_and_id3v23_input(self):
        path = self.fixture("s44_stereo.mp3")
        audio = read_bytes(path)
        picture = bytes(range(256)) * 40
        save_tag(path, [TIT2(encoding=3, text="Title é"), TPE1(encoding=1, text="Artist"),
                        APIC(encoding=0, mime="image/png", type=3, desc="cover", data=picture),
                        TXXX(encoding=1, desc="replaygain_track_gain", text="+9.99 dB")],
                 version=3)
        status, out, err = run([path])
        self.assertEqual((status, err), (0, ""))
        tag = ID3(path)
        self.assertEqual(tag.version, (2, 4, 0))
        self.assertEqual(str(tag["TIT2"]), "Title é")
        self.assertEqual(str(tag["TPE1"]), "Artist")
        self.assertEqual(tag.getall("APIC")[0].data, picture)
        self.assertEqual(txxx(path)["replaygain_track_gain"], printed(out)["track_gain"][0])
        self.assertEqual(len(tag.getall("TXXX")), 2)  # updated in place, not added
        self.assertEqual(after_tag(read_bytes(path)), audio)


class PaddingPolicy(TempDirTest):
    def content_size(self):
        """The rendered size of the two track frames with no padding at all."""
        path = self.fixture("s44_stereo.mp3", "content.mp3")
        run(["-p", "0", path])
        return tag_size(read_bytes(path))

    def test_sizes(self):
        content = self.content_size()
        self.assertGreater(content, 50)
        cases = [  # (options, expected tag size)
            ([], content + 128),
            (["-p", "0"], content),
            (["-p", "1000"], content + 1000),
            (["-P", "4096"], 4096),
            (["-P", "4096", "-p", "7"], 4096),
            (["-P", "50"], content),
        ]
        for k, (options, expected) in enumerate(cases):
            with self.subTest(options=options):
                path = self.fixture("s44_stereo.mp3", "f%d.mp3" % k)
                original = read_bytes(path)
                self.assertEqual(run(options + [path])[0], 0)
                data = read_bytes(path)
                self.assertEqual(tag_size(data), expected)
                self.assertEqual(data[expected:], original)

    def test_tag_with_room_is_rewritten_in_place(self):
        path = self.fixture("s44_stereo.mp3")
        save_tag(path, [TIT2(encoding=3, text="x")], padding=2000)
        size_before = len(read_bytes(path))
        self.assertEqual(run([path])[0], 0)
        data = read_bytes(path)
        self.assertEqual(len(data), size_before)
        self.assertEqual(str(ID3(path)["TIT2"]), "x")

    def test_tag_without_room_grows_by_content_plus_padding(self):
        path = self.fixture("s44_stereo.mp3")
        audio = read_bytes(path)
        save_tag(path, [TIT2(encoding=3, text="x")], padding=0)
        old = tag_size(read_bytes(path))
        self.assertEqual(run(["-P", "0", path])[0], 0)
        data = read_bytes(path)
        size = tag_size(data)
        self.assertGreater(size, old)
        self.assertEqual(data[size - 128:size], bytes(128))
        self.assertEqual(data[size:], audio)

    def test_footer_flag_counts_only_in_id3v24(self):
        # Flag bit 0x10 announces a 10-byte footer in ID3v2.4 only; ID3v2.2
        # and ID3v2.3 define no footer, so the bytes after such a tag are
        # audio, and the new tag (or -N) must keep every one of them; so must
        # it where an ID3v2.4 tag announces a footer it does not have.
        audio = read_bytes(os.path.join(FIXTURES, "s44_stereo.mp3"))
        v22 = b"TT2" + bytes([0, 0, 7]) + b"\0Title\0"
        v23 = b"TIT2" + bytes([0, 0, 0, 7, 0, 0]) + b"\0Title\0"
        v24 = b"TIT2" + bytes([0, 0, 0, 7, 0, 0]) + b"\3Title\0"
        footer = b"3DI\x04\x00\x10" + bytes([0, 0, 0, len(v24)])
        cases = [  # (old tag, options)
            (id3v2_header(len(v22) + 20, 2, 0x10) + v22 + bytes(20), []),
            (id3v2_header(len(v23) + 20, 3, 0x10) + v23 + bytes(20), []),
            (id3v2_header(len(v23) + 20, 3, 0x10) + v23 + bytes(20), ["-N"]),
            (id3v2_header(len(v24), 4, 0x10) + v24 + footer, []),
            (id3v2_header(len(v24), 4, 0x10) + v24 + footer, ["-N"]),
            # An ID3v2.4 header that announces a footer the tag lacks: the
            # ten bytes after the frames are audio all the same. -N keeps
            # them; libid3tag parses no such tag, so a normal run leaves the
            # file as it is (checked below).
            (id3v2_header(len(v24), 4, 0x10) + v24, ["-N"]),
        ]
        for k, (old_tag, options) in enumerate(cases):
            with self.subTest(version=old_tag[3], options=options):
                path = self.path("footer%d.mp3" % k)
                write_bytes(path, old_tag + audio)
                status, _, err = run(options + [path])
                self.assertEqual((status, err), (0, ""))
                data = read_bytes(path)
                if options == ["-N"]:
                    self.assertEqual(data, audio)
                else:
                    self.assertEqual(after_tag(data), audio)
                    self.assertEqual(str(ID3(path)["TIT2"]), "Title")

        path = self.path("no-footer.mp3")
        original = id3v2_header(len(v24), 4, 0x10) + v24 + audio
        write_bytes(path, original)
        self.assertEqual(run([path])[::2], (0, "ERROR: could not parse id3 tag!\n"
                                           "WARNING: %s: its tag could not be read; "
                                           "file left unchanged\n" % path))
        self.assertEqual(read_bytes(path), original)

    def test_min_size_below_old_tag_keeps_old_size(self):
        path = self.fixture("s44_stereo.mp3")
        save_tag(path, [TIT2(encoding=3, text="x")], total=8192)
        old = tag_size(read_bytes(path))
        self.assertEqual(old, 8192)
        self.assertEqual(run(["-P", "4096", path])[0], 0)
        self.assertEqual(tag_size(read_bytes(path)), 8192)

    def test_compressed_growing_tag_holds_only_rendered_bytes(self):
        # A repetitive frame compresses far below the size libid3tag's size
        # query reports; the written tag must still be exactly what was asked
        # for and read back whole.
        for options in (["-C", "-p", "0"], ["-C", "-P", "100"]):
            with self.subTest(options=options):
                path = self.fixture("s44_stereo.mp3", "c.mp3")
                audio = read_bytes(path)
                save_tag(path, [TXXX(encoding=0, desc="big", text="a" * 4000)], padding=0)
                status, out, err = run(options + [path])
                self.assertEqual((status, err), (0, ""))
                data = read_bytes(path)
                self.assertEqual(after_tag(data), audio)
                self.assertEqual(txxx(path)["big"], "a" * 4000)
                self.assertEqual(txxx(path)["replaygain_track_gain"],
                                 printed(out)["track_gain"][0])


class ClearReplayGain(TempDirTest):
    def test_clear_removes_the_frames_and_keeps_tag_size(self):
        path = self.fixture("s44_stereo.mp3")
        save_tag(path, [TIT2(encoding=3, text="keep"),
                        TXXX(encoding=0, desc="replaygain_track_gain", text="+1.00 dB"),
                        TXXX(encoding=0, desc="replaygain_track_peak", text="0.5"),
                        TXXX(encoding=0, desc="replaygain_album_gain", text="+2.00 dB"),
                        TXXX(encoding=0, desc="replaygain_album_peak", text="0.6")],
                 padding=100)
        before = read_bytes(path)
        status, out, err = run(["-c", "-V", path])
        self.assertEqual((status, err), (0, ""))
        self.assertNotIn("Analyzing", out)
        data = read_bytes(path)
        self.assertEqual(len(data), len(before))
        self.assertEqual(txxx(path), {})
        self.assertEqual(str(ID3(path)["TIT2"]), "keep")

    def test_clear_without_frames_changes_nothing(self):
        path = self.fixture("s44_stereo.mp3", suffix=id3v1_tag())
        save_tag(path, [TIT2(encoding=3, text="keep")], padding=10)
        before = read_bytes(path)
        status, out, err = run(["-c", "-V", "-2", path])
        self.assertEqual((status, err), (0, ""))
        self.assertIn("No existing replaygain fields found.\n", out)
        self.assertEqual(read_bytes(path), before)

    def test_tag_of_only_replaygain_frames_is_removed(self):
        for options in ([], ["-P", "4096"]):
            with self.subTest(options=options):
                path = self.fixture("s44_stereo.mp3", "c.mp3")
                audio = read_bytes(path)
                save_tag(path, [TXXX(encoding=0, desc="replaygain_track_gain", text="+1 dB")])
                self.assertEqual(run(["-c"] + options + [path])[0], 0)
                self.assertEqual(read_bytes(path), audio)

    def test_clear_with_J_removes_the_comment_too(self):
        # (options, ReplayGain frames beforehand, what -V prints, frames after)
        title = ("TIT2", "", ["keep"])
        cases = [
            (["-c", "-J"], True, "Stripped iTunNORM from %s\n", [title]),
            (["-c", "-J"], False, "No existing replaygain fields found.\n"
                                  "Stripped iTunNORM from %s\n", [title]),
            (["-c"], True, "", [title, "comment"]),
        ]
        for options, with_values, printed_lines, after in cases:
            with self.subTest(options=options, with_values=with_values):
                path = self.fixture("s44_stereo.mp3", "c.mp3")
                audio = read_bytes(path)
                save_tag(path, [TIT2(encoding=3, text="keep")], padding=400)
                self.assertEqual(run(["-I", path])[0], 0)
                if not with_values:
                    self.assertEqual(run(["-c", path])[0], 0)
                comment = [f for f in listed_frames(path) if f[0] == "COMM"]
                self.assertEqual(len(comment), 1)
                before = read_bytes(path)
                status, out, err = run(options + ["-V", path])
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(out, "File: %s\nFile has an ID3v2 tag.\n" % path
                                 + (printed_lines % path if "%s" in printed_lines
                                    else printed_lines))
                expected = [comment[0] if f == "comment" else f for f in after]
                self.assertEqual(listed_frames(path), expected)
                data = read_bytes(path)
                # Rewritten in place at the old size, the audio as it was.
                self.assertEqual(len(data), len(before))
                self.assertEqual(after_tag(data), audio)

    def test_J_removes_every_itunnorm_comment(self):
        words = " 00000100 00000100 00000200 00000200 00000000 00000000 00007000 00007000 00000000 00000000"
        for options in (["-J"], ["-c", "-J"], ["-a", "-J"]):
            with self.subTest(options=options):
                path = self.fixture("s44_stereo.mp3", "j.mp3")
                save_tag(path, [TIT2(encoding=3, text="keep"),
                                COMM(encoding=0, lang="eng", desc="iTunNORM", text=words),
                                COMM(encoding=0, lang="XXX", desc="iTunNORM", text=words),
                                COMM(encoding=3, lang="eng", desc="", text="a comment")], padding=400)
                status, out, err = run(options + [path])
                self.assertEqual((status, err), (0, ""))
                comments = [f for f in listed_frames(path) if f[0] == "COMM"]
                self.assertEqual(comments, [("COMM", "", ["a comment"])])

    def test_duplicate_frames_all_go(self):
        # A tagger that appends instead of updating leaves two frames of one
        # spelling; -c removes both, a plain run keeps the first, updated.
        for options in (["-c"], []):
            with self.subTest(options=options):
                path = self.fixture("s44_stereo.mp3", "dup.mp3")
                save_tag(path, [TXXX(encoding=0, desc="replaygain_track_gain", text="+1.00 dB"),
                                TXXX(encoding=0, desc="other", text="x")])
                # mutagen merges frames with equal keys, so build the duplicate by hand.
                data = read_bytes(path)
                frame = (b"TXXX" + bytes([0, 0, 0, 31, 0, 0, 0])
                         + b"replaygain_track_gain\x00-2.00 dB")
                size = tag_size(data)
                body = data[10:size] + frame
                write_bytes(path, id3v2_header(len(body)) + body + data[size:])
                status, out, err = run(options + [path])
                self.assertEqual((status, err), (0, ""))
                descs = [f.desc for f in ID3(path).getall("TXXX")]
                if options:
                    self.assertEqual(descs, ["other"])
                else:
                    self.assertEqual(descs, ["other", "replaygain_track_gain",
                                             "replaygain_track_peak"])
                    self.assertEqual(txxx(path)["replaygain_track_gain"],
                                     printed(out)["track_gain"][0])


class ID3v1Rule(TempDirTest):
    CASES = [  # (has v2 tag, options, v1 kept)
        (False, [], False),
        (False, ["-1"], True),
        (False, ["-2", "-1"], False),  # -1 after -2 leaves always-erase set
        (True, [], True),
        (True, ["-2"], False),
        (True, ["-1", "-2"], False),
    ]

    def test_rule(self):
        v1 = id3v1_tag(title=b"Old title", artist=b"Old artist")
        for has_v2, options, kept in self.CASES:
            with self.subTest(has_v2=has_v2, options=options):
                path = self.fixture("s44_stereo.mp3", "v1.mp3")
                if has_v2:
                    save_tag(path, [TIT2(encoding=3, text="v2 title")])
                write_bytes(path, read_bytes(path) + v1)
                status, out, err = run(["-V"] + options + [path])
                self.assertEqual((status, err), (0, ""))
                data = read_bytes(path)
                self.assertEqual(data.endswith(v1), kept)
                self.assertEqual("Erasing old id3v1 tag.\n" in out, not kept)
                tag = ID3(path)
                self.assertEqual(str(tag["TIT2"]), "v2 title" if has_v2 else "Old title")
                if not has_v2:
                    self.assertEqual(str(tag["TPE1"]), "Old artist")


class LeftAlone(TempDirTest):
    def test_display_only_changes_no_byte_and_no_time(self):
        paths = [self.fixture("s44_stereo.mp3"), self.fixture("loud44.mp3", suffix=id3v1_tag())]
        for p in paths:
            os.utime(p, (1000000000, 1000000000))
        before = [read_bytes(p) for p in paths]
        for options in (["-a"], ["-c"], ["-I", "-A"], ["-J"], ["-N"]):
            with self.subTest(options=options):
                status, _, err = run(["-d"] + options + paths)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual([read_bytes(p) for p in paths], before)
                self.assertEqual([os.stat(p).st_mtime for p in paths], [1000000000] * 2)

    def test_lying_tag_header_leaves_file_unchanged(self):
        # The header claims 100000 bytes; the file holds far fewer.
        path = self.fixture("short44.mp3", prefix=id3v2_header(100000))
        before = read_bytes(path)
        status, out, err = run([path])
        self.assertEqual(status, 0)
        self.assertIn("Warning: premature end of file, or tag is b0rked\n", err)
        self.assertIn(path, err)
        self.assertEqual(read_bytes(path), before)

    def test_id3_header_that_no_reader_takes_leaves_file_unchanged(self):
        # "ID3" with a size that is not synchsafe, or version byte 0xFF: no
        # tag to libid3tag, and a new tag in front of it would leave it in
        # the audio, a second tag behind the first.
        frame = b"TIT2" + bytes([0, 0, 0, 6, 0, 0]) + b"\0Title" + bytes(190)
        headers = [b"ID3\x04\x00\x00\x00\x00\x01\x80", b"ID3\xff\x00\x00\x00\x00\x01\x48"]
        for k, (header, suffix, options) in enumerate(
                [(h, s, o) for h in headers for s in (b"", id3v1_tag()) for o in ([], ["-I"])]):
            with self.subTest(header=header, id3v1=bool(suffix), options=options):
                path = self.fixture("s44_stereo.mp3", "odd%d.mp3" % k, prefix=header + frame,
                                    suffix=suffix)
                before = read_bytes(path)
                status, _, err = run(options + [path])
                self.assertEqual(status, 0)
                self.assertIn("WARNING: %s: its tag could not be read; file left unchanged" % path,
                              err)
                self.assertEqual(read_bytes(path), before)

    def test_unmeasurable_file_is_never_given_minus_24601(self):
        # The stream's first frame and the start of the next: one frame of
        # 1152 samples is decoded, less than a 2205-sample window.
        path = self.path("short.mp3")
        write_bytes(path, read_bytes(os.path.join(FIXTURES, "s44_stereo.mp3"))[:500])
        before = read_bytes(path)
        status, out, err = run([path])
        self.assertEqual(status, 0)
        self.assertIn("  Recommended dB change for song: -24601.00 dB\n", out)
        self.assertEqual(err.count("\n"), 1)
        self.assertTrue(err.startswith("WARNING: ") and path in err)
        self.assertEqual(read_bytes(path), before)

    def test_missing_file_ends_run_before_any_file_changes(self):
        first = self.fixture("s44_stereo.mp3", "a.mp3")
        second = self.fixture("s48_mono.mp3", "b.mp3")
        before = [read_bytes(first), read_bytes(second)]
        status, out, err = run([first, self.path("missing.mp3"), second])
        self.assertEqual((status, err), (1, "Error while opening file for updating!\n"))
        self.assertEqual(out.count("Analyzing"), 1)
        self.assertEqual([read_bytes(first), read_bytes(second)], before)


class SoundCheckComment(TempDirTest):
    def comment(self, path):
        frames = ID3(path).getall("COMM:iTunNORM:eng")
        return frames[0].text[0] if frames else None

    def test_write_twice_then_remove(self):
        # An ID3v1-only file: its first ID3v2 tag replaces the ID3v1 tag.
        path = self.fixture("s44_stereo.mp3", suffix=id3v1_tag())
        audio = read_bytes(os.path.join(FIXTURES, "s44_stereo.mp3"))
        status, out, err = run(["-V", "-I", "-A", "-g", "-3.5", path])
        self.assertEqual((status, err), (0, ""))
        self.assertIn("Added new iTunNORM tag\n", out)
        words = self.comment(path).split()
        self.assertEqual(len(words), 10)
        # -3.5 dB gives 0x8BF and 0x15DD; the peak word is the album peak.
        self.assertEqual(words[0:4], ["000008BF", "000008BF", "000015DD", "000015DD"])
        self.assertEqual(words[4:6] + words[8:10], ["00020000"] * 2 + ["00003000"] * 2)
        peak = float(printed(out)["album_peak"][-1])
        self.assertLessEqual(abs(int(words[6], 16) - round(peak * 32768)), 1)
        self.assertEqual(words[6], words[7])
        # The stored text ends in a NUL where the rendered text had its final space.
        data = read_bytes(path)
        self.assertIn(b"engiTunNORM\x00 " + " ".join(words).encode() + b"\x00", data)
        self.assertTrue(data.endswith(audio))

        status, out, err = run(["-V", "-I", "-A", "-g", "-3.5", path])
        self.assertIn("Replaced existing iTunNORM tag\n", out)
        self.assertEqual(read_bytes(path), data)

        status, out, err = run(["-V", "-J", path])
        self.assertEqual((status, err), (0, ""))
        self.assertIn("Stripped iTunNORM from %s\n" % path, out)
        self.assertIsNone(self.comment(path))
        self.assertTrue(read_bytes(path).endswith(audio))


if __name__ == "__main__":
    unittest.main()
