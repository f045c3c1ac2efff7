// The ReplayGain engine's process-wide state, visible to the driver's tests
// and the engine's own tests; nothing else in the tool reads it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kFilterHistory = 10;       // samples of history every filter buffer keeps
constexpr size_t kMaxWindow = 2400;         // one 50 ms window at 48000 Hz
constexpr size_t kHistogramBins = 12000;    // 100 bins per dB, 0..119.99 dB
constexpr float kNoGain = -24601.0f;        // the gain of an empty histogram

struct AnalysisState {
  int rate_index;
  uint32_t window_length;
  uint64_t window_fill;
  double left_sum;
  double right_sum;
  // Positions 0..9: the last ten input samples of earlier calls, oldest
  // first; 10..19: a copy of the first (up to ten) samples of this call.
  float left_input[2 * kFilterHistory];
  float right_input[2 * kFilterHistory];
  // Positions 0..9: the last ten outputs before the current window; the
  // current window's outputs follow from position 10.
  float left_stage1[kFilterHistory + kMaxWindow];
  float right_stage1[kFilterHistory + kMaxWindow];
  float left_stage2[kFilterHistory + kMaxWindow];
  float right_stage2[kFilterHistory + kMaxWindow];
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

// Zero at process start; the four engine operations are its only writers.
extern AnalysisState analysis_state;

// The gain in dB that a histogram yields (kNoGain when it is empty).
float gainFromHistogram(const uint32_t* histogram);
