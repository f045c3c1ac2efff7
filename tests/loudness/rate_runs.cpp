// Test tool: the window histograms of an MP3 stream, one per stretch of
// frames at one sample rate, each stretch measured as a track of its own on
// a fresh engine. The end-to-end tests add these up themselves and work out
// the gains from the sums, apart from the tool's own way of adding them.
//
// Usage: rate_runs FILE
// The file is an MPEG audio stream without tags, decoded whole. One line per
// stretch: its rate, its frame count, then "bin:count" for every bin that
// holds a window, e.g. "44100 75 6512:3 6520:1".

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "loudness_test_support.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: rate_runs FILE\n");
    return 2;
  }
  std::vector<unsigned char> bytes = loudness_test::readFile(argv[1]);
  loudness_test::DecodedStream decoded = loudness_test::decodeWhole(bytes);
  std::vector<loudness_test::RateRun> runs = loudness_test::rateRuns(decoded);
  if (runs.empty() && !decoded.left_frames.empty()) {
    std::fprintf(stderr, "rate_runs: could not measure %s\n", argv[1]);
    return 1;
  }
  for (const loudness_test::RateRun& run : runs) {
    std::printf("%u %zu", run.rate, run.frames);
    for (size_t b = 0; b < run.histogram.size(); ++b) {
      if (run.histogram[b] != 0) std::printf(" %zu:%" PRIu32, b, run.histogram[b]);
    }
    std::printf("\n");
  }
  return 0;
}
