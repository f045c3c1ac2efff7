// ReplayGain values in RVA2 (relative volume adjustment) frames.
//
// Some taggers store a track or album gain as an RVA2 frame whose
// identification is "track" or "album", and some players (GStreamer among
// them) apply it before a TXXX value of the same quantity. A run keeps such
// frames in step with the TXXX frames it writes.
//
// An RVA2 body is the identification (Latin-1, NUL-terminated), then one
// entry per channel: the channel type (1 byte, 1 the master volume), the
// volume adjustment (16 bits, signed, big-endian, in 1/512 dB), the number
// of bits of the peak (1 byte, 0 for none) and the peak (as many whole
// bytes as those bits need, big-endian, 1.0 being 2^(bits - 1)). Only the
// master-volume entry holds the value players apply; other channels'
// entries are another tool's balance and are kept as they are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <id3tag.h>

// The volume adjustment for `gain` dB: the nearest 1/512 dB (halves away
// from zero), held to the 16-bit range (-64 dB to +63.998 dB).
int16_t rva2Adjustment(double gain);

// The peak value of `bits` bits (1 to 255) for the linear `peak`: peak
// times 2^(bits - 1) to the nearest integer (halves up), held to the
// largest value those bits hold; big-endian in (bits + 7) / 8 bytes.
std::vector<unsigned char> rva2Peak(double peak, unsigned bits);

// Counts of what the two operations below did.
struct RVA2Change {
  int changed = 0;     // frames whose bytes were changed (or removed)
  int unreadable = 0;  // frames of the identification left alone: their
                       // channel entries do not fill the body exactly
};

// In every RVA2 frame whose identification is `identification` in any
// letter case: the master-volume entries take the gain and, where they
// carry a peak, the peak (in the entry's own number of bits).
RVA2Change setRVA2Values(id3_tag* tag, const char* identification, double gain, double peak);

// In every RVA2 frame of the identification: the master-volume entries are
// removed; a frame left with no entry is removed.
RVA2Change removeRVA2Values(id3_tag* tag, const char* identification);
