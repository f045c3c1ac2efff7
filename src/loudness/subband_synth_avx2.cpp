// The synthesis in AVX2 lanes: eight DCTs at once, the window eight
// outputs at a time. This file alone is compiled for AVX2 (CMakeLists.txt),
// and its code runs only where the processor check found AVX2.

#include "loudness/subband_synth_kernel.h"

#if defined(__AVX2__)

#include <immintrin.h>

namespace {

struct Avx2 {
  using V = __m256i;
  static constexpr int kLanes = 8;
  static V zero() { return _mm256_setzero_si256(); }
  static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V sub(V a, V b) { return _mm256_sub_epi32(a, b); }
  // Signed 64-bit products of the even lanes and of the odd ones, shifted
  // by kShift, their bits 0-31 put back into the lanes.
  template <int kShift>
  static V joinShifted(V even, V odd) {
    return _mm256_blend_epi32(_mm256_srli_epi64(even, kShift), _mm256_slli_epi64(odd, 32 - kShift),
                              0xAA);
  }
  static V mul28(V a, int32_t c) {
    V cv = _mm256_set1_epi32(c);
    return joinShifted<28>(_mm256_mul_epi32(a, cv), _mm256_mul_epi32(_mm256_srli_epi64(a, 32), cv));
  }
  // The odd lanes of c moved to the even ones, for mul16.
  static V oddLanes(V c) { return _mm256_srli_epi64(c, 32); }
  static V mul16(V a, V c, V c_odd) {
    return joinShifted<16>(_mm256_mul_epi32(a, c),
                           _mm256_mul_epi32(_mm256_srli_epi64(a, 32), c_odd));
  }
  static V load(const int32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static void store(int32_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static void transpose(V r[8]) {
    V t[8];
    for (int i = 0; i < 8; i += 2) {
      t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
      t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
    }
    V u[8];
    for (int h = 0; h < 8; h += 4) {
      u[h] = _mm256_unpacklo_epi64(t[h], t[h + 2]);
      u[h + 1] = _mm256_unpackhi_epi64(t[h], t[h + 2]);
      u[h + 2] = _mm256_unpacklo_epi64(t[h + 1], t[h + 3]);
      u[h + 3] = _mm256_unpackhi_epi64(t[h + 1], t[h + 3]);
    }
    for (int i = 0; i < 4; ++i) {
      r[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
      r[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
    }
  }
  static void transposeIn(const int32_t* const rows[8], V x[32]) {
    for (int q = 0; q < 32; q += 8) {
      V r[8];
      for (int l = 0; l < 8; ++l) r[l] = load(rows[l] + q);
      transpose(r);
      for (int i = 0; i < 8; ++i) x[q + i] = r[i];
    }
  }
};

}  // namespace

namespace synth_internal {

extern const bool kAvx2Built = true;

void synthFrameAvx2(SubbandSynth& s, const mad_fixed_t (*const sbsample[2])[32], int channels,
                    unsigned ns, const SynthTables& t, mad_fixed_t* const pcm[2]) {
  synthFrameOn<Avx2>(s, sbsample, channels, ns, t, pcm);
}

}  // namespace synth_internal

#else

namespace synth_internal {

extern const bool kAvx2Built = false;

// Never chosen: the processor check rules AVX2 out here.
void synthFrameAvx2(SubbandSynth& s, const mad_fixed_t (*const sbsample[2])[32], int channels,
                    unsigned ns, const SynthTables& t, mad_fixed_t* const pcm[2]) {
  synthFramePortable(s, sbsample, channels, ns, t, pcm);
}

}  // namespace synth_internal

#endif
