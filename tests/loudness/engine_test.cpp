#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "loudness/engine_internal.h"
#include "loudness/loudness.h"
#include "loudness_test_support.h"

namespace {

// A deterministic test signal: a sine plus LCG noise, different per channel.
std::vector<float> signal(size_t count, double rate, double freq, float amplitude,
                          unsigned seed) {
  std::vector<float> out(count);
  uint32_t state = seed;
  for (size_t n = 0; n < count; ++n) {
    state = state * 1103515245u + 12345u;
    double noise = static_cast<double>(state >> 8) / 8388608.0 - 1.0;
    double v = 0.6 * std::sin(2 * M_PI * freq * n / rate) + 0.4 * noise;
    out[n] = static_cast<float>(v * amplitude);
  }
  return out;
}

struct TrackResult {
  float gain;
  std::vector<uint32_t> histogram;
};

// Feeds a whole track in calls of `call_size` samples (0: one call) and
// closes it; returns the title gain and the title histogram it came from.
TrackResult runTrack(AnalysisState& e, const std::vector<float>& left,
                     const std::vector<float>& right, int channels, size_t call_size = 0) {
  size_t count = left.size();
  size_t step = call_size == 0 ? count : call_size;
  for (size_t pos = 0; pos < count; pos += step) {
    size_t n = std::min(step, count - pos);
    EXPECT_EQ(AnalyzeSamples(e, left.data() + pos, channels == 2 ? right.data() + pos : nullptr,
                             n, channels),
              1);
  }
  TrackResult r;
  r.histogram.assign(e.title_histogram, e.title_histogram + kHistogramBins);
  r.gain = TitleGainAndReset(e);
  return r;
}

uint32_t total(const std::vector<uint32_t>& histogram) {
  uint32_t t = 0;
  for (uint32_t c : histogram) t += c;
  return t;
}

using loudness_test::sameBits;

// One channel (0 left, 1 right) of the first `count` pairs of an engine
// buffer.
std::vector<float> lane(const SamplePair* pairs, int channel, size_t count) {
  std::vector<float> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = pairs[i][channel];
  return out;
}

bool sameBits(const std::vector<float>& a, const float* b) {
  return std::memcmp(a.data(), b, a.size() * sizeof(float)) == 0;
}

// Each test has an engine of its own, fresh: no rate started, histograms
// empty.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(engine_, nullptr); }
  EnginePtr engine_ = newEngine();
  AnalysisState& e = *engine_;
};

TEST_F(EngineTest, WindowLengthsAndRefusedRates) {
  struct Case {
    long rate;
    uint32_t window_length;
    int rate_index;
  };
  const Case cases[] = {{48000, 2400, 0}, {44100, 2205, 1}, {32000, 1600, 2},
                        {24000, 1200, 3}, {22050, 1103, 4}, {16000, 800, 5},
                        {12000, 600, 6},  {11025, 552, 7},  {8000, 400, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    ASSERT_EQ(StartAnalysis(e, c.rate), 1);
    EXPECT_EQ(e.window_length, c.window_length);
    EXPECT_EQ(e.rate_index, c.rate_index);
  }

  // A refused rate clears the filter history but keeps rate, windows and
  // histograms.
  ASSERT_EQ(StartAnalysis(e, 22050), 1);
  std::vector<float> x = signal(3000, 22050, 440, 8000, 1);
  ASSERT_EQ(AnalyzeSamples(e, x.data(), x.data(), x.size(), 2), 1);
  uint32_t windows = total({e.title_histogram,
                            e.title_histogram + kHistogramBins});
  EXPECT_EQ(windows, 2u);  // 3000 samples: two windows of 1103
  uint64_t fill = e.window_fill;
  EXPECT_EQ(fill, 3000u - 2 * 1103u);
  for (long rate : {96000L, 0L, 44101L, -44100L}) {
    SCOPED_TRACE(rate);
    EXPECT_EQ(StartAnalysis(e, rate), 0);
    EXPECT_EQ(e.window_length, 1103u);
    EXPECT_EQ(e.rate_index, 4);
    EXPECT_EQ(e.window_fill, fill);
    EXPECT_EQ(total({e.title_histogram,
                     e.title_histogram + kHistogramBins}),
              windows);
    for (size_t i = 0; i < kFilterHistory; ++i) {
      EXPECT_EQ(e.input[i][0], 0.0f);
      EXPECT_EQ(e.stage2[i][1], 0.0f);
    }
  }
}

TEST_F(EngineTest, DigitalSilenceGivesReferenceLevel) {
  ASSERT_EQ(StartAnalysis(e, 44100), 1);
  std::vector<float> zeros(44100 * 2, 0.0f);
  TrackResult r = runTrack(e, zeros, zeros, 2);
  EXPECT_EQ(r.gain, 64.82f);
  EXPECT_EQ(r.histogram[0], 40u);  // every window in bin 0
  EXPECT_EQ(total(r.histogram), 40u);
}

TEST_F(EngineTest, TrackShorterThanOneWindowHasNoGain) {
  ASSERT_EQ(StartAnalysis(e, 44100), 1);
  std::vector<float> x = signal(2204, 44100, 1000, 10000, 2);
  EXPECT_EQ(runTrack(e, x, x, 2).gain, -24601.0f);
  EXPECT_EQ(AlbumGainSoFar(e), -24601.0f);
  // One more sample completes the window.
  x.push_back(0.0f);
  TrackResult r = runTrack(e, x, x, 2);
  EXPECT_EQ(total(r.histogram), 1u);
  EXPECT_NE(r.gain, -24601.0f);
}

TEST_F(EngineTest, SamplesAfterTheLastWindowAreDropped) {
  ASSERT_EQ(StartAnalysis(e, 8000), 1);
  std::vector<float> x = signal(400 * 7 + 399, 8000, 300, 5000, 3);
  TrackResult r = runTrack(e, x, x, 2);
  EXPECT_EQ(total(r.histogram), 7u);
  EXPECT_EQ(e.window_fill, 0u);
  EXPECT_EQ(e.left_sum, 0.0);
}

// The gain walks down from the top bin until the loudest 5 % (rounded up,
// and one more when the count is a multiple of 20) of the windows are
// covered.
TEST_F(EngineTest, HistogramRuleCountsTheLoudestFivePercent) {
  struct Case {
    uint32_t windows;      // windows in total: all in bin 100 except the two below
    int loudest_bin;       // one window here
    int second_bin;        // one window here
    int expected_bin;
  };
  const Case cases[] = {
      {19, 9000, 8000, 9000},  // upper 1: the loudest window alone
      {20, 9000, 8000, 8000},  // upper 2, not 1: the second window decides
      {21, 9000, 8000, 8000},  // upper ceil(1.05) = 2
      {40, 9000, 8000, 100},   // upper 3: reaches into bin 100
      {39, 9000, 8000, 8000},  // upper ceil(1.95) = 2
      {60, 9000, 8000, 100},   // upper 4
      {2, 11999, 0, 11999},    // upper 1 at the top bin
      {1, 0, 0, 0},            // a single window in bin 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.windows);
    ASSERT_EQ(StartAnalysis(e, 44100), 1);
    uint32_t* h = e.title_histogram;
    if (c.windows == 1) {
      h[c.loudest_bin] = 1;
    } else {
      h[c.loudest_bin] += 1;
      h[c.second_bin] += 1;
      h[100] += c.windows - 2;
    }
    float expected = 64.82f - static_cast<float>(c.expected_bin) / 100.0f;
    EXPECT_EQ(TitleGainAndReset(e), expected);
    EXPECT_EQ(AlbumGainSoFar(e), expected);  // the track moved into the album
  }
}

TEST_F(EngineTest, EmptyHistogramsGiveNoGain) {
  ASSERT_EQ(StartAnalysis(e, 48000), 1);
  EXPECT_EQ(AlbumGainSoFar(e), -24601.0f);
  EXPECT_EQ(TitleGainAndReset(e), -24601.0f);
  EXPECT_EQ(AlbumGainSoFar(e), -24601.0f);
}

TEST_F(EngineTest, AlbumCoversClosedTracksSinceStart) {
  ASSERT_EQ(StartAnalysis(e, 44100), 1);
  std::vector<float> quiet = signal(44100, 44100, 500, 1000, 4);
  std::vector<float> loud = signal(44100, 44100, 500, 20000, 5);
  TrackResult first = runTrack(e, quiet, quiet, 2);
  EXPECT_EQ(AlbumGainSoFar(e), first.gain);
  // Windows of an open track are not part of the album yet.
  ASSERT_EQ(AnalyzeSamples(e, loud.data(), loud.data(), loud.size(), 2), 1);
  EXPECT_EQ(AlbumGainSoFar(e), first.gain);
  float second = TitleGainAndReset(e);
  EXPECT_LT(second, first.gain);
  float album = AlbumGainSoFar(e);
  EXPECT_LE(album, first.gain);
  EXPECT_GE(album, second);
  // A new start empties the album as well.
  ASSERT_EQ(StartAnalysis(e, 44100), 1);
  EXPECT_EQ(AlbumGainSoFar(e), -24601.0f);
}

// Pages wholly inside the engine's two histograms that are mapped.
size_t mappedHistogramPages(AnalysisState& s) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t from = reinterpret_cast<uintptr_t>(s.title_histogram);
  uintptr_t to = reinterpret_cast<uintptr_t>(s.album_histogram + kHistogramBins);
  from = (from + page - 1) / page * page;
  to = to / page * page;
  std::vector<unsigned char> resident((to - from) / page);
  if (mincore(reinterpret_cast<void*>(from), to - from, resident.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char r : resident) n += r & 1;
  return n;
}

// A new engine's start reads none of its histograms: every page it read
// would be mapped to the shared zero page, and its first count would then
// cost a flush on every processor of the process. A later start still
// empties both, an open track's windows too, however the engine's first
// rate was set.
TEST_F(EngineTest, FirstStartLeavesTheHistogramsUnmappedAndARestartEmptiesThem) {
  ASSERT_EQ(StartAnalysis(e, 44100), 1);
  EXPECT_EQ(mappedHistogramPages(e), 0u);
  std::vector<float> x = signal(44100, 44100, 700, 12000, 9);
  TrackResult closed = runTrack(e, x, x, 2);
  ASSERT_NE(closed.gain, -24601.0f);
  EXPECT_GT(mappedHistogramPages(e), 0u);
  ASSERT_EQ(AnalyzeSamples(e, x.data(), x.data(), x.size(), 2), 1);  // left open
  ASSERT_EQ(StartAnalysis(e, 44100), 1);
  EXPECT_EQ(AlbumGainSoFar(e), -24601.0f);
  EXPECT_EQ(TitleGainAndReset(e), -24601.0f);

  // A fresh engine whose rate came from ChangeRate counts windows too.
  EnginePtr other = newEngine();
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(ChangeRate(*other, 44100), 1);
  ASSERT_NE(runTrack(*other, x, x, 2).gain, -24601.0f);
  ASSERT_EQ(AnalyzeSamples(*other, x.data(), x.data(), x.size(), 2), 1);
  ASSERT_EQ(StartAnalysis(*other, 44100), 1);
  EXPECT_EQ(AlbumGainSoFar(*other), -24601.0f);
  EXPECT_EQ(TitleGainAndReset(*other), -24601.0f);
}

std::vector<uint32_t> sum(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  std::vector<uint32_t> out(a);
  for (size_t i = 0; i < out.size(); ++i) out[i] += b[i];
  return out;
}

std::vector<uint32_t> titleOf(const AnalysisState& s) {
  return {s.title_histogram, s.title_histogram + kHistogramBins};
}

std::vector<uint32_t> albumOf(const AnalysisState& s) {
  return {s.album_histogram, s.album_histogram + kHistogramBins};
}

// A change of rate in the middle of a track: a closed track at the first
// rate, then a signal at the first rate that ends inside a window, the
// change, and a signal at the second rate. The windows come out exactly as
// if each piece had been a track on a fresh engine of its own, the added
// histograms being the title and album histograms: the open window at the
// change is dropped, as at the end of a track, and the filters start the
// second rate from silence.
TEST_F(EngineTest, ChangeRateKeepsBothHistogramsAndRestartsTheFilters) {
  struct Case {
    long from, to;
    int channels;
    size_t call_size;
  };
  const Case cases[] = {{44100, 48000, 2, 1152}, {44100, 48000, 1, 1152}, {48000, 22050, 2, 7},
                        {22050, 44100, 1, 4096}, {8000, 32000, 2, 576},   {44100, 44100, 2, 1152}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to) + ", " +
                 std::to_string(c.channels) + " channels");
    std::vector<float> earlier = signal(c.from + 17, c.from, 300, 4000, 21);
    std::vector<float> xl = signal(c.from * 2 + c.from / 40, c.from, 997, 25000, 22);
    std::vector<float> xr = signal(xl.size(), c.from, 211, 9000, 23);
    std::vector<float> yl = signal(c.to * 3 / 2 + 5, c.to, 440, 2000, 24);
    std::vector<float> yr = signal(yl.size(), c.to, 97, 700, 25);

    // Each piece on a fresh engine.
    EnginePtr fresh = newEngine();
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(StartAnalysis(*fresh, c.from), 1);
    std::vector<uint32_t> h_earlier = runTrack(*fresh, earlier, earlier, 1).histogram;
    ASSERT_EQ(StartAnalysis(*fresh, c.from), 1);
    std::vector<uint32_t> h_x = runTrack(*fresh, xl, xr, c.channels, c.call_size).histogram;
    ASSERT_EQ(StartAnalysis(*fresh, c.to), 1);
    for (size_t pos = 0; pos < yl.size(); pos += c.call_size) {
      size_t n = std::min(c.call_size, yl.size() - pos);
      ASSERT_EQ(AnalyzeSamples(*fresh, &yl[pos], &yr[pos], n, c.channels), 1);
    }
    std::unique_ptr<AnalysisState> y_alone(new AnalysisState(*fresh));
    std::vector<uint32_t> h_y = titleOf(*fresh);
    ASSERT_GT(total(h_earlier), 10u);
    ASSERT_GT(total(h_x), 30u);
    ASSERT_GT(total(h_y), 20u);

    // All on one engine, the rate changed in the middle of the second track.
    ASSERT_EQ(StartAnalysis(e, c.from), 1);
    runTrack(e, earlier, earlier, 1);
    for (size_t pos = 0; pos < xl.size(); pos += c.call_size) {
      size_t n = std::min(c.call_size, xl.size() - pos);
      ASSERT_EQ(AnalyzeSamples(e, &xl[pos], &xr[pos], n, c.channels), 1);
    }
    ASSERT_GT(e.window_fill, 0u);  // a window is open at the change
    ASSERT_EQ(titleOf(e), h_x);
    ASSERT_EQ(albumOf(e), h_earlier);

    ASSERT_EQ(ChangeRate(e, c.to), 1);
    EXPECT_EQ(titleOf(e), h_x);
    EXPECT_EQ(albumOf(e), h_earlier);
    EXPECT_EQ(e.window_length, static_cast<uint32_t>(std::ceil(c.to * 0.05)));
    EXPECT_EQ(e.rate_index, y_alone->rate_index);
    EXPECT_EQ(e.window_fill, 0u);
    EXPECT_EQ(e.left_sum, 0.0);
    EXPECT_EQ(e.right_sum, 0.0);
    for (size_t i = 0; i < kFilterHistory; ++i) {
      for (int ch = 0; ch < 2; ++ch) {
        EXPECT_EQ(e.input[i][ch], 0.0f);
        EXPECT_EQ(e.stage1[i][ch], 0.0f);
        EXPECT_EQ(e.stage2[i][ch], 0.0f);
      }
    }

    for (size_t pos = 0; pos < yl.size(); pos += c.call_size) {
      size_t n = std::min(c.call_size, yl.size() - pos);
      ASSERT_EQ(AnalyzeSamples(e, &yl[pos], &yr[pos], n, c.channels), 1);
    }
    // The filters ran from the same silence as on the fresh engine: every
    // output and sum of the open window has the same bits.
    EXPECT_EQ(e.window_fill, y_alone->window_fill);
    EXPECT_EQ(e.left_sum, y_alone->left_sum);
    EXPECT_EQ(e.right_sum, y_alone->right_sum);
    size_t used = kFilterHistory + e.window_fill;
    EXPECT_EQ(std::memcmp(e.stage1, y_alone->stage1, used * sizeof(SamplePair)), 0);
    EXPECT_EQ(std::memcmp(e.stage2, y_alone->stage2, used * sizeof(SamplePair)), 0);
    EXPECT_EQ(std::memcmp(e.input, y_alone->input, sizeof e.input), 0);

    std::vector<uint32_t> title = sum(h_x, h_y);
    EXPECT_EQ(titleOf(e), title);
    EXPECT_TRUE(sameBits(TitleGainAndReset(e), gainFromHistogram(title.data())));
    std::vector<uint32_t> album = sum(h_earlier, title);
    EXPECT_EQ(albumOf(e), album);
    EXPECT_TRUE(sameBits(AlbumGainSoFar(e), gainFromHistogram(album.data())));
  }
}

// A rate outside the table: the filters are reset, and nothing else changes.
TEST_F(EngineTest, ChangeRateRefusesAnUnknownRate) {
  ASSERT_EQ(StartAnalysis(e, 44100), 1);
  std::vector<float> x = signal(44100, 44100, 440, 9000, 26);
  runTrack(e, x, x, 2);
  ASSERT_EQ(AnalyzeSamples(e, x.data(), x.data(), 3000, 2), 1);
  std::unique_ptr<AnalysisState> before(new AnalysisState(e));
  for (long rate : {96000L, 0L, 44101L}) {
    SCOPED_TRACE(rate);
    EXPECT_EQ(ChangeRate(e, rate), 0);
    EXPECT_EQ(e.rate_index, before->rate_index);
    EXPECT_EQ(e.window_length, before->window_length);
    EXPECT_EQ(e.window_fill, before->window_fill);
    EXPECT_EQ(e.left_sum, before->left_sum);
    EXPECT_EQ(titleOf(e), titleOf(*before));
    EXPECT_EQ(albumOf(e), albumOf(*before));
    for (size_t i = 0; i < kFilterHistory; ++i) {
      EXPECT_EQ(e.input[i][0], 0.0f);
      EXPECT_EQ(e.stage1[i][1], 0.0f);
      EXPECT_EQ(e.stage2[i][0], 0.0f);
    }
  }
}

// The process-wide form works on the engine of the process-wide operations.
TEST(ProcessWideEngine, ChangeRateKeepsTheAlbum) {
  std::vector<float> x = signal(44100, 44100, 440, 9000, 27);
  ASSERT_EQ(StartAnalysis(44100), 1);
  ASSERT_EQ(AnalyzeSamples(x.data(), nullptr, x.size(), 1), 1);
  float title = TitleGainAndReset();
  ASSERT_NE(title, -24601.0f);
  ASSERT_EQ(ChangeRate(48000), 1);
  EXPECT_EQ(processEngine().window_length, 2400u);
  EXPECT_TRUE(sameBits(AlbumGainSoFar(), title));
  ASSERT_EQ(StartAnalysis(48000), 1);  // the start empties it, as before
  EXPECT_EQ(AlbumGainSoFar(), -24601.0f);
}

TEST_F(EngineTest, CallSizesDoNotChangeTheResult) {
  for (long rate : {44100L, 8000L}) {
    SCOPED_TRACE(rate);
    size_t count = static_cast<size_t>(rate) * 3 + 123;
    std::vector<float> l = signal(count, rate, 997, 12000, 6);
    std::vector<float> r = signal(count, rate, 211, 7000, 7);
    ASSERT_EQ(StartAnalysis(e, rate), 1);
    TrackResult whole = runTrack(e, l, r, 2);
    ASSERT_GT(total(whole.histogram), 50u);
    for (size_t call_size : {1, 7, 10, 11, 4096, 1152}) {
      SCOPED_TRACE(call_size);
      TrackResult cut = runTrack(e, l, r, 2, call_size);
      EXPECT_TRUE(sameBits(cut.gain, whole.gain));
      EXPECT_EQ(cut.histogram, whole.histogram);
    }
  }
}

TEST_F(EngineTest, MonoEqualsIdenticalStereo) {
  ASSERT_EQ(StartAnalysis(e, 22050), 1);
  std::vector<float> x = signal(22050 * 2, 22050, 700, 15000, 8);
  std::vector<float> garbage(x.size(), 12345.0f);
  TrackResult stereo = runTrack(e, x, x, 2, 1152);
  // The right array of a mono call is never read.
  size_t count = x.size();
  for (size_t pos = 0; pos < count; pos += 1152) {
    size_t n = std::min<size_t>(1152, count - pos);
    ASSERT_EQ(AnalyzeSamples(e, x.data() + pos, garbage.data() + pos, n, 1), 1);
  }
  std::vector<uint32_t> mono_hist(e.title_histogram,
                                  e.title_histogram + kHistogramBins);
  float mono = TitleGainAndReset(e);
  EXPECT_TRUE(sameBits(mono, stereo.gain));
  EXPECT_EQ(mono_hist, stereo.histogram);
}

TEST_F(EngineTest, BadChannelCountIsRefusedWithoutChange) {
  ASSERT_EQ(StartAnalysis(e, 44100), 1);
  std::vector<float> x = signal(5000, 44100, 440, 9000, 9);
  ASSERT_EQ(AnalyzeSamples(e, x.data(), x.data(), x.size(), 2), 1);
  std::unique_ptr<AnalysisState> before(new AnalysisState(e));
  for (int channels : {3, 0, -1}) {
    SCOPED_TRACE(channels);
    EXPECT_EQ(AnalyzeSamples(e, x.data(), x.data(), 100, channels), 0);
    EXPECT_EQ(std::memcmp(before.get(), &e, sizeof(AnalysisState)), 0);
    // count 0 succeeds whatever the channel count and changes nothing.
    EXPECT_EQ(AnalyzeSamples(e, nullptr, nullptr, 0, channels), 1);
    EXPECT_EQ(std::memcmp(before.get(), &e, sizeof(AnalysisState)), 0);
  }
}

// A new engine has no rate yet.
TEST_F(EngineTest, NoStartedRateIsRefused) {
  std::vector<float> x(3000, 1.0f);
  EXPECT_EQ(AnalyzeSamples(e, x.data(), x.data(), x.size(), 2), 0);
  EXPECT_EQ(AnalyzeSamples(e, x.data(), nullptr, x.size(), 1), 0);
  EXPECT_EQ(e.window_fill, 0u);
  EXPECT_EQ(TitleGainAndReset(e), -24601.0f);
}

// ---------------------------------------------------------------------------
// A plain transcription of the engine's algorithm, written for clarity and
// not for speed: each stage over the whole chunk in turn, one channel at a
// time, mono copied into a real right channel. The engine must agree with it
// bit for bit, whatever its loop layout.

struct Reference {
  const float* yb;
  const float* ya;
  const float* bb;
  const float* ba;
  uint32_t window_length = 0;
  uint64_t window_fill = 0;
  double lsum = 0, rsum = 0;
  float lin[20] = {}, rin[20] = {};
  std::vector<float> l1 = std::vector<float>(2410), r1 = l1, l2 = l1, r2 = l1;
  std::vector<uint32_t> hist = std::vector<uint32_t>(12000);

  static void stage(const float* x, float* y, size_t n, const float* b, const float* a,
                    int order) {
    for (ptrdiff_t i = 0; i < static_cast<ptrdiff_t>(n); ++i) {
      double t = b[0] * x[i];
      for (int k = 1; k <= order; ++k) {
        // Signed: the first outputs reach back into the history before x, y.
        float p = b[k] * x[i - k];
        float q = a[k] * y[i - k];
        float d = p - q;
        t += d;
      }
      y[i] = static_cast<float>(t);
    }
  }

  void analyze(const float* left, const float* right, size_t count, int channels) {
    if (channels == 1) right = left;
    size_t m = std::min<size_t>(count, 10);
    std::memcpy(lin + 10, left, m * 4);
    std::memcpy(rin + 10, right, m * 4);
    size_t remaining = count, pos = 0;
    while (remaining > 0) {
      size_t chunk = std::min<size_t>(window_length - window_fill, remaining);
      const float *xl, *xr;
      if (pos < 10) {
        xl = lin + 10 + pos;
        xr = rin + 10 + pos;
        chunk = std::min(chunk, 10 - pos);
      } else {
        xl = left + pos;
        xr = right + pos;
      }
      size_t o = 10 + window_fill;
      stage(xl, &l1[o], chunk, yb, ya, 10);
      stage(xr, &r1[o], chunk, yb, ya, 10);
      stage(&l1[o], &l2[o], chunk, bb, ba, 2);
      stage(&r1[o], &r2[o], chunk, bb, ba, 2);
      for (size_t i = 0; i < chunk; ++i) {
        lsum += l2[o + i] * l2[o + i];
        rsum += r2[o + i] * r2[o + i];
      }
      remaining -= chunk;
      pos += chunk;
      window_fill += chunk;
      if (window_fill == window_length) {
        double ms = ((lsum + rsum) / window_length) * 0.5 + 1e-37;
        double level = std::trunc(1000 * std::log10(ms));
        int bin = level < 0 ? 0 : level > 11999 ? 11999 : static_cast<int>(level);
        hist[bin] += 1;
        lsum = rsum = 0;
        for (auto* buf : {&l1, &r1, &l2, &r2}) {
          std::copy(buf->begin() + window_length, buf->begin() + window_length + 10,
                    buf->begin());
        }
        window_fill = 0;
      }
    }
    for (auto [hist_buf, samples] : {std::pair<float*, const float*>{lin, left}, {rin, right}}) {
      if (count < 10) {
        std::memmove(hist_buf, hist_buf + count, (10 - count) * 4);
        std::memcpy(hist_buf + 10 - count, samples, count * 4);
      } else {
        std::memcpy(hist_buf, samples + count - 10, 40);
      }
    }
  }
};

TEST_F(EngineTest, AgreesBitForBitWithPlainTranscription) {
  // Calls of irregular sizes, mono calls in between stereo ones (so that the
  // two channels' filter states differ when a mono call begins), several
  // tracks per rate.
  const size_t sizes[] = {1152, 1, 9, 10, 11, 2205, 2206, 3, 4096, 576, 0, 2399, 2400, 2401};
  for (int rate_index : {0, 1, 5, 7}) {
    const long rates[] = {48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    long rate = rates[rate_index];
    SCOPED_TRACE(rate);
    ASSERT_EQ(StartAnalysis(e, rate), 1);
    Reference ref;
    ref.yb = yule_b[rate_index];
    ref.ya = yule_a[rate_index];
    ref.bb = butterworth_b[rate_index];
    ref.ba = butterworth_a[rate_index];
    ref.window_length = e.window_length;
    std::vector<float> l = signal(rate * 2, rate, 441, 20000, 11);
    std::vector<float> r = signal(rate * 2, rate, 97, 3000, 12);
    for (int track = 0; track < 2; ++track) {
      size_t pos = 0;
      for (size_t call = 0; pos < l.size(); ++call) {
        size_t n = std::min(sizes[call % std::size(sizes)], l.size() - pos);
        int channels = (call / 3) % 2 == 0 ? 2 : 1;
        ASSERT_EQ(AnalyzeSamples(e, &l[pos], &r[pos], n, channels), 1);
        ref.analyze(&l[pos], &r[pos], n, channels);
        pos += n;
      }
      std::vector<uint32_t> engine_hist(e.title_histogram,
                                        e.title_histogram + kHistogramBins);
      EXPECT_EQ(engine_hist, ref.hist);
      EXPECT_EQ(e.left_sum, ref.lsum);
      EXPECT_EQ(e.right_sum, ref.rsum);
      EXPECT_EQ(e.window_fill, ref.window_fill);
      size_t used = 10 + ref.window_fill;
      EXPECT_TRUE(sameBits(lane(e.stage2, 0, used), ref.l2.data()));
      EXPECT_TRUE(sameBits(lane(e.stage2, 1, used), ref.r2.data()));
      EXPECT_TRUE(sameBits(lane(e.stage1, 0, used), ref.l1.data()));
      EXPECT_TRUE(sameBits(lane(e.stage1, 1, used), ref.r1.data()));
      EXPECT_TRUE(sameBits(lane(e.input, 0, 10), ref.lin));
      EXPECT_TRUE(sameBits(lane(e.input, 1, 10), ref.rin));
      EXPECT_GT(total(ref.hist), 30u);
      TitleGainAndReset(e);
      ref = Reference{ref.yb, ref.ya, ref.bb, ref.ba, ref.window_length};
    }
  }
}

// ---------------------------------------------------------------------------
// A window's bin from the table of thresholds, against the formula it
// replaces: 1000 * log10(ms) truncated and clamped, with x86-64 glibc's
// log10 as the reference.

TEST(WindowLevel, SpecialValues) {
  const struct {
    double ms;
    int level;
  } cases[] = {
      {std::nan(""), 0},
      {-1.0, 0},
      {0.0, 0},
      {1e-37, 0},
      {1.0, 0},
      {std::pow(10.0, 0.0005), 0},
      {std::pow(10.0, 0.0015), 1},
      {1e6, 6000},  // log10 is exact there, and so is the threshold
      {std::pow(10.0, 11.9985), 11998},
      {std::pow(10.0, 11.9995), 11999},
      {1e13, 11999},
      {std::numeric_limits<double>::max(), 11999},
      {std::numeric_limits<double>::infinity(), 11999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(windowLevel(c.ms), c.level);
  }
}

// In the middle of every bin the last bit of any log10 or pow cannot matter,
// so this holds on every processor and C library: the table is there whole
// and in order.
TEST(WindowLevel, EveryBinFromItsMiddle) {
  for (int b = 0; b < static_cast<int>(kHistogramBins) - 1; ++b) {
    double middle = std::pow(10.0, (b + 0.5) / 1000.0);
    ASSERT_EQ(windowLevel(middle), b) << middle;
  }
}

#if defined(__x86_64__) && defined(__GLIBC__)
int formulaLevel(double ms) {
  double scaled = 1000.0 * std::log10(ms);
  if (scaled >= static_cast<double>(kHistogramBins - 1)) return static_cast<int>(kHistogramBins - 1);
  if (scaled > 0.0) return static_cast<int>(scaled);
  return 0;
}

uint64_t bitsOf(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

double doubleOf(uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

#endif

// Each threshold as the formula finds it (by bisection over the doubles,
// which are ordered like their bits), and the doubles just below, at and
// above it; then values spread over the whole range. Only on x86-64 with
// glibc, whose log10 the table was made with.
TEST(WindowLevel, EveryEdgeAgreesWithTheLog10Formula) {
#if defined(__x86_64__) && defined(__GLIBC__)
  for (int b = 1; b < static_cast<int>(kHistogramBins); ++b) {
    uint64_t lo = bitsOf(std::pow(10.0, (b - 0.5) / 1000.0));
    uint64_t hi = bitsOf(std::pow(10.0, (b + 0.5) / 1000.0));
    ASSERT_LT(formulaLevel(doubleOf(lo)), b);
    ASSERT_GE(formulaLevel(doubleOf(hi)), b);
    while (hi - lo > 1) {
      uint64_t mid = lo + (hi - lo) / 2;
      if (formulaLevel(doubleOf(mid)) >= b) {
        hi = mid;
      } else {
        lo = mid;
      }
    }
    for (uint64_t near = hi - 2; near <= hi + 2; ++near) {
      double ms = doubleOf(near);
      ASSERT_EQ(windowLevel(ms), formulaLevel(ms)) << "bin " << b << " at " << ms;
    }
    ASSERT_EQ(windowLevel(doubleOf(hi)), b);
    ASSERT_EQ(windowLevel(doubleOf(hi - 1)), b - 1);
  }
  uint32_t state = 7;
  for (int i = 0; i < 2000000; ++i) {
    state = state * 1664525u + 1013904223u;
    uint32_t other = state * 22695477u + 1u;
    // Mean squares from 1e-37 (silence) to 1e13 (beyond the top bin),
    // evenly in the exponent.
    double ms = std::pow(10.0, -37.0 + 50.0 * (static_cast<double>(state) / 4294967296.0)) *
                (1.0 + static_cast<double>(other) * 0x1p-52);
    ASSERT_EQ(windowLevel(ms), formulaLevel(ms)) << ms;
  }
#else
  GTEST_SKIP() << "the reference is x86-64 glibc's log10";
#endif
}

}  // namespace
