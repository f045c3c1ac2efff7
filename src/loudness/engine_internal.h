// The ReplayGain engine's state, visible to the driver, the driver's tests
// and the engine's own tests; nothing else in the tool reads it.
#pragma once

#include "loudness/loudness.h"

#include <cstddef>
#include <cstdint>

constexpr size_t kFilterHistory = 10;       // samples of history every filter buffer keeps
constexpr size_t kMaxWindow = 2400;         // one 50 ms window at 48000 Hz
constexpr size_t kHistogramBins = 12000;    // 100 bins per dB, 0..119.99 dB

// Left and right channel side by side: element 0 is the left sample, 1 the
// right one. The filters run on both channels at once, one channel per SIMD
// lane, so every buffer holds the two channels interleaved.
using SamplePair = float[2];

struct AnalysisState {
  int rate_index;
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

// One engine per thread, zero when the thread starts; the four engine
// operations and analyzePairs are its only writers. The analysis pass
// measures several files at once, each on its own thread and engine, or two
// on one thread, each on an engine of its own (measureTrackPair).
extern thread_local AnalysisState analysis_state;

// AnalyzeSamples for `count` interleaved (left, right) pairs: the driver's
// way in, which spares the engine the interleaving. A mono stream passes
// each sample twice. Same results and failures as AnalyzeSamples.
int analyzePairs(const float* pairs, size_t count);

// The gain in dB that a histogram yields (kNoGain when it is empty).
float gainFromHistogram(const uint32_t* histogram);

// The same engine operations on an engine of the caller's own, for a thread
// that measures two files side by side, each on an engine of its own.
int startAnalysisOn(AnalysisState& s, long rate);
float titleGainAndResetOn(AnalysisState& s);

// One analyzePairs call taken apart, so that the calls of two engines can
// be filtered in one loop. A call opens with its pairs (kept by the caller
// until it ends), is filtered run by run, and ends when its last pair is
// filtered: `open` is then false and `result` is what analyzePairs would
// have returned. Each engine's figures are exactly those of analyzePairs.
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
// least one of them has ended.
void runFeeds(AnalysisState& a, PairFeed& fa, AnalysisState& b, PairFeed& fb);
