// The synthesis in AVX-512 lanes: sixteen DCTs at once, the window sixteen
// outputs (a whole ring row) at a time. This file alone is compiled for
// AVX-512F (CMakeLists.txt), and its code runs only where the processor
// check found it. The operations are the AVX2 kernel's on registers twice
// as wide: 64-bit products of the even and of the odd lanes, shifted, cut
// to 32 bits; 32-bit sums that wrap.

#include "loudness/subband_synth_kernel.h"

#if defined(__AVX512F__)

#include <immintrin.h>

// GCC 12 takes the undefined source of its own intrinsics (unpacks,
// shuffles, shifts, multiplies) for an uninitialised variable, as "maybe"
// at -O3 and as certain at -O2 (the distribution's build flags); every
// lane of them is written.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace {

struct Avx512 {
  using V = __m512i;
  static constexpr int kLanes = 16;
  static V zero() { return _mm512_setzero_si512(); }
  static V add(V a, V b) { return _mm512_add_epi32(a, b); }
  static V sub(V a, V b) { return _mm512_sub_epi32(a, b); }
  // Signed 64-bit products of the even lanes and of the odd ones, shifted
  // by kShift, their bits 0-31 put back into the lanes.
  template <int kShift>
  static V joinShifted(V even, V odd) {
    return _mm512_mask_blend_epi32(0xAAAA, _mm512_srli_epi64(even, kShift),
                                   _mm512_slli_epi64(odd, 32 - kShift));
  }
  static V mul28(V a, int32_t c) {
    V cv = _mm512_set1_epi32(c);
    return joinShifted<28>(_mm512_mul_epi32(a, cv), _mm512_mul_epi32(_mm512_srli_epi64(a, 32), cv));
  }
  // The odd lanes of c moved to the even ones, for mul16.
  static V oddLanes(V c) { return _mm512_srli_epi64(c, 32); }
  static V mul16(V a, V c, V c_odd) {
    return joinShifted<16>(_mm512_mul_epi32(a, c),
                           _mm512_mul_epi32(_mm512_srli_epi64(a, 32), c_odd));
  }
  static V load(const int32_t* p) { return _mm512_loadu_si512(p); }
  static void store(int32_t* p, V v) { _mm512_storeu_si512(p, v); }
  // Sixteen rows of sixteen to sixteen columns: 4x4 blocks within each
  // 128-bit lane first, then the lanes themselves.
  static void transpose(V r[16]) {
    V t[16];
    for (int i = 0; i < 16; i += 2) {
      t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
      t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
    }
    // u[4g + c], lane L: column c + 4L of rows 4g..4g+3.
    V u[16];
    for (int g = 0; g < 16; g += 4) {
      u[g] = _mm512_unpacklo_epi64(t[g], t[g + 2]);
      u[g + 1] = _mm512_unpackhi_epi64(t[g], t[g + 2]);
      u[g + 2] = _mm512_unpacklo_epi64(t[g + 1], t[g + 3]);
      u[g + 3] = _mm512_unpackhi_epi64(t[g + 1], t[g + 3]);
    }
    for (int c = 0; c < 4; ++c) {
      V p = _mm512_shuffle_i32x4(u[c], u[4 + c], 0x44);       // lanes 0, 1 of groups 0, 1
      V q = _mm512_shuffle_i32x4(u[c], u[4 + c], 0xEE);       // lanes 2, 3 of groups 0, 1
      V p2 = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], 0x44);  // the same of groups 2, 3
      V q2 = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], 0xEE);
      r[c] = _mm512_shuffle_i32x4(p, p2, 0x88);
      r[c + 4] = _mm512_shuffle_i32x4(p, p2, 0xDD);
      r[c + 8] = _mm512_shuffle_i32x4(q, q2, 0x88);
      r[c + 12] = _mm512_shuffle_i32x4(q, q2, 0xDD);
    }
  }
  static void transposeIn(const int32_t* const rows[16], V x[32]) {
    for (int q = 0; q < 32; q += 16) {
      V r[16];
      for (int l = 0; l < 16; ++l) r[l] = load(rows[l] + q);
      transpose(r);
      for (int i = 0; i < 16; ++i) x[q + i] = r[i];
    }
  }
};

}  // namespace

namespace synth_internal {

extern const bool kAvx512Built = true;

void synthFrameAvx512(SubbandSynth& s, const mad_fixed_t (*const sbsample[2])[32], int channels,
                      unsigned ns, const SynthTables& t, mad_fixed_t* const pcm[2]) {
  synthFrameOn<Avx512>(s, sbsample, channels, ns, t, pcm);
}

}  // namespace synth_internal

#else

namespace synth_internal {

extern const bool kAvx512Built = false;

// Never chosen: the processor check rules AVX-512 out here.
void synthFrameAvx512(SubbandSynth& s, const mad_fixed_t (*const sbsample[2])[32], int channels,
                      unsigned ns, const SynthTables& t, mad_fixed_t* const pcm[2]) {
  synthFramePortable(s, sbsample, channels, ns, t, pcm);
}

}  // namespace synth_internal

#endif
