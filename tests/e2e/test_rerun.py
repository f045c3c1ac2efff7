"""A run that would leave a file's bytes as they are does not write it: the
bytes, the modification time and the status change time (in nanoseconds)
stay exactly as they were, and -V says so in one line. A run that changes a
value still writes. Every case runs the real binary twice on real MP3 files:
once to tag the file, then (after its modification time is set far back)
the run under test."""
import os
import unittest

from mutagen.id3 import COMM, ID3, TALB, TIT2, TPE1, TXXX

from common import TempDirTest, id3v1_tag, read_bytes, run, write_bytes
import test_values

FIXTURE = "s44_stereo.mp3"
OLD_TIME_NS = 1000000000 * 10**9  # 2001-09-09

UP_TO_DATE = "Tag is already up-to-date; file not written."
NO_RG = "No existing replaygain fields found."
SC_UP_TO_DATE = "iTunNORM tag is already up-to-date"
KEPT_V1 = "Keeping old id3v1 tag: a Lyrics3 block before it relies on it."


def lyrics3v2(text):
    fields = b"IND00002" + b"10" + b"LYR" + b"%05d" % len(text) + text
    block = b"LYRICSBEGIN" + fields
    return block + b"%06d" % len(block) + b"LYRICS200"


def pass_lines(out):
    """The lines of the write pass: without the probe's and the analysis
    pass's lines, whose figures other tests check."""
    return [line for line in out.splitlines()
            if not line.startswith(("File: ", "File has ", "Analyzing ", "  ", "Re-using "))]


def times(path):
    st = os.stat(path)
    return (st.st_mtime_ns, st.st_ctime_ns)


def old_v23_tag(path):
    tag = ID3()
    tag.add(TIT2(encoding=1, text=["Title"]))
    tag.add(TPE1(encoding=0, text=["Artist", "Other"]))
    tag.add(TALB(encoding=0, text=["Album"]))
    tag.add(COMM(encoding=0, lang="eng", desc="", text=["a comment"]))
    tag.add(TXXX(encoding=0, desc="replaygain_track_gain", text=["-1.00 dB"]))
    tag.save(path, v2_version=3)


# (name, how the file starts: "none", "v1", "v23" or "lyrics", the first
# run's options, the second run's options, its write-pass lines with -V,
# "{path}" standing for the file's path)
UNCHANGED = [
    ("plain", "none", [], [], [UP_TO_DATE]),
    ("from id3v1", "v1", [], [], [UP_TO_DATE]),
    ("beside an id3v1 tag that stays", "v1", ["-1"], [], [UP_TO_DATE]),
    ("from an id3v2.3 tag", "v23", [], [], [UP_TO_DATE]),
    ("compressed", "none", ["-C"], ["-C"], [UP_TO_DATE]),
    ("compressed from id3v1", "v1", ["-C"], ["-C"], [UP_TO_DATE]),
    ("compressed without padding", "v1", ["-C", "-p", "0"], ["-C", "-p", "0"], [UP_TO_DATE]),
    ("album gain", "none", ["-g", "-3"], ["-g", "-3"], [UP_TO_DATE]),
    ("sound check", "none", ["-I"], ["-I"], ["Replaced existing iTunNORM tag", UP_TO_DATE]),
    ("sound check in place", "none", ["-I"], ["-i"], [SC_UP_TO_DATE]),
    ("no sound check to remove", "none", [], ["-J"], [UP_TO_DATE]),
    ("re-used values", "none", [], ["-f"], [UP_TO_DATE]),
    ("minimum size reached", "none", ["-P", "4096"], ["-P", "4096"], [UP_TO_DATE]),
    ("nothing to clear", "none", ["-c"], ["-c"], [NO_RG]),
    ("id3v1 a lyrics3 block needs", "lyrics", ["-2"], ["-2"], [KEPT_V1, UP_TO_DATE]),
]

# (name, how the file starts, first run's options, second run's options,
# write-pass lines with -V): a value differs, so the file is written.
CHANGED = [
    ("sound check added", "none", [], ["-I"], ["Added new iTunNORM tag"]),
    ("sound check removed", "none", ["-I"], ["-J"], ["Stripped iTunNORM from {path}"]),
    ("cleared", "none", [], ["-c"], []),
    ("other album gain", "none", ["-g", "-3"], ["-g", "-4"], []),
    ("compressed now", "v1", [], ["-C"], []),
    ("larger minimum size", "none", [], ["-P", "8192"], []),
    ("id3v1 cut", "v1", ["-1"], ["-2"], ["Erasing old id3v1 tag."]),
]


class Rerun(TempDirTest):
    def make(self, name, start):
        path = self.fixture(FIXTURE, name.replace(" ", "_") + ".mp3")
        if start == "v1":
            write_bytes(path, read_bytes(path) + id3v1_tag())
        elif start == "v23":
            old_v23_tag(path)
        elif start == "lyrics":
            tag = ID3()
            tag.add(TIT2(encoding=3, text=["v2 title"]))
            tag.save(path)
            write_bytes(path, read_bytes(path) + lyrics3v2(b"[00:01]la la") + id3v1_tag())
        return path

    def first_run(self, path, options):
        status, out, err = run(options + [path])
        self.assertEqual(status, 0, err)
        os.utime(path, ns=(OLD_TIME_NS, OLD_TIME_NS))
        return read_bytes(path), times(path)

    def test_a_rerun_that_changes_nothing_writes_nothing(self):
        for name, start, first, second, lines in UNCHANGED:
            with self.subTest(case=name):
                path = self.make(name, start)
                before, before_times = self.first_run(path, first)
                self.assertEqual(before_times[0], OLD_TIME_NS)
                status, out, err = run(["-V"] + second + [path])
                self.assertEqual(status, 0)
                if start != "lyrics":  # the block after the audio is decoded as audio
                    self.assertEqual(err, "")
                self.assertEqual(pass_lines(out), lines)
                self.assertEqual(read_bytes(path), before)
                self.assertEqual(times(path), before_times)
                # Without -V nothing is said about it.
                status, out, err = run(second + [path])
                self.assertEqual(pass_lines(out), [])
                self.assertEqual(times(path), before_times)

    def test_a_changed_value_is_still_written(self):
        for name, start, first, second, lines in CHANGED:
            with self.subTest(case=name):
                path = self.make(name, start)
                before, before_times = self.first_run(path, first)
                status, out, err = run(["-V"] + second + [path])
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(pass_lines(out), [line.format(path=path) for line in lines])
                self.assertNotEqual(read_bytes(path), before)
                after = times(path)
                self.assertNotEqual(after[0], before_times[0])
                self.assertNotEqual(after[1], before_times[1])
                # And a third run, changing nothing, leaves it so.
                os.utime(path, ns=(OLD_TIME_NS, OLD_TIME_NS))
                written, written_times = read_bytes(path), times(path)
                status, out, err = run(["-V"] + second + [path])
                self.assertEqual((status, err), (0, ""))
                self.assertIn(pass_lines(out)[-1:], [[UP_TO_DATE], [NO_RG]])
                self.assertEqual((read_bytes(path), times(path)), (written, written_times))

    def test_compressed_tag_from_id3v1_renders_the_same_bytes_again(self):
        # libid3tag starts a tag made from an ID3v1 tag without compression
        # and a parsed ID3v2 tag with it; both runs render the frames alike.
        path = self.make("v1_compressed", "v1")
        self.assertEqual(run(["-C", path])[0], 0)
        first = read_bytes(path)
        tag = ID3(path)
        self.assertEqual((str(tag["TIT2"]), str(tag["TPE1"]), str(tag["TALB"])),
                         ("Title", "Artist", "Album"))
        self.assertEqual(run(["-C", "-c", path])[0], 0)
        self.assertEqual(run(["-C", path])[0], 0)
        self.assertEqual(read_bytes(path), first)

    def test_a_rerun_over_varied_tags_writes_nothing(self):
        # The tags of the value tests (multi-valued frames, chapters, a
        # Picard-style tag, ID3v2.3 genre lists), each in every option set.
        for name, build, version in test_values.TAGS:
            for options in test_values.OPTION_SETS + [["-I", "-A"], ["-J"]]:
                with self.subTest(tag=name, options=options):
                    path = self.fixture(FIXTURE, name + ".mp3")
                    tag = ID3()
                    build(tag)
                    test_values.rg(tag)
                    tag.save(path, v2_version=version, v23_sep=None)
                    before, before_times = self.first_run(path, options)
                    status, out, err = run(["-V"] + options + [path])
                    self.assertEqual((status, err), (0, ""))
                    self.assertEqual(pass_lines(out)[-1:],
                                     [NO_RG] if "-c" in options else [UP_TO_DATE])
                    self.assertEqual((read_bytes(path), times(path)), (before, before_times))

    def test_album_rerun_writes_no_file(self):
        paths = [self.make("album%d" % k, "none") for k in range(2)]
        paths.append(self.make("album_v1", "v1"))
        status, out, err = run(["-a"] + paths)
        self.assertEqual((status, err), (0, ""))
        before = []
        for path in paths:
            os.utime(path, ns=(OLD_TIME_NS, OLD_TIME_NS))
            before.append((read_bytes(path), times(path)))
        status, out, err = run(["-a", "-V"] + paths)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(pass_lines(out), [UP_TO_DATE] * 3)
        self.assertEqual([(read_bytes(p), times(p)) for p in paths], before)


if __name__ == "__main__":
    unittest.main()
