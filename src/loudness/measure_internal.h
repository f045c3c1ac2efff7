// The decode-and-measure driver's counters, visible to its tests; nothing
// else in the tool reads them.
#pragma once

#include <mad.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

struct MeasureState {
  FILE* input_stream;
  uint64_t byte_limit;
  uint64_t bytes_read;     // bytes read from the stream by this measurement
  uint64_t buffer_origin;  // stream position of the block's first byte
  float peak;              // largest absolute sample, full scale 32768
  uint64_t error_count;
  uint64_t previous_rate;  // whole run: rate of the last decoded frame, 0 before the first
};

// Owns the driver's malloc'd input block.
struct BlockDeleter {
  void operator()(unsigned char* p) const { std::free(p); }
};

// One per thread, like the engine state it drives.
extern thread_local MeasureState measure_state;

// Converts n samples of each channel to the engine's scale (times 2^-13),
// interleaved into (left, right) pairs (a mono channel passed as both), and
// returns the largest of `peak` and their magnitudes.
float convertFrame(const mad_fixed_t* left, const mad_fixed_t* right, size_t n, float* pairs,
                   float peak);
