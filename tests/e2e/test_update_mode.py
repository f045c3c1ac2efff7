"""-i through the real binary: the Sound Check words of an existing iTunNORM
comment are rewritten in place from the ReplayGain values stored in the tag.
Every file is compared byte by byte and by modification time; the comment is
read back with mutagen."""
import os
import subprocess
import time
import unittest
import zlib

from mutagen.id3 import COMM, ID3, TXXX

from common import (FIXTURES, SONOREL, TempDirTest, id3v2_header, read_bytes, run, synchsafe,
                    write_bytes)

AUDIO = "short44.mp3"
OLD_MTIME = 1000000000  # 2001-09-09

# An iTunNORM text as stored after -I: ten words, the final space dropped.
OLD_TEXT = (" 000003E8 000003E8 000009C4 000009C4 0000ABCD 0000DCBA"
            " 00008000 00008000 00001234 00004321")
assert len(OLD_TEXT) == 90

TRACK = {"replaygain_track_gain": "-3.20 dB", "replaygain_track_peak": "0.912345"}
ALBUM = {"replaygain_album_gain": "-5.50 dB", "replaygain_album_peak": "0.750000"}
BOTH = dict(TRACK, **ALBUM)

# Words 1, 3 and 7 for the values above.
TRACK_WORDS = ("00000829", "00001467", "000074C8")  # -3.2 dB, peak 29896
ALBUM_WORDS = ("00000DDC", "000022A6", "00006000")  # -5.5 dB, peak 24576

LOCATE_ERROR = ("Error: could not locate iTunNORM field for writing, "
                "this is not supposed to happen\n")


def with_words(text, a, b, peak):
    """The text with words 1 and 2, 3 and 4, 7 and 8 replaced."""
    positions = [(1, a), (10, a), (19, b), (28, b), (55, peak), (64, peak)]
    for at, word in positions:
        text = text[:at] + word + text[at + 8:]
    return text


def v24_frame(frame_id, data, flags=b"\0\0"):
    return frame_id + synchsafe(len(data)) + flags + data


def crc_tag(version, text, padding=64, unsynchronised=False):
    """An ID3v2.3 or ID3v2.4 tag carrying TRACK's frames and an iTunNORM
    comment with `text`, and a CRC over its frames in the extended header, as
    libid3tag checks it: ID3v2.4 over frames and padding, five synchsafe
    bytes; ID3v2.3 over the frames alone, four bytes."""
    def frame(frame_id, data):
        size = synchsafe(len(data)) if version == 4 else len(data).to_bytes(4, "big")
        return frame_id + size + b"\0\0" + data
    frames = b"".join(frame(b"TXXX", b"\0" + d.encode() + b"\0" + v.encode())
                      for d, v in TRACK.items())
    frames += frame(b"COMM", b"\0eng" + b"iTunNORM\0" + text.encode("latin-1") + b"\0")
    if version == 4:
        crc = zlib.crc32(frames + bytes(padding))
        extended = synchsafe(12) + b"\x01\x20\x05" + bytes(
            (crc >> (7 * (4 - k))) & 0x7F for k in range(5))
    else:
        crc = zlib.crc32(frames)
        extended = (10).to_bytes(4, "big") + b"\x80\0" + padding.to_bytes(4, "big") + \
            crc.to_bytes(4, "big")
    body = extended + frames + bytes(padding)
    flags = 0x40 | (0x80 if unsynchronised else 0)
    return id3v2_header(len(body), version=version, flags=flags) + body


class UpdateModeTest(TempDirTest):

    def make(self, name, user_texts, comment=OLD_TEXT, lang="eng", encoding=0):
        """A copy of the audio fixture with an ID3v2.4 tag, written by mutagen,
        holding the TXXX frames and (unless comment is None) an iTunNORM
        comment."""
        path = self.fixture(AUDIO, name)
        tag = ID3()
        for desc, value in user_texts.items():
            tag.add(TXXX(encoding=0, desc=desc, text=[value]))
        if comment is not None:
            tag.add(COMM(encoding=encoding, lang=lang, desc="iTunNORM", text=[comment]))
        tag.save(path, v2_version=4)
        os.utime(path, (OLD_MTIME, OLD_MTIME))
        return path

    def set_stored(self, path, values):
        """Changes stored TXXX values with mutagen (the tag is rewritten)."""
        tag = ID3(path)
        for desc, value in values.items():
            tag.add(TXXX(encoding=0, desc=desc, text=[value]))
        tag.save(path, v2_version=4)
        os.utime(path, (OLD_MTIME, OLD_MTIME))

    def assert_untouched(self, path, before):
        self.assertEqual(read_bytes(path), before)
        self.assertEqual(os.stat(path).st_mtime, OLD_MTIME)

    def assert_patched(self, path, before, new_text):
        """Only the 90 text bytes of the comment differ, the size is kept, the
        modification time is now, and mutagen reads the new words."""
        after = read_bytes(path)
        self.assertEqual(len(after), len(before))
        start = before.index(b"engiTunNORM\0") + 12
        expected = before[:start] + new_text.encode("latin-1") + before[start + 90:]
        self.assertEqual(after, expected)
        self.assertLess(abs(os.stat(path).st_mtime - time.time()), 120)
        comment = ID3(path)["COMM:iTunNORM:eng"]
        self.assertEqual(comment.text, [new_text])
        self.assertEqual(len(comment.text[0].split()), 10)

    def test_patch_in_place(self):
        # (stored values, comment text, options, words 1/3/7, the same in 2/4/8)
        old_zero_word2 = OLD_TEXT[:10] + "00000000" + OLD_TEXT[18:]
        cases = [
            ("track values", TRACK, OLD_TEXT, [], TRACK_WORDS),
            ("album values with -A", BOTH, OLD_TEXT, ["-A"], ALBUM_WORDS),
            # A zero second word (a gain beyond the words' range) is no
            # reason to leave the pairs apart.
            ("word 2 zero: words 2, 4, 8 follow too", TRACK, old_zero_word2, [], TRACK_WORDS),
        ]
        for name, values, old_text, options, words in cases:
            with self.subTest(name):
                path = self.make("patch.mp3", {"replaygain_track_gain": "+0.00 dB"}, old_text)
                self.set_stored(path, values)
                before = read_bytes(path)
                status, out, err = run(["-i"] + options + [path])
                self.assertEqual((status, out, err), (0, "", ""))
                new_text = with_words(old_text, *words)
                self.assertEqual(new_text[72:], old_text[72:])
                self.assert_patched(path, before, new_text)

    def test_verbose_patch_then_up_to_date(self):
        path = self.make("a.mp3", TRACK)
        before = read_bytes(path)
        status, out, err = run(["-V", "-i", path])
        self.assertEqual(status, 0)
        self.assertEqual(err, "")
        self.assertEqual(out, "File: %s\nFile has an ID3v2 tag.\n"
                              "Updated Sound Check to gain of -3.2dB and peak of 29896\n" % path)
        self.assert_patched(path, before, with_words(OLD_TEXT, *TRACK_WORDS))

        # The same stored values again: nothing to do, the file stays as it is.
        os.utime(path, (OLD_MTIME, OLD_MTIME))
        patched = read_bytes(path)
        status, out, err = run(["-V", "-i", path])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "File: %s\nFile has an ID3v2 tag.\n"
                              "iTunNORM tag is already up-to-date\n" % path)
        self.assert_untouched(path, patched)

    def test_comment_written_by_write_pass(self):
        # -I stores the comment as the update expects it: 90 characters and a
        # NUL; a later change of the stored gain is then patched in.
        path = self.fixture(AUDIO, "measured.mp3")
        status, _, err = run(["-I", path])
        self.assertEqual((status, err), (0, ""))
        old_text = ID3(path)["COMM:iTunNORM:eng"].text[0]
        self.assertEqual(len(old_text), 90)
        self.set_stored(path, TRACK)
        before = read_bytes(path)
        self.assertEqual(run(["-i", path]), (0, "", ""))
        new_text = with_words(old_text, *TRACK_WORDS)
        self.assertNotEqual(new_text, old_text)
        self.assert_patched(path, before, new_text)

    def test_silent_file_then_album_gain(self):
        # A silent track's gain (+64.82 dB) is beyond the words' range: -I
        # writes gain words of 0. -i -A then gives every pair the album's
        # words, so the file ends up as -I -A would have written it.
        album = [self.fixture("silence44.mp3", "silent.mp3"), self.fixture("loud44.mp3")]
        direct = [self.fixture("silence44.mp3", "direct-silent.mp3"),
                  self.fixture("loud44.mp3", "direct-loud.mp3")]
        self.assertEqual(run(["-a", "-I"] + album)[0], 0)
        self.assertEqual(run(["-a", "-I", "-A"] + direct)[0], 0)
        silent = album[0]
        words = ID3(silent)["COMM:iTunNORM:eng"].text[0].split()
        self.assertEqual(words[:4] + words[6:8], ["00000000"] * 6)
        before = read_bytes(silent)
        status, out, err = run(["-V", "-i", "-A", silent])
        self.assertEqual((status, err), (0, ""))
        self.assertIn("Updated Sound Check to gain of -15dB and peak of 32746\n", out)
        self.assertEqual(read_bytes(silent), read_bytes(direct[0]))
        self.assertNotEqual(read_bytes(silent), before)
        new_words = ID3(silent)["COMM:iTunNORM:eng"].text[0].split()
        self.assertEqual(new_words, ["00007B87"] * 2 + ["0000FFFF"] * 2 + ["00020000"] * 2
                         + ["00007FEA"] * 2 + ["00003000"] * 2)

    def test_tag_with_crc_keeps_a_matching_crc(self):
        # libid3tag refuses a tag whose CRC does not match its frames: the
        # patch brings the CRC up to date, or leaves the file alone. Each file
        # is named twice: the second time it must still parse, and is found
        # up to date. (what, version, unsynchronised flag, patched)
        new_text = with_words(OLD_TEXT, *TRACK_WORDS)
        cases = [("ID3v2.4", 4, False, True), ("ID3v2.3", 3, False, True),
                 ("ID3v2.3, unsynchronised", 3, True, False)]
        for what, version, unsynchronised, patched in cases:
            with self.subTest(what):
                path = self.fixture(AUDIO, "crc%d.mp3" % version,
                                    prefix=crc_tag(version, OLD_TEXT,
                                                   unsynchronised=unsynchronised))
                audio = read_bytes(os.path.join(FIXTURES, AUDIO))
                status, out, err = run(["-V", "-i", path, path])
                self.assertEqual(status, 0)
                if patched:
                    self.assertEqual(err, "")
                    self.assertEqual(out.count("Updated Sound Check to gain of -3.2dB"), 1)
                    self.assertEqual(out.count("iTunNORM tag is already up-to-date"), 1)
                    self.assertEqual(read_bytes(path), crc_tag(version, new_text) + audio)
                else:
                    self.assertEqual(err, 2 * ("Skipping `%s': its tag carries a CRC that "
                                               "cannot be updated\n" % path))
                    self.assertEqual(read_bytes(path), crc_tag(version, OLD_TEXT, unsynchronised=True)
                                     + audio)

        # A tag rendered by the tool itself carries no CRC, whether -I wrote
        # it last or not: the comment of an earlier -I, then a run without -I;
        # only the text changes.
        path = self.fixture(AUDIO, "rendered.mp3")
        for args in (["-I"], ["-g", "6"]):
            self.assertEqual(run(args + [path])[0], 0)
        before = read_bytes(path)
        self.assertEqual(before[5] & 0x40, 0)  # no extended header, so no CRC
        status, out, err = run(["-V", "-i", "-A", path, path])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.count("iTunNORM tag is already up-to-date"), 1)
        after = read_bytes(path)
        changed = [k for k in range(len(before)) if before[k] != after[k]]
        text_at = before.index(b"engiTunNORM\0") + 12
        self.assertTrue(changed)
        self.assertTrue(all(text_at <= k < text_at + 90 for k in changed))

    def test_display_only_shows_choice(self):
        # (stored values, options, the line's gain and peak word); -d without -V.
        cases = [
            (BOTH, [], "-3.2", 29896),
            (BOTH, ["-A"], "-5.5", 24576),
            (ALBUM, [], "-5.5", 24576),
            (ALBUM, ["-A"], "-5.5", 24576),
            (TRACK, ["-A"], "-3.2", 29896),
            (dict(TRACK, replaygain_album_gain="-5.50 dB"), ["-A"], "-5.5", 0),
            ({"replaygain_track_gain": "+12.00 dB", "replaygain_track_peak": "1.5"}, [],
             "12", 32768),
            ({"replaygain_track_gain": "-0.00 dB"}, [], "-0", 0),
            ({"replaygain_track_gain": "-1234567.00 dB"}, [], "-1.23457e+06", 0),
        ]
        for values, options, gain, peak in cases:
            with self.subTest(values=values, options=options):
                path = self.make("d.mp3", values)
                before = read_bytes(path)
                status, out, err = run(["-d", "-i"] + options + [path])
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(out, "Would update Sound Check to gain of %sdB and peak of %d\n"
                                 % (gain, peak))
                self.assert_untouched(path, before)

    def tiny_tag_file(self):
        """A tag of fewer than 102 bytes: its comment frame is compressed."""
        raw = b"\0eng" + b"iTunNORM\0" + (" 00000000" * 10).encode() + b"\0"
        packed = synchsafe(len(raw)) + zlib.compress(raw, 9)
        body = (v24_frame(b"TXXX", b"\0replaygain_track_gain\0-3.20 dB")
                + v24_frame(b"COMM", packed, flags=b"\0\x09"))  # compressed, length given
        tag = id3v2_header(len(body)) + body
        self.assertLess(len(tag), 102)
        path = self.fixture(AUDIO, "tiny.mp3", prefix=tag)
        os.utime(path, (OLD_MTIME, OLD_MTIME))
        return path

    def broken_tag_file(self):
        """A header announcing more tag bytes than the file holds."""
        path = self.fixture(AUDIO, "broken.mp3", prefix=id3v2_header(4000) + b"\0" * 20)
        os.utime(path, (OLD_MTIME, OLD_MTIME))
        return path

    def plain_file(self):
        path = self.fixture(AUDIO, "plain.mp3")
        os.utime(path, (OLD_MTIME, OLD_MTIME))
        return path

    def test_skips_leave_file_alone(self):
        no_gain = "': no readable ReplayGain gain to use\n"
        cases = [
            ("no v2 tag", self.plain_file, "': has no v2 tag\n"),
            ("tag does not parse", self.broken_tag_file,
             None),  # message checked below: the short-read warning comes first
            ("no ReplayGain frames", lambda: self.make("x.mp3", {}),
             "': no ReplayGain tags found\n"),
            ("only a peak frame",
             lambda: self.make("x.mp3", {"replaygain_track_peak": "0.5"}),
             "': no ReplayGain tags found\n"),
            ("no comment", lambda: self.make("x.mp3", TRACK, comment=None),
             "': no existing iTunNORM tag found\n"),
            ("empty comment", lambda: self.make("x.mp3", TRACK, comment=""),
             "': no existing iTunNORM tag found\n"),
            ("comment too short", lambda: self.make("x.mp3", TRACK, comment=OLD_TEXT[:89]),
             "': existing iTunNORM tag is too short\n"),
            ("peak frame without its gain frame",
             lambda: self.make("x.mp3", {"replaygain_album_gain": "-5.50 dB",
                                         "replaygain_track_peak": "0.5"}), no_gain),
            ("negative stored album peak and no track gain",
             lambda: self.make("x.mp3", {"replaygain_album_gain": "-5.50 dB",
                                         "replaygain_album_peak": "-0.5"}), no_gain),
            ("gain text not a number",
             lambda: self.make("x.mp3", {"replaygain_track_gain": "loud",
                                         "replaygain_track_peak": "0.5"}), no_gain),
            ("tag shorter than the pattern", self.tiny_tag_file, LOCATE_ERROR),
            ("UTF-16 comment", lambda: self.make("x.mp3", TRACK, encoding=1), LOCATE_ERROR),
            ("comment in another language", lambda: self.make("x.mp3", TRACK, lang="fre"),
             LOCATE_ERROR),
        ]
        for name, build, message in cases:
            with self.subTest(name):
                path = build()
                before = read_bytes(path)
                status, out, err = run(["-i", path])
                if message is None:
                    message = ("Warning: premature end of file, or tag is b0rked\n"
                               "Skipping `%s': could not parse id3 tag\n" % path)
                elif message.startswith("'"):
                    message = "Skipping `" + path + message
                self.assertEqual((status, out, err), (0, "", message))
                self.assert_untouched(path, before)
                os.remove(path)

    def test_every_file_judged_by_itself(self):
        first = self.make("first.mp3", TRACK)
        plain = self.plain_file()
        last = self.make("last.mp3", ALBUM)
        before = [read_bytes(p) for p in (first, plain, last)]
        status, out, err = run(["-i", first, plain, last])
        self.assertEqual((status, out), (0, ""))
        self.assertEqual(err, "Skipping `%s': has no v2 tag\n" % plain)
        self.assert_patched(first, before[0], with_words(OLD_TEXT, *TRACK_WORDS))
        self.assert_untouched(plain, before[1])
        self.assert_patched(last, before[2], with_words(OLD_TEXT, *ALBUM_WORDS))

    def test_read_only_file_skipped_and_run_goes_on(self):
        read_only = self.make("ro.mp3", TRACK)
        writable = self.make("rw.mp3", TRACK)
        os.chmod(read_only, 0o444)
        os.chmod(writable, 0o666)
        # The patch makes its recovery record beside the file.
        os.chmod(self.tmp, 0o777)
        before = [read_bytes(read_only), read_bytes(writable)]
        command = [SONOREL, "-i", read_only, writable]
        if os.getuid() == 0:  # root may write any file: run as nobody
            command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + command
        p = subprocess.run(command, capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stdout, b"")
        self.assertEqual(p.stderr.decode("latin-1"),
                         "Skipping `%s': could not open file for writing\n" % read_only)
        self.assert_untouched(read_only, before[0])
        self.assert_patched(writable, before[1], with_words(OLD_TEXT, *TRACK_WORDS))


if __name__ == "__main__":
    unittest.main()
