"""Interoperability: the tags that sonorel writes, read back by independent
tag readers from Debian, must hold exactly the figures that the run printed.

One table drives the test: each row prepares input files of one kind, runs
the tool, and says what every reader must find. Each reader is tried on
every row; a reader that is not installed makes its part of each row skip
(with a message), not fail. `make deps` installs all of them:

  mutagen   python3-mutagen (in-process)
  ffprobe   ffmpeg
  exiftool  libimage-exiftool-perl
  eyed3     eyed3 (its python3 module, in-process)

A second table plays the written files through real players and measures the
gain each applies in track and album mode (Players, below):

  mpv        mpv
  GStreamer  gstreamer1.0-tools, gstreamer1.0-plugins-base(-apps), -good
  VLC        vlc-bin, vlc-plugin-base (run as nobody when the test is root)
"""
import array
import json
import logging
import math
import os
import re
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

from mutagen.id3 import COMM, ID3, TIT2, TPE1, TXXX

from common import TempDirTest, id3v1_tag, id3v2_header, read_bytes, run, write_bytes
from old_tags import frame24, old_frames, txxx_body, v24_crc_tag

# --- Readers --------------------------------------------------------------
#
# Each reader gives, for one file, a dict:
#   version   "2.3", "2.4", ... or None when the reader does not say
#   txxx      {description: [value, ...]}  every TXXX frame, in tag order
#   comments  {description: [text, ...]}  every COMM frame
#   title     the title, or None
# A comment in a language other than "eng" is listed as "description:lang".
# ffprobe flattens all frames into one dictionary of "tags": TXXX frames
# and COMM frames both appear under their description, so its `txxx` and
# `comments` are the same dictionary.


def comment_key(desc, lang):
    return desc if lang == "eng" else "%s:%s" % (desc, lang)


def read_mutagen(path):
    tag = ID3(path)
    txxx, comments = {}, {}
    for frame in tag.getall("TXXX"):
        txxx.setdefault(frame.desc, []).append(frame.text[0])
    for frame in tag.getall("COMM"):
        comments.setdefault(comment_key(frame.desc, frame.lang), []).append(frame.text[0])
    # The key that Sound Check readers look up must be there.
    if "iTunNORM" in comments and "COMM:iTunNORM:eng" not in tag:
        raise AssertionError("no COMM:iTunNORM:eng")
    title = tag["TIT2"].text[0] if "TIT2" in tag else None
    return {"version": "2.%d" % tag.version[1], "txxx": txxx, "comments": comments,
            "title": title}


def read_ffprobe(path):
    p = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format_tags",
                        "-of", "json", path], capture_output=True, timeout=60)
    if p.returncode != 0:
        raise AssertionError("ffprobe failed: %s" % p.stderr.decode("utf-8", "replace"))
    tags = json.loads(p.stdout.decode("utf-8")).get("format", {}).get("tags", {})
    flat = {key: [value] for key, value in tags.items()}
    return {"version": None, "txxx": flat, "comments": flat, "title": tags.get("title")}


def read_exiftool(path):
    # -a keeps duplicate tags, -G1:4 names the ID3 version group and, for a
    # duplicate, its copy ("ID3v2_4:Copy1:UserDefinedText"). JSON output,
    # because the plain text forms drop trailing blanks from a value.
    p = subprocess.run(["exiftool", "-j", "-a", "-G1:4", "-charset", "id3=UTF8", "-ID3:all",
                        path], capture_output=True, timeout=60)
    if p.returncode != 0:
        raise AssertionError("exiftool failed: %s" % p.stderr.decode("utf-8", "replace"))
    version, txxx, comments, title = None, {}, {}, None
    for key, value in json.loads(p.stdout.decode("utf-8"))[0].items():
        m = re.match(r"^ID3v(2_\d):(?:Copy\d+:)?(.+)$", key)
        if not m:
            continue
        version = m.group(1).replace("_", ".")
        name, value = m.group(2), str(value)
        # Frames with a description are shown as "(description) value".
        d = re.match(r"^\(([^)]*)\) (.*)$", value, re.S)
        if name == "UserDefinedText" and d:
            txxx.setdefault(d.group(1), []).append(d.group(2))
        elif name == "Comment" or name.startswith("Comment-"):
            # "Comment" is language eng; "Comment-xxx" names another one.
            lang = name[len("Comment-"):] if "-" in name else "eng"
            desc, text = (d.group(1), d.group(2)) if d else ("", value)
            comments.setdefault(comment_key(desc, lang), []).append(text)
        elif name == "Title":
            title = value
    return {"version": version, "txxx": txxx, "comments": comments, "title": title}


def read_eyed3(path):
    import eyed3
    logging.getLogger("eyed3").setLevel(logging.ERROR)
    audio = eyed3.load(path)
    tag = audio.tag if audio is not None else None
    if tag is None:
        raise AssertionError("eyed3 found no tag")
    txxx, comments = {}, {}
    for frame in tag.user_text_frames:
        txxx.setdefault(frame.description, []).append(frame.text)
    for frame in tag.comments:
        lang = frame.lang.decode("latin-1") if isinstance(frame.lang, bytes) else frame.lang
        comments.setdefault(comment_key(frame.description, lang), []).append(frame.text)
    return {"version": "%d.%d" % tag.version[:2], "txxx": txxx, "comments": comments,
            "title": tag.title}


def have_module(name):
    try:
        __import__(name)
        return True
    except ImportError:
        return False


READERS = [
    # name, read function, how to tell it is there, package that brings it
    ("mutagen", read_mutagen, lambda: have_module("mutagen"), "python3-mutagen"),
    ("ffprobe", read_ffprobe, lambda: shutil.which("ffprobe") is not None, "ffmpeg"),
    ("exiftool", read_exiftool, lambda: shutil.which("exiftool") is not None,
     "libimage-exiftool-perl"),
    ("eyed3", read_eyed3, lambda: have_module("eyed3"), "eyed3"),
]

# --- What the run printed ---------------------------------------------------


def printed_figures(out):
    """Per file, in order: the figures of its report lines, as printed."""
    files = []
    for block in out.split("Analyzing ")[1:]:
        figures = {
            "replaygain_track_gain": re.search(r"Recommended dB change for song: (\S+ dB)", block),
            "replaygain_track_peak": re.search(r"  Peak value: (\S+)", block),
            "replaygain_album_gain": re.search(r"album gain up to this file: (\S+ dB)", block),
            "replaygain_album_peak": re.search(r"Album peak up to this file: (\S+)", block),
        }
        files.append({k: m.group(1) for k, m in figures.items() if m})
    return files


def expected_frames(out, album, album_gain=None):
    """The four (or two) TXXX values each file must carry: its own printed
    track figures and, in album mode, the album figures printed last. With
    -g the stored album gain is the value given, not the printed one."""
    files = printed_figures(out)
    result = []
    for figures in files:
        frames = {k: figures[k] for k in ("replaygain_track_gain", "replaygain_track_peak")}
        if album:
            frames["replaygain_album_gain"] = (
                "%+.2f dB" % album_gain if album_gain is not None
                else files[-1]["replaygain_album_gain"])
            frames["replaygain_album_peak"] = files[-1]["replaygain_album_peak"]
        result.append(frames)
    return result


# --- Sound Check words --------------------------------------------------------


def round_half_away(x):
    return int(x + 0.5) if x >= 0 else -int(-x + 0.5)


def word_bounds(scale, cap, low, high, decreasing):
    """All values round(scale * f(v)) capped at `cap` may take for v in
    [low, high]; f(v) = 10^(v/-10) for gains (decreasing), v for peaks."""
    def word(v):
        x = scale * (10.0 ** (v / -10.0) if decreasing else v)
        return min(round_half_away(x), cap)
    a, b = word(low), word(high)
    return (min(a, b), max(a, b))


def check_itunnorm(test, text, gain_text, peak_text, exact_gain=None):
    """The iTunNORM text as written with -I: ten words of " %08X", the last
    space stored as NUL and so not read back; words 1/2 gain A, 3/4 gain B,
    7/8 peak; 5/6 and 9/10 the defaults of a new comment. A printed figure
    is rounded (gain to 0.005 dB, peak to 5e-7), so each word must lie
    within the range of words that the unrounded value can give; a gain
    given with -g is exact."""
    test.assertRegex(text, r"^( [0-9A-F]{8}){10}$", "not ten words: %r" % text)
    words = [int(w, 16) for w in text.split()]
    test.assertEqual(words[0], words[1], "words 1 and 2")
    test.assertEqual(words[2], words[3], "words 3 and 4")
    test.assertEqual(words[6], words[7], "words 7 and 8")
    test.assertEqual(words[4:6], [0x20000, 0x20000], "words 5 and 6")
    test.assertEqual(words[8:10], [0x3000, 0x3000], "words 9 and 10")
    gain = float(gain_text.split()[0])
    peak = float(peak_text)
    low, high = (gain - 0.005, gain + 0.005) if exact_gain is None else (exact_gain, exact_gain)
    for index, scale in ((0, 1000.0), (2, 2500.0)):
        lo, hi = word_bounds(scale, 0xFFFF, low, high, True)
        test.assertTrue(lo <= words[index] <= hi,
                        "gain word %d is %d, expected %d..%d for %s"
                        % (index + 1, words[index], lo, hi, gain_text))
    lo, hi = word_bounds(32768.0, 0x8000, peak - 5e-7, peak + 5e-7, False)
    test.assertTrue(lo <= words[6] <= hi,
                    "peak word is %d, expected %d..%d for %s" % (words[6], lo, hi, peak_text))


# --- Raw tag bytes ------------------------------------------------------------


def synchsafe_value(b):
    return (b[0] << 21) | (b[1] << 14) | (b[2] << 7) | b[3]


def frame_flags(path):
    """(frame id, format flags) of every frame of the ID3v2.4 tag."""
    data = read_bytes(path)
    assert data[:3] == b"ID3" and data[3] == 4, "not an ID3v2.4 tag"
    end = 10 + synchsafe_value(data[6:10])
    pos = 10
    if data[5] & 0x40:
        pos += synchsafe_value(data[10:14])
    frames = []
    while pos + 10 <= end and data[pos] != 0:
        size = synchsafe_value(data[pos + 4:pos + 8])
        frames.append((data[pos:pos + 4].decode("latin-1"), data[pos + 9]))
        pos += 10 + size
    return frames


# --- The table ----------------------------------------------------------------

NOTES = "la " * 2000  # compresses to a few dozen bytes


def prepare_v23(t):
    path = t.fixture("s44_stereo.mp3", "v23.mp3")
    tag = ID3()
    tag.add(TIT2(encoding=1, text="Old title"))
    tag.add(TPE1(encoding=1, text="Old artist"))
    tag.add(TXXX(encoding=1, desc="replaygain_track_gain", text="+9.99 dB"))
    tag.save(path, v2_version=3)
    return [path]


def prepare_v24(t):
    paths = [t.fixture("s44_stereo.mp3", "v24a.mp3"), t.fixture("loud44.mp3", "v24b.mp3")]
    for path in paths:
        tag = ID3()
        tag.add(TIT2(encoding=3, text="Old title"))
        tag.add(TXXX(encoding=3, desc="replaygain_album_peak", text="0.000001"))
        tag.save(path, v2_version=4, padding=lambda info: 1024)
    return paths


def prepare_v1(t):
    return [t.fixture("s44_stereo.mp3", "v1.mp3", suffix=id3v1_tag(title=b"Old title"))]


def prepare_plain(t):
    # Three files at one sample rate: a mix, silence and a loud tone.
    return [t.fixture("s44_stereo.mp3", "a.mp3"), t.fixture("silence44.mp3", "b.mp3"),
            t.fixture("loud44.mp3", "c.mp3")]


def prepare_soundcheck(t):
    return [t.fixture("s44_stereo.mp3", "sc1.mp3"), t.fixture("loud44.mp3", "sc2.mp3")]


def prepare_compressed(t):
    path = t.fixture("s44_stereo.mp3", "comp.mp3")
    tag = ID3()
    tag.add(TIT2(encoding=3, text="Old title"))
    tag.add(COMM(encoding=3, lang="eng", desc="notes", text=NOTES))
    tag.save(path, v2_version=4, padding=lambda info: 0)
    return [path]


# Each row: name; prepare(test) makes the input files and gives their paths;
# options; and what the output must hold besides the ReplayGain frames:
#   album_gain  the -g value, stored as the album gain (the printed album
#               lines show the computed one)
#   title       the title carried over from the old tag
#   itunnorm    "track" or "album": an iTunNORM comment from those figures
#   compressed  the "notes" comment is stored compressed and read back whole
ROWS = [
    dict(name="ID3v2.3 input", prepare=prepare_v23, options=[], title="Old title"),
    dict(name="ID3v2.4 input, album", prepare=prepare_v24, options=["-a"], title="Old title"),
    dict(name="ID3v1-only input", prepare=prepare_v1, options=[], title="Old title"),
    dict(name="no tag, album", prepare=prepare_plain, options=["-a"]),
    dict(name="-I, track gain", prepare=prepare_soundcheck, options=["-a", "-I"],
         itunnorm="track"),
    dict(name="-I -A -g -3.5", prepare=prepare_soundcheck, options=["-I", "-A", "-g", "-3.5"],
         album_gain=-3.5, itunnorm="album"),
    dict(name="-C compressed frames", prepare=prepare_compressed, options=["-C"],
         title="Old title", compressed=True),
]


class Interop(TempDirTest):
    def test_readers_see_the_printed_figures(self):
        for row in ROWS:
            paths = row["prepare"](self)
            album = "-a" in row["options"] or row.get("album_gain") is not None
            status, out, err = run(row["options"] + paths)
            with self.subTest(row=row["name"], reader="(the run)"):
                self.assertEqual((status, err), (0, ""), out)
                self.assertEqual(len(printed_figures(out)), len(paths))
                self.assertFalse(any(read_bytes(p)[-128:-125] == b"TAG" for p in paths),
                                 "an ID3v1 tag is left")
                if row.get("compressed"):
                    flags = dict(frame_flags(paths[0]))
                    self.assertTrue(flags["COMM"] & 0x08, "the COMM frame is not compressed")
            expected = expected_frames(out, album, row.get("album_gain"))

            for name, read, present, package in READERS:
                with self.subTest(row=row["name"], reader=name):
                    if not present():
                        self.skipTest("%s is not installed (Debian package %s)" % (name, package))
                    for path, frames in zip(paths, expected):
                        seen = read(path)
                        where = "%s read by %s" % (os.path.basename(path), name)
                        if seen["version"] is not None:
                            self.assertEqual(seen["version"], "2.4", where)
                        for desc, value in frames.items():
                            self.assertEqual(seen["txxx"].get(desc), [value],
                                             "%s: %s" % (where, desc))
                        if not album:
                            for desc in ("replaygain_album_gain", "replaygain_album_peak"):
                                self.assertNotIn(desc, seen["txxx"], where)
                        if "title" in row:
                            self.assertEqual(seen["title"], row["title"], where)
                        if row.get("compressed"):
                            self.assertEqual(seen["comments"].get("notes"), [NOTES], where)
                        if row.get("itunnorm"):
                            texts = seen["comments"].get("iTunNORM")
                            self.assertIsNotNone(texts, "%s: no iTunNORM comment" % where)
                            self.assertEqual(len(texts), 1, where)
                            kind = row["itunnorm"]
                            check_itunnorm(self, texts[0],
                                           frames["replaygain_%s_gain" % kind],
                                           frames["replaygain_%s_peak" % kind],
                                           row.get("album_gain") if kind == "album" else None)
                        elif "iTunNORM" in seen["comments"]:
                            self.fail("%s: unexpected iTunNORM comment" % where)


# --- Players --------------------------------------------------------------------
#
# Each player plays a file without ReplayGain, in track mode and in album
# mode, into a WAV file; the level it applied is the RMS of its output over
# that of its own playback without gain, in dB. mpv and GStreamer also
# report the values they read; VLC says nothing, its level is the proof.
# A player that is not installed makes its part skip, with a message.


def wav_samples(path):
    """The samples of a WAV file (16-bit integer or 32-bit float, plain or
    WAVE_FORMAT_EXTENSIBLE), scaled so that full scale is 1.0."""
    data = read_bytes(path)
    pos, fmt = 12, None
    while pos + 8 <= len(data):
        chunk, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        if chunk == b"fmt ":
            tag, bits = struct.unpack("<H", data[pos + 8:pos + 10])[0], data[pos + 22]
            if tag == 0xFFFE:
                tag = struct.unpack("<H", data[pos + 32:pos + 34])[0]
            fmt = (tag, bits)
        elif chunk == b"data":
            # A writer that could not seek back leaves the size open.
            body = data[pos + 8:] if size in (0, 0xFFFFFFFF) else data[pos + 8:pos + 8 + size]
            typecode, scale = {(1, 16): ("h", 32768.0), (3, 32): ("f", 1.0)}[fmt]
            samples = array.array(typecode)
            samples.frombytes(body[:len(body) - len(body) % samples.itemsize])
            return [x / scale for x in samples]
        pos += 8 + size + (size & 1)
    raise AssertionError("%s: no audio data" % path)


def rms(path):
    samples = wav_samples(path)
    if not samples:
        raise AssertionError("%s: no samples" % path)
    return math.sqrt(sum(x * x for x in samples) / len(samples))


def applied_db(outputs):
    """{mode: dB} from {"none"|"track"|"album": WAV path}."""
    base = rms(outputs["none"])
    return {mode: 20 * math.log10(rms(outputs[mode]) / base) for mode in ("track", "album")}


def check_run(command, **kwargs):
    p = subprocess.run(command, capture_output=True, timeout=120, **kwargs)
    if p.returncode != 0:
        raise AssertionError("%s failed (%d): %s" % (command[0], p.returncode,
                                                     p.stderr.decode("utf-8", "replace")))
    return p.stdout.decode("utf-8", "replace") + p.stderr.decode("utf-8", "replace")


def play_mpv(path, folder):
    out = check_run(["mpv", "--no-config", "--no-video", "--ao=null", "--replaygain=track",
                     "-v", "--length=0.3", path])
    m = re.search(r"Replaygain: Track=(\S+)/(\S+) Album=(\S+)/(\S+)", out)
    read = dict(zip(RG_DESCRIPTIONS, map(float, m.groups()))) if m else {}
    outputs = {}
    for mode, option in (("none", "no"), ("track", "track"), ("album", "album")):
        outputs[mode] = os.path.join(folder, "mpv-%s.wav" % mode)
        check_run(["mpv", "--no-config", "--no-video", "--really-quiet", "--ao=pcm",
                   "--ao-pcm-file=" + outputs[mode], "--replaygain=" + option, path])
    return read, applied_db(outputs)


def play_gstreamer(path, folder):
    out = check_run(["gst-discoverer-1.0", "-v", path])
    read = {}
    for desc in RG_DESCRIPTIONS:
        m = re.search(r"^\s*%s: (\S+)$" % desc.replace("_", " "), out, re.M)
        if m:
            read[desc] = float(m.group(1))
    outputs = {}
    for mode, element in (("none", []), ("track", ["rgvolume", "album-mode=false", "!"]),
                          ("album", ["rgvolume", "album-mode=true", "!"])):
        outputs[mode] = os.path.join(folder, "gst-%s.wav" % mode)
        check_run(["gst-launch-1.0", "-q", "filesrc", "location=" + path, "!", "decodebin", "!",
                   "audioconvert", "!"] + element +
                  ["audioconvert", "!", "audio/x-raw,format=F32LE", "!", "wavenc", "!",
                   "filesink", "location=" + outputs[mode]])
    return read, applied_db(outputs)


def play_vlc(path, folder):
    # VLC refuses to run as root: then it runs as nobody, in a folder of its
    # own that it may write (outside the test's private folder), on a copy it
    # may read.
    own = tempfile.mkdtemp(prefix="sonorel-vlc-")
    try:
        os.chmod(own, 0o777)
        copy = os.path.join(own, "in.mp3")
        shutil.copyfile(path, copy)
        os.chmod(copy, 0o644)
        prefix = []
        if os.geteuid() == 0:
            prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        env = dict(os.environ, HOME=own, XDG_CONFIG_HOME=own, XDG_CACHE_HOME=own,
                   XDG_DATA_HOME=own)
        outputs = {}
        for mode in ("none", "track", "album"):
            outputs[mode] = os.path.join(folder, "vlc-%s.wav" % mode)
            wav = os.path.join(own, "out.wav")
            log = check_run(prefix + ["cvlc", "--intf", "dummy", "--aout", "afile",
                                      "--audiofile-file=" + wav, "--audiofile-wav",
                                      "--audiofile-format=float32",
                                      "--audio-replay-gain-mode=" + mode, "--play-and-exit",
                                      copy], env=env, cwd=own)
            if not os.path.exists(wav) or os.path.getsize(wav) == 0:
                raise AssertionError("VLC wrote no audio in mode %s: %s" % (mode, log))
            shutil.move(wav, outputs[mode])
        return None, applied_db(outputs)
    finally:
        shutil.rmtree(own, ignore_errors=True)


MPD_CONF = """music_directory "%(dir)s/music"
db_file "%(dir)s/db"
pid_file "%(dir)s/pid"
bind_to_address "%(dir)s/socket"
log_file "%(dir)s/log"
replaygain_preamp "0"
replaygain_missing_preamp "0"
replaygain_limit "no"
volume_normalization "no"
audio_output {
  type "recorder"
  name "wav"
  path "%(dir)s/out.wav"
  encoder "wave"
  format "44100:16:2"
  mixer_type "none"
}
"""


def play_mpd(path, folder):
    # A daemon of its own, in a folder of its own, playing the file through
    # its recorder output into a WAV file, once per ReplayGain mode. The
    # waits below poll for the daemon's state; they assert nothing about
    # time.
    own = tempfile.mkdtemp(prefix="sonorel-mpd-")
    os.mkdir(os.path.join(own, "music"))
    shutil.copyfile(path, os.path.join(own, "music", "in.mp3"))
    conf = os.path.join(own, "mpd.conf")
    with open(conf, "w") as f:
        f.write(MPD_CONF % {"dir": own})
    env = dict(os.environ, MPD_HOST=os.path.join(own, "socket"))
    daemon = subprocess.Popen(["mpd", "--no-daemon", conf], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)

    def mpc(*args):
        return check_run(["mpc"] + list(args), env=env)

    def poll(done, what):
        for _ in range(600):
            if done():
                return
            time.sleep(0.1)
        raise AssertionError("MPD: %s never happened (log: %s)" % (what, read_bytes(
            os.path.join(own, "log"))[-2000:].decode("utf-8", "replace")))

    try:
        poll(lambda: os.path.exists(os.path.join(own, "socket")), "its socket")
        mpc("update", "--wait")
        outputs = {}
        wav = os.path.join(own, "out.wav")
        for mode, setting in (("none", "off"), ("track", "track"), ("album", "album")):
            if os.path.exists(wav):
                os.unlink(wav)
            mpc("clear")
            mpc("replaygain", setting)
            mpc("add", "in.mp3")
            mpc("play")
            poll(lambda: "[playing]" not in mpc("status") and os.path.exists(wav),
                 "the end of playback")
            sizes = []
            poll(lambda: sizes.append(os.path.getsize(wav)) or sizes[-3:] == [sizes[-1]] * 3,
                 "a complete WAV file")
            outputs[mode] = os.path.join(folder, "mpd-%s.wav" % mode)
            shutil.copyfile(wav, outputs[mode])
        return None, applied_db(outputs)
    finally:
        daemon.terminate()
        daemon.wait(timeout=60)
        shutil.rmtree(own, ignore_errors=True)


RG_DESCRIPTIONS = ("replaygain_track_gain", "replaygain_track_peak",
                   "replaygain_album_gain", "replaygain_album_peak")

PLAYERS = [
    # name, play function, how to tell it is there, packages that bring it
    ("mpv", play_mpv, lambda: shutil.which("mpv") is not None, "mpv"),
    ("GStreamer", play_gstreamer,
     lambda: shutil.which("gst-launch-1.0") is not None
     and shutil.which("gst-discoverer-1.0") is not None,
     "gstreamer1.0-tools, gstreamer1.0-plugins-base-apps, gstreamer1.0-plugins-good"),
    ("VLC", play_vlc, lambda: shutil.which("cvlc") is not None, "vlc-bin, vlc-plugin-base"),
    ("MPD", play_mpd,
     lambda: shutil.which("mpd") is not None and shutil.which("mpc") is not None, "mpd, mpc"),
]

# mpv shows what ffmpeg read, which keeps a peak to five decimals.
READ_TOLERANCE = 1.5e-5
# GStreamer's volume comes within 0.005 dB of the stored gain.
LEVEL_TOLERANCE_DB = 0.01


def prepare_players_plain(t):
    return [t.fixture("s44_stereo.mp3", "p1.mp3"), t.fixture("loud44.mp3", "p2.mp3")]


def prepare_players_old_tags(t):
    # As earlier versions wrote them (a CRC in an extended header), and an
    # ID3v1-only file, whose tag libid3tag gives restrictions.
    return [t.fixture("s44_stereo.mp3", "crc.mp3", prefix=v24_crc_tag(old_frames(frame24))),
            t.fixture("loud44.mp3", "v1.mp3", suffix=id3v1_tag())]


def prepare_players_rva2(t):
    # Stale RVA2 frames "track" and "album" (master volume, 16-bit peak)
    # before stale TXXX frames, as older taggers left them: GStreamer takes
    # the RVA2 value when it stands first.
    def rva2(identification, steps, peak):
        return frame24(b"RVA2", identification + b"\0\x01" + struct.pack(">hBH", steps, 16, peak))
    frames = (rva2(b"track", -15 * 512, 0x4000) + rva2(b"album", -11 * 512, 0x2000)
              + frame24(b"TXXX", txxx_body("replaygain_track_gain", "+1.36 dB"))
              + frame24(b"TXXX", txxx_body("replaygain_track_peak", "0.100000")))
    tag = id3v2_header(len(frames)) + frames
    return [t.fixture("s44_stereo.mp3", "rva1.mp3", prefix=tag),
            t.fixture("loud44.mp3", "rva2.mp3", prefix=tag)]


def prepare_players_ape(t):
    # Stale ReplayGain items in an APEv2 tag at the end of the file and
    # before an ID3v1 tag, as older gain tools left them on MP3 files:
    # GStreamer applies those before the ID3v2 values.
    def ape(items):
        body = b"".join(struct.pack("<II", len(v), 0) + k + b"\0" + v for k, v in items)
        size, count = len(body) + 32, len(items)
        return (b"APETAGEX" + struct.pack("<IIII", 2000, size, count, 0xA0000000) + b"\0" * 8
                + body
                + b"APETAGEX" + struct.pack("<IIII", 2000, size, count, 0x80000000) + b"\0" * 8)
    items = ape([(b"REPLAYGAIN_TRACK_GAIN", b"-20.00 dB"), (b"REPLAYGAIN_TRACK_PEAK", b"0.100000"),
                 (b"REPLAYGAIN_ALBUM_GAIN", b"-19.00 dB"), (b"REPLAYGAIN_ALBUM_PEAK", b"0.200000"),
                 (b"MP3GAIN_MINMAX", b"120,210")])
    frames = frame24(b"TXXX", txxx_body("replaygain_track_gain", "+1.36 dB"))
    tag = id3v2_header(len(frames)) + frames
    return [t.fixture("s44_stereo.mp3", "ape1.mp3", prefix=tag, suffix=items),
            t.fixture("loud44.mp3", "ape2.mp3", prefix=tag, suffix=items + id3v1_tag())]


def lame_radio_gain(data, tenths):
    """`data` (an MP3 file whose first frame holds a LAME header) with the
    header's Radio gain set to `tenths` of a dB (set automatically) and the
    header's CRC-16 brought up to date."""
    d = bytearray(data)
    at = d.index(b"LAME")
    word = (1 << 13) | (3 << 10) | ((1 << 9) if tenths < 0 else 0) | abs(tenths)
    d[at + 15:at + 17] = word.to_bytes(2, "big")
    crc = 0
    for b in d[:190]:  # the frame's first 190 bytes
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    d[190:192] = crc.to_bytes(2, "big")
    return bytes(d)


def prepare_players_lame(t):
    # A LAME header's Radio gain (-12 dB, +4 dB), which the run leaves as it
    # is: no player applies it beside the ID3v2 values.
    paths = [t.fixture("loud44.mp3", "lame1.mp3"), t.fixture("loud44.mp3", "lame2.mp3")]
    for path, tenths in zip(paths, (-120, 40)):
        write_bytes(path, lame_radio_gain(read_bytes(path), tenths))
    return paths


PLAYER_ROWS = [
    dict(name="no tags, album", prepare=prepare_players_plain, options=["-a"]),
    dict(name="old tag with CRC and an ID3v1 tag, album", prepare=prepare_players_old_tags,
         options=["-a"]),
    # GStreamer reads the RVA2 values, in 1/512 dB and 1/32768 of full scale.
    dict(name="stale RVA2 frames before the TXXX frames, album", prepare=prepare_players_rva2,
         options=["-a"], read_tolerance=1.0 / 1024),
    dict(name="stale APEv2 items after the audio, album", prepare=prepare_players_ape,
         options=["-a"]),
    dict(name="a LAME header's Radio gain, album", prepare=prepare_players_lame,
         options=["-a"]),
]


class Players(TempDirTest):
    def test_players_apply_the_stored_gains(self):
        for row in PLAYER_ROWS:
            paths = row["prepare"](self)
            status, out, err = run(row["options"] + paths)
            with self.subTest(row=row["name"], player="(the run)"):
                self.assertEqual((status, err), (0, ""), out)
            expected = expected_frames(out, True)
            for name, play, present, packages in PLAYERS:
                with self.subTest(row=row["name"], player=name):
                    if not present():
                        self.skipTest("%s is not installed (Debian packages %s)"
                                      % (name, packages))
                    for path, frames in zip(paths, expected):
                        where = "%s played by %s" % (os.path.basename(path), name)
                        folder = tempfile.mkdtemp(dir=self.tmp)
                        read, levels = play(path, folder)
                        figures = {d: float(v.split()[0]) for d, v in frames.items()}
                        if read is not None:
                            self.assertEqual(sorted(read), sorted(RG_DESCRIPTIONS), where)
                            for desc, value in read.items():
                                self.assertLess(abs(value - figures[desc]),
                                                row.get("read_tolerance", READ_TOLERANCE),
                                                "%s: %s read as %r" % (where, desc, value))
                        for mode in ("track", "album"):
                            gain = figures["replaygain_%s_gain" % mode]
                            self.assertLess(abs(levels[mode] - gain), LEVEL_TOLERANCE_DB,
                                            "%s, %s mode: %.3f dB applied, %+.2f dB stored"
                                            % (where, mode, levels[mode], gain))

    def test_no_gain_left_after_clear(self):
        # After -c no player finds a gain: not in a second TXXX frame of the
        # same name, not in an RVA2 frame, not in an APEv2 tag. (VLC plays a
        # file without ReplayGain at a level of its own, so it is left out
        # here.)
        def duplicates(t):
            frames = (frame24(b"TXXX", txxx_body("replaygain_track_gain", "+9.99 dB"))
                      + frame24(b"TXXX", txxx_body("replaygain_track_peak", "0.100000"))
                      + frame24(b"TXXX", txxx_body("replaygain_track_gain", "+8.88 dB"))
                      + frame24(b"TXXX", txxx_body("replaygain_album_gain", "-6.00 dB"))
                      + frame24(b"TXXX", txxx_body("replaygain_album_gain", "-5.00 dB")))
            return [t.fixture("s44_stereo.mp3", "dup.mp3",
                              prefix=id3v2_header(len(frames)) + frames)]
        for prepare in (prepare_players_rva2, prepare_players_ape, duplicates):
            paths = prepare(self)
            status, out, err = run(["-c"] + paths)
            with self.subTest(prepare=prepare.__name__, player="(the run)"):
                self.assertEqual((status, err, out), (0, "", ""))
            for name, play, present, packages in [p for p in PLAYERS if p[0] != "VLC"]:
                with self.subTest(prepare=prepare.__name__, player=name):
                    if not present():
                        self.skipTest("%s is not installed (Debian packages %s)"
                                      % (name, packages))
                    for path in paths:
                        where = "%s played by %s" % (os.path.basename(path), name)
                        read, levels = play(path, tempfile.mkdtemp(dir=self.tmp))
                        if read is not None:
                            self.assertEqual(read, {}, where)
                        for mode in ("track", "album"):
                            self.assertLess(abs(levels[mode]), LEVEL_TOLERANCE_DB,
                                            "%s, %s mode: %.3f dB applied after -c"
                                            % (where, mode, levels[mode]))


if __name__ == "__main__":
    unittest.main()
