#include "cli/analysis.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "cli/file_handles.h"
#include "cli/probe.h"
#include "cli/tag_bytes.h"
#include "loudness/loudness.h"

namespace {

constexpr uint64_t kDecodingErrorLimit = 25;

[[noreturn]] void failRun(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stdout);
  std::exit(1);
}

// The album figures that every file of an album-mode-1 run re-uses with -f:
// only when every file's stored values are acceptable and all of them carry
// the same album gain and album peak. Anything less would mix stored and
// newly measured album figures, so then every file is measured.
bool sharedStoredAlbumFigures(const InputFiles& input_files, float& album_gain,
                              float& album_peak) {
  bool first = true;
  double gain = 0, peak = 0;
  for (const char* path : input_files) {
    TagProbe probe;
    if (!probeTagsQuietly(path, probe) || !probe.has_id3v2) return false;
    StoredValues values = readStoredValues(path, probe.id3v2_size, true);
    if (!storedValuesAcceptable(values, 1) || std::isnan(values.album_gain)) return false;
    if (first) {
      gain = values.album_gain;
      peak = values.album_peak;
      first = false;
    } else if (values.album_gain != gain || values.album_peak != peak) {
      return false;
    }
  }
  album_gain = static_cast<float>(gain);
  album_peak = static_cast<float>(peak);
  return !first;
}

// Decodes file i after its ID3v2 tag and up to its ID3v1 tag; gives the
// number of decoding errors.
uint64_t measureInputFile(const char* path, const FileResults& results, size_t i, float* peak,
                          float* gain) {
  struct stat st;
  if (stat(path, &st) != 0) failRun("Error while opening file for updating!");
  FilePtr file(std::fopen(path, "rb"));
  if (!file) failRun("Could not open input file");

  // Signed: a tag header that claims more than the file holds gives a limit
  // below 0, handed on unchanged as an unsigned count that sets no bound
  // (the read position is then past the end and nothing is decoded).
  int64_t limit = static_cast<int64_t>(st.st_size);
  if (results.tag_sizes[i] > 0) {
    fseeko(file.get(), static_cast<off_t>(results.tag_sizes[i]), SEEK_SET);
    limit -= static_cast<int64_t>(results.tag_sizes[i]);
  }
  if (results.has_id3v1[i]) limit -= 128;

  std::printf("Analyzing %s...\n", path);
  return measureFile(file.get(), static_cast<uint64_t>(limit), peak, gain);
}

}  // namespace

void analysisPass(const InputFiles& input_files, RunOptions& options, FileResults& results) {
  results.album_peak = 0.0f;
  bool reuse = options.reuse_existing && !options.clear_replaygain && !options.nuke_tags;
  if (reuse && options.album_mode == 1) {
    float album_gain = 0, album_peak = 0;
    reuse = sharedStoredAlbumFigures(input_files, album_gain, album_peak);
    if (reuse) {
      options.album_gain = album_gain;
      results.album_peak = album_peak;
    }
  }

  for (size_t i = 0; i < input_files.size(); ++i) {
    const char* path = input_files[i];
    if (verbose) std::printf("File: %s\n", path);
    TagProbe probe = probeTags(path);
    results.tag_sizes[i] = probe.id3v2_size;
    results.has_id3v1[i] = probe.has_id3v1;
    results.has_id3v2[i] = probe.has_id3v2;

    if (options.clear_replaygain || options.nuke_tags) continue;
    if (reuse && results.has_id3v2[i] && reuseStoredValues(i, input_files, options, results)) {
      // In album mode 2 a re-used peak counts toward the album peak like a
      // measured one; in mode 1 the stored album figures are the run's.
      if (options.album_mode == 2 && results.track_peaks[i] > results.album_peak) {
        results.album_peak = results.track_peaks[i];
      }
      continue;
    }

    uint64_t errors =
        measureInputFile(path, results, i, &results.track_peaks[i], &results.track_gains[i]);
    if (!options.force_write && errors >= kDecodingErrorLimit) {
      std::fprintf(stderr, "ERROR: Skipping this file because it has %" PRIu64
                           " decoding errors.\n",
                   errors);
      std::fprintf(stderr, "       It may not be an MP3 file. Use -F to write anyway.\n");
      results.track_peaks[i] = -1.0f;
      continue;
    }
    if (errors > 0 && verbose) std::fprintf(stderr, "Decoding errors: %" PRIu64 "\n", errors);
    std::printf("  Recommended dB change for song: %+.2f dB\n",
                static_cast<double>(results.track_gains[i]));
    std::printf("  Peak value: %.6f\n", static_cast<double>(results.track_peaks[i]));
    if (options.album_mode != 0) {
      float album_so_far = AlbumGainSoFar();
      if (options.album_mode == 1) options.album_gain = album_so_far;
      std::printf("  Recommended album gain up to this file: %+.2f dB\n",
                  static_cast<double>(album_so_far));
      if (results.track_peaks[i] > results.album_peak) {
        results.album_peak = results.track_peaks[i];
      }
      std::printf("  Album peak up to this file: %.6f\n", static_cast<double>(results.album_peak));
    }
  }
}
