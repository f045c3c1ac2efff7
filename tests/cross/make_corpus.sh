#!/bin/sh
# Makes the corpus that the cross-architecture comparison runs on, into DIR:
# every sample rate and channel mode of Layer III (lame), Layer II at the
# MPEG-1 and MPEG-2 rates (ffmpeg), Layer I (layer1.py), a VBR file, CRCs,
# free format, damaged streams (bytes overwritten, junk between frames, cut
# short, wrong bytes in every frame, more bad headers than the error gate
# allows, failed CRCs), a rate change inside a file, and files with ID3v2
# and ID3v1 tags. Every input is deterministic.
#
# usage: make_corpus.sh DIR      (needs python3, lame and ffmpeg)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
gen="$here/../fixtures/gen_pcm.py"
out=$1
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# name rate channels seconds kind amplitude freq lame-options...
l3() {
  name=$1 rate=$2 channels=$3 seconds=$4 kind=$5 amplitude=$6 freq=$7
  shift 7
  python3 "$gen" "$tmp/$name.wav" "$rate" "$channels" "$seconds" "$kind" "$amplitude" "$freq"
  khz=$(awk "BEGIN { print $rate / 1000 }")
  lame --quiet --noreplaygain --resample "$khz" "$@" "$tmp/$name.wav" "$out/$name.mp3"
}
# Layer III: the nine rates, each channel mode somewhere.
l3 l3_48_joint   48000 2 1.5 mix   0.5  440 -m j -b 128
l3 l3_48_mono    48000 1 1.0 noise 0.3  0   -m m -b 64
l3 l3_44_dual    44100 2 1.5 mix   0.7  330 -m d -b 160
l3 l3_44_forcems 44100 2 1.0 tone  0.6  550 -m f -b 128
l3 l3_44_vbr     44100 2 2.0 mix   0.8  660 -m j -V 4
l3 l3_32_stereo  32000 2 1.0 mix   0.4  300 -m s -b 96
l3 l3_32_mono    32000 1 1.0 tone  0.9  997 -m m -b 48
l3 l3_24_joint   24000 2 1.5 noise 0.5  0   -m j -b 64
l3 l3_22_dual    22050 2 1.0 mix   0.6  500 -m d -b 64
l3 l3_22_joint   22050 2 1.0 mix   1.0  220 -m j -b 48
l3 l3_16_stereo  16000 2 1.0 tone  0.7  200 -m s -b 32
l3 l3_16_mono    16000 1 1.5 mix   0.2  150 -m m -b 24
l3 l3_12_joint   12000 2 1.0 noise 0.4  0   -m j -b 32
l3 l3_11_stereo  11025 2 1.0 mix   0.5  250 -m s -b 24
l3 l3_8_mono      8000 1 1.5 tone  0.5  150 -m m -b 16
l3 l3_8_joint     8000 2 1.0 mix   0.9  120 -m j -b 16
# A CRC in every frame, and a free-format stream (a bit rate off the table).
l3 l3_44_crc     44100 2 1.0 mix   0.5  440 -m j -b 128 -p
l3 l3_48_free    48000 2 1.0 mix   0.6  700 -m s -b 200 --freeformat

# Layer II: ffmpeg's encoder at the MPEG-1 and MPEG-2 rates it has.
l2() {  # name rate channels bitrate
  python3 "$gen" "$tmp/$1.wav" "$2" "$3" 1.0 mix 0.6 380
  ffmpeg -nostdin -loglevel error -y -i "$tmp/$1.wav" -c:a mp2 -b:a "$4" -f mp2 "$out/$1.mp3"
}
l2 l2_48_stereo 48000 2 192k
l2 l2_32_mono   32000 1 96k
l2 l2_24_stereo 24000 2 96k
l2 l2_22_mono   22050 1 64k
l2 l2_16_stereo 16000 2 64k

# Layer I: random valid frames in the four modes.
python3 "$here/layer1.py" "$out/l1_44_joint.mp3"  44100 joint  120 11
python3 "$here/layer1.py" "$out/l1_48_stereo.mp3" 48000 stereo 120 12
python3 "$here/layer1.py" "$out/l1_32_dual.mp3"   32000 dual   100 13
python3 "$here/layer1.py" "$out/l1_44_mono.mp3"   44100 mono   120 14

# Damaged streams and the other cases, made from the files above.
python3 - "$out" <<'PY'
import struct
import sys

out = sys.argv[1]
state = 99


def junk(n):
    global state
    b = bytearray()
    for _ in range(n):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        b.append(state >> 16 & 0xFF)
    return bytes(b)


def read(name):
    with open(f"{out}/{name}.mp3", "rb") as f:
        return bytearray(f.read())


def write(name, data):
    with open(f"{out}/{name}.mp3", "wb") as f:
        f.write(data)


base = read("l3_44_dual")
d = bytearray(base)
for at in (3000, 9000, 15000):
    d[at:at + 300] = junk(300)
write("dmg_overwritten", d)

d = bytearray(base)
write("dmg_junk_between", d[:6000] + b"\xff\xfb\x90" + junk(700) + d[6000:])
write("dmg_cut_short", base[:len(base) * 2 // 3 + 77])

# One wrong byte in every frame's main data: garbage far beyond full scale.
d = bytearray(read("l3_48_joint"))
for at in range(700, len(d), 417):
    d[at] ^= 0x5A
write("dmg_every_frame", d)

# Every other frame header of a VBR stream with a bad bit rate: more
# decoding errors than the error gate lets through.
d = bytearray(read("l3_44_vbr"))
heads = [i for i in range(len(d) - 1) if d[i] == 0xFF and d[i + 1] == 0xFB]
for i in heads[1::2]:
    d[i + 2] |= 0xF0
write("dmg_headers", d)

# Side information damaged in every fourth frame of a stream with CRCs.
d = bytearray(read("l3_44_crc"))
heads = [i for i in range(len(d) - 1) if d[i] == 0xFF and d[i + 1] == 0xFA]
for i in heads[::4]:
    d[i + 7] ^= 0x24
write("dmg_crc", d)

# Layer II with its allocations damaged.
d = bytearray(read("l2_48_stereo"))
for at in range(1200, len(d), 1500):
    d[at:at + 40] = junk(40)
write("dmg_layer2", d)

# A change of rate inside one file.
write("rate_change", read("l3_44_forcems") + read("l3_32_stereo"))


def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def text_frame(frame_id, text):
    body = b"\x00" + text.encode("latin-1")
    return frame_id.encode() + struct.pack(">I", len(body)) + b"\x00\x00" + body


frames = text_frame("TIT2", "Cross test") + text_frame("TPE1", "Sonorel")
tag = b"ID3\x03\x00\x00" + syncsafe(len(frames) + 200) + frames + bytes(200)
v1 = b"TAG" + b"Title".ljust(30, b"\x00") + b"Artist".ljust(30, b"\x00") + bytes(30) + \
    b"2024" + bytes(28) + b"\x00\x07" + b"\x0c"
write("tag_v2_v1", tag + read("l3_16_stereo") + v1)
write("tag_v1", read("l2_32_mono") + v1)
PY
