// The re-use step (-f): a file whose tag already carries ReplayGain values
// from an earlier run is not decoded again.
#include "run/reuse.h"

#include <cmath>
#include <cstdio>

#include <id3tag.h>

#include "base/base.h"
#include "tags/tags.h"

StoredValues readStoredValues(const char* path, uint64_t tag_size, bool quiet) {
  StoredValues values;
  std::vector<unsigned char> bytes = readTagBytes(path, tag_size, !quiet);
  // libid3tag refuses a tag whose bytes are not all present, so a short
  // read fails here.
  TagPtr tag(bytes.empty() ? nullptr : id3_tag_parse(bytes.data(), bytes.size()));
  if (!tag) {
    if (!quiet) std::fprintf(stderr, "ERROR: could not parse id3 tag!\n");
    return values;
  }
  values.parsed = true;
  // A gain that cannot be read stays NaN, which counts as none.
  values.track_gain = NAN;
  values.album_gain = NAN;
  values.has_gain = readReplayGainValues(tag.get(), &values.track_gain, &values.track_peak,
                                         &values.album_gain, &values.album_peak);
  return values;
}

bool storedValuesAcceptable(const StoredValues& values, AlbumMode album_mode) {
  // Strict comparisons: NaN fails every one of them. An infinite gain
  // ("inf dB" from a broken writer) is no more usable than none.
  return values.parsed && values.has_gain && std::isfinite(values.track_gain) &&
         values.track_peak > 0 && (album_mode != AlbumMode::kMeasured || values.album_peak > 0);
}

bool reuseStoredValues(size_t i, const InputFiles& input_files, const RunOptions& options,
                       FileResults& results) {
  StoredValues values = readStoredValues(input_files[i], results.tag_sizes[i], false);
  if (!storedValuesAcceptable(values, options.album_mode)) return false;
  results.track_gains[i] = static_cast<float>(values.track_gain);
  results.track_peaks[i] = static_cast<float>(values.track_peak);
  std::printf("Re-using existing ReplayGain values\n");
  return true;
}
