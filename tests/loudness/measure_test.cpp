#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "loudness/engine_internal.h"
#include "loudness/filter_lanes.h"
#include "loudness/loudness.h"
#include "loudness/measure_internal.h"
#include "loudness_test_support.h"

namespace {

using loudness_test::fixturePath;
using loudness_test::readFile;
using loudness_test::streamOf;

struct Measurement {
  uint64_t errors;
  float peak;
  float gain;
  std::string err;  // what went to standard error
  uint32_t windows;  // windows that the file added to the album histogram
};

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// `bytes` behind `start` bytes of `fill`.
std::vector<unsigned char> prefixed(const std::vector<unsigned char>& bytes, size_t start,
                                    unsigned char fill) {
  std::vector<unsigned char> out(start + bytes.size(), fill);
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<long>(start));
  return out;
}

using loudness_test::sameBits;

// Offsets and lengths of the Layer III frames of a clean CBR/VBR stream.
struct FrameSpan {
  size_t offset;
  size_t length;
};

std::vector<FrameSpan> layer3Frames(const std::vector<unsigned char>& d) {
  static const int mpeg1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  static const int mpeg2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
  static const int rates[3] = {44100, 48000, 32000};
  std::vector<FrameSpan> frames;
  size_t pos = 0;
  while (pos + 4 <= d.size() && d[pos] == 0xFF && (d[pos + 1] & 0xE0) == 0xE0) {
    int version = (d[pos + 1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    int bitrate_index = d[pos + 2] >> 4;
    int rate_index = (d[pos + 2] >> 2) & 3;
    int padding = (d[pos + 2] >> 1) & 1;
    if (rate_index == 3 || bitrate_index == 0 || bitrate_index == 15 || version == 1) break;
    int rate = rates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    int kbps = (version == 3 ? mpeg1 : mpeg2)[bitrate_index];
    size_t length = (version == 3 ? 144000u : 72000u) * kbps / rate + padding;
    frames.push_back({pos, length});
    pos += length;
  }
  return frames;
}

// Each test is a run of its own: an engine of its own, fresh, and no rate
// seen yet.
class MeasureTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(engine_, nullptr); }

  uint32_t albumWindows() const {
    uint32_t t = 0;
    for (size_t i = 0; i < kHistogramBins; ++i) t += e.album_histogram[i];
    return t;
  }

  Measurement measure(FILE* stream, uint64_t limit = 0) {
    Measurement m{};
    uint32_t before = albumWindows();
    uint64_t rate_before = run_rate;
    ::testing::internal::CaptureStderr();
    m.errors = measureFile(e, run_rate, stream, limit, &m.peak, &m.gain);
    m.err = ::testing::internal::GetCapturedStderr();
    // The run's first frame starts the engine, which empties the album.
    uint32_t after = albumWindows();
    m.windows = rate_before == 0 && run_rate != 0 ? after : after - before;
    return m;
  }

  Measurement measureBytes(const std::vector<unsigned char>& bytes, uint64_t limit = 0) {
    FilePtr f = streamOf(bytes);
    return measure(f.get(), limit);
  }

  EnginePtr engine_ = newEngine();
  AnalysisState& e = *engine_;
  uint64_t run_rate = 0;  // the rate of the last frame the run decoded
};

// The driver's block-wise reading, carrying and conversion must give exactly
// what a decode of the whole file in one buffer gives.
TEST_F(MeasureTest, MatchesWholeBufferDecode) {
  const char* names[] = {"s44_stereo.mp3", "s48_mono.mp3",   "s32_stereo.mp3", "s22_stereo.mp3",
                         "s24_mono.mp3",   "s16_stereo.mp3", "s11_mono.mp3",   "s12_stereo.mp3",
                         "s8_mono.mp3",    "short44.mp3",    "silence44.mp3",  "loud44.mp3"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    std::vector<unsigned char> bytes = readFile(fixturePath(name));
    ASSERT_FALSE(bytes.empty());
    loudness_test::DecodedStream decoded = loudness_test::decodeWhole(bytes);
    ASSERT_GT(decoded.left_frames.size(), 0u);

    ASSERT_EQ(StartAnalysis(e, decoded.rate), 1);
    float peak = 0;
    for (size_t f = 0; f < decoded.left_frames.size(); ++f) {
      const std::vector<float>& l = decoded.left_frames[f];
      const std::vector<float>& r = decoded.right_frames[f];
      for (float v : l) peak = std::max(peak, std::fabs(v));
      for (float v : r) peak = std::max(peak, std::fabs(v));
      ASSERT_EQ(AnalyzeSamples(e, l.data(), r.empty() ? nullptr : r.data(), l.size(),
                               r.empty() ? 1 : 2),
                1);
    }
    float expected_gain = TitleGainAndReset(e);

    run_rate = 0;
    Measurement m = measureBytes(bytes);
    EXPECT_EQ(m.errors, decoded.errors);
    EXPECT_EQ(m.err, "");
    EXPECT_TRUE(sameBits(m.gain, expected_gain)) << m.gain << " vs " << expected_gain;
    EXPECT_TRUE(sameBits(m.peak, peak / 32768.0f)) << m.peak;
  }
}

TEST_F(MeasureTest, KnownLevels) {
  Measurement silence = measureBytes(readFile(fixturePath("silence44.mp3")));
  EXPECT_EQ(silence.gain, 64.82f);
  EXPECT_EQ(silence.peak, 0.0f);
  EXPECT_EQ(silence.errors, 0u);
  // A full-scale tone peaks at full scale or a little beyond (never clipped).
  Measurement loud = measureBytes(readFile(fixturePath("loud44.mp3")));
  EXPECT_GT(loud.peak, 0.97f);
  EXPECT_LT(loud.peak, 1.3f);
  EXPECT_LT(loud.gain, -5.0f);
}

TEST_F(MeasureTest, EmptyStream) {
  Measurement m = measureBytes({});
  EXPECT_EQ(m.errors, 0u);
  EXPECT_EQ(m.peak, 0.0f);
  EXPECT_EQ(m.gain, -24601.0f);
  EXPECT_EQ(m.err, "");
}

TEST_F(MeasureTest, ByteLimitReadsExactlyThatMuch) {
  std::vector<unsigned char> bytes = readFile(fixturePath("s44_stereo.mp3"));
  const long start = 37;  // the caller positions the stream after a tag
  std::vector<unsigned char> file = prefixed(bytes, start, 0);
  for (uint64_t limit : {1ul, 1000ul, 16383ul, 16384ul, 16385ul, 20000ul}) {
    SCOPED_TRACE(limit);
    FilePtr f = streamOf(file, start);
    measure(f.get(), limit);
    EXPECT_EQ(std::ftell(f.get()), start + static_cast<long>(limit));
  }
  // 0 and the stream's full length read everything and agree.
  FilePtr all = streamOf(file, start);
  Measurement unlimited = measure(all.get(), 0);
  EXPECT_EQ(std::ftell(all.get()), static_cast<long>(file.size()));
  FilePtr exact = streamOf(file, start);
  Measurement full = measure(exact.get(), bytes.size());
  EXPECT_TRUE(sameBits(unlimited.gain, full.gain));
  EXPECT_EQ(unlimited.peak, full.peak);
  EXPECT_EQ(unlimited.windows, full.windows);
  // A limit beyond the end is the same as reading to the end.
  FilePtr beyond = streamOf(file, start);
  EXPECT_TRUE(sameBits(measure(beyond.get(), bytes.size() * 2).gain, unlimited.gain));
}

// A frame is decoded only when eight more bytes follow it within the data
// read; a limit inside a frame leaves that frame out as well.
TEST_F(MeasureTest, LastFrameNeedsEightBytesAfterIt) {
  std::vector<unsigned char> bytes = readFile(fixturePath("s44_stereo.mp3"));
  std::vector<FrameSpan> frames = layer3Frames(bytes);
  ASSERT_GT(frames.size(), 60u);
  // k decoded frames of 1152 samples give floor(k * 1152 / 2205) windows;
  // pick frame counts at which one more frame completes one more window.
  for (size_t k : {2u, 20u, 48u}) {
    SCOPED_TRACE(k);
    ASSERT_NE(k * 1152 / 2205, (k - 1) * 1152 / 2205);
    size_t end = frames[k - 1].offset + frames[k - 1].length;  // end of frame k
    struct Case {
      size_t limit;
      size_t decoded_frames;
    };
    const Case cases[] = {{end + 8, k}, {end + 7, k - 1}, {end, k - 1},
                          {end - frames[k - 1].length / 2, k - 1}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.limit);
      run_rate = 0;
      Measurement m = measureBytes(bytes, c.limit);
      EXPECT_EQ(m.errors, 0u);
      EXPECT_EQ(m.windows, c.decoded_frames * 1152 / 2205);
    }
  }
}

// A damaged frame header is reported at its position in the stream, counted
// from where the caller positioned it, also when the frame started in bytes
// carried over from the previous block.
TEST_F(MeasureTest, DecodingErrorOffsets) {
  std::vector<unsigned char> bytes = readFile(fixturePath("s44_stereo.mp3"));
  std::vector<FrameSpan> frames = layer3Frames(bytes);
  ASSERT_GT(frames.size(), 60u);
  size_t straddling = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].offset < 16384 && frames[i].offset + frames[i].length > 16384) straddling = i;
  }
  ASSERT_GT(straddling, 0u);
  const long start = 100;
  for (size_t index : {size_t{10}, straddling, straddling + 3}) {
    SCOPED_TRACE(index);
    std::vector<unsigned char> file = prefixed(bytes, start, 0xAA);
    file[start + frames[index].offset + 2] |= 0xF0;  // forbidden bitrate index 15
    FilePtr f = streamOf(file, start);
    Measurement m = measure(f.get());
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "decoding error 0x0103 (forbidden bitrate value) at byte offset 0x%lx\n",
                  static_cast<unsigned long>(frames[index].offset));
    EXPECT_EQ(m.err.compare(0, std::strlen(expected), expected), 0) << m.err;
    EXPECT_GE(m.errors, 1u);
    EXPECT_EQ(countOf(m.err, "decoding error 0x"), m.errors);
  }
}

// The histograms of the stream's stretches at one rate, each measured on a
// fresh engine, added up.
std::vector<uint32_t> addedRunHistograms(const std::vector<unsigned char>& bytes,
                                         size_t* runs = nullptr) {
  std::vector<loudness_test::RateRun> parts =
      loudness_test::rateRuns(loudness_test::decodeWhole(bytes));
  std::vector<uint32_t> out(kHistogramBins, 0);
  for (const loudness_test::RateRun& part : parts) {
    for (size_t b = 0; b < kHistogramBins; ++b) out[b] += part.histogram[b];
  }
  if (runs != nullptr) *runs = parts.size();
  return out;
}

std::vector<uint32_t> plus(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
  return a;
}

// A later file at another rate is warned about once, at its first frame,
// and the album goes on: its windows are added to those of the files before.
TEST_F(MeasureTest, RateChangeBetweenFilesKeepsTheAlbum) {
  const std::string warning = "WARNING: sample rate is different from previous file.\n";
  EXPECT_EQ(warning, kRateWarning);
  const char* names[] = {"s44_stereo.mp3", "loud44.mp3", "s48_mono.mp3", "s48_mono.mp3",
                         "s22_stereo.mp3", "s44_stereo.mp3"};
  const char* warned[] = {"", "", kRateWarning, "", kRateWarning, kRateWarning};
  std::vector<uint32_t> album(kHistogramBins, 0);
  for (size_t k = 0; k < std::size(names); ++k) {
    SCOPED_TRACE(names[k]);
    std::vector<unsigned char> bytes = readFile(fixturePath(names[k]));
    std::vector<uint32_t> own = addedRunHistograms(bytes);
    Measurement m = measureBytes(bytes);
    EXPECT_EQ(m.err, warned[k]);
    EXPECT_TRUE(sameBits(m.gain, gainFromHistogram(own.data())));
    album = plus(album, own);
    EXPECT_EQ(std::vector<uint32_t>(e.album_histogram, e.album_histogram + kHistogramBins), album);
    EXPECT_TRUE(sameBits(AlbumGainSoFar(e), gainFromHistogram(album.data())));
  }
  // Over every file, not the last rate's alone.
  EXPECT_NE(AlbumGainSoFar(e), gainFromHistogram(addedRunHistograms(readFile(fixturePath("s44_stereo.mp3"))).data()));
}

// A rate change inside a file is warned about at the change, and the title
// gain covers the whole file: the windows on both sides of the change, the
// one open at the change dropped.
TEST_F(MeasureTest, RateChangeInsideAFile) {
  struct Case {
    const char* label;
    std::vector<unsigned char> bytes;
    size_t rate_runs;
  };
  const Case cases[] = {
      {"44.1 stereo to 48 mono", loudness_test::joined({"loud44.mp3", "s48_mono.mp3"}), 2},
      {"22.05 to 8 mono to 44.1", loudness_test::joined({"s22_stereo.mp3", "s8_mono.mp3", "s44_stereo.mp3"}), 3},
      {"48 mono to 44.1 and back",
       loudness_test::joined({"s48_mono.mp3", "s44_stereo.mp3", "s48_mono.mp3"}), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    run_rate = 0;  // a new run: its first frame starts the engine
    size_t runs = 0;
    std::vector<uint32_t> expected = addedRunHistograms(c.bytes, &runs);
    ASSERT_EQ(runs, c.rate_runs);
    Measurement m = measureBytes(c.bytes);
    EXPECT_EQ(countOf(m.err, kRateWarning), c.rate_runs - 1);
    EXPECT_EQ(m.err.size(), (c.rate_runs - 1) * std::strlen(kRateWarning));
    EXPECT_TRUE(sameBits(m.gain, gainFromHistogram(expected.data())));
    EXPECT_EQ(std::vector<uint32_t>(e.album_histogram, e.album_histogram + kHistogramBins),
              expected);
    EXPECT_TRUE(sameBits(AlbumGainSoFar(e), m.gain));
  }
  // The loud first part counts: the whole file is several dB louder than
  // its quiet part alone.
  run_rate = 0;
  Measurement quiet = measureBytes(readFile(fixturePath("s48_mono.mp3")));
  run_rate = 0;
  Measurement whole = measureBytes(loudness_test::joined({"loud44.mp3", "s48_mono.mp3"}));
  EXPECT_LT(whole.gain, quiet.gain - 5.0f);
}

}  // namespace

namespace {

// measureTrack measures a file by itself: the same figures and messages as
// measureFile at the start of a run, the rates and the title histogram for
// the caller's fold, the text held back with the first frame marked, and the
// process-wide engine of measureFile left alone.
TEST_F(MeasureTest, TrackMeasurementMatchesAFreshMeasureFile) {
  std::vector<unsigned char> joined = readFile(fixturePath("loud44.mp3"));
  std::vector<unsigned char> tail = readFile(fixturePath("s48_mono.mp3"));
  joined.insert(joined.end(), tail.begin(), tail.end());
  std::vector<unsigned char> garbage(40000);
  uint32_t state = 3;
  for (unsigned char& c : garbage) c = static_cast<unsigned char>((state = state * 1103515245u + 12345u) >> 16);
  struct Case {
    const char* label;
    std::vector<unsigned char> bytes;
    uint64_t first_rate, last_rate;
    bool rate_changed;
  };
  const Case cases[] = {
      {"stereo 44.1", readFile(fixturePath("s44_stereo.mp3")), 44100, 44100, false},
      {"mono 8", readFile(fixturePath("s8_mono.mp3")), 8000, 8000, false},
      {"rate change inside", joined, 44100, 48000, true},
      {"no audio", garbage, 0, 0, false},
      {"empty", {}, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    run_rate = 0;
    Measurement plain = measureBytes(c.bytes);

    ASSERT_EQ(StartAnalysis(22050), 1);  // some earlier file's rate
    std::unique_ptr<AnalysisState> process_before(new AnalysisState(processEngine()));
    FilePtr f = streamOf(c.bytes);
    TrackMeasurement track;
    ::testing::internal::CaptureStderr();
    measureTrack(f.get(), 0, track);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // all held back
    EXPECT_EQ(std::memcmp(process_before.get(), &processEngine(), sizeof(AnalysisState)), 0);

    EXPECT_EQ(track.error_count, plain.errors);
    EXPECT_TRUE(sameBits(track.peak, plain.peak));
    EXPECT_TRUE(sameBits(track.gain, plain.gain));
    EXPECT_EQ(track.first_rate, c.first_rate);
    EXPECT_EQ(track.last_rate, c.last_rate);
    EXPECT_EQ(track.rate_changed, c.rate_changed);
    ASSERT_EQ(track.histogram.size(), kHistogramBins);
    uint32_t windows = 0;
    for (uint32_t n : track.histogram) windows += n;
    EXPECT_EQ(windows, plain.windows);
    EXPECT_TRUE(sameBits(histogramGain(track.histogram.data()), plain.gain));
    // The held text is measureFile's, the first frame marked where the
    // warning would go (measureFile printed none: its run had no rate yet).
    EXPECT_EQ(track.messages, plain.err);
    if (c.first_rate == 0) {
      EXPECT_EQ(track.first_frame_at, TrackMeasurement::kNoFrame);
    } else {
      EXPECT_LE(track.first_frame_at, track.messages.size());
    }
  }
}

// In direct mode the text goes out at once, with the warning at the first
// frame judged against the rate the caller gives.
TEST_F(MeasureTest, DirectTrackMeasurementWritesAtOnce) {
  std::vector<unsigned char> bytes = readFile(fixturePath("s48_mono.mp3"));
  struct Case {
    uint64_t previous_rate;
    const char* expected;
  };
  const Case cases[] = {{0, ""}, {48000, ""}, {44100, kRateWarning}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.previous_rate);
    FilePtr f = streamOf(bytes);
    TrackMeasurement track;
    track.direct = true;
    track.direct_previous_rate = c.previous_rate;
    ::testing::internal::CaptureStderr();
    measureTrack(f.get(), 0, track);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected);
    EXPECT_EQ(track.messages, "");
  }
}

// The process-wide operations and measureFile share one engine: a track that
// measureFile closes is in the album that AlbumGainSoFar() reads, and the
// same frames fed through AnalyzeSamples() give the same title gain. The
// run's rate carries from file to file: the second file at the same rate
// starts silently and continues the album.
TEST(ProcessWideLoudness, OperationsAndMeasureFileShareOneEngine) {
  std::vector<unsigned char> bytes = readFile(fixturePath("s44_stereo.mp3"));
  loudness_test::DecodedStream decoded = loudness_test::decodeWhole(bytes);
  ASSERT_EQ(decoded.rate, 44100u);
  float peak = 0, gain = 0;
  FilePtr first = streamOf(bytes);
  measureFile(first.get(), 0, &peak, &gain);  // sets the run's rate to 44100

  ASSERT_EQ(StartAnalysis(44100), 1);
  EXPECT_EQ(AlbumGainSoFar(), -24601.0f);
  FilePtr second = streamOf(bytes);
  ::testing::internal::CaptureStderr();
  measureFile(second.get(), 0, &peak, &gain);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(gain, -24601.0f);
  EXPECT_TRUE(sameBits(AlbumGainSoFar(), gain));

  for (size_t f = 0; f < decoded.left_frames.size(); ++f) {
    const std::vector<float>& l = decoded.left_frames[f];
    const std::vector<float>& r = decoded.right_frames[f];
    ASSERT_EQ(AnalyzeSamples(l.data(), r.empty() ? nullptr : r.data(), l.size(), r.empty() ? 1 : 2),
              1);
  }
  EXPECT_TRUE(sameBits(TitleGainAndReset(), gain));
  EXPECT_TRUE(sameBits(AlbumGainSoFar(), gain));  // two equal tracks
}

// The frame conversion on the SSE2 path against the portable one, on the
// same samples: every pair and the peak bit for bit. Samples up to libmad's
// whole range (beyond 2^24, where the conversion to float rounds), frame
// lengths that leave 0..3 samples after the groups of four, mono and
// stereo, and a peak coming in that is above, inside and below the frame's.
TEST(ConvertFrame, Sse2MatchesThePortableConversion) {
#if SONOREL_HAVE_SSE2_PATHS
  uint32_t state = 3;
  auto next = [&state]() { return state = state * 1664525u + 1013904223u; };
  for (size_t n : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{7}, size_t{576},
                   size_t{1151}, size_t{1152}}) {
    for (int channels : {1, 2}) {
      for (float peak_in : {0.0f, 100.0f, 1e9f}) {
        SCOPED_TRACE(std::to_string(n) + " samples, " + std::to_string(channels) +
                     " channels, peak " + std::to_string(peak_in));
        std::vector<mad_fixed_t> left(n), right(n);
        for (size_t i = 0; i < n; ++i) {
          // Every other sample anywhere in 32 bits, the rest within +-2^29.
          left[i] = static_cast<mad_fixed_t>(i % 2 ? next() : (next() >> 2) - (1u << 29));
          right[i] = static_cast<mad_fixed_t>(next());
        }
        const mad_fixed_t* r = channels == 2 ? right.data() : left.data();
        std::vector<float> portable(2 * n + 1, -1.0f), sse2(2 * n + 1, -1.0f);
        float peak_portable = convertFramePortable(left.data(), r, n, portable.data(), peak_in);
        float peak_sse2 = convertFrameSse2(left.data(), r, n, sse2.data(), peak_in);
        EXPECT_EQ(std::memcmp(&peak_portable, &peak_sse2, sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(portable.data(), sse2.data(), portable.size() * sizeof(float)), 0);
        if (n > 0) {
          EXPECT_EQ(portable[1], static_cast<float>(r[0]) / 8192.0f);
        }
        EXPECT_EQ(portable[2 * n], -1.0f) << "written beyond the frame";
      }
    }
  }
#else
  GTEST_SKIP() << "this build has the portable conversion only";
#endif
}

}  // namespace
