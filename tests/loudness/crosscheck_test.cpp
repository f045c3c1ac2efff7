// Cross-checks the engine against an analyser that we did not write: flac's
// metaflac --add-replay-gain runs the same ReplayGain analysis on 16-bit PCM.
// The fixtures are decoded with libmad the way the driver decodes them,
// rounded to 16 bits, written as WAV, encoded with flac and analysed by
// metaflac; our engine gets the same 16-bit samples.
//
// One known difference: metaflac takes total/20 windows for the loudest
// 5 %, where our rule gives total/20 + 1 when the window total is a multiple
// of 20. For such totals the comparison is made against our histogram
// walked with total/20, and that case is reported; the two results then
// differ by however far apart the bins of the deciding windows lie.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "loudness/engine_internal.h"
#include "loudness/loudness.h"
#include "loudness_test_support.h"

namespace {

struct Pcm16 {
  unsigned rate;
  int channels;
  std::vector<int16_t> interleaved;
};

int16_t toInt16(float engine_sample) {
  long v = std::lrint(engine_sample);
  if (v > 32767) v = 32767;
  if (v < -32768) v = -32768;
  return static_cast<int16_t>(v);
}

Pcm16 decodeTo16Bit(const std::string& path) {
  loudness_test::DecodedStream d = loudness_test::decodeWhole(loudness_test::readFile(path));
  Pcm16 pcm{d.rate, d.channels, {}};
  for (size_t f = 0; f < d.left_frames.size(); ++f) {
    for (size_t i = 0; i < d.left_frames[f].size(); ++i) {
      pcm.interleaved.push_back(toInt16(d.left_frames[f][i]));
      if (pcm.channels == 2) pcm.interleaved.push_back(toInt16(d.right_frames[f][i]));
    }
  }
  return pcm;
}

// A synthetic track: noise and a tone under a slowly changing level, so the
// windows spread over many histogram bins.
Pcm16 synthetic(unsigned rate, int channels, double seconds, unsigned seed) {
  Pcm16 pcm{rate, channels, {}};
  size_t frames = static_cast<size_t>(rate * seconds);
  uint32_t state = seed;
  for (size_t n = 0; n < frames; ++n) {
    double t = static_cast<double>(n) / rate;
    double level = 0.05 + 0.45 * (0.5 + 0.5 * std::sin(2 * M_PI * 0.37 * t + seed));
    for (int c = 0; c < channels; ++c) {
      state = state * 1103515245u + 12345u;
      double noise = static_cast<double>(state >> 8) / 8388608.0 - 1.0;
      double v = level * (0.5 * noise + 0.5 * std::sin(2 * M_PI * (300.0 + 400 * c) * t));
      pcm.interleaved.push_back(static_cast<int16_t>(std::lrint(v * 32767)));
    }
  }
  return pcm;
}

void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}

bool writeWav(const std::string& path, const Pcm16& pcm) {
  uint32_t data_bytes = static_cast<uint32_t>(pcm.interleaved.size() * 2);
  std::string h = "RIFF";
  put32(h, 36 + data_bytes);
  h += "WAVEfmt ";
  put32(h, 16);
  put16(h, 1);
  put16(h, static_cast<uint16_t>(pcm.channels));
  put32(h, pcm.rate);
  put32(h, pcm.rate * pcm.channels * 2);
  put16(h, static_cast<uint16_t>(pcm.channels * 2));
  put16(h, 16);
  h += "data";
  put32(h, data_bytes);
  for (int16_t v : pcm.interleaved) put16(h, static_cast<uint16_t>(v));
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(h.data(), 1, h.size(), f) == h.size();
  return std::fclose(f) == 0 && ok;
}

// Runs a shell command and gives its standard output ("" on failure).
std::string commandOutput(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) return "";
  return out;
}

// metaflac's track gain for the PCM, or NAN when a step failed.
double flacTrackGain(const std::string& dir, const std::string& name, const Pcm16& pcm) {
  std::string wav = dir + "/" + name + ".wav";
  std::string flac = dir + "/" + name + ".flac";
  if (!writeWav(wav, pcm)) return NAN;
  std::string out = commandOutput("flac --silent --force -o '" + flac + "' '" + wav +
                                  "' && metaflac --add-replay-gain '" + flac +
                                  "' && metaflac --show-tag=REPLAYGAIN_TRACK_GAIN '" + flac + "'");
  const std::string key = "REPLAYGAIN_TRACK_GAIN=";
  size_t at = out.find(key);
  if (at == std::string::npos) return NAN;
  return std::strtod(out.c_str() + at + key.size(), nullptr);
}

struct OurResult {
  float gain;
  uint32_t windows;
  float gain_total_over_20;  // the histogram walked with total/20 windows
};

OurResult ourTrackGain(const Pcm16& pcm) {
  std::unique_ptr<AnalysisState> engine(new AnalysisState());
  AnalysisState& e = *engine;
  EXPECT_EQ(StartAnalysis(e, pcm.rate), 1);
  size_t frames = pcm.interleaved.size() / pcm.channels;
  std::vector<float> left(frames), right(frames);
  for (size_t i = 0; i < frames; ++i) {
    left[i] = pcm.interleaved[i * pcm.channels];
    right[i] = pcm.interleaved[i * pcm.channels + pcm.channels - 1];
  }
  EXPECT_EQ(AnalyzeSamples(e, left.data(), right.data(), frames, pcm.channels), 1);
  const uint32_t* h = e.title_histogram;
  OurResult r{};
  for (size_t i = 0; i < kHistogramBins; ++i) r.windows += h[i];
  int64_t upper = r.windows / 20;
  size_t i = kHistogramBins - 1;
  for (; i > 0; --i) {
    upper -= h[i];
    if (upper <= 0) break;
  }
  r.gain_total_over_20 = 64.82f - static_cast<float>(i) / 100.0f;
  r.gain = TitleGainAndReset(e);
  return r;
}

class CrossCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v flac >/dev/null 2>&1 && command -v metaflac >/dev/null 2>&1") !=
        0) {
      GTEST_SKIP() << "flac and metaflac are not installed: no cross-check against metaflac";
    }
    char tmpl[] = "/tmp/sonorel-crosscheck-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  void check(const std::string& name, const Pcm16& pcm) {
    SCOPED_TRACE(name);
    ASSERT_GT(pcm.interleaved.size(), 0u);
    double theirs = flacTrackGain(dir_, name, pcm);
    ASSERT_FALSE(std::isnan(theirs)) << "flac/metaflac failed for " << name;
    OurResult ours = ourTrackGain(pcm);
    ASSERT_GT(ours.windows, 0u);
    bool multiple_of_20 = ours.windows % 20 == 0;
    double compared = multiple_of_20 ? ours.gain_total_over_20 : ours.gain;
    double diff = std::fabs(compared - theirs);
    double raw_diff = std::fabs(ours.gain - theirs);
    std::printf("  %-16s %5u Hz %d ch %4u windows: ours %+.2f, metaflac %+.2f, |diff| %.3f%s\n",
                name.c_str(), pcm.rate, pcm.channels, ours.windows, ours.gain, theirs, raw_diff,
                multiple_of_20 ? " (multiple of 20: compared with total/20)" : "");
    // Two decimals printed by metaflac: allow its rounding on top of 0.01.
    EXPECT_LE(diff, 0.0101);
  }

  std::string dir_;
};

TEST_F(CrossCheckTest, FixturesAgreeWithMetaflac) {
  const char* names[] = {"s44_stereo", "s48_mono", "s32_stereo", "s22_stereo", "s24_mono",
                         "s16_stereo", "s11_mono", "s12_stereo", "s8_mono",    "loud44"};
  for (const char* name : names) {
    check(name, decodeTo16Bit(loudness_test::fixturePath(std::string(name) + ".mp3")));
  }
}

TEST_F(CrossCheckTest, LongerTracksAgreeWithMetaflac) {
  const unsigned rates[] = {48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
  unsigned seed = 1;
  for (unsigned rate : rates) {
    for (int channels : {1, 2}) {
      // 12.3 s: 246 windows, not a multiple of 20.
      check("synthetic" + std::to_string(rate) + "_" + std::to_string(channels),
            synthetic(rate, channels, 12.3, seed++));
    }
  }
}

}  // namespace
