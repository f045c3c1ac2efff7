"""Many small files in one run: every file updated in an album run and an -I
run, no descriptor kept per file (the runs work under a limit of a few open
descriptors), peak memory flat in the number of files, and a run killed
during the analysis pass has changed no file.

STRESS_FILES sets the number of files (default 300); the full figure of
2,000 is for a run by hand: STRESS_FILES=2000."""
import hashlib
import os
import resource
import signal
import subprocess
import unittest

from mutagen.id3 import ID3

from common import FIXTURES, SONOREL, TempDirTest, read_bytes, write_bytes

COUNT = int(os.environ.get("STRESS_FILES", "300"))
AUDIO = read_bytes(os.path.join(FIXTURES, "s8_mono.mp3"))

def digest(path):
    return hashlib.sha1(read_bytes(path)).hexdigest()


class ManyFiles(TempDirTest):
    def make_files(self, count, folder):
        """`count` files of one to three copies of the fixture's audio."""
        os.makedirs(os.path.join(self.tmp, folder))
        paths = []
        for i in range(count):
            path = os.path.join(self.tmp, folder, "%05d.mp3" % i)
            write_bytes(path, AUDIO * (1 + i % 3))
            paths.append(path)
        return paths

    def run_limited(self, args, open_files=16):
        """Runs the tool with at most `open_files` descriptors open at once."""
        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))
        p = subprocess.run([SONOREL] + args, capture_output=True, preexec_fn=limit, timeout=600)
        return p.returncode, p.stderr.decode("latin-1")

    def test_album_and_itunnorm_runs_update_every_file(self):
        paths = self.make_files(COUNT, "album")
        status, err = self.run_limited(["-a"] + paths)
        self.assertEqual((status, err), (0, ""))
        album = set()
        for path in paths:
            frames = {f.desc: f.text[0] for f in ID3(path).getall("TXXX")}
            self.assertIn("replaygain_track_gain", frames)
            album.add((frames["replaygain_album_gain"], frames["replaygain_album_peak"]))
        self.assertEqual(len(album), 1)

        status, err = self.run_limited(["-I"] + paths)
        self.assertEqual((status, err), (0, ""))
        for path in paths:
            self.assertEqual(len([c for c in ID3(path).getall("COMM") if c.desc == "iTunNORM"]), 1)

    def max_rss_kb(self, paths):
        """The tool's peak resident size in kB, from /usr/bin/time: its child
        starts small, where a child forked from this interpreter would count
        the interpreter's own pages as its peak."""
        # A sanitized binary holds freed blocks back in a quarantine that
        # grows with the work done; without it memory is reused as usual.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + \
            ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
        p = subprocess.run(["/usr/bin/time", "-f", "maxrss %M", SONOREL, "-a"] + paths,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                           env=env, timeout=600)
        lines = p.stderr.splitlines()
        self.assertEqual((p.returncode, lines[:-1]), (0, []))
        return int(lines[-1].split()[1])

    @unittest.skipUnless(os.access("/usr/bin/time", os.X_OK), "needs /usr/bin/time")
    def test_peak_memory_is_flat_in_the_number_of_files(self):
        # The least of three runs each: on a loaded machine the threads that
        # happen to be alive at once move a single peak by a few hundred kB.
        # Fresh files for every run, so that each one writes every tag.
        few = min(self.max_rss_kb(self.make_files(COUNT // 10, "few%d" % k)) for k in range(3))
        many = min(self.max_rss_kb(self.make_files(COUNT, "many%d" % k)) for k in range(3))
        # The per-file arrays and the path strings: well under a kilobyte a
        # file. Anything kept per file (a tag, a buffer, a mapping) is more.
        self.assertLess(many - few, 2048 + COUNT // 2, (few, many))

    def test_kill_during_the_analysis_pass_changes_no_file(self):
        paths = self.make_files(COUNT, "killed")
        before = [digest(p) for p in paths]
        proc = subprocess.Popen([SONOREL, "-a"] + paths, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        target = "Analyzing %s...\n" % paths[COUNT // 2]
        for line in proc.stdout:
            if line.decode("latin-1") == target:
                proc.send_signal(signal.SIGKILL)
                break
        proc.stdout.close()
        self.assertEqual(proc.wait(timeout=600), -signal.SIGKILL)
        self.assertEqual([digest(p) for p in paths], before)


if __name__ == "__main__":
    unittest.main()
