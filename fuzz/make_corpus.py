#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets: OUT/tags, OUT/audio, OUT/tool.

The seeds are made from the test fixtures and hand-built ID3 tags, the same
bytes on every run (no time, no randomness), so that a fuzz run can be
repeated from the same start.

Usage: make_corpus.py FIXTURE_DIR OUT_DIR"""
import os
import struct
import sys
import zlib


def synchsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def frame_v3(fid, body, flags=0):
    return fid + struct.pack(">I", len(body)) + struct.pack(">H", flags) + body


def frame_v4(fid, body, flags=0):
    return fid + synchsafe(len(body)) + struct.pack(">H", flags) + body


def frame_v2(fid, body):
    return fid + struct.pack(">I", len(body))[1:] + body


def txxx(desc, value):
    return b"\0" + desc + b"\0" + value


def comm(lang, desc, text, enc=b"\0"):
    return enc + lang + desc + b"\0" + text


def ape_tag(items):
    """An APEv2 tag with header and footer; items (key, value[, flags])."""
    body = b"".join(struct.pack("<II", len(i[1]), i[2] if len(i) > 2 else 0) + i[0] + b"\0" + i[1]
                    for i in items)
    size, count = len(body) + 32, len(items)
    return (b"APETAGEX" + struct.pack("<IIII", 2000, size, count, 0xA0000000) + b"\0" * 8 + body
            + b"APETAGEX" + struct.pack("<IIII", 2000, size, count, 0x80000000) + b"\0" * 8)


def tag(version, frames, padding=64, flags=0):
    body = b"".join(frames) + b"\0" * padding
    return b"ID3" + bytes([version, 0, flags]) + synchsafe(len(body)) + body


def id3v1(title=b"Title"):
    def pad(s, n):
        return s[:n].ljust(n, b"\0")
    return b"TAG" + pad(title, 30) + pad(b"Artist", 30) + pad(b"Album", 30) + b"2001" + \
        pad(b"Comment", 28) + b"\0" + bytes([3, 12])


ITUNNORM = b" 00000390 00000390 000008EE 000008EE 00000000 00000000 00007FFF 00007FFF 00000000 00000000"
RG = [txxx(b"replaygain_track_gain", b"-3.20 dB"), txxx(b"replaygain_track_peak", b"0.912345"),
      txxx(b"replaygain_album_gain", b"-2.10 dB"), txxx(b"replaygain_album_peak", b"0.998000")]


def tags():
    v3 = [frame_v3(b"TXXX", f) for f in RG]
    v4 = [frame_v4(b"TXXX", f) for f in RG]
    yield "v23_rg", tag(3, v3)
    yield "v24_rg_itunnorm", tag(4, v4 + [frame_v4(b"COMM", comm(b"eng", b"iTunNORM", ITUNNORM + b" \0"))])
    yield "v24_itunnorm_word2_zero", tag(4, v4[:2] + [frame_v4(b"COMM", comm(
        b"eng", b"iTunNORM", b" 00000390 00000000" + ITUNNORM[18:]))])
    yield "v23_comment_utf16", tag(3, [frame_v3(b"COMM", comm(
        b"eng", b"", "h\u00e9llo".encode("utf-16"), enc=b"\x01"))], padding=0)
    yield "v22_text", tag(2, [frame_v2(b"TT2", b"\0Title"), frame_v2(b"TXX", txxx(b"replaygain_track_gain", b"+1.00 dB"))])
    yield "v24_album_only", tag(4, v4[2:])
    body = zlib.compress(txxx(b"replaygain_track_gain", b"+4.00 dB"))
    yield "v24_compressed", tag(4, [frame_v4(b"TXXX", synchsafe(27) + body, flags=0x0009)])
    yield "v23_unsync", tag(3, [frame_v3(b"TIT2", b"\0\xff\0\xfeTitle")], flags=0x80)
    ext = synchsafe(6) + b"\x01\x00"
    yield "v24_extended_header", b"ID3\x04\x00\x40" + synchsafe(len(ext) + 40) + ext + b"\0" * 40
    # Extended headers with a CRC over the frames, as libid3tag writes one
    # by default (ID3v2.4: frames and padding, five synchsafe bytes) and as
    # ID3v2.3 has it (the frames without the padding, four plain bytes).
    frames = b"".join(v4) + frame_v4(b"COMM", comm(b"eng", b"iTunNORM", ITUNNORM + b"\0"))
    body = frames + b"\0" * 32
    crc = zlib.crc32(body)
    ext = synchsafe(12) + b"\x01\x20\x05" + bytes([crc >> 28]) + synchsafe(crc & 0x0FFFFFFF)
    yield "v24_crc_itunnorm", b"ID3\x04\x00\x40" + synchsafe(len(ext) + len(body)) + ext + body
    frames = b"".join(v3) + frame_v3(b"COMM", comm(b"eng", b"iTunNORM", ITUNNORM + b"\0"))
    ext = struct.pack(">IHII", 10, 0x8000, 32, zlib.crc32(frames))
    yield "v23_crc_itunnorm", (b"ID3\x03\x00\x40" + synchsafe(len(ext) + len(frames) + 32) + ext
                               + frames + b"\0" * 32)
    yield "v24_footer", tag(4, v4[:1], padding=0, flags=0x10) + b"3DI\x04\x00\x10" + synchsafe(len(v4[0]))
    # Frames libid3tag cannot carry into the ID3v2.4 tag it renders as they
    # are: ID3v2.2 names without a translation, obsolete frames, the old
    # date frames, "discard when altered", unknown format flags, PIC.
    yield "v22_untranslated", tag(2, [frame_v2(b"TCP", b"\0" + b"1"), frame_v2(b"TST", b"\0Sort"),
                                      frame_v2(b"RVA", b"\x01\x10" + bytes(4)),
                                      frame_v2(b"PIC", b"\0PNG\x03\0" + bytes(8)),
                                      frame_v2(b"TYE", b"\x002001")])
    yield "v23_obsolete", tag(3, [frame_v3(b"RVAD", b"\x03\x10" + bytes(8)),
                                  frame_v3(b"TYER", b"\x002001"), frame_v3(b"TDAT", b"\x000101"),
                                  frame_v3(b"TIME", b"\x001200"),
                                  frame_v3(b"TIT2", b"\0Discard me", flags=0x8000),
                                  frame_v3(b"TPE1", b"\0Odd flags", flags=0x0010)] + v3[:1])
    yield "v24_discard_flag", tag(4, [frame_v4(b"TIT2", b"\0Discard me", flags=0x4000),
                                      frame_v4(b"XYZW", b"\0unknown", flags=0x4000)] + v4[:1])
    # Tags libid3tag refuses as a whole: a frame with no body, a POPM
    # without its rating, compression without the data length indicator,
    # a last frame whose size runs past the tag.
    yield "v24_refused_frames", tag(4, [frame_v4(b"TXXX", b""), frame_v4(b"POPM", b"a@b\0"),
                                        frame_v4(b"XFOO", zlib.compress(b"data"), flags=0x0008)]
                                    + v4[:1])
    yield "v23_refused_frames", tag(3, [frame_v3(b"TIT2", b""), frame_v3(b"POPM", b"a@b"),
                                        frame_v3(b"TYER", b"\x000")] + v3[:1], flags=0x80)
    ctoc = b"toc\0\x03\x01c1\0" + frame_v4(b"TIT2", b"\0Contents")
    yield "v24_runs_past", tag(4, v4[:1] + [frame_v4(b"CTOC", ctoc)[:-1]], padding=0)
    yield "v1_only", id3v1()
    yield "empty_tag", tag(4, [], padding=16)
    # RVA2 "track" (front left and master, 16-bit peak) and "ALBUM" (master,
    # no peak), the ReplayGain values a run keeps in step.
    rva2 = [frame_v4(b"RVA2", b"track\0" + b"\x03\xfc\x00\x08\x7f" + b"\x01\xe2\x00\x10\x40\x00"),
            frame_v4(b"RVA2", b"ALBUM\0" + b"\x01\xea\x00\x00")]
    yield "v24_rva2", tag(4, rva2 + v4[:1])
    yield "ape_rg", ape_tag([(b"REPLAYGAIN_TRACK_GAIN", b"-20.00 dB"), (b"Cover Art (Front)",
                             b"c.jpg\0\xff\xd8", 2), (b"replaygain_album_peak", b"0.2")])


def main():
    fixtures, out = sys.argv[1], sys.argv[2]
    for sub in ("tags", "audio", "tool"):
        os.makedirs(os.path.join(out, sub), exist_ok=True)

    def put(sub, name, data):
        with open(os.path.join(out, sub, name), "wb") as f:
            f.write(data)

    seeds = dict(tags())
    for name, data in seeds.items():
        put("tags", name, data)

    def fixture(name):
        with open(os.path.join(fixtures, name), "rb") as f:
            return f.read()

    for name in ("s8_mono.mp3", "s11_mono.mp3", "short44.mp3", "s16_stereo.mp3", "s24_mono.mp3"):
        put("audio", name, fixture(name))
    put("audio", "s8_mono_cut", fixture("s8_mono.mp3")[:700])
    put("audio", "s8_mono_then_s11", fixture("s8_mono.mp3") + fixture("s11_mono.mp3"))

    audio = fixture("s8_mono.mp3")
    short = fixture("short44.mp3")
    put("tool", "plain", audio)
    put("tool", "short", short)
    put("tool", "v1", audio + id3v1())
    put("tool", "v23_rg_v1", seeds["v23_rg"] + audio + id3v1())
    put("tool", "v24_rg_itunnorm", seeds["v24_rg_itunnorm"] + short)
    put("tool", "v24_word2_zero", seeds["v24_itunnorm_word2_zero"] + short)
    put("tool", "v24_album_only", seeds["v24_album_only"] + short)
    put("tool", "v24_compressed", seeds["v24_compressed"] + short)
    put("tool", "v22", seeds["v22_text"] + short)
    put("tool", "v24_crc_itunnorm", seeds["v24_crc_itunnorm"] + short)
    put("tool", "v23_crc_itunnorm", seeds["v23_crc_itunnorm"] + short)
    put("tool", "tag_only", seeds["v24_rg_itunnorm"])
    put("tool", "tag_claims_more", b"ID3\x04\x00\x00" + synchsafe(100000) + short)
    put("tool", "two_tags", seeds["v23_rg"] + seeds["v23_rg"] + short)
    for name in ("v22_untranslated", "v23_obsolete", "v24_discard_flag"):
        put("tool", name, seeds[name] + short)
    # Structures after the audio, which are not decoded.
    items = struct.pack("<II", 4, 0) + b"Artist\0" + b"Name"
    ape = (b"APETAGEX" + struct.pack("<IIII", 2000, len(items) + 32, 1, 0x80000000 | 0x20000000)
           + b"\0" * 8 + items
           + b"APETAGEX" + struct.pack("<IIII", 2000, len(items) + 32, 1, 0x80000000) + b"\0" * 8)
    lyrics = b"LYRICSBEGIN" + b"IND00002" + b"10" + b"LYR00002la"
    lyrics += b"%06d" % len(lyrics) + b"LYRICS200"
    appended = seeds["v24_rg_itunnorm"]
    appended = appended[:5] + b"\x10" + appended[6:] + b"3DI" + appended[3:5] + b"\x10" + appended[6:10]
    tag_plus = b"TAG+" + b"rest of the title".ljust(60, b"\0") + b"\0" * 120 + b"\0" + b"\0" * 30 + b"000:00" * 2
    put("tool", "ape_lyrics_v1", audio + ape + lyrics + id3v1())
    put("tool", "appended_v24_v1", seeds["v23_rg"] + audio + appended + id3v1())
    put("tool", "tag_plus_v1", audio + tag_plus + id3v1())
    put("tool", "rva2_ape_rg_v1", seeds["v24_rva2"] + audio + seeds["ape_rg"] + id3v1())


if __name__ == "__main__":
    main()
