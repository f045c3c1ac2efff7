// Every filter path against the portable one, on the same inputs: one
// engine, two side by side and four side by side (AVX2 lanes, or two pairs)
// must end up in exactly the state each engine reaches when it is fed alone
// on the portable path: every output, sum and histogram bit for bit.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "loudness/engine_internal.h"
#include "loudness/filter_lanes.h"
#include "loudness/loudness.h"
#include "loudness_test_support.h"

namespace {

using loudness_test::decodeWhole;
using loudness_test::fixturePath;
using loudness_test::readFile;

// One engine's input: its rate and the calls it gets, as interleaved pairs.
struct Feed {
  std::string label;
  long rate;
  std::vector<std::vector<float>> calls;
};

uint32_t next(uint32_t& state) { return state = state * 1664525u + 1013904223u; }

// Noise of the given amplitude in calls whose sizes cycle through `sizes`.
Feed noise(const std::string& label, long rate, float amplitude, std::vector<size_t> sizes,
           size_t total, uint32_t seed) {
  Feed feed{label, rate, {}};
  uint32_t state = seed;
  size_t made = 0;
  for (size_t c = 0; made < total; ++c) {
    size_t n = sizes[c % sizes.size()];
    std::vector<float> call(2 * n);
    for (float& v : call) {
      v = amplitude * (static_cast<float>(next(state) >> 8) / 8388608.0f - 1.0f);
    }
    feed.calls.push_back(call);
    made += n;
  }
  return feed;
}

// A fixture's decoded frames, one call per frame (a mono frame twice).
Feed fixture(const std::string& name) {
  loudness_test::DecodedStream d = decodeWhole(readFile(fixturePath(name)));
  Feed feed{name, static_cast<long>(d.rate), {}};
  for (size_t i = 0; i < d.left_frames.size(); ++i) {
    const std::vector<float>& l = d.left_frames[i];
    const std::vector<float>& r = d.right_frames[i].empty() ? l : d.right_frames[i];
    std::vector<float> call(2 * l.size());
    for (size_t k = 0; k < l.size(); ++k) {
      call[2 * k] = l[k];
      call[2 * k + 1] = r[k];
    }
    feed.calls.push_back(call);
  }
  return feed;
}

EnginePtr freshEngine(long rate) {
  EnginePtr s = newEngine();
  EXPECT_TRUE(s);
  EXPECT_EQ(StartAnalysis(*s, rate), 1);
  return s;
}

// Each feed alone, on the one-engine filter.
EnginePtr alone(const Feed& feed) {
  EnginePtr s = freshEngine(feed.rate);
  for (const std::vector<float>& call : feed.calls) {
    PairFeed pf;
    openFeed(*s, pf, call.data(), call.size() / 2);
    finishFeed(*s, pf);
    EXPECT_EQ(pf.result, 1);
  }
  return s;
}

// Four feeds together: four at once while all four have a call open, then
// each of the rest on its own.
void together(const Feed* const feeds[4], EnginePtr out[4]) {
  AnalysisState* engines[4];
  PairFeed pf[4];
  PairFeed* pfp[4];
  size_t next_call[4] = {0, 0, 0, 0};
  for (int f = 0; f < 4; ++f) {
    out[f] = freshEngine(feeds[f]->rate);
    engines[f] = out[f].get();
    pfp[f] = &pf[f];
  }
  for (;;) {
    bool all_open = true;
    for (int f = 0; f < 4; ++f) {
      while (!pf[f].open && next_call[f] < feeds[f]->calls.size()) {
        const std::vector<float>& call = feeds[f]->calls[next_call[f]++];
        openFeed(*engines[f], pf[f], call.data(), call.size() / 2);
      }
      if (!pf[f].open) all_open = false;
    }
    if (!all_open) break;
    runFourFeeds(engines, pfp);
    for (int f = 0; f < 4; ++f) EXPECT_EQ(pf[f].result, 1);
  }
  for (int f = 0; f < 4; ++f) {
    for (;;) {
      finishFeed(*engines[f], pf[f]);
      if (next_call[f] >= feeds[f]->calls.size()) break;
      const std::vector<float>& call = feeds[f]->calls[next_call[f]++];
      openFeed(*engines[f], pf[f], call.data(), call.size() / 2);
    }
  }
}

std::vector<Feed> feeds() {
  std::vector<Feed> out;
  out.push_back(fixture("s44_stereo.mp3"));
  out.push_back(fixture("s48_mono.mp3"));
  out.push_back(fixture("loud44.mp3"));
  out.push_back(fixture("s8_mono.mp3"));
  out.push_back(fixture("s22_stereo.mp3"));
  out.push_back(fixture("silence44.mp3"));
  out.push_back(noise("noise 44.1 kHz, calls of 1..13", 44100, 30000.0f, {1, 7, 10, 11, 13, 3}, 9000, 1));
  out.push_back(noise("noise 48 kHz, calls of 4096", 48000, 32768.0f, {4096}, 20000, 2));
  out.push_back(noise("noise 16 kHz, calls of 1152 and 9", 16000, 200.0f, {1152, 9}, 12000, 3));
  out.push_back(noise("tiny noise 11.025 kHz (subnormal outputs)", 11025, 1e-38f, {576, 1}, 8000, 4));
  out.push_back(noise("full-scale overload 32 kHz", 32000, 262144.0f, {1152}, 10000, 5));
  out.push_back(noise("noise 12 kHz, one long call", 12000, 1000.0f, {7000}, 7000, 6));
  return out;
}

// Everything of an engine that later samples or figures depend on: the
// rate, the window, the sums, the histograms, the input history and the ten
// outputs of each stage before the next one (the stage buffers' other
// positions hold outputs that nothing reads again).
void expectSameEngine(const AnalysisState& expected, const AnalysisState& got) {
  EXPECT_EQ(got.rate_index, expected.rate_index);
  EXPECT_EQ(got.window_length, expected.window_length);
  ASSERT_EQ(got.window_fill, expected.window_fill);
  EXPECT_EQ(std::memcmp(&got.left_sum, &expected.left_sum, sizeof got.left_sum), 0);
  EXPECT_EQ(std::memcmp(&got.right_sum, &expected.right_sum, sizeof got.right_sum), 0);
  EXPECT_EQ(std::memcmp(got.input, expected.input, kFilterHistory * sizeof(SamplePair)), 0)
      << "input history";
  const size_t live = got.window_fill;
  const size_t bytes = kFilterHistory * sizeof(SamplePair);
  EXPECT_EQ(std::memcmp(got.stage1 + live, expected.stage1 + live, bytes), 0) << "stage 1";
  EXPECT_EQ(std::memcmp(got.stage2 + live, expected.stage2 + live, bytes), 0) << "stage 2";
  EXPECT_EQ(std::memcmp(got.title_histogram, expected.title_histogram,
                        sizeof got.title_histogram), 0) << "title histogram";
  EXPECT_EQ(std::memcmp(got.album_histogram, expected.album_histogram,
                        sizeof got.album_histogram), 0) << "album histogram";
}

// The engines of every feed fed alone on the portable path.
std::vector<EnginePtr> portableAlone(const std::vector<Feed>& all) {
  EXPECT_TRUE(useFilterPath(FilterPath::kPortable));
  std::vector<EnginePtr> out;
  for (const Feed& f : all) out.push_back(alone(f));
  useBestFilterPath();
  return out;
}

class FilterPathTest : public ::testing::TestWithParam<FilterPath> {
 protected:
  void SetUp() override {
    if (!filterPathAvailable(GetParam())) {
      GTEST_SKIP() << "this build or processor has no " << filterPathName(GetParam()) << " path";
    }
  }
  void TearDown() override { useBestFilterPath(); }
};

TEST_P(FilterPathTest, OneEngineMatchesThePortablePath) {
  std::vector<Feed> all = feeds();
  std::vector<EnginePtr> expected = portableAlone(all);
  ASSERT_TRUE(useFilterPath(GetParam()));
  EXPECT_EQ(filterPathInUse(), GetParam());
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].label);
    EnginePtr got = alone(all[i]);
    expectSameEngine(*expected[i], *got);
  }
}

// Two engines side by side (runFeeds), each feed beside another one that
// starts and ends elsewhere.
TEST_P(FilterPathTest, TwoEnginesMatchThePortablePath) {
  std::vector<Feed> all = feeds();
  std::vector<EnginePtr> expected = portableAlone(all);
  ASSERT_TRUE(useFilterPath(GetParam()));
  const size_t n = all.size();
  for (size_t i = 0; i < n; ++i) {
    const size_t pick[2] = {i, (i + 5) % n};
    const Feed* two[2] = {&all[pick[0]], &all[pick[1]]};
    EnginePtr got[2] = {freshEngine(two[0]->rate), freshEngine(two[1]->rate)};
    PairFeed pf[2];
    size_t next_call[2] = {0, 0};
    for (;;) {
      for (int f = 0; f < 2; ++f) {
        while (!pf[f].open && next_call[f] < two[f]->calls.size()) {
          const std::vector<float>& call = two[f]->calls[next_call[f]++];
          openFeed(*got[f], pf[f], call.data(), call.size() / 2);
        }
      }
      if (!pf[0].open || !pf[1].open) break;
      runFeeds(*got[0], pf[0], *got[1], pf[1]);
    }
    for (int f = 0; f < 2; ++f) {
      for (;;) {
        finishFeed(*got[f], pf[f]);
        if (next_call[f] >= two[f]->calls.size()) break;
        const std::vector<float>& call = two[f]->calls[next_call[f]++];
        openFeed(*got[f], pf[f], call.data(), call.size() / 2);
      }
      SCOPED_TRACE(two[f]->label + " as engine " + std::to_string(f));
      expectSameEngine(*expected[pick[f]], *got[f]);
    }
  }
}

TEST_P(FilterPathTest, FourEnginesMatchThePortablePath) {
  std::vector<Feed> all = feeds();
  std::vector<EnginePtr> expected = portableAlone(all);
  ASSERT_TRUE(useFilterPath(GetParam()));
  EXPECT_EQ(fourEngineFilterInUse(),
            GetParam() == FilterPath::kAvx2 || GetParam() == FilterPath::kAvx512);
  // The inputs reach what they are here for: closed windows everywhere.
  for (size_t i = 0; i < all.size(); ++i) {
    uint64_t windows = 0;
    for (uint32_t c : expected[i]->title_histogram) windows += c;
    EXPECT_GT(windows, 0u) << all[i].label;
  }
  // Each feed in each of the four lanes, beside three others that start
  // and end at other places.
  const size_t n = all.size();
  for (size_t i = 0; i < n; ++i) {
    for (size_t shift = 1; shift <= 3; ++shift) {
      size_t pick[4] = {i, (i + shift) % n, (i + 2 * shift + 1) % n, (i + 3 * shift + 2) % n};
      const Feed* four[4];
      for (int f = 0; f < 4; ++f) four[f] = &all[pick[f]];
      EnginePtr got[4];
      together(four, got);
      for (int f = 0; f < 4; ++f) {
        SCOPED_TRACE(all[pick[f]].label + " in lane " + std::to_string(f));
        expectSameEngine(*expected[pick[f]], *got[f]);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, FilterPathTest,
                         ::testing::Values(FilterPath::kPortable, FilterPath::kSse2,
                                           FilterPath::kAvx2, FilterPath::kAvx512),
                         [](const ::testing::TestParamInfo<FilterPath>& info) {
                           return std::string(filterPathName(info.param));
                         });

}  // namespace
