// The engine's two filter stages for four engines at once, one engine's
// left and right channel in two lanes of a 256-bit AVX2 register each.
// Every lane performs exactly the single- and double-precision operations of
// the engine's one-engine filter, in the same order, so every output and
// every sum has the same bits; only more of them are in flight.
//
// AVX2 is chosen at run time: on a processor without it the engine keeps to
// its SSE2 lanes, with the same results.
#pragma once

#include <cstddef>

// One engine's part of a run of `n` samples.
struct LaneRun {
  const float* x;     // the run's first input pair; the ten pairs before it are readable
  float* y;           // stage-1 outputs from here; the ten pairs before it are its history
  float* z;           // stage-2 outputs from here; the two pairs before it are its history
  double* left_sum;   // the window's running sums of squared stage-2 outputs
  double* right_sum;
  int rate_index;     // the coefficient row
};

// True when this processor runs the AVX2 kernel (and tests have not ruled
// it out with useAvx2Filter(false)).
bool avx2FilterInUse();

// Tests only: false keeps the engine on its SSE2 lanes, true returns to the
// processor's choice.
void useAvx2Filter(bool allowed);

// The two stages over `n` pairs for each of the four runs. Only for a
// processor with AVX2 (avx2FilterInUse()).
void filterFourAvx2(const LaneRun runs[4], size_t n);
