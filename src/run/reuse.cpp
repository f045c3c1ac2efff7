// The re-use step (-f): a file whose tag already carries ReplayGain values
// from an earlier run is not decoded again.
#include "run/reuse.h"

#include <cfloat>
#include <cmath>
#include <cstdio>

#include <id3tag.h>

#include "base/base.h"
#include "loudness/loudness.h"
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

bool isStoredFigure(double value) {
  return std::isfinite(value) && std::fabs(value) <= FLT_MAX;
}

bool isStoredGain(double gain) {
  return isStoredFigure(gain) && static_cast<float>(gain) != kNoGain;
}

namespace {

// A peak above 0 that is still above 0 as a float ("1e-50" is not).
bool isStoredPeak(double peak) {
  return peak > 0 && isStoredFigure(peak) && static_cast<float>(peak) > 0;
}

}  // namespace

bool storedValuesAcceptable(const StoredValues& values, AlbumMode album_mode) {
  // Strict comparisons: NaN fails every one of them. An infinite gain
  // ("inf dB" from a broken writer) is no more usable than none, and nor is
  // one beyond float range ("-1e40 dB"), which would be stored as "-inf dB",
  // or -24601 dB, the engine's value for no measured window, which no file
  // gets written.
  return values.parsed && values.has_gain && isStoredGain(values.track_gain) &&
         isStoredPeak(values.track_peak) &&
         (album_mode != AlbumMode::kMeasured || isStoredPeak(values.album_peak));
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
