"""Power cuts, modelled by a FUSE file system of our own (powercut_fs.py):
written data and names are durable only once synced, and a cut drops the
rest, or in torn mode keeps an arbitrary part of it. For each kind of change
over two large files, the power is cut before every sync the run makes and
at random changes, the file system is mounted again from what the cut left,
and the same command is run again; then, after one more cut, each file must
be what an uninterrupted run leaves, and nothing else may be beside it.
Right after each cut, a file that is neither its original nor the result
must have its recovery record beside it. A finished run followed by a cut
must leave both files complete.

Needs root, /dev/fuse and python3-fusepy; skips with a message otherwise."""
import os
import pickle
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

from common import FIXTURES, SONOREL, read_bytes
from test_kill import KINDS

HERE = os.path.dirname(os.path.abspath(__file__))
FS = os.path.join(HERE, "powercut_fs.py")
AUDIO = read_bytes(os.path.join(FIXTURES, "s44_stereo.mp3")) * 350  # 8.7 MB: two windows
NAMES = ("a.mp3", "b.mp3")
RANDOM_CUTS = 8


def why_no_fuse():
    if os.geteuid() != 0:
        return "needs root to mount a FUSE file system"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    probe = subprocess.run(["/usr/bin/python3", "-c", "import fusepy"], capture_output=True)
    if probe.returncode != 0:
        return "python3-fusepy is not installed"
    return None


def record_name(name):
    return "." + name + ".sonorel-redo"


class Mounted:
    """The model mounted over `mountpoint` from `state` while it lives."""

    def __init__(self, state, mountpoint, *options):
        self.mountpoint = mountpoint
        self.process = subprocess.Popen(["/usr/bin/python3", FS, state, mountpoint] +
                                        [str(o) for o in options],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 30
        while not os.path.ismount(mountpoint):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise unittest.SkipTest("the FUSE model could not be mounted: %s" %
                                        self.process.stderr.read().decode(errors="replace"))
            time.sleep(0.01)

    def cut(self):
        """Cuts the power now (if the model is still up) and unmounts."""
        if self.process.poll() is None:
            try:
                open(os.path.join(self.mountpoint, ".powercut"), "w").close()
            except OSError:
                pass  # the model ends inside the call
        self.process.wait(timeout=60)
        self.unmount()

    def unmount(self):
        for command in (["fusermount", "-u", "-z"], ["umount", "-l"]):
            if shutil.which(command[0]) and subprocess.run(
                    command + [self.mountpoint], capture_output=True).returncode == 0:
                break
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class PowerCutKind:
    """One kind's cuts; a subclass names the kind and the mode."""
    kind = None
    torn = False

    def setUp(self):
        why = why_no_fuse()
        if why:
            self.skipTest(why)
        self.tmp = tempfile.mkdtemp(prefix="sonorel-power-")
        self.mnt = os.path.join(self.tmp, "mnt")
        os.mkdir(self.mnt)
        self.state = os.path.join(self.tmp, "state")
        head, tail, self.args = KINDS[self.kind]
        self.original = head + AUDIO + tail
        # The result of an uninterrupted run, made off the model.
        reference = os.path.join(self.tmp, "reference.mp3")
        with open(reference, "wb") as f:
            f.write(self.original)
        p = subprocess.run([SONOREL] + self.args + [reference], capture_output=True, timeout=120)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.complete = read_bytes(reference)
        self.assertNotEqual(self.complete, self.original)

    def tearDown(self):
        if hasattr(self, "tmp"):
            shutil.rmtree(self.tmp, ignore_errors=True)

    def fresh_state(self):
        with open(self.state, "wb") as f:
            pickle.dump({"files": {name: self.original for name in NAMES},
                         "inodes": {name: 100 + i for i, name in enumerate(NAMES)}}, f)

    def image(self):
        with open(self.state, "rb") as f:
            return pickle.load(f)["files"]

    def run_tool(self, fs, timeout=120):
        """Runs the command on the mounted files until it ends or the model
        cuts the power under it (then it is killed)."""
        p = subprocess.Popen([SONOREL] + self.args + [os.path.join(self.mnt, n) for n in NAMES],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + timeout
        while p.poll() is None and fs.process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.005)
        if p.poll() is None:
            p.kill()
        _, err = p.communicate()
        return p.returncode, err.decode("latin-1")

    def check_cut_image(self, label):
        """Right after a cut: every file whole or recoverable."""
        image = self.image()
        names = set(image)
        for name in NAMES:
            self.assertIn(name, names, label)
            data = image[name]
            if data not in (self.original, self.complete):
                self.assertTrue(record_name(name) in names,
                                "%s: %s is broken and has no recovery record" % (label, name))
        self.assertLessEqual(names, set(NAMES) | {record_name(n) for n in NAMES}, label)

    def check_complete(self, label):
        image = self.image()
        self.assertEqual(sorted(image.keys()), sorted(NAMES), label)
        for name in NAMES:
            self.assertTrue(image[name] == self.complete, "%s: %s is not complete" % (label, name))

    def cut_then_run_again(self, *cut_options):
        label = "%s%s: cut %s" % (self.kind, " torn" if self.torn else "", " ".join(
            str(o) for o in cut_options))
        self.fresh_state()
        options = list(cut_options)
        if self.torn:
            options += ["--torn", zlib.crc32(label.encode())]
        fs = Mounted(self.state, self.mnt, *options)
        self.run_tool(fs)
        fs.cut()
        self.check_cut_image(label)
        fs = Mounted(self.state, self.mnt)
        status, err = self.run_tool(fs)
        fs.cut()
        self.assertEqual(status, 0, "%s: %s" % (label, err))
        self.check_complete("%s, then the run again (%s)" % (label, err.strip()))

    def test_power_cut_at_every_sync_and_at_random_changes(self):
        # A whole run, then a cut: both files complete. Its log gives the
        # number of syncs and changes to cut at.
        self.fresh_state()
        log = os.path.join(self.tmp, "log")
        fs = Mounted(self.state, self.mnt, "--log", log)
        status, err = self.run_tool(fs)
        fs.cut()
        self.assertEqual(status, 0, err)
        self.check_complete("%s: a finished run, then a cut" % self.kind)
        with open(log) as f:
            last = f.read().splitlines()[-1]
        syncs, changes = int(last.split()[4]), int(last.split()[7])
        self.assertGreater(syncs, 4, last)

        for k in range(1, syncs + 1):
            self.cut_then_run_again("--cut-at-sync", k)
        chosen = random.Random(self.kind + str(self.torn)).sample(range(1, changes + 1),
                                                                  min(RANDOM_CUTS, changes))
        for n in sorted(chosen):
            self.cut_then_run_again("--cut-at-op", n)


class GrowPowerCut(PowerCutKind, unittest.TestCase):
    kind = "grow"


class GrowTornPowerCut(PowerCutKind, unittest.TestCase):
    kind, torn = "grow", True


class ShrinkPowerCut(PowerCutKind, unittest.TestCase):
    kind = "shrink"


class ShrinkTornPowerCut(PowerCutKind, unittest.TestCase):
    kind, torn = "shrink", True


class CutPowerCut(PowerCutKind, unittest.TestCase):
    kind = "cut"


class CutTornPowerCut(PowerCutKind, unittest.TestCase):
    kind, torn = "cut", True


class StripPowerCut(PowerCutKind, unittest.TestCase):
    kind = "strip"


class StripTornPowerCut(PowerCutKind, unittest.TestCase):
    kind, torn = "strip", True


class PatchPowerCut(PowerCutKind, unittest.TestCase):
    kind = "patch"


class PatchTornPowerCut(PowerCutKind, unittest.TestCase):
    kind, torn = "patch", True


class APEPowerCut(PowerCutKind, unittest.TestCase):
    kind = "ape"


class APETornPowerCut(PowerCutKind, unittest.TestCase):
    kind, torn = "ape", True


class APEOnlyTornPowerCut(PowerCutKind, unittest.TestCase):
    kind, torn = "ape_only", True


if __name__ == "__main__":
    unittest.main()
