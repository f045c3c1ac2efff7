"""The recovery record through the real binary: the order of the writes and
syncs of a two-file run as strace sees them (each file durable before the
next one is touched), and what a run does with a record it finds beside a
file: one its own kill left (finished), one not written to the end
(removed), one planted by another user or naming another file (not
applied), and a symbolic link planted under the record's name (never
followed)."""
import os
import re
import shutil
import subprocess
import unittest

from common import FIXTURES, SONOREL, TempDirTest, id3v1_tag, read_bytes, write_bytes
from test_signals import OLD_ITUNNORM, STORED, TITLE, frame, tag

STRACE = shutil.which("strace")
# LeakSanitizer cannot run under ptrace: a sanitized binary that strace
# traces checks everything but leaks.
TRACED_ENV = dict(os.environ,
                  ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
AUDIO = read_bytes(os.path.join(FIXTURES, "s44_stereo.mp3")) * 300  # 7.4 MB: one window
GROW = (tag([TITLE] + STORED), id3v1_tag(), ["-f", "-I", "-2"])
FITS = (tag([TITLE] + STORED, padding=4096), id3v1_tag(), ["-f", "-I", "-2"])
PATCH = (tag(STORED + [frame(b"COMM", b"\0eng" + b"iTunNORM\0" + OLD_ITUNNORM.encode())]), b"",
         ["-i"])
NOBODY = 65534


def record_of(path):
    return os.path.join(os.path.dirname(path), "." + os.path.basename(path) + ".sonorel-redo")


def finished_line(path):
    return "sonorel: %s: finished the change an interrupted run had begun\n" % path


def trace_events(log):
    """(call, first argument as strace -y shows it, the whole line) per
    call, in order."""
    events = []
    for line in log.splitlines():
        m = re.match(r"\d+\s+(\w+)\((-?\d+<[^>]*>|[^,)]*)", line)
        if m:
            events.append((m.group(1), m.group(2), line))
    return events


def fd_path(argument):
    """The path strace -y gives a descriptor: 3</a/b.mp3> -> /a/b.mp3."""
    m = re.match(r"-?\d+<(.*)>$", argument)
    return m.group(1) if m else None


class RecordTest(TempDirTest):

    def make(self, name, layout=GROW):
        head, tail, args = layout
        path = self.path(name)
        write_bytes(path, head + AUDIO + tail)
        return path, args

    def result_of(self, layout):
        """What an uninterrupted run makes of a file of this layout."""
        path, args = self.make("reference.mp3", layout)
        self.assertEqual(subprocess.run([SONOREL] + args + [path], capture_output=True).returncode, 0)
        data = read_bytes(path)
        os.unlink(path)
        return data

    def killed_with_record(self, path, args, nth_pwrite):
        """Runs on `path` and kills the run at its nth pwrite64 (strace):
        the run's record is left beside the file."""
        p = subprocess.run([STRACE, "-f", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
                            "inject=pwrite64:signal=KILL:when=%d" % nth_pwrite, SONOREL] + args +
                           [path], env=TRACED_ENV, capture_output=True, timeout=120)
        self.assertNotEqual(p.returncode, 0)
        self.assertTrue(os.path.lexists(record_of(path)))


@unittest.skipUnless(STRACE, "strace is not installed")
class SyscallOrder(RecordTest):
    CALLS = "fsync,fdatasync,rename,renameat2,openat,pwrite64,msync,unlinkat,ftruncate"

    def test_each_file_is_durable_before_the_next_is_touched(self):
        for layout in (GROW, FITS, PATCH):
            with self.subTest(args=layout[2]):
                paths = [self.make(name, layout)[0] for name in ("a.mp3", "b.mp3")]
                log_path = self.path("trace.log")
                p = subprocess.run([STRACE, "-f", "-y", "-o", log_path, "-e", "trace=" + self.CALLS,
                                    SONOREL] + layout[2] + paths, env=TRACED_ENV,
                                   capture_output=True, timeout=120)
                self.assertEqual(p.returncode, 0, p.stderr)
                with open(log_path) as f:
                    events = trace_events(f.read())
                os.unlink(log_path)
                self.check_order(events, paths)
                for path in paths:
                    os.unlink(path)

    def test_a_sound_check_patch_writes_only_up_to_its_last_changed_byte(self):
        # The comment comes first and a large picture after it: the patch
        # writes (to the record and to the file) the bytes up to the words it
        # changes, not the picture.
        picture = frame(b"APIC", b"\0image/png\0\3\0" + bytes(range(256)) * 2048)
        head = tag(STORED + [frame(b"COMM", b"\0eng" + b"iTunNORM\0" + OLD_ITUNNORM.encode()),
                             picture])
        path = self.path("patch.mp3")
        write_bytes(path, head + AUDIO[:200000])
        before = read_bytes(path)
        log_path = self.path("trace.log")
        p = subprocess.run([STRACE, "-f", "-y", "-o", log_path, "-e", "trace=pwrite64",
                            SONOREL, "-i", path], env=TRACED_ENV, capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(log_path) as f:
            events = trace_events(f.read())
        written = 0
        for call, argument, line in events:
            if call == "pwrite64" and fd_path(argument) in (path, record_of(path)):
                written += int(re.search(r"= (\d+)$", line).group(1))
        after = read_bytes(path)
        self.assertNotEqual(after, before)
        self.assertEqual(len(after), len(before))
        changed_end = max(k for k in range(len(before)) if before[k] != after[k]) + 1
        self.assertLess(changed_end, len(head) - len(picture))
        self.assertLess(written, len(picture) // 4)

    def check_order(self, events, paths):
        names = [call for call, _, _ in events]
        self.assertNotIn("msync", names)
        self.assertNotIn("rename", names)
        self.assertNotIn("renameat2", names)
        directory = os.path.realpath(self.tmp)
        ends = []  # where each file's change is over
        start = 0
        for path in paths:
            real = os.path.realpath(path)
            record = record_of(real)
            # The steps, each looked for after the one before.
            steps = [
                ("openat", lambda a, line: record in line and "O_CREAT|O_EXCL" in line and
                 "O_NOFOLLOW" in line),
                ("fsync", lambda a, line: fd_path(a) == record),
                ("fsync", lambda a, line: fd_path(a) == directory),
            ]
            at = start
            for call, test in steps:
                while not (events[at][0] == call and test(events[at][1], events[at][2])):
                    # Nothing is written to the file before its record is durable.
                    self.assertFalse(events[at][0] in ("pwrite64", "ftruncate") and
                                     fd_path(events[at][1]) == real, events[at][2])
                    at += 1
                at += 1
            writes = [i for i in range(at, len(events)) if fd_path(events[i][1]) == real and
                      events[i][0] in ("pwrite64", "ftruncate")]
            self.assertTrue(writes, path)
            last_write = writes[-1]
            synced = [i for i in range(last_write, len(events))
                      if events[i][0] == "fsync" and fd_path(events[i][1]) == real]
            self.assertTrue(synced, "%s: no fsync after its last write" % path)
            removed = [i for i in range(synced[0], len(events))
                       if events[i][0] == "unlinkat" and fd_path(events[i][1]) == directory and
                       '"%s"' % os.path.basename(record) in events[i][2]]
            self.assertTrue(removed, "%s: its record was not removed after the fsync" % path)
            dir_synced = [i for i in range(removed[0], len(events))
                          if events[i][0] == "fsync" and fd_path(events[i][1]) == directory]
            self.assertTrue(dir_synced, "%s: the removal was not made durable" % path)
            ends.append(synced[0])
            # The removal is made durable by the next record's directory
            # sync, or at the end of the run.
            start = removed[0] + 1
        # The second file is first written after the first file is durable,
        # and after the first record's removal is.
        second = os.path.realpath(paths[1])
        first_write = min(i for i, (call, arg, _) in enumerate(events)
                          if fd_path(arg) == second and call in ("pwrite64", "ftruncate"))
        self.assertGreater(first_write, ends[0])
        first_removed = min(i for i, (call, arg, line) in enumerate(events)
                            if call == "unlinkat" and
                            '"%s"' % os.path.basename(record_of(paths[0])) in line)
        self.assertTrue(any(call == "fsync" and fd_path(arg) == directory
                            for call, arg, _ in events[first_removed:first_write]))


@unittest.skipUnless(STRACE, "strace is not installed")
class FoundRecords(RecordTest):

    def test_a_killed_runs_record_is_finished_by_the_next_run(self):
        # Killed at the file's first own write: the record (header, head) is
        # durable, the file untouched; the next run finishes the change and
        # then finds the file up to date.
        path, args = self.make("song.mp3", FITS)
        expected = self.result_of(FITS)
        self.killed_with_record(path, args, 3)
        # -d finishes nothing and leaves the file out of its run.
        left = read_bytes(path)
        p = subprocess.run([SONOREL, "-d"] + args + [path], capture_output=True, timeout=120)
        self.assertEqual((p.returncode, p.stdout, p.stderr.decode()), (0, b"",
                         "WARNING: %s: it has an interrupted change to finish (recovery record "
                         "%s); file left unchanged\n" % (path, os.path.basename(record_of(path)))))
        self.assertEqual(read_bytes(path), left)
        self.assertTrue(os.path.lexists(record_of(path)))
        p = subprocess.run([SONOREL] + args + [path], capture_output=True, timeout=120)
        self.assertEqual((p.returncode, p.stderr.decode()), (0, finished_line(path)))
        self.assertEqual(read_bytes(path), expected)
        self.assertFalse(os.path.lexists(record_of(path)))

    def test_a_record_not_written_to_the_end_is_removed(self):
        path, args = self.make("song.mp3", FITS)
        original = read_bytes(path)
        expected = self.result_of(FITS)
        self.killed_with_record(path, args, 3)
        record = record_of(path)
        data = read_bytes(record)
        for name, cut in (("header only", data[:128]), ("torn head", data[:-7]),
                          ("empty", b""), ("another program's file", b"not a record\n")):
            with self.subTest(record=name):
                write_bytes(record, cut)
                write_bytes(path, original)
                # -d looks, and neither removes nor writes anything.
                p = subprocess.run([SONOREL, "-d"] + args + [path], capture_output=True)
                self.assertEqual((p.returncode, read_bytes(record)), (0, cut))
                p = subprocess.run([SONOREL] + args + [path], capture_output=True, timeout=120)
                self.assertEqual((p.returncode, p.stderr.decode()), (0,
                                 "sonorel: %s: removed the recovery record %s of a change that "
                                 "had not begun\n" % (path, os.path.basename(record))))
                self.assertEqual(read_bytes(path), expected)
                self.assertFalse(os.path.lexists(record))

    def test_a_record_that_cannot_be_read_is_kept_and_the_file_left_alone(self):
        # Another version's record (a newer build's) may describe a change in
        # the middle: it is neither removed nor applied, and the file is not
        # tagged over it.
        path, args = self.make("song.mp3", GROW)
        self.killed_with_record(path, args, 5)
        record = record_of(path)
        data = bytearray(read_bytes(record))
        data[8:16] = (2).to_bytes(8, "little")
        write_bytes(record, bytes(data))
        left = read_bytes(path)
        p = subprocess.run([SONOREL] + args + [path], capture_output=True, timeout=120)
        self.assertEqual((p.returncode, p.stderr.decode()), (0,
                         "WARNING: %s: its recovery record %s could not be read, and is not "
                         "applied; file left unchanged\n" % (path, os.path.basename(record))))
        self.assertEqual(read_bytes(path), left)
        self.assertEqual(read_bytes(record), bytes(data))

    @unittest.skipUnless(os.geteuid() == 0, "needs root to give files to other users")
    def test_a_record_is_applied_only_for_its_files_owner_or_root(self):
        # (owner of the file, owner of the record, applied)
        rows = [(0, NOBODY, False), (1000, NOBODY, False), (NOBODY, NOBODY, True),
                (NOBODY, 0, True), (0, 0, True)]
        expected = self.result_of(FITS)
        for file_owner, record_owner, applied in rows:
            with self.subTest(file_owner=file_owner, record_owner=record_owner):
                path, args = self.make("owned-%d-%d.mp3" % (file_owner, record_owner), FITS)
                original = read_bytes(path)
                self.killed_with_record(path, args, 3)
                os.chown(path, file_owner, file_owner)
                os.chown(record_of(path), record_owner, record_owner)
                p = subprocess.run([SONOREL] + args + [path], capture_output=True, timeout=120)
                self.assertEqual(p.returncode, 0)
                if applied:
                    self.assertEqual(p.stderr.decode(), finished_line(path))
                    self.assertEqual(read_bytes(path), expected)
                    self.assertFalse(os.path.lexists(record_of(path)))
                else:
                    self.assertEqual(p.stderr.decode(),
                                     "WARNING: %s: %s beside it is not a recovery record made by"
                                     " its owner or root, and is not applied; file left "
                                     "unchanged\n" % (path, os.path.basename(record_of(path))))
                    self.assertEqual(read_bytes(path), original)
                    self.assertTrue(os.path.lexists(record_of(path)))

    def test_a_record_of_another_file_is_not_applied(self):
        # A's record put beside B (a copy of A: same length, other inode).
        a, args = self.make("a.mp3", FITS)
        b, _ = self.make("b.mp3", FITS)
        original = read_bytes(b)
        self.killed_with_record(a, args, 3)
        shutil.copyfile(record_of(a), record_of(b))
        os.unlink(record_of(a))
        write_bytes(a, original)
        p = subprocess.run([SONOREL] + args + [a, b], capture_output=True, timeout=120)
        self.assertEqual((p.returncode, p.stderr.decode()), (0,
                         "WARNING: %s: its recovery record %s is for another file or state, and "
                         "is not applied; file left unchanged\n"
                         % (b, os.path.basename(record_of(b)))))
        self.assertEqual(read_bytes(b), original)
        self.assertEqual(read_bytes(a), self.result_of(FITS))


class PlantedLinks(RecordTest):

    def test_a_symbolic_link_under_the_records_name_is_never_followed(self):
        victim = self.path("victim")
        write_bytes(victim, b"precious\n")
        missing = self.path("created-through-the-link")
        for target in (victim, missing, self.tmp):
            for layout in (GROW, FITS, PATCH):
                with self.subTest(target=os.path.basename(target), args=layout[2]):
                    path, args = self.make("song.mp3", layout)
                    original = read_bytes(path)
                    os.symlink(target, record_of(path))
                    other, _ = self.make("other.mp3", layout)
                    p = subprocess.run([SONOREL] + args + [path, other], capture_output=True,
                                       timeout=120)
                    self.assertEqual((p.returncode, p.stderr.decode()), (0,
                                     "WARNING: %s: %s beside it is not a recovery record made by"
                                     " its owner or root, and is not applied; file left "
                                     "unchanged\n" % (path, os.path.basename(record_of(path)))))
                    self.assertEqual(read_bytes(path), original)
                    self.assertEqual(read_bytes(victim), b"precious\n")
                    self.assertFalse(os.path.lexists(missing))
                    self.assertEqual(os.readlink(record_of(path)), target)
                    self.assertEqual(read_bytes(other), self.result_of(layout))
                    os.unlink(record_of(path))

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
    def test_a_file_in_a_directory_the_user_cannot_write_is_left_unchanged(self):
        # The record cannot be made: the change is not made without it.
        path, args = self.make("song.mp3", FITS)
        os.chown(path, NOBODY, NOBODY)
        os.chmod(self.tmp, 0o755)
        original = read_bytes(path)
        p = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                            "--clear-groups", SONOREL] + args + [path], capture_output=True,
                           timeout=120)
        self.assertEqual((p.returncode, p.stderr.decode()), (0,
                         "WARNING: %s: its recovery record %s could not be made (Permission "
                         "denied); file left unchanged\n"
                         % (path, os.path.basename(record_of(path)))))
        self.assertEqual(read_bytes(path), original)


@unittest.skipUnless(STRACE, "strace is not installed")
class HardLinks(RecordTest):
    """A file with two links, its change killed under one name, then run
    under the other: the record is beside the first name only, so the file
    bears the sticky bit while its change is under way, and a run that finds
    it so without a record leaves it alone."""

    # Where the kill lands, and whether the file is then in the middle of
    # its change (bearing the mark).
    POINTS = [("fchmod", 1, False),     # before the mark: file untouched
              ("fdatasync", 1, True),   # grown, the window in the record
              ("fdatasync", 2, True),   # the window moved
              ("fchmod", 2, True),      # complete, the mark not yet cleared
              ("unlinkat", 1, False)]   # complete, the record not yet removed

    def test_a_change_killed_under_one_link_is_never_made_again_under_another(self):
        expected = self.result_of(GROW)
        for call, k, marked in self.POINTS:
            label = "killed at %s #%d" % (call, k)
            first, args = self.make("first.mp3")
            other = self.path("other.mp3")
            if os.path.lexists(other):
                os.unlink(other)
            os.link(first, other)
            os.chmod(first, 0o644)
            p = subprocess.run([STRACE, "-f", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                                "inject=%s:signal=KILL:when=%d" % (call, k), SONOREL] + args +
                               [first], env=TRACED_ENV, capture_output=True, timeout=120)
            self.assertNotEqual(p.returncode, 0, label)
            self.assertTrue(os.path.lexists(record_of(first)), label)
            self.assertEqual(bool(os.stat(other).st_mode & 0o1000), marked, label)
            left = read_bytes(other)
            p = subprocess.run([SONOREL] + args + [other], capture_output=True, timeout=120)
            self.assertEqual(p.returncode, 0, label)
            if marked:
                self.assertEqual(p.stderr.decode(), "WARNING: %s: a change of it was interrupted "
                                 "under another of its hard links, beside which its recovery "
                                 "record is; run again with that name; file left unchanged\n"
                                 % other, label)
                self.assertEqual(read_bytes(other), left, label)
            else:
                self.assertEqual(p.stderr, b"", label)
            p = subprocess.run([SONOREL] + args + [first], capture_output=True, timeout=120)
            self.assertEqual(p.returncode, 0, label)
            self.assertEqual(p.stderr.decode(), finished_line(first) if marked else
                             "sonorel: %s: removed the recovery record %s of a change the file "
                             "is not in the middle of\n"
                             % (first, os.path.basename(record_of(first))), label)
            self.assertEqual(read_bytes(other), expected, label)
            self.assertFalse(os.path.lexists(record_of(first)), label)
            st = os.stat(other)
            self.assertEqual((st.st_nlink, st.st_mode & 0o7777), (2, 0o644), label)

    def test_a_change_is_finished_after_the_other_link_is_gone(self):
        # The mark counts on the file whatever its links are now.
        expected = self.result_of(GROW)
        first, args = self.make("first.mp3")
        os.link(first, self.path("other.mp3"))
        os.chmod(first, 0o644)
        p = subprocess.run([STRACE, "-f", "-o", "/dev/null", "-e", "trace=fdatasync", "-e",
                            "inject=fdatasync:signal=KILL:when=2", SONOREL] + args + [first],
                           env=TRACED_ENV, capture_output=True, timeout=120)
        self.assertNotEqual(p.returncode, 0)
        os.unlink(self.path("other.mp3"))
        self.assertNotEqual(read_bytes(first), expected)
        p = subprocess.run([SONOREL] + args + [first], capture_output=True, timeout=120)
        self.assertEqual((p.returncode, p.stderr.decode()), (0, finished_line(first)))
        self.assertEqual(read_bytes(first), expected)
        self.assertEqual(os.stat(first).st_mode & 0o7777, 0o644)
        self.assertFalse(os.path.lexists(record_of(first)))

    def test_a_write_that_fails_leaves_the_file_unmarked_or_recorded(self):
        # A write refused (ENOSPC) at each of the first writes of the change,
        # the growth of the file among them: the file is either left as it
        # was, with its mode and no record, or its record stays for the next
        # run; never marked without a record, which would keep it from
        # every later run.
        expected = self.result_of(GROW)
        for k in range(1, 8):
            label = "pwrite64 #%d refused" % k
            first, args = self.make("first.mp3")
            other = self.path("other.mp3")
            if os.path.lexists(other):
                os.unlink(other)
            os.link(first, other)
            os.chmod(first, 0o644)
            original = read_bytes(first)
            p = subprocess.run([STRACE, "-f", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
                                "inject=pwrite64:error=ENOSPC:when=%d" % k, SONOREL] + args +
                               [first], env=TRACED_ENV, capture_output=True, timeout=120)
            self.assertEqual(p.returncode, 0, label)
            if os.path.lexists(record_of(first)):
                p = subprocess.run([SONOREL] + args + [first], capture_output=True, timeout=120)
                self.assertEqual((p.returncode, p.stderr.decode()), (0, finished_line(first)),
                                 label)
                self.assertEqual(read_bytes(first), expected, label)
            elif p.stderr:
                self.assertIn(b"file left unchanged", p.stderr, label)
                self.assertEqual(read_bytes(first), original, label)
                self.assertEqual(os.stat(first).st_mode & 0o7777, 0o644, label)
                p = subprocess.run([SONOREL] + args + [other], capture_output=True, timeout=120)
                self.assertEqual((p.returncode, p.stderr), (0, b""), label)
                self.assertEqual(read_bytes(first), expected, label)
            else:  # every write came before the one refused
                self.assertEqual(read_bytes(first), expected, label)
            self.assertEqual(os.stat(first).st_mode & 0o7777, 0o644, label)
            self.assertFalse(os.path.lexists(record_of(first)), label)

    def test_a_file_with_links_and_the_sticky_bit_is_left_unchanged(self):
        # The bit is the mark: such a file is taken for one whose change is
        # under way under another link.
        path, args = self.make("first.mp3")
        os.link(path, self.path("other.mp3"))
        os.chmod(path, 0o1644)
        original = read_bytes(path)
        p = subprocess.run([SONOREL] + args + [path], capture_output=True, timeout=120)
        self.assertEqual((p.returncode, p.stderr.decode()), (0,
                         "WARNING: %s: a change of it was interrupted under another of its hard "
                         "links, beside which its recovery record is; run again with that name; "
                         "file left unchanged\n" % path))
        self.assertEqual(read_bytes(path), original)
        self.assertFalse(os.path.lexists(record_of(path)))

    def test_a_file_with_links_whose_bit_the_user_may_not_set_is_left_unchanged(self):
        path, args = self.make("first.mp3")
        os.link(path, self.path("other.mp3"))
        os.chmod(path, 0o666)
        os.chmod(self.tmp, 0o777)
        original = read_bytes(path)
        p = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                            "--clear-groups", SONOREL] + args + [path], capture_output=True,
                           timeout=120)
        self.assertEqual((p.returncode, p.stderr.decode()), (0,
                         "WARNING: %s: it has other hard links, and its sticky bit could not be "
                         "set to mark the change (Operation not permitted); file left unchanged\n"
                         % path))
        self.assertEqual(read_bytes(path), original)
        self.assertEqual(os.stat(path).st_mode & 0o7777, 0o666)
        self.assertFalse(os.path.lexists(record_of(path)))


if __name__ == "__main__":
    unittest.main()
