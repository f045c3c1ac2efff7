#!/usr/bin/python3
"""Runs two builds of sonorel on the same files and requires the same
outcome from both: standard output, standard error, exit status and the
bytes of every file afterwards, step by step.

usage: compare.py REFERENCE CANDIDATE DIR...
REFERENCE and CANDIDATE are commands, split at spaces, such as
"build/sonorel" and "qemu-s390x-static build-s390x/sonorel". The MP3 files
in the DIRs are copied side by side into two scratch folders (names made
unique by their folder's name) and each case runs in both, in the folder,
on relative names. Prints one line per case and a closing
"N passed, N failed" line; exits 1 when any case differs.
"""
import difflib
import os
import shutil
import subprocess
import sys
import tempfile

# Which files a case takes.
ALL = "all"
CLEAN = "clean"        # every file that is not damaged
DAMAGED = "damaged"    # the damaged ones, plus one clean file
ALBUM = "album"        # a few clean 44.1 kHz files: one album

# Each case: a name, the files, and its steps, each a list of options run on
# the files as the earlier steps left them.
CASES = [
    ("display, album mode", ALL, [["-d", "-a"]]),
    ("display, verbose, one file at a time", ALL, [["-d", "-V"]]),
    ("write track and album gains", ALBUM, [["-a"], ["-d", "-f", "-a"]]),
    ("write every file, then re-use", CLEAN, [[], ["-f", "-a", "-V"]]),
    ("album gain given, iTunNORM from the album gain", ALBUM, [["-g", "2.5", "-I", "-A"]]),
    ("iTunNORM, its in-place update from the album gain, its removal", ALBUM,
     [["-a", "-I"], ["-i", "-A"], ["-J", "-a"]]),
    ("ReplayGain frames written, then removed", ALBUM, [["-a", "-1"], ["-c"]]),
    ("every ID3 tag removed", ALL, [["-N"]]),
    ("compressed tags, no padding, ID3v1 kept", CLEAN, [["-C", "-p", "0", "-1"]]),
    ("padding to a size, ID3v1 erased", CLEAN, [["-P", "4096", "-2"]]),
    ("tag sizes beyond 32 bits", ALBUM, [["-P", "4294967400"], ["-p", "4294967297", "-a"]]),
    ("damaged streams written anyway", DAMAGED, [["-F", "-a", "-V"]]),
    ("damaged streams by the error gate", DAMAGED, [["-a"]]),
]


def is_damaged(name):
    return "dmg_" in name


def pick(names, which):
    clean = [n for n in names if not is_damaged(n)]
    if which == ALL:
        return names
    if which == CLEAN:
        return clean
    if which == DAMAGED:
        return [n for n in names if is_damaged(n)] + clean[:1]
    album = [n for n in clean if "_44" in n or "s44" in n or "loud44" in n]
    return album[:5]


def run(command, folder, options, files):
    done = subprocess.run(command + options + files, cwd=folder, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=1800)
    state = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            state[name] = f.read()
    return done.returncode, done.stdout, done.stderr, state


def text_difference(label, a, b):
    lines = difflib.unified_diff(a.decode("latin-1").splitlines(), b.decode("latin-1").splitlines(),
                                 "reference " + label, "candidate " + label, lineterm="", n=1)
    return "\n".join(list(lines)[:20])


def differences(ref, cand):
    out = []
    if ref[0] != cand[0]:
        out.append(f"exit status {ref[0]} against {cand[0]}")
    for i, label in ((1, "stdout"), (2, "stderr")):
        if ref[i] != cand[i]:
            out.append(text_difference(label, ref[i], cand[i]))
    if sorted(ref[3]) != sorted(cand[3]):
        out.append(f"files {sorted(ref[3])} against {sorted(cand[3])}")
    for name in sorted(set(ref[3]) & set(cand[3])):
        a, b = ref[3][name], cand[3][name]
        if a != b:
            at = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
            out.append(f"{name}: {len(a)} against {len(b)} bytes, first difference at byte {at}")
    return out


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    # The cases run inside the scratch folders: paths to the builds made
    # absolute.
    reference, candidate = ([os.path.abspath(w) if os.path.exists(w) else w for w in c.split()]
                            for c in sys.argv[1:3])
    sources = {}
    for folder in sys.argv[3:]:
        prefix = os.path.basename(os.path.normpath(folder))
        for name in sorted(os.listdir(folder)):
            if name.endswith(".mp3"):
                sources[f"{prefix}_{name}"] = os.path.join(folder, name)
    names = sorted(sources)
    passed = failed = 0
    with tempfile.TemporaryDirectory(prefix="sonorel-compare-") as scratch:
        for number, (title, which, steps) in enumerate(CASES):
            files = pick(names, which)
            folders = []
            for side in ("reference", "candidate"):
                folder = os.path.join(scratch, f"{number}-{side}")
                os.mkdir(folder)
                for name in files:
                    shutil.copyfile(sources[name], os.path.join(folder, name))
                folders.append(folder)
            problems = []
            before = None
            for options in steps:
                ref = run(reference, folders[0], options, files)
                cand = run(candidate, folders[1], options, files)
                step = " ".join(options) or "(no options)"
                for p in differences(ref, cand):
                    problems.append(f"  after {step}: {p}")
                # A step that neither prints nor changes a file checks nothing.
                if not ref[1] and not ref[2] and ref[3] == before:
                    problems.append(f"  after {step}: the reference printed and changed nothing")
                before = ref[3]
            if problems:
                failed += 1
                print(f"FAIL {title} ({len(files)} files)")
                print("\n".join(problems))
            else:
                passed += 1
                print(f"ok   {title} ({len(files)} files, {len(steps)} steps)")
            sys.stdout.flush()
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


sys.exit(main())
