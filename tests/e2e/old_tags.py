"""Old tags built byte by byte for the end-to-end tests: ID3v2.4 and ID3v2.3
tags with an extended header and a CRC, as libid3tag wrote by default
(ID3v2.4: CRC-32 of frames and padding in five synchsafe bytes) or as
ID3v2.3 defines it (CRC-32 of the frames without the padding). No writer in
Debian makes them any more."""
import struct
import zlib

from common import synchsafe

OLD_RG = {"replaygain_track_gain": "-3.20 dB", "replaygain_track_peak": "0.912345"}


def frame24(frame_id, body, flags=0):
    return frame_id + synchsafe(len(body)) + struct.pack(">H", flags) + body


def frame23(frame_id, body):
    return frame_id + struct.pack(">IH", len(body), 0) + body


def text_body(text):
    return b"\0" + text.encode("latin-1")


def txxx_body(desc, value, encoding=0):
    if encoding == 1:
        return (b"\x01" + desc.encode("utf-16") + b"\0\0" + value.encode("utf-16"))
    return b"\0" + desc.encode("latin-1") + b"\0" + value.encode("latin-1")


def old_frames(make_frame, rg=OLD_RG):
    frames = [make_frame(b"TIT2", text_body("Old title")),
              make_frame(b"TPE1", text_body("Old artist"))]
    frames += [make_frame(b"TXXX", txxx_body(d, v)) for d, v in rg.items()]
    return b"".join(frames)


def crc35(value):
    """A CRC-32 as the ID3v2.4 extended header stores it: 35 bits in five
    synchsafe bytes, the first holding the top four bits."""
    return bytes([value >> 28]) + synchsafe(value & 0x0FFFFFFF)


def v24_crc_tag(frames, padding=64):
    body = frames + b"\0" * padding
    ext = synchsafe(12) + b"\x01\x20\x05" + crc35(zlib.crc32(body))
    return b"ID3\x04\x00\x40" + synchsafe(len(ext) + len(body)) + ext + body


def v24_flags_tag(frames, padding=64):
    """An extended header without a CRC: "tag is an update" and
    restrictions, both kept by libid3tag when it parses the tag."""
    body = frames + b"\0" * padding
    ext = synchsafe(9) + b"\x01\x50\x00\x01\x00"
    return b"ID3\x04\x00\x40" + synchsafe(len(ext) + len(body)) + ext + body


def v23_crc_tag(frames, padding=64, flags=0x40):
    ext = struct.pack(">IHII", 10, 0x8000, padding, zlib.crc32(frames))
    body = ext + frames + b"\0" * padding
    return b"ID3\x03\x00" + bytes([flags]) + synchsafe(len(body)) + body
