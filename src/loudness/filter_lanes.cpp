// Four engines' filters in the lanes of 256-bit AVX2 registers: lanes 2f and
// 2f + 1 carry engine f's left and right channel. The products and the
// p - q differences are formed for all eight lanes in one single-precision
// register; the running sums need double precision, so each is two 256-bit
// double registers (engines 0 and 1, engines 2 and 3). Per lane this is
// the scalar formula operation by operation: t = b0*x[n] widened, then for
// k = 1..N in order t += (b_k*x[n-k] - a_k*y[n-k]) widened, y[n] = t
// rounded to single. No fused multiply-add is used (the function is built
// for AVX2 alone, not FMA) and the rounding mode is the one SSE2 uses.
//
// The terms that wait for the previous outputs (k = 1 of stage 1, stage 2)
// are formed on the two halves apart, and the outputs are rounded half by
// half: no shuffle between the halves lies on a dependency chain.
//
// With AVX-512 the same single-precision registers are kept, and each
// eight-lane difference is widened into one 512-bit double register; the
// eight doubles are those of the two 256-bit halves, in the same lanes, so
// the sums and outputs are the same bits with half the widening and adding
// instructions, and no shuffle at all. The build forbids contracting a
// product and a sum into a fused multiply-add (-ffp-contract=off), which
// AVX-512F would otherwise offer the compiler.
//
// The four engines' samples lie in four places, so a block of them is first
// gathered into one interleaved scratch row per sample (the input and both
// stages, with their histories) and filtered there with whole-register
// loads; the outputs that the engine reads again are put back into each
// engine's stage buffers at the end.

#include "loudness/filter_lanes.h"

#include <atomic>
#include <cstring>

#include "loudness/engine_internal.h"

#if SONOREL_HAVE_SSE2_PATHS
#include <immintrin.h>
#endif

namespace {

// The fastest path of this build on this processor.
FilterPath bestPath() {
#if SONOREL_HAVE_SSE2_PATHS
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx2") != 0) {
    return FilterPath::kAvx512;
  }
  return __builtin_cpu_supports("avx2") != 0 ? FilterPath::kAvx2 : FilterPath::kSse2;
#else
  return FilterPath::kPortable;
#endif
}

const FilterPath kBestPath = bestPath();
std::atomic<FilterPath> path_in_use{kBestPath};

}  // namespace

bool filterPathAvailable(FilterPath path) {
  switch (path) {
    case FilterPath::kPortable:
      return true;
    case FilterPath::kSse2:
      return kBestPath != FilterPath::kPortable;
    case FilterPath::kAvx2:
      return kBestPath == FilterPath::kAvx2 || kBestPath == FilterPath::kAvx512;
    case FilterPath::kAvx512:
      return kBestPath == FilterPath::kAvx512;
  }
  return false;
}

FilterPath filterPathInUse() { return path_in_use.load(std::memory_order_relaxed); }

bool useFilterPath(FilterPath path) {
  if (!filterPathAvailable(path)) return false;
  path_in_use.store(path, std::memory_order_relaxed);
  return true;
}

void useBestFilterPath() { path_in_use.store(kBestPath, std::memory_order_relaxed); }

const char* filterPathName(FilterPath path) {
  switch (path) {
    case FilterPath::kPortable:
      return "portable";
    case FilterPath::kSse2:
      return "SSE2";
    case FilterPath::kAvx2:
      return "AVX2";
    case FilterPath::kAvx512:
      return "AVX512";
  }
  return "?";
}

bool fourEngineFilterInUse() {
  FilterPath path = filterPathInUse();
  return path == FilterPath::kAvx2 || path == FilterPath::kAvx512;
}

#if SONOREL_HAVE_SSE2_PATHS
namespace {

constexpr int kYuleOrder = 10;
constexpr size_t kHistory = 10;   // input and stage-1 history read by stage 1
// Stage 2 reads two outputs back, but an engine keeps ten of each stage
// (the window's last ten move to the front when it closes).
constexpr size_t kStage2History = 10;
constexpr size_t kBlock = 128;    // samples per engine gathered at a time
constexpr size_t kLanes = 8;      // floats in one scratch row: four engines' pairs

// The coefficient rows of four engines, each coefficient twice (left and
// right lane): b1/a1 for stage 1, b2/a2 for stage 2.
struct LaneCoefficients {
  float b1[kYuleOrder + 1][kLanes], a1[kYuleOrder + 1][kLanes];
  float b2[3][kLanes], a2[3][kLanes];
};

void laneCoefficients(const LaneRun runs[4], LaneCoefficients& c) {
  for (int f = 0; f < 4; ++f) {
    const int r = runs[f].rate_index;
    for (int lane = 2 * f; lane < 2 * f + 2; ++lane) {
      for (int k = 0; k <= kYuleOrder; ++k) {
        c.b1[k][lane] = yule_b[r][k];
        c.a1[k][lane] = yule_a[r][k];
      }
      for (int k = 0; k < 3; ++k) {
        c.b2[k][lane] = butterworth_b[r][k];
        c.a2[k][lane] = butterworth_a[r][k];
      }
    }
  }
}

// Scratch rows: history first, then the block.
struct LaneRows {
  alignas(64) float xs[kHistory + kBlock][kLanes];
  alignas(64) float ys[kHistory + kBlock][kLanes];
  alignas(64) float zs[kStage2History + kBlock][kLanes];
};

// Each engine's input and stage histories into its lanes of the rows.
void gatherHistories(const LaneRun runs[4], LaneRows& rows) {
  for (int f = 0; f < 4; ++f) {
    const LaneRun& r = runs[f];
    for (size_t j = 0; j < kHistory; ++j) {
      std::memcpy(&rows.xs[j][2 * f], r.x - 2 * (kHistory - j), 2 * sizeof(float));
      std::memcpy(&rows.ys[j][2 * f], r.y - 2 * (kHistory - j), 2 * sizeof(float));
    }
    for (size_t j = 0; j < kStage2History; ++j) {
      std::memcpy(&rows.zs[j][2 * f], r.z - 2 * (kStage2History - j), 2 * sizeof(float));
    }
  }
}

// The inputs of the block from `done` on, `count` of each engine.
void gatherInputs(const LaneRun runs[4], size_t done, size_t count, LaneRows& rows) {
  for (int f = 0; f < 4; ++f) {
    const float* x = runs[f].x + 2 * done;
    for (size_t i = 0; i < count; ++i) std::memcpy(&rows.xs[kHistory + i][2 * f], x + 2 * i, 8);
  }
}

// The block's last rows are the next block's history (with fewer than ten
// new rows, part of the old history stays in front of them).
void shiftHistories(size_t count, LaneRows& rows) {
  std::memmove(rows.xs, rows.xs + count, sizeof rows.xs[0] * kHistory);
  std::memmove(rows.ys, rows.ys + count, sizeof rows.ys[0] * kHistory);
  std::memmove(rows.zs, rows.zs + count, sizeof rows.zs[0] * kStage2History);
}

// Of the outputs only the last ten of each stage are ever read again: by the
// next run as its history, or moved to the front of the buffers when the
// window closes. They go back into each engine's buffers, where they stand
// just before the end of the run; the outputs before them are dead. Then
// the sums, in lane order.
void scatterOutputs(const LaneRun runs[4], size_t n, const LaneRows& rows,
                    const double sums[kLanes]) {
  const size_t back = n < kHistory ? n : kHistory;
  for (int f = 0; f < 4; ++f) {
    float* y = runs[f].y + 2 * n;
    float* z = runs[f].z + 2 * n;
    for (size_t j = 0; j < back; ++j) {
      std::memcpy(y - 2 * (j + 1), &rows.ys[kHistory - 1 - j][2 * f], 8);
      std::memcpy(z - 2 * (j + 1), &rows.zs[kStage2History - 1 - j][2 * f], 8);
    }
    *runs[f].left_sum = sums[2 * f];
    *runs[f].right_sum = sums[2 * f + 1];
  }
}

void laneSums(const LaneRun runs[4], double sums[kLanes]) {
  for (int f = 0; f < 4; ++f) {
    sums[2 * f] = *runs[f].left_sum;
    sums[2 * f + 1] = *runs[f].right_sum;
  }
}

#define SONOREL_AVX2 __attribute__((target("avx2")))

// b*x - a*y in single precision, widened and added to the two sums.
// The empty asm statement emits no instruction and changes no value: it only
// makes the compiler finish each term before it starts the next. Left free,
// it forms all nine independent terms of a sample first and holds them at
// once, more than the sixteen registers take, and the spills to the stack
// and back cost about a tenth of the kernel's time.
SONOREL_AVX2 inline void addTerm(__m256d& lo, __m256d& hi, __m256 b, __m256 x, __m256 a,
                                 __m256 y) {
  __m256 d = _mm256_sub_ps(_mm256_mul_ps(b, x), _mm256_mul_ps(a, y));
  lo = _mm256_add_pd(lo, _mm256_cvtps_pd(_mm256_castps256_ps128(d)));
  hi = _mm256_add_pd(hi, _mm256_cvtps_pd(_mm256_extractf128_ps(d, 1)));
  asm("" : "+x"(lo), "+x"(hi));
}

// b*x widened: the first value of a sum.
SONOREL_AVX2 inline void firstTerm(__m256d& lo, __m256d& hi, __m256 b, __m256 x) {
  __m256 p = _mm256_mul_ps(b, x);
  lo = _mm256_cvtps_pd(_mm256_castps256_ps128(p));
  hi = _mm256_cvtps_pd(_mm256_extractf128_ps(p, 1));
}

// The four engines' coefficients in single-precision registers, each
// twice (left and right lane).
struct LaneRegisters {
  __m256 b1[kYuleOrder + 1], a1[kYuleOrder + 1];
  __m256 b2[3], a2[3];
};

SONOREL_AVX2 inline void loadCoefficients(const LaneRun runs[4], LaneRegisters& r) {
  LaneCoefficients c;
  laneCoefficients(runs, c);
  for (int k = 0; k <= kYuleOrder; ++k) {
    r.b1[k] = _mm256_loadu_ps(c.b1[k]);
    r.a1[k] = _mm256_loadu_ps(c.a1[k]);
  }
  for (int k = 0; k < 3; ++k) {
    r.b2[k] = _mm256_loadu_ps(c.b2[k]);
    r.a2[k] = _mm256_loadu_ps(c.a2[k]);
  }
}

}  // namespace

SONOREL_AVX2 void filterFourAvx2(const LaneRun runs[4], size_t n) {
  LaneRegisters r;
  loadCoefficients(runs, r);
  const __m256* const b1 = r.b1;
  const __m256* const a1 = r.a1;
  const __m256* const b2 = r.b2;
  const __m256* const a2 = r.a2;

  LaneRows rows;
  auto& xs = rows.xs;
  auto& ys = rows.ys;
  auto& zs = rows.zs;
  gatherHistories(runs, rows);
  alignas(32) double sums[kLanes];
  laneSums(runs, sums);
  __m256d sum_lo = _mm256_load_pd(sums);
  __m256d sum_hi = _mm256_load_pd(sums + 4);
  // The outputs that head the dependency chains stay in two halves (engines
  // 0 and 1, engines 2 and 3), each widened and rounded by itself, so that
  // no shuffle between the halves lies on a chain.
  __m128 y_lo = _mm_load_ps(ys[kHistory - 1]), y_hi = _mm_load_ps(ys[kHistory - 1] + 4);
  __m128 z_lo = _mm_load_ps(zs[kStage2History - 1]), z_hi = _mm_load_ps(zs[kStage2History - 1] + 4);
  const __m128 b1_1[2] = {_mm256_castps256_ps128(b1[1]), _mm256_extractf128_ps(b1[1], 1)};
  const __m128 a1_1[2] = {_mm256_castps256_ps128(a1[1]), _mm256_extractf128_ps(a1[1], 1)};
  __m128 b2h[2][3], a2h[2][3];
  for (int k = 0; k < 3; ++k) {
    b2h[0][k] = _mm256_castps256_ps128(b2[k]);
    b2h[1][k] = _mm256_extractf128_ps(b2[k], 1);
    a2h[0][k] = _mm256_castps256_ps128(a2[k]);
    a2h[1][k] = _mm256_extractf128_ps(a2[k], 1);
  }

  for (size_t done = 0; done < n;) {
    size_t count = n - done < kBlock ? n - done : kBlock;
    gatherInputs(runs, done, count, rows);

    for (size_t i = 0; i < count; ++i) {
      const size_t at = kHistory + i;
      __m256d lo, hi;
      firstTerm(lo, hi, b1[0], _mm256_load_ps(xs[at]));
      lo = _mm256_add_pd(lo, _mm256_cvtps_pd(_mm_sub_ps(_mm_mul_ps(b1_1[0], _mm_load_ps(xs[at - 1])),
                                                        _mm_mul_ps(a1_1[0], y_lo))));
      hi = _mm256_add_pd(hi, _mm256_cvtps_pd(_mm_sub_ps(_mm_mul_ps(b1_1[1], _mm_load_ps(xs[at - 1] + 4)),
                                                        _mm_mul_ps(a1_1[1], y_hi))));
      for (int k = 2; k <= kYuleOrder; ++k) {
        addTerm(lo, hi, b1[k], _mm256_load_ps(xs[at - k]), a1[k], _mm256_load_ps(ys[at - k]));
      }
      const __m128 yn_lo = _mm256_cvtpd_ps(lo), yn_hi = _mm256_cvtpd_ps(hi);
      _mm_store_ps(ys[at], yn_lo);
      _mm_store_ps(ys[at] + 4, yn_hi);

      // Stage 2 in the same halves.
      const size_t zat = kStage2History + i;
      const __m128 yb_lo = _mm_load_ps(ys[at - 2]), yb_hi = _mm_load_ps(ys[at - 2] + 4);
      const __m128 zb_lo = _mm_load_ps(zs[zat - 2]), zb_hi = _mm_load_ps(zs[zat - 2] + 4);
      __m256d u_lo = _mm256_cvtps_pd(_mm_mul_ps(b2h[0][0], yn_lo));
      __m256d u_hi = _mm256_cvtps_pd(_mm_mul_ps(b2h[1][0], yn_hi));
      u_lo = _mm256_add_pd(u_lo, _mm256_cvtps_pd(_mm_sub_ps(_mm_mul_ps(b2h[0][1], y_lo),
                                                            _mm_mul_ps(a2h[0][1], z_lo))));
      u_hi = _mm256_add_pd(u_hi, _mm256_cvtps_pd(_mm_sub_ps(_mm_mul_ps(b2h[1][1], y_hi),
                                                            _mm_mul_ps(a2h[1][1], z_hi))));
      u_lo = _mm256_add_pd(u_lo, _mm256_cvtps_pd(_mm_sub_ps(_mm_mul_ps(b2h[0][2], yb_lo),
                                                            _mm_mul_ps(a2h[0][2], zb_lo))));
      u_hi = _mm256_add_pd(u_hi, _mm256_cvtps_pd(_mm_sub_ps(_mm_mul_ps(b2h[1][2], yb_hi),
                                                            _mm_mul_ps(a2h[1][2], zb_hi))));
      const __m128 zn_lo = _mm256_cvtpd_ps(u_lo), zn_hi = _mm256_cvtpd_ps(u_hi);
      _mm_store_ps(zs[zat], zn_lo);
      _mm_store_ps(zs[zat] + 4, zn_hi);

      // The square in single precision, added in double.
      sum_lo = _mm256_add_pd(sum_lo, _mm256_cvtps_pd(_mm_mul_ps(zn_lo, zn_lo)));
      sum_hi = _mm256_add_pd(sum_hi, _mm256_cvtps_pd(_mm_mul_ps(zn_hi, zn_hi)));
      y_lo = yn_lo;
      y_hi = yn_hi;
      z_lo = zn_lo;
      z_hi = zn_hi;
    }
    shiftHistories(count, rows);
    done += count;
  }

  _mm256_store_pd(sums, sum_lo);
  _mm256_store_pd(sums + 4, sum_hi);
  scatterOutputs(runs, n, rows, sums);
}

// GCC 12 takes the undefined source of its own widening and narrowing
// intrinsics for an uninitialised variable; every lane of them is written.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

#define SONOREL_AVX512 __attribute__((target("avx2,avx512f")))

// The same term with the eight lanes' sums in one 512-bit register.
SONOREL_AVX512 inline void addTerm512(__m512d& t, __m256 b, __m256 x, __m256 a, __m256 y) {
  t = _mm512_add_pd(t, _mm512_cvtps_pd(_mm256_sub_ps(_mm256_mul_ps(b, x), _mm256_mul_ps(a, y))));
  asm("" : "+v"(t));
}

}  // namespace

SONOREL_AVX512 void filterFourAvx512(const LaneRun runs[4], size_t n) {
  LaneRegisters r;
  loadCoefficients(runs, r);
  const __m256* const b1 = r.b1;
  const __m256* const a1 = r.a1;
  const __m256* const b2 = r.b2;
  const __m256* const a2 = r.a2;

  LaneRows rows;
  auto& xs = rows.xs;
  auto& ys = rows.ys;
  auto& zs = rows.zs;
  gatherHistories(runs, rows);
  alignas(64) double sums[kLanes];
  laneSums(runs, sums);
  __m512d sum = _mm512_load_pd(sums);
  // Widening eight single-precision lanes gives all eight doubles in one
  // register, and rounding them back gives all eight outputs: no lane
  // crosses another anywhere.
  __m256 y1 = _mm256_load_ps(ys[kHistory - 1]);
  __m256 z1 = _mm256_load_ps(zs[kStage2History - 1]);

  for (size_t done = 0; done < n;) {
    size_t count = n - done < kBlock ? n - done : kBlock;
    gatherInputs(runs, done, count, rows);

    for (size_t i = 0; i < count; ++i) {
      const size_t at = kHistory + i;
      __m512d t = _mm512_cvtps_pd(_mm256_mul_ps(b1[0], _mm256_load_ps(xs[at])));
      t = _mm512_add_pd(t, _mm512_cvtps_pd(_mm256_sub_ps(
                               _mm256_mul_ps(b1[1], _mm256_load_ps(xs[at - 1])),
                               _mm256_mul_ps(a1[1], y1))));
      for (int k = 2; k <= kYuleOrder; ++k) {
        addTerm512(t, b1[k], _mm256_load_ps(xs[at - k]), a1[k], _mm256_load_ps(ys[at - k]));
      }
      const __m256 yn = _mm512_cvtpd_ps(t);
      _mm256_store_ps(ys[at], yn);

      const size_t zat = kStage2History + i;
      const __m256 y2 = _mm256_load_ps(ys[at - 2]);
      const __m256 z2 = _mm256_load_ps(zs[zat - 2]);
      __m512d u = _mm512_cvtps_pd(_mm256_mul_ps(b2[0], yn));
      u = _mm512_add_pd(u, _mm512_cvtps_pd(_mm256_sub_ps(_mm256_mul_ps(b2[1], y1),
                                                         _mm256_mul_ps(a2[1], z1))));
      u = _mm512_add_pd(u, _mm512_cvtps_pd(_mm256_sub_ps(_mm256_mul_ps(b2[2], y2),
                                                         _mm256_mul_ps(a2[2], z2))));
      const __m256 zn = _mm512_cvtpd_ps(u);
      _mm256_store_ps(zs[zat], zn);

      sum = _mm512_add_pd(sum, _mm512_cvtps_pd(_mm256_mul_ps(zn, zn)));
      y1 = yn;
      z1 = zn;
    }
    shiftHistories(count, rows);
    done += count;
  }

  _mm512_store_pd(sums, sum);
  scatterOutputs(runs, n, rows, sums);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif  // SONOREL_HAVE_SSE2_PATHS
