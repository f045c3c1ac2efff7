#!/usr/bin/python3
"""Writes level_thresholds.inc: for each histogram bin b = 1..11999 the
smallest double mean square m with 1000 * log10(m) >= b, where log10 is the
C library's (Python's math.log10 calls it) and the product is in double.

A window's bin is then found by comparisons alone, so it no longer depends
on the log10 of the machine it runs on. The reference is glibc's log10 on
x86-64; run this there. The engine's tests check every threshold against
that formula on x86-64.

usage: make_level_thresholds.py > src/loudness/level_thresholds.inc
"""
import math
import struct
import sys

BINS = 12000


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def double(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def scaled(m):
    return 1000.0 * math.log10(m)


def threshold(b):
    # scaled() rises with m; positive doubles are ordered like their bits.
    lo = bits(10.0 ** ((b - 0.5) / 1000.0))
    hi = bits(10.0 ** ((b + 0.5) / 1000.0))
    assert scaled(double(lo)) < b <= scaled(double(hi))
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if scaled(double(mid)) >= b:
            hi = mid
        else:
            lo = mid
    return double(hi)


def main():
    if sys.platform != "linux" or struct.calcsize("P") != 8 or \
            __import__("platform").machine() != "x86_64":
        sys.exit("make_level_thresholds.py: run this on x86-64 Linux (glibc's log10)")
    out = sys.stdout
    out.write("// Made by make_level_thresholds.py; do not edit. Entry b - 1 is the smallest\n")
    out.write("// mean square whose window goes into bin b or above (b = 1..11999).\n")
    values = [threshold(b).hex() for b in range(1, BINS)]
    for i in range(0, len(values), 4):
        out.write("    " + ", ".join(values[i:i + 4]) + ",\n")


main()
