// The synthesis in SSE2 lanes: four DCTs at once, the window four outputs
// at a time. SSE2 multiplies only unsigned 32-bit lanes into 64 bits; the
// signed product differs from the unsigned one by a multiple of 2^32, which
// is subtracted from the kept bits (see mul16). Compiled with SSE2 on every
// x86 build (CMakeLists.txt).

#include "loudness/subband_synth_kernel.h"

#if defined(__SSE2__)

#include <emmintrin.h>

namespace {

struct Sse2 {
  using V = __m128i;
  static constexpr int kLanes = 4;
  static V zero() { return _mm_setzero_si128(); }
  static V add(V a, V b) { return _mm_add_epi32(a, b); }
  static V sub(V a, V b) { return _mm_sub_epi32(a, b); }
  // The lanes' 32-bit parts (bits 0-31 and 32-63) of the 64-bit products
  // shifted by `kShift`: even lanes from one multiply, odd from another.
  template <int kShift>
  static V joinShifted(V even, V odd) {
    const V low = _mm_set_epi32(0, -1, 0, -1);
    V e = _mm_srli_epi64(even, kShift);
    V o = _mm_slli_epi64(odd, 32 - kShift);
    return _mm_or_si128(_mm_and_si128(e, low), _mm_andnot_si128(low, o));
  }
  // With c >= 0 (the DCT's cosines), the signed product is the unsigned one
  // less 2^32 c for a negative a.
  static V mul28(V a, int32_t c) {
    V cv = _mm_set1_epi32(c);
    V r = joinShifted<28>(_mm_mul_epu32(a, cv), _mm_mul_epu32(_mm_srli_epi64(a, 32), cv));
    V fix = _mm_and_si128(_mm_srai_epi32(a, 31), cv);
    return _mm_sub_epi32(r, _mm_slli_epi32(fix, 4));
  }
  // The signed product is the unsigned one less 2^32 c for a negative a and
  // 2^32 a for a negative c; shifted by 16, each is a multiple of 2^16.
  // The odd lanes of c moved to the even ones, for mul16.
  static V oddLanes(V c) { return _mm_srli_epi64(c, 32); }
  static V mul16(V a, V c, V c_odd) {
    V r = joinShifted<16>(_mm_mul_epu32(a, c), _mm_mul_epu32(_mm_srli_epi64(a, 32), c_odd));
    V fix = _mm_add_epi32(_mm_and_si128(_mm_srai_epi32(a, 31), c),
                          _mm_and_si128(_mm_srai_epi32(c, 31), a));
    return _mm_sub_epi32(r, _mm_slli_epi32(fix, 16));
  }
  static V load(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void store(int32_t* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static void transpose(V r[4]) {
    V t0 = _mm_unpacklo_epi32(r[0], r[1]);
    V t1 = _mm_unpackhi_epi32(r[0], r[1]);
    V t2 = _mm_unpacklo_epi32(r[2], r[3]);
    V t3 = _mm_unpackhi_epi32(r[2], r[3]);
    r[0] = _mm_unpacklo_epi64(t0, t2);
    r[1] = _mm_unpackhi_epi64(t0, t2);
    r[2] = _mm_unpacklo_epi64(t1, t3);
    r[3] = _mm_unpackhi_epi64(t1, t3);
  }
  static void transposeIn(const int32_t* const rows[4], V x[32]) {
    for (int q = 0; q < 32; q += 4) {
      V r[4];
      for (int l = 0; l < 4; ++l) r[l] = load(rows[l] + q);
      transpose(r);
      for (int i = 0; i < 4; ++i) x[q + i] = r[i];
    }
  }
};

}  // namespace

namespace synth_internal {

extern const bool kSse2Built = true;

void synthFrameSse2(SubbandSynth& s, const mad_fixed_t (*const sbsample[2])[32], int channels,
                    unsigned ns, const SynthTables& t, mad_fixed_t* const pcm[2]) {
  synthFrameOn<Sse2>(s, sbsample, channels, ns, t, pcm);
}

}  // namespace synth_internal

#else

namespace synth_internal {

extern const bool kSse2Built = false;

// Never chosen: the processor check rules SSE2 out here.
void synthFrameSse2(SubbandSynth& s, const mad_fixed_t (*const sbsample[2])[32], int channels,
                    unsigned ns, const SynthTables& t, mad_fixed_t* const pcm[2]) {
  synthFramePortable(s, sbsample, channels, ns, t, pcm);
}

}  // namespace synth_internal

#endif
