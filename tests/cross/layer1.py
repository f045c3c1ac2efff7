#!/usr/bin/env python3
"""Writes an MPEG-1 Layer I stream of random but valid frames.

usage: layer1.py OUT.mp3 RATE MODE FRAMES SEED
RATE: 32000, 44100 or 48000. MODE: stereo, joint, dual or mono.

No Debian package encodes Layer I, so the frames are made here: every
allocation, scale factor and sample is drawn from a fixed LCG (the same
arguments give the same bytes), within the values the standard allows
(allocation 0..14, scale factor 0..62). The decoder turns them into full-band
noise whose level changes from frame to frame.
"""
import sys

RATES = {44100: 0, 48000: 1, 32000: 2}
MODES = {"stereo": 0, "joint": 1, "dual": 2, "mono": 3}
BITRATE_INDEX = 14  # 448 kbit/s
BITRATE = 448000


class Bits:
    def __init__(self):
        self.bits = []

    def put(self, value, width):
        for i in range(width - 1, -1, -1):
            self.bits.append((value >> i) & 1)

    def bytes(self, length):
        out = bytearray(length)
        for i, b in enumerate(self.bits):
            out[i // 8] |= b << (7 - i % 8)
        return bytes(out)


def main():
    out, rate, mode, frames, seed = sys.argv[1:6]
    rate, frames, state = int(rate), int(frames), int(seed)
    mode_bits = MODES[mode]
    channels = 1 if mode == "mono" else 2

    def rand(n):
        nonlocal state
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        return (state >> 8) % n

    data = bytearray()
    carry = 0
    for f in range(frames):
        # Slots of four bytes: 12 * bitrate / rate, with a padding slot
        # where the fraction adds up.
        carry += 12 * BITRATE
        slots = carry // rate
        carry -= slots * rate
        padding = 1 if slots > 12 * BITRATE // rate else 0
        length = 4 * slots
        extension = rand(4) if mode == "joint" else 0
        bound = 4 * (extension + 1) if mode == "joint" else 32
        if channels == 1:
            bound = 32

        while True:
            # Louder frames now and then: fewer subbands, larger factors.
            active = 1 + rand(32)
            alloc = [[0] * 32 for _ in range(channels)]
            for sb in range(active):
                if sb < bound:
                    for ch in range(channels):
                        alloc[ch][sb] = rand(15)
                else:
                    alloc[0][sb] = alloc[1][sb] = rand(15)
            bits = 32 + 4 * (channels * min(bound, 32) + (32 - bound) if channels == 2 else 32)
            for sb in range(32):
                for ch in range(channels):
                    if alloc[ch][sb]:
                        bits += 6
                if sb < bound:
                    bits += 12 * sum(alloc[ch][sb] + 1 for ch in range(channels) if alloc[ch][sb])
                elif alloc[0][sb]:
                    bits += 12 * (alloc[0][sb] + 1)
            if bits <= 8 * length:
                break

        w = Bits()
        w.put(0xFFF, 12)
        w.put(1, 1)      # MPEG-1
        w.put(3, 2)      # Layer I
        w.put(1, 1)      # no CRC
        w.put(BITRATE_INDEX, 4)
        w.put(RATES[rate], 2)
        w.put(padding, 1)
        w.put(0, 1)
        w.put(mode_bits, 2)
        w.put(extension, 2)
        w.put(0, 4)      # copyright, original, emphasis
        for sb in range(32):
            if sb < bound:
                for ch in range(channels):
                    w.put(alloc[ch][sb], 4)
            else:
                w.put(alloc[0][sb], 4)
        low = rand(40)   # the smallest scale factor index of the frame
        for sb in range(32):
            for ch in range(channels):
                if alloc[ch][sb]:
                    w.put(min(62, low + rand(23)), 6)
        for s in range(12):
            for sb in range(32):
                if sb < bound:
                    for ch in range(channels):
                        nb = alloc[ch][sb]
                        if nb:
                            w.put(rand(1 << (nb + 1)), nb + 1)
                elif alloc[0][sb]:
                    nb = alloc[0][sb]
                    w.put(rand(1 << (nb + 1)), nb + 1)
        data += w.bytes(length)
    with open(out, "wb") as f:
        f.write(data)


main()
