// Two, three or four files measured side by side on one thread must come
// out exactly as each file measured by itself: figures, histograms, rates
// and held text, on every filter path, against each file measured alone on
// the portable path.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "loudness/engine_internal.h"
#include "loudness/filter_lanes.h"
#include "loudness/loudness.h"
#include "loudness/measure_internal.h"
#include "loudness_test_support.h"
#include "track_checks.h"

namespace {

using loudness_test::fixturePath;
using loudness_test::joined;
using loudness_test::readFile;
using loudness_test::streamOf;

using loudness_test::expectSameTrack;
using loudness_test::sameBits;

// Offsets of the frames of a clean MPEG-1 Layer III stream (44.1/48/32 kHz).
std::vector<size_t> frameOffsets(const std::vector<unsigned char>& d) {
  static const int kbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  static const int rates[3] = {44100, 48000, 32000};
  std::vector<size_t> out;
  size_t pos = 0;
  while (pos + 4 <= d.size() && d[pos] == 0xFF && (d[pos + 1] & 0xFE) == 0xFA) {
    int bitrate = d[pos + 2] >> 4, rate = (d[pos + 2] >> 2) & 3;
    if (bitrate == 0 || bitrate == 15 || rate == 3) break;
    out.push_back(pos);
    pos += 144000u * kbps[bitrate] / rates[rate] + ((d[pos + 2] >> 1) & 1);
  }
  return out;
}

// s44_stereo with a forbidden bit rate in `frames` frame headers, every
// second one from the third frame on.
std::vector<unsigned char> garbled(size_t frames) {
  std::vector<unsigned char> d = readFile(fixturePath("s44_stereo.mp3"));
  std::vector<size_t> offsets = frameOffsets(d);
  for (size_t k = 0; k < frames && 2 + 2 * k < offsets.size(); ++k) d[offsets[2 + 2 * k] + 2] |= 0xF0;
  return d;
}

struct Input {
  std::string label;
  std::vector<unsigned char> bytes;
  uint64_t limit;
};

std::vector<Input> inputs() {
  std::vector<Input> out;
  const char* names[] = {"s44_stereo.mp3", "s48_mono.mp3",  "s32_stereo.mp3", "s22_stereo.mp3",
                         "s24_mono.mp3",   "s16_stereo.mp3", "s11_mono.mp3",  "s12_stereo.mp3",
                         "s8_mono.mp3",    "short44.mp3",    "silence44.mp3", "loud44.mp3"};
  for (const char* name : names) out.push_back({name, readFile(fixturePath(name)), 0});
  out.push_back({"rate change 44.1 to 48 mono", joined({"loud44.mp3", "s48_mono.mp3"}), 0});
  out.push_back({"rates 22.05, 8 mono, 44.1", joined({"s22_stereo.mp3", "s8_mono.mp3", "s44_stereo.mp3"}), 0});
  out.push_back({"garbled, 12 headers", garbled(12), 0});
  out.push_back({"garbled, 1 header", garbled(1), 0});
  std::vector<unsigned char> noise(40000);
  uint32_t state = 7;
  for (unsigned char& c : noise) c = static_cast<unsigned char>((state = state * 1103515245u + 12345u) >> 16);
  out.push_back({"noise", noise, 0});
  out.push_back({"empty", {}, 0});
  std::vector<unsigned char> s44 = readFile(fixturePath("s44_stereo.mp3"));
  out.push_back({"s44 with a limit", s44, s44.size() - 5000});
  return out;
}

TrackMeasurement alone(const Input& input) {
  FilePtr f = streamOf(input.bytes);
  TrackMeasurement track;
  measureTrack(f.get(), input.limit, track);
  return track;
}

struct DoneLog {
  std::vector<const TrackMeasurement*> order;
};

void noteDone(void* context, TrackMeasurement& track) {
  static_cast<DoneLog*>(context)->order.push_back(&track);
}

class PairMeasureTest : public ::testing::Test {};

TEST_F(PairMeasureTest, EveryPairMatchesTheFilesMeasuredAlone) {
  std::vector<Input> all = inputs();
  std::vector<TrackMeasurement> expected;
  for (const Input& input : all) expected.push_back(alone(input));
  // The inputs do what they are here for.
  EXPECT_TRUE(expected[12].rate_changed);
  EXPECT_TRUE(expected[13].rate_changed);
  EXPECT_GE(expected[14].error_count, 25u);
  EXPECT_GT(expected[15].error_count, 0u);
  EXPECT_NE(expected[14].messages.find("decoding error 0x0103"), std::string::npos);

  for (size_t i = 0; i < all.size(); ++i) {
    for (size_t j = 0; j < all.size(); ++j) {
      SCOPED_TRACE(all[i].label + " with " + all[j].label);
      FilePtr fa = streamOf(all[i].bytes);
      FilePtr fb = streamOf(all[j].bytes);
      TrackMeasurement a, b;
      DoneLog log;
      ::testing::internal::CaptureStderr();
      measureTrackPair(fa.get(), all[i].limit, a, fb.get(), all[j].limit, b, noteDone, &log);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
      ASSERT_EQ(log.order.size(), 2u);
      EXPECT_NE(log.order[0], log.order[1]);
      expectSameTrack(expected[i], a);
      expectSameTrack(expected[j], b);
    }
  }
}

// In direct mode the text goes out at once, each file's rate warning judged
// against the rate its caller gives. The first file's warning comes at its
// first frame, which is decoded before anything of the second file.
TEST_F(PairMeasureTest, DirectTracksWriteWhatTheyWriteAlone) {
  std::vector<unsigned char> first = readFile(fixturePath("s48_mono.mp3"));
  std::vector<unsigned char> second = garbled(3);
  auto direct = [](TrackMeasurement& t) {
    t.direct = true;
    t.direct_previous_rate = 32000;
  };
  std::string expected;
  for (const std::vector<unsigned char>* bytes : {&first, &second}) {
    FilePtr f = streamOf(*bytes);
    TrackMeasurement t;
    direct(t);
    ::testing::internal::CaptureStderr();
    measureTrack(f.get(), 0, t);
    expected += ::testing::internal::GetCapturedStderr();
  }
  ASSERT_EQ(expected.rfind(kRateWarning, 0), 0u);
  ASSERT_NE(expected.find("decoding error"), std::string::npos);
  FilePtr fa = streamOf(first);
  FilePtr fb = streamOf(second);
  TrackMeasurement a, b;
  direct(a);
  direct(b);
  DoneLog log;
  ::testing::internal::CaptureStderr();
  measureTrackPair(fa.get(), 0, a, fb.get(), 0, b, noteDone, &log);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
  EXPECT_EQ(a.messages, "");
  EXPECT_EQ(b.messages, "");
}

// The second file's message limit is not acted on while the first is being
// measured: the second pauses, and its on_limit comes after the first is
// done. The text is the same as alone.
struct LimitLog {
  DoneLog* done = nullptr;
  size_t done_when_called = 99;
  std::string taken;
  int calls = 0;
};

void takeText(void* context, TrackMeasurement& track) {
  LimitLog& log = *static_cast<LimitLog*>(context);
  if (log.calls++ == 0) log.done_when_called = log.done->order.size();
  log.taken += track.messages;
  track.messages.clear();
  track.direct = true;
}

TEST_F(PairMeasureTest, SecondFilesMessageLimitWaitsForTheFirst) {
  std::vector<unsigned char> first = readFile(fixturePath("loud44.mp3"));
  std::vector<unsigned char> second = garbled(12);
  TrackMeasurement second_alone = alone({"", second, 0});
  ASSERT_GT(second_alone.messages.size(), 200u);

  for (size_t limit : {size_t{0}, size_t{100}, size_t{1000}}) {
    SCOPED_TRACE(limit);
    FilePtr fa = streamOf(first);
    FilePtr fb = streamOf(second);
    TrackMeasurement a, b;
    DoneLog done;
    LimitLog limits;
    limits.done = &done;
    b.message_limit = limit;
    b.on_limit = takeText;
    b.limit_context = &limits;
    ::testing::internal::CaptureStderr();
    measureTrackPair(fa.get(), 0, a, fb.get(), 0, b, noteDone, &done);
    std::string direct = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(limits.calls, 1);
    EXPECT_EQ(limits.done_when_called, 1u);  // after the first, before the second
    ASSERT_EQ(done.order.size(), 2u);
    EXPECT_EQ(done.order[0], &a);
    EXPECT_EQ(limits.taken + direct, second_alone.messages);
    EXPECT_EQ(b.error_count, second_alone.error_count);
    EXPECT_TRUE(sameBits(b.gain, second_alone.gain));
    EXPECT_EQ(b.histogram, second_alone.histogram);
  }
}

// Groups of three and four files: each input in every place of a group,
// beside inputs that start and end elsewhere; the filters on every path
// (AVX2 lanes, SSE2 pairs, portable pairs).
class GroupMeasureTest : public ::testing::TestWithParam<FilterPath> {
 protected:
  void SetUp() override {
    if (!filterPathAvailable(GetParam())) {
      GTEST_SKIP() << "this build or processor has no " << filterPathName(GetParam()) << " path";
    }
    useFilterPath(GetParam());
  }
  void TearDown() override { useBestFilterPath(); }
};

TEST_P(GroupMeasureTest, EveryGroupMatchesTheFilesMeasuredAlone) {
  std::vector<Input> all = inputs();
  std::vector<TrackMeasurement> expected;
  useFilterPath(FilterPath::kPortable);
  for (const Input& input : all) expected.push_back(alone(input));
  useFilterPath(GetParam());
  const size_t n = all.size();
  for (size_t size : {size_t{3}, size_t{4}}) {
    for (size_t i = 0; i < n; ++i) {
      for (size_t step : {size_t{1}, size_t{5}}) {
        size_t pick[4];
        std::string label;
        for (size_t k = 0; k < size; ++k) {
          pick[k] = (i + k * step + (k > 1 ? 3 : 0)) % n;
          label += (k ? " + " : "") + all[pick[k]].label;
        }
        SCOPED_TRACE(label);
        FilePtr f[4];
        FILE* streams[4];
        uint64_t limits[4];
        TrackMeasurement tracks[4];
        TrackMeasurement* track_ptrs[4];
        for (size_t k = 0; k < size; ++k) {
          f[k] = streamOf(all[pick[k]].bytes);
          streams[k] = f[k].get();
          limits[k] = all[pick[k]].limit;
          track_ptrs[k] = &tracks[k];
        }
        DoneLog log;
        ::testing::internal::CaptureStderr();
        measureTrackGroup(size, streams, limits, track_ptrs, noteDone, &log, nullptr);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(log.order.size(), size);
        for (size_t k = 0; k < size; ++k) expectSameTrack(expected[pick[k]], tracks[k]);
      }
    }
  }
}

// Only the earliest unfinished file of a group acts on its message limit:
// a later file's on_limit comes after every file before it is done.
TEST_P(GroupMeasureTest, LaterFilesMessageLimitsWaitForTheFilesBefore) {
  std::vector<unsigned char> quiet = readFile(fixturePath("loud44.mp3"));
  std::vector<unsigned char> noisy = garbled(12);
  TrackMeasurement noisy_alone = alone({"", noisy, 0});
  FilePtr f[4] = {streamOf(quiet), streamOf(noisy), streamOf(quiet), streamOf(noisy)};
  FILE* streams[4] = {f[0].get(), f[1].get(), f[2].get(), f[3].get()};
  const uint64_t limits[4] = {0, 0, 0, 0};
  TrackMeasurement tracks[4];
  TrackMeasurement* track_ptrs[4] = {&tracks[0], &tracks[1], &tracks[2], &tracks[3]};
  DoneLog done;
  LimitLog limit_log[4];
  for (size_t k : {size_t{1}, size_t{3}}) {
    limit_log[k].done = &done;
    tracks[k].message_limit = 100;
    tracks[k].on_limit = takeText;
    tracks[k].limit_context = &limit_log[k];
  }
  ::testing::internal::CaptureStderr();
  measureTrackGroup(4, streams, limits, track_ptrs, noteDone, &done, nullptr);
  std::string direct = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(done.order.size(), 4u);
  EXPECT_EQ(done.order.back(), &tracks[3]);
  auto doneAt = [&](size_t k) {
    return static_cast<size_t>(std::find(done.order.begin(), done.order.end(), &tracks[k]) -
                               done.order.begin());
  };
  for (size_t k : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(limit_log[k].calls, 1);
    for (size_t before = 0; before < k; ++before) {
      EXPECT_LT(doneAt(before), limit_log[k].done_when_called) << before;
    }
    // The text held up to the limit, the rest straight out.
    ASSERT_LE(limit_log[k].taken.size(), noisy_alone.messages.size());
    EXPECT_EQ(noisy_alone.messages.compare(0, limit_log[k].taken.size(), limit_log[k].taken), 0);
  }
  // File 1 writes straight out after file 0; file 3 only after file 1 is done.
  EXPECT_EQ(direct, noisy_alone.messages.substr(limit_log[1].taken.size()) +
                        noisy_alone.messages.substr(limit_log[3].taken.size()));
  for (size_t k : {size_t{1}, size_t{3}}) {
    EXPECT_EQ(tracks[k].error_count, noisy_alone.error_count);
    EXPECT_TRUE(sameBits(tracks[k].gain, noisy_alone.gain));
    EXPECT_EQ(tracks[k].histogram, noisy_alone.histogram);
  }
}

// A group that takes more files as its files are done: every file comes
// out as measured alone, whichever files it was measured beside.
struct Supply {
  std::vector<FilePtr>* streams;
  std::vector<uint64_t>* limits;
  std::vector<TrackMeasurement>* tracks;
  size_t next;
  DoneLog done;
};

bool supplyMore(void* context, FILE** stream, uint64_t* limit, TrackMeasurement** track) {
  Supply& supply = *static_cast<Supply*>(context);
  if (supply.next >= supply.tracks->size()) return false;
  size_t k = supply.next++;
  *stream = (*supply.streams)[k].get();
  *limit = (*supply.limits)[k];
  *track = &(*supply.tracks)[k];
  return true;
}

void supplyDone(void* context, TrackMeasurement& track) {
  static_cast<Supply*>(context)->done.order.push_back(&track);
}

TEST_P(GroupMeasureTest, AGroupThatTakesMoreFilesMeasuresEachAsAlone) {
  std::vector<Input> all = inputs();
  std::vector<TrackMeasurement> expected;
  useFilterPath(FilterPath::kPortable);
  for (const Input& input : all) expected.push_back(alone(input));
  useFilterPath(GetParam());
  for (size_t start : {size_t{1}, size_t{2}, size_t{4}}) {
    SCOPED_TRACE(std::to_string(start) + " files to start with");
    std::vector<FilePtr> streams;
    std::vector<uint64_t> limits;
    std::vector<TrackMeasurement> tracks(all.size());
    for (const Input& input : all) {
      streams.push_back(streamOf(input.bytes));
      limits.push_back(input.limit);
    }
    Supply supply{&streams, &limits, &tracks, start, {}};
    FILE* first_streams[4];
    uint64_t first_limits[4];
    TrackMeasurement* first_tracks[4];
    for (size_t k = 0; k < start; ++k) {
      first_streams[k] = streams[k].get();
      first_limits[k] = limits[k];
      first_tracks[k] = &tracks[k];
    }
    ::testing::internal::CaptureStderr();
    measureTrackGroup(start, first_streams, first_limits, first_tracks, supplyDone, &supply,
                      supplyMore);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(supply.done.order.size(), all.size());
    for (size_t k = 0; k < all.size(); ++k) {
      SCOPED_TRACE(all[k].label);
      expectSameTrack(expected[k], tracks[k]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, GroupMeasureTest,
                         ::testing::Values(FilterPath::kPortable, FilterPath::kSse2,
                                           FilterPath::kAvx2, FilterPath::kAvx512),
                         [](const ::testing::TestParamInfo<FilterPath>& info) {
                           return std::string(filterPathName(info.param));
                         });

// The engine's calls taken apart and run side by side give exactly the
// state that analyzePairs gives, for calls of any size.
TEST_F(PairMeasureTest, FeedsMatchAnalyzePairs) {
  const long rates[2] = {44100, 8000};
  std::vector<float> pairs[2];
  uint32_t state = 11;
  for (int e = 0; e < 2; ++e) {
    pairs[e].resize(2 * 60000);
    for (float& v : pairs[e]) {
      state = state * 1103515245u + 12345u;
      v = static_cast<float>(static_cast<int32_t>(state) >> 12) / 16.0f;
    }
  }
  const size_t sizes[] = {0, 1, 7, 10, 11, 1152, 3, 2205, 9, 576, 4096, 2, 400, 13};
  std::unique_ptr<AnalysisState> single[2], joint[2];
  for (int e = 0; e < 2; ++e) {
    single[e].reset(new AnalysisState());
    joint[e].reset(new AnalysisState());
    ASSERT_EQ(StartAnalysis(*single[e], rates[e]), 1);
    ASSERT_EQ(StartAnalysis(*joint[e], rates[e]), 1);
  }
  // The single engines through analyzePairs, one after the other.
  for (int e = 0; e < 2; ++e) {
    size_t pos = 0;
    for (size_t k = 0; pos < 60000; ++k) {
      size_t n = std::min(sizes[(k + e * 5) % 14], 60000 - pos);
      ASSERT_EQ(analyzePairs(*single[e], pairs[e].data() + 2 * pos, n), 1);
      pos += n;
    }
  }
  // The joint engines, each call opened when the last one has ended.
  PairFeed feed[2];
  size_t pos[2] = {0, 0}, k[2] = {0, 0};
  auto next = [&](int e) {
    while (!feed[e].open && pos[e] < 60000) {
      size_t n = std::min(sizes[(k[e]++ + e * 5) % 14], 60000 - pos[e]);
      openFeed(*joint[e], feed[e], pairs[e].data() + 2 * pos[e], n);
      EXPECT_EQ(feed[e].result, 1);
      pos[e] += n;
    }
    return feed[e].open;
  };
  while (next(0) && next(1)) {
    runFeeds(*joint[0], feed[0], *joint[1], feed[1]);
    EXPECT_EQ(feed[0].result, 1);
    EXPECT_EQ(feed[1].result, 1);
  }
  for (int e = 0; e < 2; ++e) {
    while (next(e)) finishFeed(*joint[e], feed[e]);
    EXPECT_EQ(std::memcmp(single[e].get(), joint[e].get(), sizeof(AnalysisState)), 0) << e;
    EXPECT_GT(std::count_if(joint[e]->title_histogram, joint[e]->title_histogram + kHistogramBins,
                            [](uint32_t c) { return c > 0; }),
              0);
  }
}

}  // namespace
