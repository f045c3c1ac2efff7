// The ReplayGain engine's state and its filter steps, visible to the decode
// driver and to the engine's and driver's tests; the rest of the tool sees
// the engine only through loudness/loudness.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "loudness/loudness.h"

constexpr size_t kFilterHistory = 10;       // samples of history every filter buffer keeps
constexpr size_t kMaxWindow = 2400;         // one 50 ms window at 48000 Hz
constexpr size_t kHistogramBins = 12000;    // 100 bins per dB, 0..119.99 dB

// Left and right channel side by side: element 0 is the left sample, 1 the
// right one. The filters run on both channels at once, one channel per SIMD
// lane, so every buffer holds the two channels interleaved.
using SamplePair = float[2];

// One engine. All zero (value-initialised) is an engine with no rate
// started and empty histograms; the engine operations are its only writers.
struct AnalysisState {
  int rate_index;
  // False while no window has been counted since the engine was made or
  // its histograms were last emptied: both are then all zero, and those of
  // a new engine still as newEngine mapped them, never touched. Beside the
  // fields that every start writes, so that reading it maps no page.
  bool counted;
  uint32_t window_length;
  uint64_t window_fill;
  double left_sum;
  double right_sum;
  // Positions 0..9: the last ten input pairs of earlier calls, oldest
  // first; 10..19: a copy of the first (up to ten) pairs of this call.
  alignas(16) SamplePair input[2 * kFilterHistory];
  // Positions 0..9: the last ten outputs before the current window; the
  // current window's outputs follow from position 10.
  alignas(16) SamplePair stage1[kFilterHistory + kMaxWindow];
  alignas(16) SamplePair stage2[kFilterHistory + kMaxWindow];
  uint32_t title_histogram[kHistogramBins];
  uint32_t album_histogram[kHistogramBins];
};

// The filter coefficients, one row per rate index (48000, 44100, 32000,
// 24000, 22050, 16000, 12000, 11025, 8000 Hz). Denominator rows start with
// a0 = 1, which is never read.
extern const float yule_b[9][11];
extern const float yule_a[9][11];
extern const float butterworth_b[9][3];
extern const float butterworth_a[9][3];

// The engine of the process-wide operations (those without an engine
// argument), which measureFile feeds.
AnalysisState& processEngine();

// AnalyzeSamples for `count` interleaved (left, right) pairs: the driver's
// way in, which spares the engine the interleaving. A mono stream passes
// each sample twice. Same results and failures as AnalyzeSamples.
int analyzePairs(AnalysisState& s, const float* pairs, size_t count);

// The histogram bin of a closing window with mean square `mean_square`:
// 1000 * log10(mean_square) truncated toward zero, 0 below 1 (and for not a
// number), 11999 from 11999 on. The bins come from a table of thresholds
// made with x86-64 glibc's log10 (make_level_thresholds.py), so every
// processor and C library files a window where that formula does.
int windowLevel(double mean_square);

// The gain in dB that a histogram yields (kNoGain when it is empty).
float gainFromHistogram(const uint32_t* histogram);

// One analyzePairs call taken apart, so that the calls of two engines can
// be filtered in one loop. A call opens with its pairs (kept by the caller
// until it ends), is filtered run by run, and ends when its last pair is
// filtered: `open` is then false and `result` is what analyzePairs would
// have returned. analyzePairs itself is openFeed followed by finishFeed.
struct PairFeed {
  const float* pairs = nullptr;
  size_t count = 0;
  size_t position = 0;  // pairs of the call filtered so far
  bool open = false;
  int result = 1;
};

// Opens a call of `count` pairs. An empty call opens nothing (result 1);
// without a started rate the call is refused (result 0) and nothing opens.
void openFeed(AnalysisState& s, PairFeed& feed, const float* pairs, size_t count);
// Filters an open call to its end on its own.
void finishFeed(AnalysisState& s, PairFeed& feed);
// Filters two open calls of two different engines side by side until at
// least one of them has ended. Each engine's figures are exactly those of
// finishFeed.
void runFeeds(AnalysisState& a, PairFeed& fa, AnalysisState& b, PairFeed& fb);
// The same for four open calls of four different engines: in the lanes of
// one AVX2 register when the processor has it, otherwise as two pairs.
void runFourFeeds(AnalysisState* const engines[4], PairFeed* const feeds[4]);
