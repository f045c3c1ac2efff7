// The engine's two filter stages for four engines at once, one engine's
// left and right channel in two lanes of a 256-bit AVX2 register each.
// Every lane performs exactly the single- and double-precision operations of
// the engine's one-engine filter, in the same order, so every output and
// every sum has the same bits; only more of them are in flight.
//
// The engine's filters come in three paths that give the same bits: the
// portable one, plain C++ that every processor runs; SSE2, which filters the
// two channels of one engine in two lanes; and AVX2, four engines at once.
// On x86 the path is chosen at run time (AVX2 where the processor has it,
// otherwise SSE2); elsewhere the portable path is the only one.
#pragma once

#include <cstddef>

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#define SONOREL_HAVE_SSE2_PATHS 1
#else
#define SONOREL_HAVE_SSE2_PATHS 0
#endif

enum class FilterPath { kPortable, kSse2, kAvx2 };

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

// The path's name for test and benchmark output: "portable", "SSE2", "AVX2".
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

// True when the engine runs the AVX2 kernel (filterPathInUse() is kAvx2).
bool avx2FilterInUse();

#if SONOREL_HAVE_SSE2_PATHS
// The two stages over `n` pairs for each of the four runs. Only for a
// processor with AVX2 (avx2FilterInUse()).
void filterFourAvx2(const LaneRun runs[4], size_t n);
#endif
