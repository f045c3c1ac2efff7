#include "run/analysis_pass.h"

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/base.h"
#include "loudness/loudness.h"
#include "run/analysis_workers.h"
#include "run/pass_messages.h"
#include "run/reuse.h"
#include "tags/tags.h"

// The pass runs over the files in command-line order and prints exactly what
// a one-file-at-a-time run prints. Worker threads (analysis_workers.h)
// measure the files ahead of it, while the pass folds their results in
// order: it prints each file's held-back standard-error text, with the
// sample-rate warning put in at the first decoded frame when the rate
// differs from the one before the file, applies the error gate, and keeps
// the album histogram and last decoded rate of the files that passed it.
// A failure that ends
// the run stops and joins the workers first.

namespace {

constexpr uint64_t kDecodingErrorLimit = 25;
// Files the measurement pool may hold open beyond one per processor, so that
// a thread finds a file to work on while others are being taken or handed on.
constexpr size_t kPoolSpareFiles = 2;
// The most threads and files the pool has at once, whatever the number of
// processors: every file it measures holds an engine and its pieces ahead,
// every thread a decoder, and the run's memory stays within bounds on any
// machine. Beyond about this many threads the run's pieces (kRunPieces),
// not the threads, set the pace. The workers that measure where the pool
// cannot start are as many at most.
constexpr size_t kMostPoolThreads = 24;
constexpr size_t kMostPoolFiles = 20;

// The album figures that every file of an -a run re-uses with -f:
// only when every file's stored values are acceptable and all of them carry
// the same album gain and album peak. Anything less would mix stored and
// newly measured album figures, so then every file is measured.
bool sharedStoredAlbumFigures(const InputFiles& input_files, float& album_gain,
                              float& album_peak) {
  bool first = true;
  double gain = 0, peak = 0;
  for (const char* path : input_files) {
    TagProbe probe;
    if (!probeTags(path, probe) || !probe.has_id3v2) return false;
    StoredValues values = readStoredValues(path, probe.id3v2_size, true);
    if (!storedValuesAcceptable(values, AlbumMode::kMeasured) || !isStoredGain(values.album_gain)) {
      return false;
    }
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

// What the run has seen so far of the files that count in the album: those
// that passed the error gate. A file the gate refuses is not part of the
// album, wherever it stands in the list: neither its windows nor its rate
// count, so the rate warning of the file after it is judged by the last
// file that counts.
struct RunTally {
  uint64_t previous_rate = 0;  // rate of the last decoded frame of those files
  std::vector<uint32_t> album = std::vector<uint32_t>(kTrackHistogramBins, 0);
};

// The album histogram and the run's rate after a file that passed the
// gate, as the one engine of a one-file-at-a-time run given only the files
// that count would have them: a change of rate, before the file or inside
// it, keeps the windows, so the file's are added.
void foldIntoRun(const TrackMeasurement& track, RunTally& tally) {
  if (track.first_rate == 0) return;  // no frame decoded: nothing changes
  for (size_t b = 0; b < kTrackHistogramBins; ++b) tally.album[b] += track.histogram[b];
  tally.previous_rate = track.last_rate;
}

// The identity that the write and strip passes hold file i to, taken right
// after its probe through one descriptor. Unknown (so the file is left
// alone) when that descriptor does not show the tags the probe found: the
// file changed in between.
FileIdentity identityAsProbed(const char* path, const TagProbe& probe) {
  FileIdentity identity = identifyFile(path);
  if (identity.id3v2_size != probe.id3v2_size || identity.has_id3v1 != probe.has_id3v1 ||
      identity.has_id3v2 != probe.has_id3v2) {
    identity.known = false;
  }
  return identity;
}

// Stops the workers, then ends the run with `message`.
int failRun(Workers& w, const char* message) {
  stopWorkers(w);
  return ::failRun(message);
}

}  // namespace

int analysisPass(const InputFiles& input_files, RunOptions& options, FileResults& results) {
  results.album_peak = 0.0f;
  bool reuse = options.reuse_existing && !options.clear_replaygain && !options.nuke_tags;
  if (reuse && options.album_mode == AlbumMode::kMeasured) {
    float album_gain = 0, album_peak = 0;
    reuse = sharedStoredAlbumFigures(input_files, album_gain, album_peak);
    if (reuse) {
      options.album_gain = album_gain;
      results.album_peak = album_peak;
    }
  }

  Workers workers;
  bool measuring = !options.clear_replaygain && !options.nuke_tags;
  size_t processors = usableProcessors();
  size_t count = std::min({processors, input_files.size(), kMostPoolThreads});
  size_t room = workersForDescriptors();
  if (count > room) count = room;
  // A worker holds one file open per file of its group.
  size_t group_most = count <= room / 4 ? 4 : count <= room / 2 ? 2 : 1;
  // On one processor a single worker pays off only by measuring groups.
  bool start =
      processors > 1 ? count > 1 : count == 1 && group_most > 1 && input_files.size() > 1;
  // Processors left idle by the files measured at once help decode them.
  workers.helpers = decodingHelpers(processors, measuring && start ? count : 1);
  if (measuring && start && processors > 1) {
    // One pool over every processor; it holds one file open per file it
    // measures at once.
    size_t threads = std::min(processors, kMostPoolThreads);
    size_t most_files = std::min({threads + kPoolSpareFiles, kMostPoolFiles, room});
    startPool(workers, input_files, reuse, options.album_mode, threads, most_files);
  }
  if (measuring && start && !workers.pool) {
    startWorkers(workers, input_files, reuse, options.album_mode, count, group_most);
  }
  RunTally tally;

  for (size_t i = 0; i < input_files.size(); ++i) {
    if (i > 0) {
      if (int status = stopAfterFile(input_files[i - 1])) {
        stopWorkers(workers);
        return status;
      }
    }
    const char* path = input_files[i];
    moveHead(workers, i);
    if (options.verbose) std::printf("File: %s\n", path);
    TagProbe probe;
    if (!probeTags(path, probe)) return failRun(workers, kUnreadableFileMessage);
    reportProbe(probe, options.verbose);
    results.tag_sizes[i] = probe.id3v2_size;
    results.has_id3v1[i] = probe.has_id3v1;
    results.has_id3v2[i] = probe.has_id3v2;
    results.identities[i] = identityAsProbed(path, probe);

    if (!measuring) continue;
    if (reuse && results.has_id3v2[i] && reuseStoredValues(i, input_files, options, results)) {
      dropFile(workers, i);
      // With -g a re-used peak counts toward the album peak like a measured
      // one; with -a the stored album figures are the run's.
      if (options.album_mode == AlbumMode::kGiven && results.track_peaks[i] > results.album_peak) {
        results.album_peak = results.track_peaks[i];
      }
      continue;
    }

    struct stat st;
    if (stat(path, &st) != 0) return failRun(workers, kCannotExamineMessage);
    FilePtr file(std::fopen(path, "rb"));
    if (!file && !workers.threads.empty()) {
      // Perhaps only for want of a descriptor that a worker holds: without
      // the workers the pass has what a one-file-at-a-time run has.
      stopWorkers(workers);
      file.reset(std::fopen(path, "rb"));
    }
    if (!file) return failRun(workers, "Could not open input file");
    uint64_t limit =
        positionForAudio(file.get(), st.st_size, probe);

    std::printf("Analyzing %s...\n", path);
    std::unique_ptr<Slot> slot = takeMeasurement(workers, i, file.get(), limit, tally.previous_rate);
    file.reset();
    // A worker measures ahead of the probe above: its figures hold only
    // for the file in the state that probe found.
    if (slot->measured && !sameState(slot->identity, results.identities[i])) {
      results.identities[i].known = false;
    }
    const TrackMeasurement& track = slot->track;
    results.track_peaks[i] = track.peak;
    results.track_gains[i] = track.gain;
    uint64_t errors = track.error_count;

    if (!options.force_write && errors >= kDecodingErrorLimit) {
      std::fprintf(stderr, "ERROR: Skipping this file because it has %" PRIu64
                           " decoding errors.\n",
                   errors);
      std::fprintf(stderr, "       It may not be an MP3 file. Use -F to write anyway.\n");
      results.leaveAlone(i);
      continue;
    }
    foldIntoRun(track, tally);
    slot.reset();
    if (errors > 0 && options.verbose) std::fprintf(stderr, "Decoding errors: %" PRIu64 "\n", errors);
    std::printf("  Recommended dB change for song: %+.2f dB\n",
                static_cast<double>(results.track_gains[i]));
    std::printf("  Peak value: %.6f\n", static_cast<double>(results.track_peaks[i]));
    if (options.album_mode != AlbumMode::kNone) {
      float album_so_far = histogramGain(tally.album.data());
      if (options.album_mode == AlbumMode::kMeasured) options.album_gain = album_so_far;
      std::printf("  Recommended album gain up to this file: %+.2f dB\n",
                  static_cast<double>(album_so_far));
      if (results.track_peaks[i] > results.album_peak) {
        results.album_peak = results.track_peaks[i];
      }
      std::printf("  Album peak up to this file: %.6f\n", static_cast<double>(results.album_peak));
    }
  }
  stopWorkers(workers);
  return input_files.empty() ? 0 : stopAfterFile(input_files.back());
}
