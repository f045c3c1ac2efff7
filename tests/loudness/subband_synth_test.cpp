// The synthesis paths against libmad's own mad_synth_frame, frame by frame
// and bit for bit: every frame of every fixture and demo sample, streams
// that change rate and channel count, Layer I frames of every mode made
// here, and files lame and ffmpeg make at every rate and mode.

#include "loudness/subband_synth.h"

#include <gtest/gtest.h>
#include <mad.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "loudness_test_support.h"

namespace {

using loudness_test::fixturePath;
using loudness_test::joined;
using loudness_test::readFile;

const SynthPath kPaths[] = {SynthPath::kLibmad, SynthPath::kPortable, SynthPath::kSse2,
                            SynthPath::kAvx2, SynthPath::kAvx512};
const char* const kPathNames[] = {"libmad", "portable", "SSE2", "AVX2", "AVX-512"};

struct Stream {
  std::string label;
  std::vector<unsigned char> bytes;
  size_t frames = 0;  // the frames it must give, where known (else at least one)
};

// Decodes `bytes` with libmad and synthesizes every frame on libmad's own
// synthesis and on `path`; returns the frames compared, failing the test at
// the first difference.
size_t compareFrames(const Stream& in, SynthPath path) {
  std::vector<unsigned char> data = in.bytes;
  data.insert(data.end(), MAD_BUFFER_GUARD, 0);
  std::unique_ptr<mad_stream> stream(new mad_stream);
  std::unique_ptr<mad_frame> frame(new mad_frame);
  std::unique_ptr<mad_synth> want(new mad_synth);
  std::unique_ptr<SubbandSynth> got(new SubbandSynth(path));
  mad_stream_init(stream.get());
  mad_frame_init(frame.get());
  mad_synth_init(want.get());
  mad_stream_buffer(stream.get(), data.data(), data.size());
  size_t frames = 0;
  for (;;) {
    if (mad_frame_decode(frame.get(), stream.get()) == -1) {
      if (MAD_RECOVERABLE(stream->error)) continue;
      break;
    }
    mad_synth_frame(want.get(), frame.get());
    synthFrame(*got, *frame);
    const mad_pcm& w = want->pcm;
    const mad_pcm& g = got->mad.pcm;
    EXPECT_EQ(g.samplerate, w.samplerate);
    EXPECT_EQ(g.channels, w.channels);
    EXPECT_EQ(g.length, w.length);
    EXPECT_EQ(got->mad.phase, want->phase);
    for (unsigned ch = 0; ch < w.channels; ++ch) {
      for (unsigned i = 0; i < w.length; ++i) {
        if (g.samples[ch][i] != w.samples[ch][i]) {
          ADD_FAILURE() << in.label << " on " << kPathNames[static_cast<int>(path)] << ": frame "
                        << frames << " channel " << ch << " sample " << i << ": "
                        << g.samples[ch][i] << " instead of " << w.samples[ch][i];
          return frames;
        }
      }
    }
    if (::testing::Test::HasFailure()) return frames;
    ++frames;
  }
  mad_frame_finish(frame.get());
  mad_stream_finish(stream.get());
  return frames;
}

// Every path that works here on every stream.
void compareAll(const std::vector<Stream>& streams) {
  for (SynthPath path : kPaths) {
    if (!synthPathWorks(path)) continue;
    for (const Stream& s : streams) {
      SCOPED_TRACE(s.label + " on " + kPathNames[static_cast<int>(path)]);
      size_t frames = compareFrames(s, path);
      if (s.frames > 0) {
        EXPECT_EQ(frames, s.frames);
      } else {
        EXPECT_GT(frames, 0u);
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

[[maybe_unused]] bool processorHas(const char* feature) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (std::strcmp(feature, "avx512f") == 0) return __builtin_cpu_supports("avx512f") != 0;
  if (std::strcmp(feature, "avx2") == 0) return __builtin_cpu_supports("avx2") != 0;
  if (std::strcmp(feature, "sse2") == 0) return __builtin_cpu_supports("sse2") != 0;
#endif
  (void)feature;
  return false;
}

// With libmad's 64-bit fixed-point mode every path this processor runs
// passes the start-up check, and the fastest SIMD one is in use (libmad's
// own without SSE2).
TEST(SubbandSynth, EveryPathThisProcessorRunsPassesTheCheck) {
#if !defined(FPM_64BIT)
  GTEST_SKIP() << "this libmad is not built in the 64-bit fixed-point mode";
#else
  EXPECT_TRUE(synthPathWorks(SynthPath::kLibmad));
  EXPECT_TRUE(synthPathWorks(SynthPath::kPortable));
  EXPECT_EQ(synthPathWorks(SynthPath::kSse2), processorHas("sse2"));
  EXPECT_EQ(synthPathWorks(SynthPath::kAvx2), processorHas("avx2"));
  // The AVX-512 kernel's file is built for AVX2 as well.
  const bool avx512 = processorHas("avx512f") && processorHas("avx2");
  EXPECT_EQ(synthPathWorks(SynthPath::kAvx512), avx512);
  SynthPath best = avx512                 ? SynthPath::kAvx512
                   : processorHas("avx2") ? SynthPath::kAvx2
                   : processorHas("sse2") ? SynthPath::kSse2
                                          : SynthPath::kLibmad;
  EXPECT_EQ(synthPathInUse(), best);
#endif
}

TEST(SubbandSynth, FixturesAndSamplesFrameByFrame) {
  std::vector<Stream> streams;
  for (const char* name :
       {"s44_stereo.mp3", "s48_mono.mp3", "s32_stereo.mp3", "s22_stereo.mp3", "s24_mono.mp3",
        "s16_stereo.mp3", "s11_mono.mp3", "s12_stereo.mp3", "s8_mono.mp3", "short44.mp3",
        "silence44.mp3", "loud44.mp3", "l2_stereo.mp3"}) {
    streams.push_back({name, readFile(fixturePath(name))});
    ASSERT_FALSE(streams.back().bytes.empty()) << name;
  }
  for (const char* name : {"01-quiet.mp3", "02-medium.mp3", "03-loud.mp3"}) {
    streams.push_back({name, readFile(fixturePath("../../samples/" + std::string(name)))});
    ASSERT_FALSE(streams.back().bytes.empty()) << name;
  }
  compareAll(streams);
}

// A channel left out of mono frames resumes with the values of its last
// stereo frames, and a rate change keeps the filterbank.
TEST(SubbandSynth, StreamsThatChangeChannelsAndRate) {
  compareAll({
      {"stereo, mono, stereo", joined({"s44_stereo.mp3", "s48_mono.mp3", "loud44.mp3"})},
      {"mono, stereo, mono", joined({"s24_mono.mp3", "s22_stereo.mp3", "s11_mono.mp3"})},
      {"Layer II then III", joined({"l2_stereo.mp3", "s8_mono.mp3", "short44.mp3"})},
  });
}

// Layer I frames with random allocations, scale factors and samples: at
// each MPEG-1 rate, in each mode and intensity bound, at 448 kbit/s.
struct BitWriter {
  std::vector<unsigned char>& out;
  size_t bits = 0;
  void put(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (bits % 8 == 0) out.push_back(0);
      if ((value >> i) & 1) out.back() |= static_cast<unsigned char>(0x80 >> (bits % 8));
      ++bits;
    }
  }
};

constexpr size_t kLayerOneFrames = 24;

std::vector<unsigned char> layerOneFrames(int rate_index, uint32_t seed) {
  static const int kRates[] = {44100, 48000, 32000};
  std::vector<unsigned char> out;
  uint32_t state = seed;
  auto next = [&state]() { return state = state * 1664525u + 1013904223u; };
  for (size_t f = 0; f < kLayerOneFrames; ++f) {
    int mode = static_cast<int>(f % 4);  // stereo, joint, dual, mono
    int extension = static_cast<int>((f / 4) % 4);
    size_t frame_bytes = static_cast<size_t>(12 * 448000 / kRates[rate_index]) * 4;
    size_t start = out.size();
    BitWriter w{out};
    w.put(0xFFF, 12);
    w.put(1, 1);   // MPEG-1
    w.put(3, 2);   // Layer I
    w.put(1, 1);   // no CRC
    w.put(14, 4);  // 448 kbit/s
    w.put(static_cast<uint32_t>(rate_index), 2);
    w.put(0, 2);  // no padding, private bit
    w.put(static_cast<uint32_t>(mode), 2);
    w.put(static_cast<uint32_t>(extension), 2);
    w.put(0, 4);  // copyright, original, emphasis
    int channels = mode == 3 ? 1 : 2;
    int bound = mode == 1 ? 4 + 4 * extension : 32;
    // Allocations within the frame's bits; samples take (alloc + 1) bits.
    int alloc[2][32] = {};
    size_t budget = frame_bytes * 8 - 32 - 32 * 4 * static_cast<size_t>(channels);
    for (int sb = 0; sb < 32; ++sb) {
      for (int ch = 0; ch < channels; ++ch) {
        if (sb >= bound && ch == 1) {
          alloc[1][sb] = alloc[0][sb];
          continue;
        }
        int a = static_cast<int>(next() >> 28) % 15;
        int users = sb >= bound ? channels : 1;
        size_t cost = a == 0 ? 0 : static_cast<size_t>(6 * users + 12 * (a + 1));
        if (cost > budget) a = 0, cost = 0;
        budget -= cost;
        alloc[ch][sb] = a;
      }
    }
    for (int sb = 0; sb < 32; ++sb) {
      for (int ch = 0; ch < (sb < bound ? channels : 1); ++ch)
        w.put(static_cast<uint32_t>(alloc[ch][sb]), 4);
    }
    for (int sb = 0; sb < 32; ++sb) {
      for (int ch = 0; ch < channels; ++ch) {
        if (alloc[ch][sb] != 0) w.put((next() >> 20) % 63, 6);
      }
    }
    for (int s = 0; s < 12; ++s) {
      for (int sb = 0; sb < 32; ++sb) {
        for (int ch = 0; ch < (sb < bound ? channels : 1); ++ch) {
          int n = alloc[ch][sb] == 0 ? 0 : alloc[ch][sb] + 1;
          if (n > 0) w.put(next() >> (32 - n), n);
        }
      }
    }
    out.resize(start + frame_bytes, 0);
  }
  return out;
}

TEST(SubbandSynth, LayerOneFramesOfEveryMode) {
  std::vector<Stream> streams;
  for (int rate = 0; rate < 3; ++rate) {
    streams.push_back({"Layer I, rate index " + std::to_string(rate),
                       layerOneFrames(rate, 77u + static_cast<uint32_t>(rate)), kLayerOneFrames});
  }
  compareAll(streams);
}

// Generated PCM (tones, a sweep and clipped noise) encoded by lame at
// every rate in each mode, and by ffmpeg's Layer II encoder at every
// MPEG-1 and MPEG-2 rate.
void writeWav(const std::string& path, int rate, int channels, double seconds) {
  std::vector<unsigned char> out;
  auto le = [&out](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  uint32_t frames = static_cast<uint32_t>(rate * seconds);
  uint32_t data = frames * static_cast<uint32_t>(channels) * 2;
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  le(36 + data, 4);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  le(16, 4);
  le(1, 2);
  le(static_cast<uint32_t>(channels), 2);
  le(static_cast<uint32_t>(rate), 4);
  le(static_cast<uint32_t>(rate * channels * 2), 4);
  le(static_cast<uint32_t>(channels * 2), 2);
  le(16, 2);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  le(data, 4);
  uint32_t state = 99;
  const double kPi = 3.14159265358979323846;
  for (uint32_t i = 0; i < frames; ++i) {
    double t = static_cast<double>(i) / rate;
    for (int ch = 0; ch < channels; ++ch) {
      state = state * 1664525u + 1013904223u;
      double noise = (static_cast<double>(state >> 8) / (1 << 24) - 0.5) * 0.6;
      double tone = 0.5 * std::sin(2 * kPi * (220.0 * (ch + 1)) * t) +
                    0.4 * std::sin(2 * kPi * (50.0 + 4000.0 * t) * t);
      double v = (t < seconds / 2 ? tone : tone + noise * 3) * 32767.0;
      if (v > 32767) v = 32767;
      if (v < -32768) v = -32768;
      le(static_cast<uint32_t>(static_cast<int32_t>(v)), 2);
    }
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
}

bool haveCommand(const char* name) {
  std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(probe.c_str()) == 0;
}

TEST(SubbandSynth, EncodedFilesOfEveryRateAndMode) {
  if (!haveCommand("lame")) GTEST_SKIP() << "lame is not installed (Debian package lame)";
  char dir_template[] = "/tmp/sonorel-synth-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  std::vector<Stream> streams;
  for (int rate : {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000}) {
    for (const char* mode : {"s", "j", "d", "m"}) {
      int channels = mode[0] == 'm' ? 1 : 2;
      std::string wav = dir + "/in.wav";
      std::string mp3 = dir + "/out.mp3";
      writeWav(wav, rate, channels, 0.6);
      std::string cmd = "lame --quiet --noreplaygain -m " + std::string(mode) + " -b " +
                        (rate < 32000 ? "64" : "160") + " --resample " +
                        std::to_string(rate / 1000.0) + " " + wav + " " + mp3;
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      streams.push_back(
          {"lame -m " + std::string(mode) + " at " + std::to_string(rate), readFile(mp3)});
    }
  }
  if (haveCommand("ffmpeg")) {
    for (int rate : {16000, 22050, 24000, 32000, 44100, 48000}) {
      for (int channels : {1, 2}) {
        std::string wav = dir + "/in.wav";
        std::string mp2 = dir + "/out.mp2";
        writeWav(wav, rate, channels, 0.6);
        std::string cmd =
            "ffmpeg -nostdin -loglevel error -y -i " + wav + " -c:a mp2 -b:a 128k -f mp2 " + mp2;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        streams.push_back({"ffmpeg Layer II, " + std::to_string(channels) + " channels at " +
                               std::to_string(rate),
                           readFile(mp2)});
      }
    }
  }
  EXPECT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
  compareAll(streams);
}

}  // namespace
