// Helpers shared by the loudness tests: a whole-file libmad decode that is
// independent of the driver's block handling, and fixture access.
#pragma once

#include <mad.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "base/base.h"
#include "loudness/engine_internal.h"
#include "loudness/loudness.h"

namespace loudness_test {

inline std::string fixturePath(const std::string& name) {
  return std::string(FIXTURE_DIR) + "/" + name;
}

inline std::vector<unsigned char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// The named fixtures one after the other, as one stream of bytes.
inline std::vector<unsigned char> joined(std::initializer_list<const char*> names) {
  std::vector<unsigned char> out;
  for (const char* name : names) {
    std::vector<unsigned char> part = readFile(fixturePath(name));
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// The named fixture `times` times over, as one stream of bytes.
inline std::vector<unsigned char> repeated(const char* name, int times) {
  std::vector<unsigned char> one = readFile(fixturePath(name)), out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

// Bytes overwritten with a pseudo-random pattern: `count` runs of `run`
// bytes, `every` bytes apart from `from`.
inline std::vector<unsigned char> damaged(std::vector<unsigned char> d, size_t from, size_t every,
                                          size_t count, size_t run) {
  uint32_t state = 99;
  for (size_t k = 0; k < count; ++k) {
    for (size_t i = 0; i < run && from + k * every + i < d.size(); ++i) {
      d[from + k * every + i] =
          static_cast<unsigned char>((state = state * 1103515245u + 12345u) >> 16);
    }
  }
  return d;
}

// The same float, bit for bit.
inline bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A temporary stream holding `bytes`, positioned at `start`.
inline FilePtr streamOf(const std::vector<unsigned char>& bytes, long start = 0) {
  FilePtr f(std::tmpfile());
  if (!f) return f;
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f.get());
  std::fseek(f.get(), start, SEEK_SET);
  return f;
}

// The decoded frames of a stream, converted to the engine's scale the way
// the driver converts them (int32 to float, times 2^-13).
struct DecodedStream {
  unsigned rate = 0;  // of the last frame
  int channels = 0;
  std::vector<std::vector<float>> left_frames;
  std::vector<std::vector<float>> right_frames;  // empty for mono frames
  std::vector<unsigned> frame_rates;
  uint64_t errors = 0;
};

// Decodes the whole buffer in one piece with libmad's low-level interface.
// Like the driver it adds no guard bytes, so a frame that libmad cannot
// finish without them is left out.
inline DecodedStream decodeWhole(const std::vector<unsigned char>& data) {
  DecodedStream out;
  mad_stream stream;
  mad_frame frame;
  mad_synth synth;
  mad_stream_init(&stream);
  mad_frame_init(&frame);
  mad_synth_init(&synth);
  mad_stream_buffer(&stream, data.data(), data.size());
  for (;;) {
    if (mad_frame_decode(&frame, &stream) == -1) {
      if (MAD_RECOVERABLE(stream.error)) {
        ++out.errors;
        continue;
      }
      break;
    }
    mad_synth_frame(&synth, &frame);
    const mad_pcm& pcm = synth.pcm;
    out.rate = pcm.samplerate;
    out.channels = pcm.channels;
    std::vector<float> l(pcm.length), r;
    for (unsigned i = 0; i < pcm.length; ++i) l[i] = static_cast<float>(pcm.samples[0][i]) / 8192.0f;
    if (pcm.channels == 2) {
      r.resize(pcm.length);
      for (unsigned i = 0; i < pcm.length; ++i) r[i] = static_cast<float>(pcm.samples[1][i]) / 8192.0f;
    }
    out.left_frames.push_back(std::move(l));
    out.right_frames.push_back(std::move(r));
    out.frame_rates.push_back(pcm.samplerate);
  }
  mad_synth_finish(&synth);
  mad_frame_finish(&frame);
  mad_stream_finish(&stream);
  return out;
}

// One stretch of a decoded stream at one sample rate, measured as a track of
// its own on a fresh engine.
struct RateRun {
  unsigned rate = 0;
  size_t frames = 0;
  std::vector<uint32_t> histogram;  // kTrackHistogramBins counters
};

// The stream's runs of frames at one rate, each measured on an engine of its
// own; empty when the stream has no frame or no engine can be made.
inline std::vector<RateRun> rateRuns(const DecodedStream& decoded) {
  std::vector<RateRun> runs;
  EnginePtr engine;
  for (size_t f = 0; f < decoded.left_frames.size(); ++f) {
    unsigned rate = decoded.frame_rates[f];
    if (runs.empty() || runs.back().rate != rate) {
      engine = newEngine();
      if (!engine || StartAnalysis(*engine, static_cast<long>(rate)) != 1) return {};
      runs.push_back({rate, 0, {}});
    }
    const std::vector<float>& l = decoded.left_frames[f];
    const std::vector<float>& r = decoded.right_frames[f];
    if (AnalyzeSamples(*engine, l.data(), r.empty() ? nullptr : r.data(), l.size(),
                       r.empty() ? 1 : 2) != 1) {
      return {};
    }
    runs.back().frames += 1;
    runs.back().histogram.assign(engine->title_histogram,
                                 engine->title_histogram + kTrackHistogramBins);
  }
  return runs;
}

}  // namespace loudness_test
