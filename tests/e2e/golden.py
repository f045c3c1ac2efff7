"""Golden transcripts of whole runs: the command, the exit status, both
streams and, for every file of the run, its tag as mutagen reads it (every
field of every frame in file order) and what became of the bytes after the
tag. A test compares the transcript with tests/e2e/golden/NAME.txt.

To regenerate every golden file after an intended change, run
    SONOREL_REGEN_GOLDEN=1 ctest --test-dir build -R e2e.test_golden
and review the difference with git diff before committing it."""
import difflib
import hashlib
import os

from mutagen import MutagenError
from mutagen.id3 import ID3

from common import read_bytes, run, tag_size

GOLDEN_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")
REGENERATE = os.environ.get("SONOREL_REGEN_GOLDEN") == "1"


def field_text(value):
    """A field value as text; bytes longer than 32 as their length and hash."""
    if isinstance(value, bytes) and len(value) > 32:
        return "<%d bytes sha256 %s>" % (len(value), hashlib.sha256(value).hexdigest()[:16])
    return repr(value)


def frame_line(frame):
    layout = list(frame._framespec) + list(getattr(frame, "_optionalspec", []))
    fields = ["%s=%s" % (field.name, field_text(getattr(frame, field.name)))
              for field in layout if hasattr(frame, field.name)]
    return "  %s %s" % (frame.FrameID, ", ".join(fields))


def file_dump(name, path, before):
    """The file's tag and the fate of its other bytes, against its bytes
    `before` the run."""
    data = read_bytes(path)
    lines = ["--- %s: %d bytes" % (name, len(data))]
    size = tag_size(data)
    if size:
        try:
            tag = ID3(path)
            lines.append("  ID3v2.%d.%d tag of %d bytes" % (tag.version[1], tag.version[2], size))
            lines.extend(frame_line(frame) for frame in tag.values())
        except (MutagenError, OSError):
            lines.append("  ID3v2 tag of %d bytes that mutagen cannot read" % size)
    else:
        lines.append("  no ID3v2 tag")
    old_rest, rest = before[tag_size(before):], data[size:]
    if data == before:
        lines.append("  file unchanged")
    elif rest == old_rest:
        lines.append("  bytes after the tag unchanged")
    elif old_rest[-128:-125] == b"TAG" and rest == old_rest[:-128]:
        lines.append("  bytes after the tag unchanged but the ID3v1 tag cut off")
    else:
        lines.append("  bytes after the tag CHANGED: sha256 %s" % hashlib.sha256(rest).hexdigest())
    if data[-128:-125] == b"TAG":
        lines.append("  ends with an ID3v1 tag")
    return lines


def transcript(folder, args, names):
    """Runs the tool in `folder` on `args` (file names relative to it) and
    returns the transcript; `names` are the files to dump, in order."""
    before = {name: read_bytes(os.path.join(folder, name)) for name in names}
    status, out, err = run(args, cwd=folder)
    lines = ["$ sonorel " + " ".join(args), "status %d" % status, "--- stdout"]
    lines += out.splitlines() + ["--- stderr"] + err.splitlines()
    for name in names:
        lines += file_dump(name, os.path.join(folder, name), before[name])
    return "\n".join(lines) + "\n"


class GoldenMixin:
    def assertGolden(self, name, text):
        path = os.path.join(GOLDEN_DIR, name + ".txt")
        if REGENERATE:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        if not os.path.exists(path):
            self.fail("%s is missing: run with SONOREL_REGEN_GOLDEN=1 to make it" % path)
        with open(path, encoding="utf-8") as f:
            expected = f.read()
        if text != expected:
            diff = "".join(difflib.unified_diff(expected.splitlines(True), text.splitlines(True),
                                                path, "this run"))
            self.fail("the run differs from %s (SONOREL_REGEN_GOLDEN=1 renews it):\n%s"
                      % (path, diff))
