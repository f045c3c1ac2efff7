// The re-use step (-f): the ReplayGain values already stored in a file's tag,
// and the rules for taking them instead of measuring the file again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "run/run_state.h"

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

// True for a stored figure that the run can hold as a float: finite and
// within float range.
bool isStoredFigure(double value);

// A stored gain the run can use: a stored figure other than -24601 dB, the
// value for no measured window.
bool isStoredGain(double gain);

// The acceptance rules for re-use: a track gain that is a number, a track
// peak above 0 and, in measured album mode (-a), an album peak above 0.
bool storedValuesAcceptable(const StoredValues& values, AlbumMode album_mode);

// The re-use step for file i (-f): true when the stored track gain and peak
// were taken as the file's results ("Re-using existing ReplayGain values").
bool reuseStoredValues(size_t i, const InputFiles& input_files, const RunOptions& options,
                       FileResults& results);
