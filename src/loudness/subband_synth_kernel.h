// The synthesis arithmetic, written once over a lane type and built four
// times: portable (one lane), SSE2 (four), AVX2 (eight) and AVX-512 (16),
// each in its own source file so that only the AVX2 one is compiled for
// AVX2 and only the AVX-512 one for AVX-512. Everything here has internal
// linkage: no instance built for one instruction set can stand in for
// another's.
//
// The arithmetic, per channel and subband slot:
//  - a 32-point DCT of the slot's subband samples, by halving: a block of N
//    values gives N/2 sums x[i] + x[N-1-i] and N/2 differences
//    (x[i] - x[N-1-i]) * cos((2i+1) pi / 2N), each block of N/2 transformed
//    the same way; the sums' outputs are the even outputs, and the odd ones
//    are y[1] = d[0], y[2k+1] = 2 d[k] - y[2k-1] from the differences'
//    outputs d. Every product is (x * c) >> 28 in 64 bits, cut to 32;
//    sums and differences wrap in 32 bits.
//  - a window over the DCT outputs of this slot and the fifteen before it:
//    output j of the slot is a sum of sixteen products (f * w) >> 16, each
//    cut to 32 bits, with the coefficient w chosen by j, by the slot's
//    phase (its number modulo 16) and by the age of the slot f comes from.
//
// The DCT runs on K::kLanes slots at once, one slot per lane; the window on
// the sixteen outputs of a half slot at once, for both channels of a slot
// together. In the ring a slot keeps its
// outputs y[0..31] as four rows of sixteen, laid out so that the window
// reads every row from its start:
//   kLow      y[16..31]           kLowNext  y[17..31], 0
//   kHighLow  y[16], y[15..1]     kHigh     y[15..0]
#pragma once

#include <mad.h>

#include <cstdint>

#include "loudness/subband_synth.h"

namespace synth_internal {

constexpr int kRingSlots = 32;  // a power of two, at least 16 + the widest DCT batch
enum Row { kLow = 0, kLowNext = 1, kHighLow = 2, kHigh = 3 };

// The window's coefficients, by phase pair and ring age:
//   low[pe/2][v][k]       for y[16+k] of the even slot 2v ago (mod 16)
//   high_low[po/2][v][k]  for row kHighLow of the odd slot, subtracted
//   low_next[pe/2][v][m]  for the outputs 31-m from row kLowNext
//   high[po/2][v][m]      for the outputs 31-m (and 16, m = 15) from row kHigh
// pe is the slot's phase with its last bit cleared, po the odd phase at or
// before it.
struct SynthTables {
  alignas(32) int32_t low[8][8][16];
  alignas(32) int32_t high_low[8][8][16];
  alignas(32) int32_t low_next[8][8][16];
  alignas(32) int32_t high[8][8][16];
  int32_t cosine[32];  // cos(i pi / 64) in 28-bit fixed point, rounded
};

// A frame's slots for its one or two channels: PCM at pcm[channel], 32
// samples a slot.
void synthFramePortable(SubbandSynth& s, const mad_fixed_t (*const sbsample[2])[32], int channels,
                        unsigned ns, const SynthTables& t, mad_fixed_t* const pcm[2]);
void synthFrameSse2(SubbandSynth& s, const mad_fixed_t (*const sbsample[2])[32], int channels,
                    unsigned ns, const SynthTables& t, mad_fixed_t* const pcm[2]);
// Whether the file of each kernel was built for its instruction set; a
// stand-in that runs the portable kernel is never chosen (it would be
// reported as the faster path and be none).
extern const bool kSse2Built;
extern const bool kAvx2Built;
void synthFrameAvx2(SubbandSynth& s, const mad_fixed_t (*const sbsample[2])[32], int channels,
                    unsigned ns, const SynthTables& t, mad_fixed_t* const pcm[2]);
extern const bool kAvx512Built;
void synthFrameAvx512(SubbandSynth& s, const mad_fixed_t (*const sbsample[2])[32], int channels,
                      unsigned ns, const SynthTables& t, mad_fixed_t* const pcm[2]);

// Moves a channel's last sixteen slots to where slot numbers modulo 16 put
// them now: a channel left out of some frames (a mono frame between stereo
// ones) resumes with the values libmad keeps for each phase.
void resumeChannel(SubbandSynth& s, int ch);

namespace {

// The DCT of N values per lane, x to y.
template <class K, int N>
struct Dct {
  using V = typename K::V;
  static inline void run(const V* x, V* y, const int32_t* cosine) {
    V sums[N / 2];
    V diffs[N / 2];
    for (int i = 0; i < N / 2; ++i) {
      sums[i] = K::add(x[i], x[N - 1 - i]);
      diffs[i] = K::mul28(K::sub(x[i], x[N - 1 - i]), cosine[(2 * i + 1) * (32 / N)]);
    }
    V even[N / 2];
    V odd[N / 2];
    Dct<K, N / 2>::run(sums, even, cosine);
    Dct<K, N / 2>::run(diffs, odd, cosine);
    for (int k = 0; k < N / 2; ++k) y[2 * k] = even[k];
    y[1] = odd[0];
    for (int k = 1; k < N / 2; ++k) y[2 * k + 1] = K::sub(K::add(odd[k], odd[k]), y[2 * k - 1]);
  }
};

template <class K>
struct Dct<K, 1> {
  using V = typename K::V;
  static inline void run(const V* x, V* y, const int32_t*) { y[0] = x[0]; }
};

// The DCT outputs of a batch of slots (lane l: slot l) into each slot's
// four ring rows, K::kLanes values of a row at a time.
template <class K>
inline void fillSlots(const typename K::V y[32], int32_t (*const rows[K::kLanes])[16]) {
  using V = typename K::V;
  constexpr int kLanes = K::kLanes;
  for (int g = 0; g < 16; g += kLanes) {
    V low[kLanes];
    V low_next[kLanes];
    V high_low[kLanes];
    V high[kLanes];
    for (int i = 0; i < kLanes; ++i) {
      int k = g + i;
      low[i] = y[16 + k];
      low_next[i] = k < 15 ? y[17 + k] : K::zero();
      high_low[i] = y[16 - k];
      high[i] = y[15 - k];
    }
    K::transpose(low);
    K::transpose(low_next);
    K::transpose(high_low);
    K::transpose(high);
    for (int l = 0; l < kLanes; ++l) {
      K::store(rows[l][kLow] + g, low[l]);
      K::store(rows[l][kLowNext] + g, low_next[l]);
      K::store(rows[l][kHighLow] + g, high_low[l]);
      K::store(rows[l][kHigh] + g, high[l]);
    }
  }
}

// The window of the slot numbered `slot` for `kChannels` channels at once
// (each ring holds that slot's rows and those of the fifteen slots before
// it): 32 PCM samples per channel. The channels share the coefficients.
template <class K, int kChannels>
inline void windowSlot(int32_t (*const rings[2])[4][16], uint64_t slot, const SynthTables& t,
                       mad_fixed_t* const pcm[2]) {
  using V = typename K::V;
  const unsigned phase = static_cast<unsigned>(slot & 15);
  const unsigned other = (phase & 1) ^ 1;
  const unsigned pe = phase & 14;
  const unsigned po = ((phase - 1) & 15) | 1;
  unsigned same[8];
  unsigned older[8];
  for (unsigned v = 0; v < 8; ++v) {
    same[v] = static_cast<unsigned>((slot - ((pe - 2 * v) & 15)) & (kRingSlots - 1));
    older[v] = static_cast<unsigned>((slot - ((phase - 2 * v - other) & 15)) & (kRingSlots - 1));
  }
  const int32_t(*low)[16] = t.low[pe >> 1];
  const int32_t(*high_low)[16] = t.high_low[po >> 1];
  const int32_t(*low_next)[16] = t.low_next[pe >> 1];
  const int32_t(*high)[16] = t.high[po >> 1];
  int32_t back[kChannels][16];
  for (int j = 0; j < 16; j += K::kLanes) {
    V front[kChannels];
    V rear[kChannels];
    for (int c = 0; c < kChannels; ++c) front[c] = rear[c] = K::zero();
    for (unsigned v = 0; v < 8; ++v) {
      V w_low = K::load(low[v] + j);
      V w_high_low = K::load(high_low[v] + j);
      V w_low_next = K::load(low_next[v] + j);
      V w_high = K::load(high[v] + j);
      V o_low = K::oddLanes(w_low);
      V o_high_low = K::oddLanes(w_high_low);
      V o_low_next = K::oddLanes(w_low_next);
      V o_high = K::oddLanes(w_high);
      for (int c = 0; c < kChannels; ++c) {
        const int32_t(*s)[16] = rings[c][same[v]];
        const int32_t(*o)[16] = rings[c][older[v]];
        front[c] = K::add(front[c], K::mul16(K::load(s[kLow] + j), w_low, o_low));
        front[c] = K::sub(front[c], K::mul16(K::load(o[kHighLow] + j), w_high_low, o_high_low));
        rear[c] = K::add(rear[c], K::mul16(K::load(s[kLowNext] + j), w_low_next, o_low_next));
        rear[c] = K::add(rear[c], K::mul16(K::load(o[kHigh] + j), w_high, o_high));
      }
    }
    for (int c = 0; c < kChannels; ++c) {
      K::store(pcm[c] + j, front[c]);
      K::store(back[c] + j, rear[c]);
    }
  }
  for (int c = 0; c < kChannels; ++c) {
    for (int m = 0; m < 15; ++m) pcm[c][31 - m] = back[c][m];
    pcm[c][16] = static_cast<int32_t>(0u - static_cast<uint32_t>(back[c][15]));
  }
}

// A frame's `ns` slots for `kChannels` channels, K::kLanes DCTs at a time.
template <class K, int kChannels>
inline void synthFrameWith(SubbandSynth& s, const mad_fixed_t (*const sbsample[2])[32], unsigned ns,
                           const SynthTables& t, mad_fixed_t* const pcm[2]) {
  using V = typename K::V;
  constexpr int kLanes = K::kLanes;
  static const int32_t kSilence[32] = {0};
  int32_t(*rings[2])[4][16] = {s.ring[0], s.ring[1]};
  for (int c = 0; c < kChannels; ++c) {
    if (s.channel_end[c] != s.slots) resumeChannel(s, c);
  }
  for (unsigned first = 0; first < ns; first += kLanes) {
    for (int c = 0; c < kChannels; ++c) {
      const int32_t* rows[kLanes];
      for (int l = 0; l < kLanes; ++l) rows[l] = first + l < ns ? sbsample[c][first + l] : kSilence;
      V x[32];
      V y[32];
      K::transposeIn(rows, x);
      Dct<K, 32>::run(x, y, t.cosine);
      // The lanes past the frame's last slot fill ring places that no
      // window reads before the next frame writes them again.
      int32_t(*dest[kLanes])[16];
      for (int l = 0; l < kLanes; ++l) dest[l] = rings[c][(s.slots + first + l) & (kRingSlots - 1)];
      fillSlots<K>(y, dest);
    }
    for (unsigned l = 0; l < static_cast<unsigned>(kLanes) && first + l < ns; ++l) {
      mad_fixed_t* out[2] = {pcm[0] + 32 * (first + l), pcm[1] + 32 * (first + l)};
      windowSlot<K, kChannels>(rings, s.slots + first + l, t, out);
    }
  }
  for (int c = 0; c < kChannels; ++c) s.channel_end[c] = s.slots + ns;
}

// The frame on kernel K: one channel or two.
template <class K>
inline void synthFrameOn(SubbandSynth& s, const mad_fixed_t (*const sbsample[2])[32], int channels,
                         unsigned ns, const SynthTables& t, mad_fixed_t* const pcm[2]) {
  if (channels == 2) {
    synthFrameWith<K, 2>(s, sbsample, ns, t, pcm);
  } else {
    synthFrameWith<K, 1>(s, sbsample, ns, t, pcm);
  }
}

}  // namespace
}  // namespace synth_internal
