// The engine's two filter stages for four engines at once, one engine's
// left and right channel in two lanes of a 256-bit AVX2 register each.
// Every lane performs exactly the single- and double-precision operations of
// the engine's one-engine filter, in the same order, so every output and
// every sum has the same bits; only more of them are in flight.
//
// The engine's filters come in four paths that give the same bits: the
// portable one, plain C++ that every processor runs; SSE2, which filters the
// two channels of one engine in two lanes; AVX2, four engines at once; and
// AVX-512, the AVX2 lanes with their double-precision sums in one 512-bit
// register rather than two 256-bit ones, which halves the widening and
// adding instructions that bind the four-engine kernel. On x86 the path is
// chosen at run time (the widest the processor has, SSE2 at least);
// elsewhere the portable path is the only one.
#pragma once

#include <cstddef>

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#define SONOREL_HAVE_SSE2_PATHS 1
#else
#define SONOREL_HAVE_SSE2_PATHS 0
#endif

enum class FilterPath { kPortable, kSse2, kAvx2, kAvx512 };

// Whether this build and processor can run `path`.
bool filterPathAvailable(FilterPath path);

// The path the engine uses now: the fastest available one, unless a test
// chose another.
FilterPath filterPathInUse();

// Tests only: keeps the engine on `path` (when available; false otherwise,
// and nothing changes). useBestFilterPath() returns to the processor's
// choice.
bool useFilterPath(FilterPath path);
void useBestFilterPath();

// The path's name for test and benchmark output: "portable", "SSE2", "AVX2",
// "AVX512".
const char* filterPathName(FilterPath path);

// One engine's part of a run of `n` samples.
struct LaneRun {
  const float* x;     // the run's first input pair; the ten pairs before it are readable
  float* y;           // stage-1 outputs from here; the ten pairs before it are its history
  float* z;           // stage-2 outputs from here; the two pairs before it are its history
  double* left_sum;   // the window's running sums of squared stage-2 outputs
  double* right_sum;
  int rate_index;     // the coefficient row
};

// True when the engine filters four engines in one call: the AVX2 or the
// AVX-512 kernel (filterPathInUse() is kAvx2 or kAvx512).
bool fourEngineFilterInUse();

#if SONOREL_HAVE_SSE2_PATHS
// The two stages over `n` pairs for each of the four runs. Only for a
// processor with AVX2 (filterPathAvailable(FilterPath::kAvx2)).
void filterFourAvx2(const LaneRun runs[4], size_t n);
// The same, the same bits, with the eight lanes' double-precision sums in
// one 512-bit register. Only for a processor with AVX-512F
// (filterPathAvailable(FilterPath::kAvx512)).
void filterFourAvx512(const LaneRun runs[4], size_t n);
#endif
