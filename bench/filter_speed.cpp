// The engine's filter chain alone, on synthetic 44.1 kHz stereo calls of
// 1152 pairs: one engine at a time, two side by side (SSE2 pairs), four side
// by side as two SSE2 pairs and four in AVX2 lanes, and the portable path
// for one and four engines. Prints nanoseconds per
// stereo sample per file, best of several rounds, and each figure's ratio to
// the first figure of the same run (the one-engine SSE2 figure on x86).
//
// usage: filter_speed [SECONDS_OF_AUDIO_PER_FILE]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "loudness/engine_internal.h"
#include "loudness/filter_lanes.h"

namespace {

constexpr size_t kCall = 1152;
constexpr long kRate = 44100;

EnginePtr engine() {
  EnginePtr s = newEngine();
  if (!s) std::abort();
  StartAnalysis(*s, kRate);
  return s;
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Seconds to filter `calls` calls of each of `files` engines, `files` at a
// time (1, 2 or 4).
double run(const std::vector<float>& pairs, size_t calls, int files) {
  EnginePtr s[4];
  AnalysisState* e[4];
  for (int f = 0; f < 4; ++f) {
    s[f] = engine();
    e[f] = s[f].get();
  }
  double start = now();
  for (size_t c = 0; c < calls; ++c) {
    const float* x = pairs.data() + 2 * kCall * (c % 16);
    PairFeed feed[4];
    PairFeed* fp[4];
    for (int f = 0; f < files; ++f) {
      openFeed(*e[f], feed[f], x, kCall);
      fp[f] = &feed[f];
    }
    if (files == 4) {
      runFourFeeds(e, fp);
    } else if (files == 2) {
      runFeeds(*e[0], feed[0], *e[1], feed[1]);
    }
    for (int f = 0; f < files; ++f) finishFeed(*e[f], feed[f]);
  }
  double seconds = now() - start;
  // Keeps the results alive.
  if (s[0]->left_sum == -1.0) std::puts("");
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  double audio = argc > 1 ? std::atof(argv[1]) : 60.0;
  size_t calls = static_cast<size_t>(audio * kRate / kCall) + 1;
  std::vector<float> pairs(2 * kCall * 16);
  uint32_t state = 1;
  for (float& v : pairs) {
    state = state * 1664525u + 1013904223u;
    v = 20000.0f * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
  }
  struct Way {
    const char* name;
    int files;
    FilterPath path;
    double best;
  } ways[] = {{"one engine (SSE2 pair of channels)", 1, FilterPath::kSse2, 0},
              {"two engines (SSE2)", 2, FilterPath::kSse2, 0},
              {"four engines as two SSE2 pairs", 4, FilterPath::kSse2, 0},
              {"four engines in AVX2 lanes", 4, FilterPath::kAvx2, 0},
              {"four engines, AVX-512 sums", 4, FilterPath::kAvx512, 0},
              {"one engine (portable)", 1, FilterPath::kPortable, 0},
              {"four engines as two portable pairs", 4, FilterPath::kPortable, 0}};
  for (int round = 0; round < 5; ++round) {
    for (Way& w : ways) {
      if (!useFilterPath(w.path)) continue;
      double t = run(pairs, calls, w.files) / (static_cast<double>(calls) * kCall * w.files);
      if (w.best == 0 || t < w.best) w.best = t;
    }
  }
  useBestFilterPath();
  double reference = 0;  // the first way this processor ran
  for (const Way& w : ways) {
    if (reference == 0) reference = w.best;
  }
  std::printf("filter chain, 44.1 kHz stereo, %.0f s per file, best of 5 rounds\n", audio);
  for (const Way& w : ways) {
    if (w.best == 0) {
      std::printf("%-36s   (no %s path on this processor)\n", w.name, filterPathName(w.path));
      continue;
    }
    std::printf("%-36s %6.2f ns per stereo sample per file, ratio to one engine %.3f\n", w.name,
                w.best * 1e9, w.best / reference);
  }
  return 0;
}
