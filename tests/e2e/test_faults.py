"""Failing disks and files that change under the tool, made real: a file size
limit (RLIMIT_FSIZE), read-only files for a non-root user, and calls made to
fail or files changed at a chosen call by an LD_PRELOAD shim
(tests/faults/failshim.cpp, path in $FAILSHIM). After each: the exit status,
a message naming the file, and every file byte-identical or fully updated."""
import errno
import os
import resource
import shutil
import stat
import subprocess
import unittest

from mutagen.id3 import ID3, TXXX

from common import FIXTURES, SONOREL, TempDirTest, id3v1_tag, id3v2_header, read_bytes, run, tag_size, write_bytes

FAILSHIM = os.environ.get("FAILSHIM", "")
FIXTURE = "s8_mono.mp3"


def track_gain(path):
    frames = [f for f in ID3(path).getall("TXXX") if f.desc == "replaygain_track_gain"]
    return frames[0].text[0] if frames else None


def shim_env(path, call, nth=1, do="fail", error=errno.EIO, **extra):
    env = dict(os.environ)
    env.update(LD_PRELOAD=FAILSHIM, FAILSHIM_PATH=path, FAILSHIM_CALL=call,
               FAILSHIM_NTH=str(nth), FAILSHIM_DO=do, FAILSHIM_ERRNO=str(error))
    # A sanitized binary wants its runtime first; the shim comes before it.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    env.update(extra)
    return env


def hidden_names(directory):
    """The names in `directory` that begin with a dot: recovery records."""
    return sorted(name for name in os.listdir(directory) if name.startswith("."))


def sanitized():
    """True for a binary built with AddressSanitizer, linked statically (clang)
    or dynamically (GCC)."""
    with open(SONOREL, "rb") as f:
        if b"AddressSanitizer" in f.read():
            return True
    out = subprocess.run(["ldd", SONOREL], capture_output=True, text=True).stdout
    return "libasan" in out


class Layouts(TempDirTest):
    """Files set up so that the next run takes a chosen way of the update."""

    def layout(self, kind, name):
        """(path, the arguments of the run) for `kind`: grow (no tag yet), same
        (album frames fit the old padding), shrink (-c removes the only frames),
        strip (-N), v1 (a first ID3v2 tag, then the ID3v1 tag is cut),
        patch (-i -A with a stale iTunNORM comment)."""
        suffix = id3v1_tag() if kind == "v1" else b""
        path = self.fixture(FIXTURE, name, suffix=suffix)
        if kind in ("same", "shrink", "strip"):
            self.assertEqual(run([path])[0], 0)
        if kind == "patch":
            self.assertEqual(run(["-I", path])[0], 0)
            self.assertEqual(run(["-g", "6", path])[0], 0)
        args = {"grow": [], "same": ["-g", "2"], "shrink": ["-c"], "strip": ["-N"], "v1": [],
                "patch": ["-i", "-A"]}[kind]
        return path, args

    def assertUpdatedFrom(self, path, original, kind):
        """The file is fully updated: a new tag (or none) and the old rest."""
        data = read_bytes(path)
        self.assertNotEqual(data, original)
        if kind == "patch":
            self.assertEqual(len(data), len(original))
            self.assertLessEqual(sum(a != b for a, b in zip(data, original)), 90)
            return
        rest = original[tag_size(original):]
        if kind in ("strip", "v1"):
            rest = rest[:-128] if rest[-128:-125] == b"TAG" else rest
        self.assertEqual(data[tag_size(data):], rest)
        if kind not in ("shrink", "strip"):
            self.assertIsNotNone(track_gain(path))


@unittest.skipUnless(FAILSHIM and os.path.exists(FAILSHIM), "fault shim not built")
class InjectedFailures(Layouts):
    # kind, call, nth, errno, what standard error says besides the path
    CASES = [
        ("grow", "open_rw", 1, errno.EACCES, "could not be opened for updating"),
        ("grow", "pwrite", 1, errno.ENOSPC, "could not be grown"),
        ("grow", "pwrite", 1, errno.EIO, "could not be grown"),
        ("same", "open_rw", 1, errno.EROFS, "could not be opened for updating"),
        ("patch", "open_rw", 1, errno.EACCES, "could not open file for writing"),
    ]

    def test_failed_call_leaves_the_file_unchanged_and_the_run_goes_on(self):
        for kind, call, nth, error, message in self.CASES:
            with self.subTest(kind=kind, call=call, errno=errno.errorcode[error]):
                path, args = self.layout(kind, kind + "-" + call + ".mp3")
                other, _ = self.layout(kind, kind + "-" + call + "-other.mp3")
                before, other_before = read_bytes(path), read_bytes(other)
                status, _, err = run(args + [path, other], env=shim_env(path, call, nth, error=error))
                self.assertEqual(status, 0, err)
                self.assertIn(message, err)
                self.assertIn(path, err)
                self.assertEqual(read_bytes(path), before)
                self.assertEqual(hidden_names(self.tmp), [])
                self.assertUpdatedFrom(other, other_before, kind)

    # A write of the file that fails once its recovery record is made: the
    # file is left to the next run, which finishes the change from the
    # record. kind, call, nth, errno.
    MIDWAY = [
        ("same", "pwrite", 1, errno.EIO),
        ("patch", "pwrite", 1, errno.EIO),
        ("grow", "pwrite", 2, errno.EIO),
        ("grow", "fsync", 1, errno.EIO),
        ("shrink", "pwrite", 1, errno.ENOSPC),
        ("shrink", "ftruncate", 1, errno.EIO),
        ("strip", "ftruncate", 1, errno.EPERM),
        ("v1", "pwrite", 3, errno.EIO),
        ("v1", "fsync", 2, errno.EIO),
    ]

    def test_failed_write_midway_is_finished_by_the_next_run(self):
        for kind, call, nth, error in self.MIDWAY:
            with self.subTest(kind=kind, call=call, nth=nth, errno=errno.errorcode[error]):
                path, args = self.layout(kind, "%s-%s-%d.mp3" % (kind, call, nth))
                other, _ = self.layout(kind, "%s-%s-%d-other.mp3" % (kind, call, nth))
                reference, _ = self.layout(kind, "%s-%s-%d-ref.mp3" % (kind, call, nth))
                self.assertEqual(run(args + [reference])[0], 0)
                other_before = read_bytes(other)
                record = ".%s.sonorel-redo" % os.path.basename(path)
                status, _, err = run(args + [path, other], env=shim_env(path, call, nth, error=error))
                self.assertEqual(status, 0, err)
                self.assertIn("WARNING: %s: " % path, err)
                self.assertIn("the change stopped midway and the next run finishes it from %s\n"
                              % record, err)
                self.assertEqual(hidden_names(self.tmp), [record])
                self.assertUpdatedFrom(other, other_before, kind)

                status, _, err = run(args + [path])
                self.assertEqual(status, 0, err)
                self.assertEqual(err.splitlines()[0],
                                 "sonorel: %s: finished the change an interrupted run had begun"
                                 % path)
                self.assertEqual(hidden_names(self.tmp), [])
                self.assertEqual(read_bytes(path), read_bytes(reference))

    # The file changes between the analysis pass and the update, at the
    # update's own open for writing: kind, action, what standard error says.
    CHANGED = [
        ("grow", "unlink", "could not be opened for updating"),
        ("same", "shorten", "the file changed since it was measured"),
        ("shrink", "shorten", "the file changed since it was measured"),
        ("grow", "dir", "could not be opened for updating"),
        ("strip", "shorten", "the file changed since it was measured"),
    ]

    def test_file_changed_before_the_update_is_left_as_it_then_is(self):
        for kind, action, message in self.CHANGED:
            with self.subTest(kind=kind, action=action):
                path, args = self.layout(kind, kind + "-" + action + ".mp3")
                other, _ = self.layout(kind, kind + "-" + action + "-other.mp3")
                before, other_before = read_bytes(path), read_bytes(other)
                status, _, err = run(args + [path, other], env=shim_env(path, "open_rw", do=action))
                self.assertEqual(status, 0, err)
                self.assertIn(message, err)
                self.assertIn(path, err)
                if action == "unlink":
                    self.assertFalse(os.path.exists(path))
                elif action == "dir":
                    self.assertTrue(os.path.isdir(path))
                else:
                    self.assertEqual(read_bytes(path), before[:len(before) // 2])
                self.assertUpdatedFrom(other, other_before, kind)

    # A file that disappears before the pass that changes it takes its stat
    # (deleted, moved away by another program, or a stat that fails): it is
    # named and left, and the run goes on with the next file.
    # kind, which stat of the path (the analysis pass takes the first one
    # unless it does not measure), action, errno.
    VANISHED = [("grow", 2, "unlink", errno.ENOENT), ("same", 2, "unlink", errno.ENOENT),
                ("strip", 1, "unlink", errno.ENOENT), ("grow", 2, "fail", errno.ENOENT),
                ("same", 2, "fail", errno.EIO), ("grow", 2, "run", errno.ENOENT),
                ("strip", 1, "run", errno.ENOENT)]

    def test_file_gone_before_its_update_is_left_and_the_run_goes_on(self):
        for kind, nth, action, error in self.VANISHED:
            with self.subTest(kind=kind, nth=nth, action=action):
                name = "%s-%d-%s" % (kind, nth, action)
                path, args = self.layout(kind, name + ".mp3")
                other, _ = self.layout(kind, name + "-other.mp3")
                moved = self.path(name + "-moved.mp3")
                before, other_before = read_bytes(path), read_bytes(other)
                env = shim_env(path, "stat", nth, do=action, error=error,
                               FAILSHIM_RUN="mv '%s' '%s'" % (path, moved))
                status, out, err = run(args + [path, other], env=env)
                self.assertEqual(status, 0, err)
                self.assertEqual(err, "WARNING: %s: could not be examined (%s); file left "
                                      "unchanged\n" % (path, os.strerror(error)))
                if action == "fail":
                    self.assertEqual(read_bytes(path), before)
                else:
                    self.assertFalse(os.path.exists(path))
                if action == "run":
                    self.assertEqual(read_bytes(moved), before)
                self.assertUpdatedFrom(other, other_before, kind)

    def test_album_file_renamed_away_between_the_passes(self):
        # The second of three files is moved away at the write pass's stat of
        # it: the first and the third are written with the album figures of
        # all three, exactly as a run in which nothing moved writes them.
        names = ["one.mp3", "two.mp3", "three.mp3"]
        fixtures = ["s44_stereo.mp3", "loud44.mp3", "silence44.mp3"]
        paths = [self.fixture(f, n) for f, n in zip(fixtures, names)]
        reference = [self.fixture(f, "ref-" + n) for f, n in zip(fixtures, names)]
        self.assertEqual(run(["-a"] + reference)[0], 0)
        moved = self.path("moved.mp3")
        before = read_bytes(paths[1])
        env = shim_env(paths[1], "stat", 2, do="run",
                       FAILSHIM_RUN="mv '%s' '%s'" % (paths[1], moved))
        status, out, err = run(["-a"] + paths, env=env)
        self.assertEqual(status, 0, err)
        self.assertEqual(out, run(["-d", "-a"] + reference)[1].replace("ref-", ""))
        self.assertEqual(err, "WARNING: %s: could not be examined (No such file or directory); "
                              "file left unchanged\n" % paths[1])
        self.assertFalse(os.path.exists(paths[1]))
        self.assertEqual(read_bytes(moved), before)
        self.assertEqual(read_bytes(paths[0]), read_bytes(reference[0]))
        self.assertEqual(read_bytes(paths[2]), read_bytes(reference[2]))

    @unittest.skipUnless(sanitized(), "binary not built with the sanitizers")
    def test_a_leak_fails_a_sanitized_run(self):
        path = self.fixture(FIXTURE)
        # The sanitizer settings of the run as they are (make test sets them).
        env = shim_env(path, "none", FAILSHIM_LEAK="1")
        status, _, err = run([path], env=env)
        self.assertNotEqual(status, 0)
        self.assertIn("LeakSanitizer", err)


class RealLimits(Layouts):
    def test_file_size_limit_stops_only_the_growing_file(self):
        path, args = self.layout("grow", "grow.mp3")
        other, _ = self.layout("same", "same.mp3")
        before, other_before = read_bytes(path), read_bytes(other)
        limit = max(len(before), len(other_before))

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        status, _, err = run(["-g", "2", path, other], preexec_fn=limit_file_size)
        self.assertEqual(status, 0, err)
        self.assertIn(path, err)
        # The recovery record, written before the file is touched, is the
        # first to reach the limit.
        self.assertIn("its recovery record .grow.mp3.sonorel-redo could not be written"
                      " (File too large); file left unchanged", err)
        self.assertEqual(hidden_names(self.tmp), [])
        self.assertEqual(read_bytes(path), before)
        self.assertUpdatedFrom(other, other_before, "same")

    def test_file_size_limit_short_of_a_grown_ape_tail_leaves_the_file_unchanged(self):
        # The tag grows and so does the APEv2 tag after the audio: the file
        # must reach its whole new length before any audio moves, so that a
        # limit between the moved audio's end and the new end stops the
        # change before it begins. The audio takes more than one window.
        from test_gain_places import ape_bytes
        audio = read_bytes(os.path.join(FIXTURES, "s44_stereo.mp3")) * 730
        data = (id3v2_header(0) + audio +
                ape_bytes([("Artist", "someone"), ("REPLAYGAIN_TRACK_GAIN", "0 dB")]))
        path = os.path.join(self.tmp, "ape.mp3")
        reference = os.path.join(self.tmp, "reference.mp3")
        write_bytes(path, data)
        write_bytes(reference, data)
        status, _, err = run([reference])
        self.assertEqual(status, 0, err)
        new_length = os.path.getsize(reference)
        self.assertGreater(new_length, len(data))
        limit = new_length - 1

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        status, _, err = run([path], preexec_fn=limit_file_size)
        self.assertEqual(status, 0, err)
        self.assertIn("could not be grown for the new tag (File too large); file left unchanged",
                      err)
        self.assertEqual(read_bytes(path), data)
        self.assertEqual(hidden_names(self.tmp), [])

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
    def test_read_only_file_for_a_user_is_left_alone(self):
        os.chmod(self.tmp, 0o755)
        for kind in ("grow", "same", "shrink", "strip", "patch"):
            with self.subTest(kind=kind):
                path, args = self.layout(kind, kind + "-ro.mp3")
                os.chmod(path, 0o444)
                before = read_bytes(path)
                p = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    SONOREL] + args + [path], capture_output=True, timeout=120)
                err = p.stderr.decode("latin-1")
                self.assertEqual(p.returncode, 0, err)
                self.assertIn(path, err)
                self.assertEqual(read_bytes(path), before)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o444)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("chattr"), "needs root and chattr")
    def test_append_only_file_is_left_alone(self):
        # A file that may only be appended to can be grown but neither mapped
        # for writing nor cut back: the tool must find that out before it
        # appends anything.
        for kind in ("grow", "v1", "same", "shrink", "strip", "patch"):
            with self.subTest(kind=kind):
                path, args = self.layout(kind, kind + "-append.mp3")
                if subprocess.run(["chattr", "+a", path], capture_output=True).returncode != 0:
                    self.skipTest("the file system of %s has no append-only files" % self.tmp)
                self.addCleanup(subprocess.run, ["chattr", "-a", path], capture_output=True)
                before = read_bytes(path)
                status, _, err = run(args + [path])
                self.assertEqual(status, 0, err)
                self.assertIn(path, err)
                self.assertEqual(read_bytes(path), before)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to mount file systems")
    def test_nearly_full_copy_on_write_file_system(self):
        # btrfs writes every changed block anew, and XFS every block that a
        # file shares with a copy (`cp` makes such copies there by default).
        # With 3 MB free, growing the file by a few bytes works, but the move
        # of its 40 MB audio through the mapping then finds no free block,
        # and the kernel answers with SIGBUS in the middle of the move.
        audio = read_bytes(os.path.join(FIXTURES, "s44_stereo.mp3"))
        for kind, size, shared in (("btrfs", 256, False), ("xfs", 320, True)):
            if not shutil.which("mkfs." + kind):
                print("skipped: mkfs.%s is not installed" % kind)
                continue
            with self.subTest(file_system=kind):
                image, mount = self.path(kind + ".img"), self.path(kind)
                with open(image, "wb") as f:
                    f.truncate(size << 20)
                os.mkdir(mount)
                subprocess.run(["mkfs." + kind, "-q", "-f", image], check=True,
                               capture_output=True)
                if subprocess.run(["mount", "-o", "loop", image, mount],
                                  capture_output=True).returncode:
                    self.skipTest("cannot mount a loop device here")
                # Cleanups run last in, first out, after tearDown: unmount, then
                # remove what tearDown could not remove while it was mounted.
                self.addCleanup(shutil.rmtree, self.tmp, True)
                self.addCleanup(subprocess.run, ["umount", mount], capture_output=True)
                path = os.path.join(mount, "long.mp3")
                write_bytes(path, audio * ((40 << 20) // len(audio)))
                tag = ID3()
                tag.add(TXXX(encoding=0, desc="replaygain_track_gain", text=["-4.26 dB"]))
                tag.add(TXXX(encoding=0, desc="replaygain_track_peak", text=["0.620426"]))
                tag.save(path, padding=lambda info: 0)
                if shared:
                    subprocess.run(["cp", "--reflink=always", path, path + ".copy"], check=True)
                filler = os.path.join(mount, "filler")
                with open(filler, "wb") as f:
                    try:
                        while True:
                            f.write(bytes(1 << 20))
                            f.flush()
                    except OSError:
                        pass
                os.truncate(filler, os.path.getsize(filler) - (3 << 20))
                os.sync()
                for args in (["-f", "-I"], ["-N"]):
                    before = read_bytes(path)
                    status, _, err = run(args + [path])
                    self.assertEqual(status, 0, (args, err))
                    self.assertIn(path + ": its file system writes changed blocks anew", err)
                    self.assertEqual(read_bytes(path), before)

    def test_tag_claiming_more_than_the_file_holds(self):
        for args in ([], ["-c"], ["-N"], ["-I"], ["-i"]):
            with self.subTest(args=args):
                path = self.fixture(FIXTURE, "liar.mp3", prefix=id3v2_header(1 << 20))
                before = read_bytes(path)
                status, _, err = run(args + [path])
                self.assertEqual(status, 0, err)
                self.assertIn(path, err)
                self.assertEqual(read_bytes(path), before)

if __name__ == "__main__":
    unittest.main()
