"""A file named more than once in a run (the same path, a symbolic link, a
hard link), a file that another program changes between the measuring and
the writing, and two runs on one file at once. Every file must end with at
most one ID3v2 tag, byte for byte what a single run gives, or be left exactly
as it then is, with a warning naming it. Tags are changed behind the tool's
back with python3-mutagen; the fault shim (tests/faults/failshim.cpp) runs
the change at the write pass's own stat of the file."""
import fcntl
import os
import shlex
import subprocess
import unittest

from mutagen.id3 import ID3, TIT2, TXXX

from common import FIXTURES, SONOREL, TempDirTest, id3v1_tag, read_bytes, run, tag_size, write_bytes

FAILSHIM = os.environ.get("FAILSHIM", "")
AUDIO = "s44_stereo.mp3"
CHANGED = "WARNING: %s: the file changed since it was measured; file left unchanged\n"
SAME = "WARNING: %s: same file as %s; written once\n"


def stacked_tags(data):
    """How many ID3v2 tags follow each other from the start of the file."""
    count, at = 0, 0
    while tag_size(data, at):
        count, at = count + 1, at + tag_size(data, at)
    return count


def mutagen_tag(path, frames, padding=None):
    """Adds `frames` to the file's tag (a new one when it has none) and saves
    it with mutagen with `padding` bytes of padding (None: the tag keeps its
    size)."""
    try:
        tag = ID3(path)
    except Exception:
        tag = ID3()
    for frame in frames:
        tag.add(frame)
    tag.save(path, v2_version=4,
             padding=lambda info: info.padding if padding is None else padding)


# The layouts a test starts from; each is made the same way for the copies
# of a reference run.
def make_plain(path):
    pass


def make_tight_tag(path):
    """A tag with no padding: the first write must grow it."""
    mutagen_tag(path, [TIT2(encoding=3, text="tight")], 0)


def make_stored(path):
    """Frames of an earlier run, with room to spare."""
    mutagen_tag(path, [TIT2(encoding=3, text="stored"),
                       TXXX(encoding=0, desc="replaygain_track_gain", text="+1.00 dB"),
                       TXXX(encoding=0, desc="replaygain_track_peak", text="0.500000")], 400)


def make_both_tags(path):
    make_stored(path)
    write_bytes(path, read_bytes(path) + id3v1_tag())


def make_v1_only(path):
    write_bytes(path, read_bytes(path) + id3v1_tag())


class SameFileTest(TempDirTest):
    def copy(self, name, make):
        path = self.fixture(AUDIO, name)
        make(path)
        return path

    def names(self, path, kinds):
        """The names under which a run is given `path`: "path" (itself),
        "symlink" (a relative symbolic link), "hardlink"."""
        result = []
        for k, kind in enumerate(kinds):
            if kind == "path":
                result.append(path)
                continue
            other = self.path("%s-%d-%s" % (kind, k, os.path.basename(path)))
            if kind == "symlink":
                os.symlink(os.path.basename(path), other)
            else:
                os.link(path, other)
            result.append(other)
        return result

    def reference(self, tag, make, args, count):
        """Runs the tool once on `count` separate copies made by `make`:
        (the first copy's bytes, stdout, the copies' paths)."""
        refs = [self.copy("ref-%s-%d.mp3" % (tag, k), make) for k in range(count)]
        status, out, err = run(args + refs)
        self.assertEqual((status, err), (0, ""))
        return read_bytes(refs[0]), out, refs


class NamedMoreThanOnce(SameFileTest):
    # what, layout, options, the names given
    CASES = [
        ("untagged file twice", make_plain, [], ["path", "path"]),
        ("symlink and hard link, album", make_plain, ["-a"], ["path", "symlink", "hardlink"]),
        ("tag grows at the first write", make_tight_tag, [], ["path", "path"]),
        ("ID3v1 only, cut at the first write", make_v1_only, ["-I"], ["path", "symlink"]),
        ("stored values re-used", make_stored, ["-f"], ["hardlink", "path"]),
        ("-c", make_stored, ["-c"], ["path", "symlink"]),
        ("-N", make_both_tags, ["-N"], ["path", "hardlink", "path"]),
    ]

    def test_written_once_at_the_first_name(self):
        for k, (what, make, args, kinds) in enumerate(self.CASES):
            with self.subTest(what):
                path = self.copy("f%d.mp3" % k, make)
                names = self.names(path, kinds)
                expected, ref_out, refs = self.reference(str(k), make, args, len(names))
                status, out, err = run(args + names)
                self.assertEqual(status, 0, err)
                self.assertEqual(err, "".join(SAME % (n, names[0]) for n in names[1:]))
                self.assertEqual(read_bytes(path), expected)
                self.assertLessEqual(stacked_tags(read_bytes(path)), 1)
                # The analysis pass measures and reports every name.
                for ref, name in zip(refs, names):
                    ref_out = ref_out.replace(ref, name)
                self.assertEqual(out, ref_out)

    def test_update_mode_patches_a_file_named_twice_to_one_result(self):
        def make(path):
            self.assertEqual(run(["-I", path])[0], 0)
            mutagen_tag(path, [TXXX(encoding=0, desc="replaygain_track_gain",
                                    text="-6.00 dB")])  # iTunNORM now stale
        path = self.copy("patch.mp3", make)
        names = self.names(path, ["path", "symlink", "hardlink"])
        expected, _, _ = self.reference("patch", make, ["-i", "-A"], 1)
        status, out, err = run(["-i", "-A", "-V"] + names)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.count("Updated Sound Check to gain of"), 1)
        self.assertEqual(out.count("iTunNORM tag is already up-to-date"), 2)
        self.assertEqual(read_bytes(path), expected)


def retag_command(path, grow):
    """A shell command that has mutagen change the file's tag: a title that
    fits the padding, or (grow) one that needs a larger tag."""
    title = "t" * (3000 if grow else 4)
    code = ("import sys; sys.path.insert(0, %r); from test_same_file import mutagen_tag; "
            "from mutagen.id3 import TIT2; "
            "mutagen_tag(%r, [TIT2(encoding=3, text=%r)], %r)"
            % (os.path.dirname(os.path.abspath(__file__)), path, title, 0 if grow else None))
    return "/usr/bin/python3 -c %s" % shlex.quote(code)


@unittest.skipUnless(FAILSHIM and os.path.exists(FAILSHIM), "fault shim not built")
class ChangedBetweenThePasses(SameFileTest):
    # what, layout, options, which stat of the path comes right before the
    # change (the analysis pass takes one when it measures), the change
    # grows the tag (else it fits in place, length and tag size kept).
    CASES = [
        ("untagged file gets a tag", make_plain, [], 2, True),
        ("tag grows", make_stored, ["-a"], 2, True),
        ("tag grows, -f re-use", make_stored, ["-f"], 1, True),
        ("-c, tag grows", make_stored, ["-c"], 1, True),
        ("-N, tag grows", make_both_tags, ["-N"], 1, True),
        ("title changed in place", make_stored, [], 2, False),
    ]

    def test_file_is_left_as_the_other_program_made_it(self):
        for k, (what, make, args, nth, grow) in enumerate(self.CASES):
            with self.subTest(what):
                path = self.copy("f%d.mp3" % k, make)
                other = self.copy("other%d.mp3" % k, make)
                retagged = self.copy("retagged%d.mp3" % k, make)
                subprocess.run(retag_command(retagged, grow), shell=True, check=True)
                env = dict(os.environ, LD_PRELOAD=FAILSHIM, FAILSHIM_PATH=path,
                           FAILSHIM_CALL="stat", FAILSHIM_NTH=str(nth), FAILSHIM_DO="run",
                           FAILSHIM_RUN=retag_command(path, grow))
                env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
                status, _, err = run(args + [path, other], env=env)
                self.assertEqual(status, 0, err)
                expected_other, _, _ = self.reference(str(k), make, args, 2)
                self.assertEqual(read_bytes(other), expected_other)
                if grow:
                    self.assertEqual(err, CHANGED % path)
                    self.assertEqual(read_bytes(path), read_bytes(retagged))
                else:
                    # Length and tag size as measured: the file is written
                    # from its tag as it is now, the new title kept.
                    self.assertEqual(err, "")
                    ref, _, _ = self.reference("in-place%d" % k, lambda p: write_bytes(
                        p, read_bytes(retagged)), args, 2)
                    self.assertEqual(read_bytes(path), ref)
                self.assertEqual(stacked_tags(read_bytes(path)), 1)


def holds_open(pid, path):
    """True when process `pid` has `path` open."""
    folder = "/proc/%d/fd" % pid
    try:
        entries = os.listdir(folder)
    except FileNotFoundError:
        return False
    for entry in entries:
        try:
            if os.readlink(os.path.join(folder, entry)) == path:
                return True
        except OSError:
            pass
    return False


class Locking(SameFileTest):
    def big_file(self, name):
        """About 5 MB of audio, so that two runs on it overlap."""
        path = self.path(name)
        write_bytes(path, read_bytes(os.path.join(FIXTURES, AUDIO)) * 200)
        return path

    def test_two_runs_at_once_leave_one_runs_result(self):
        for args in (["-f", "-I"], []):
            with self.subTest(args=args):
                path = self.big_file("big.mp3")
                ref = self.big_file("ref.mp3")
                self.assertEqual(run(args + [ref])[0], 0)
                runs = [subprocess.Popen([SONOREL] + args + [path], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE) for _ in range(2)]
                errs = [p.communicate(timeout=300)[1].decode("latin-1") for p in runs]
                self.assertEqual([p.returncode for p in runs], [0, 0], errs)
                self.assertEqual(read_bytes(path), read_bytes(ref))
                # A run that lost the race may have decoded the file while
                # the other moved its audio; it then left the file alone.
                for err in errs:
                    warnings = [l for l in err.splitlines(True) if l.startswith("WARNING")]
                    self.assertIn(warnings, ([], [CHANGED % path]), err)

    def test_a_file_locked_by_another_run_is_waited_for(self):
        # what, layout, options, the line printed just before the pass opens
        # the file for its lock (the file is not open between the two).
        cases = [("write", make_plain, [], "  Peak value: "),
                 ("strip", make_both_tags, ["-N", "-V"], "Stripping ")]
        for what, make, args, marker in cases:
            with self.subTest(what):
                path = self.copy(what + ".mp3", make)
                expected, ref_out, ref = self.reference(what, make, args, 1)
                with open(path, "rb") as held:
                    fcntl.flock(held, fcntl.LOCK_EX)
                    p = subprocess.Popen([SONOREL] + args + [path], stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE)
                    out = b""
                    while marker.encode() not in out:
                        line = p.stdout.readline()
                        self.assertTrue(line, "the run ended before " + marker)
                        out += line
                    while not holds_open(p.pid, path):
                        self.assertIsNone(p.poll())
                    # The run now waits for the lock: let it go.
                    fcntl.flock(held, fcntl.LOCK_UN)
                    rest, err = p.communicate(timeout=120)
                self.assertEqual((p.returncode, err.decode("latin-1")), (0, ""))
                self.assertEqual((out + rest).decode("latin-1"), ref_out.replace(ref[0], path))
                self.assertEqual(read_bytes(path), expected)

    def test_a_file_kept_locked_is_left_unchanged_and_the_run_goes_on(self):
        def make_patch(path):
            self.assertEqual(run(["-I", path])[0], 0)
            self.assertEqual(run(["-g", "6", path])[0], 0)
        cases = [("write", make_plain, []), ("strip", make_both_tags, ["-N"]),
                 ("-i", make_patch, ["-i", "-A"])]
        held, runs = [], []
        # All three wait out the lock at the same time.
        for what, make, args in cases:
            path = self.copy(what + ".mp3", make)
            other = self.copy(what + "-other.mp3", make)
            expected, _, _ = self.reference(what, make, args, 2)
            f = open(path, "rb")
            fcntl.flock(f, fcntl.LOCK_EX)
            held.append(f)
            runs.append((what, path, read_bytes(path), other, expected,
                         subprocess.Popen([SONOREL] + args + [path, other],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)))
        try:
            for what, path, before, other, expected, p in runs:
                with self.subTest(what):
                    err = p.communicate(timeout=120)[1].decode("latin-1")
                    self.assertEqual(p.returncode, 0, err)
                    self.assertEqual(err, "WARNING: %s: another run kept the file locked for 5 "
                                          "seconds; file left unchanged\n" % path)
                    self.assertEqual(read_bytes(path), before)
                    self.assertEqual(read_bytes(other), expected)
        finally:
            for f in held:
                f.close()


if __name__ == "__main__":
    unittest.main()
