// Reading a file's ID3v2 tag bytes, and the re-use of stored values (-f).
#pragma once

#include <cstdint>
#include <vector>

#include "cli/run_state.h"

// The first `size` bytes of the file (fewer when the file is shorter or
// cannot be opened; the vector's size is the count read). Never allocates
// more than the file holds, whatever `size` claims. Prints
// "Warning: premature end of file, or tag is b0rked" on standard error when
// fewer than `size` bytes were read (unless `warn` is false).
std::vector<unsigned char> readTagBytes(const char* path, uint64_t size, bool warn = true);

// The ReplayGain values stored in a file's tag, as read back.
struct StoredValues {
  bool parsed = false;     // the tag bytes parsed as a tag
  bool has_gain = false;   // a track gain or album gain frame exists
  double track_gain = 0;   // NaN when the tag holds no readable track gain
  double track_peak = -1;
  double album_gain = 0;   // NaN when the tag holds no readable album gain
  double album_peak = -1;
};

// Reads and parses the file's first `tag_size` bytes. With `quiet` false
// prints the short-read warning and "ERROR: could not parse id3 tag!".
StoredValues readStoredValues(const char* path, uint64_t tag_size, bool quiet);

// The acceptance rules for re-use: a track gain that is a number, a track
// peak above 0 and, in album mode 1, an album peak above 0.
bool storedValuesAcceptable(const StoredValues& values, int32_t album_mode);

// The re-use step for file i (-f): true when the stored track gain and peak
// were taken as the file's results ("Re-using existing ReplayGain values").
bool reuseStoredValues(size_t i, const InputFiles& input_files, const RunOptions& options,
                       FileResults& results);
