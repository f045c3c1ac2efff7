#include "cli/analysis.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cli/file_handles.h"
#include "cli/probe.h"
#include "cli/tag_bytes.h"
#include "loudness/track_measure.h"

// The pass runs over the files in command-line order and prints exactly what
// a one-file-at-a-time run prints. Worker threads measure the files ahead
// of it, each file by itself on an engine of its own (TrackMeasurement), one
// file at a time per worker, or two side by side when there are enough
// files to go round (on one processor a single worker does that), while the
// pass folds their results in order: it prints each file's held-back
// standard-error text, with the sample-rate warning put in at the first
// decoded frame when the rate differs from the one before the file, keeps
// the run's last decoded rate and the album histogram, and applies the
// error gate. A worker only reads
// files; a failure that ends the run stops and joins the workers first.

namespace {

constexpr uint64_t kDecodingErrorLimit = 25;
// A worker holds back at most this much standard-error text for a file that
// is not being reported yet; then it waits until the pass reaches the file,
// and writes the rest straight to standard error.
constexpr size_t kHeldMessageLimit = 64 * 1024;
// Files claimed by workers beyond the one the pass is at: a few more than
// the workers, so none waits for the pass to catch up.
constexpr size_t kExtraInFlight = 2;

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
    if (!storedValuesAcceptable(values, 1) || !std::isfinite(values.album_gain)) return false;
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

// The bytes between the end of the ID3v2 tag and the start of the ID3v1
// tag, with the file positioned after the ID3v2 tag. Signed: a tag header
// that claims more than the file holds gives a limit below 0, handed on
// unchanged as an unsigned count that sets no bound (the read position is
// then past the end and nothing is decoded).
uint64_t positionForAudio(FILE* file, off_t file_size, uint64_t tag_size, bool has_id3v1) {
  int64_t limit = static_cast<int64_t>(file_size);
  if (tag_size > 0) {
    fseeko(file, static_cast<off_t>(tag_size), SEEK_SET);
    limit -= static_cast<int64_t>(tag_size);
  }
  if (has_id3v1) limit -= 128;
  return static_cast<uint64_t>(limit);
}

// Processors this process may run on (taskset and the like); at least 1.
size_t usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<size_t>(count) : 1;
}

// Files the workers may hold open at once under the descriptor limit. The
// pass has one more; a few stay spare for the standard streams and the
// libraries, and half of what is left goes to workers, so that the pass
// itself never runs short of descriptors. A worker holds one file open, or
// two when it measures a pair.
size_t workersForDescriptors() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return static_cast<size_t>(-1);
  }
  constexpr rlim_t kSpare = 8;
  return limit.rlim_cur > kSpare ? static_cast<size_t>((limit.rlim_cur - kSpare) / 2) : 0;
}

// One file's measurement, from the worker that makes it to the fold.
struct Slot {
  enum State { kMeasuring, kHeld, kDone };
  State state = kMeasuring;
  bool measured = false;  // false: the worker left the file to the pass
  bool unwanted = false;  // the pass does not need it (re-used file)
  std::atomic<bool> stop{false};
  TrackMeasurement track;
};

struct Workers;
void workerLoop(Workers* w);

// The workers and what they share with the pass; every field below `lock`
// is guarded by it.
struct Workers {
  const InputFiles* input_files = nullptr;
  bool reuse = false;
  int32_t album_mode = 0;
  bool pairing = false;     // a worker may measure two files at once
  size_t worker_count = 0;  // set before the first worker starts
  std::vector<std::thread> threads;

  std::mutex lock;
  std::condition_variable work_ready;  // workers: room in the window, or stop
  std::condition_variable slot_ready;  // the pass: a slot done or holding
  std::condition_variable released;    // a holding worker: go on
  std::condition_variable claimed;     // the pass: a file claimed
  std::vector<std::unique_ptr<Slot>> slots;
  size_t next = 0;    // the next file to claim
  size_t head = 0;    // the file the pass is at
  size_t window = 0;  // claims stay below head + window
  size_t busy = 0;    // workers measuring
  bool stopping = false;
};

void startWorkers(Workers& w, const InputFiles& input_files, bool reuse, int32_t album_mode,
                  size_t count, bool pairing) {
  w.input_files = &input_files;
  w.reuse = reuse;
  w.album_mode = album_mode;
  w.pairing = pairing;
  w.worker_count = count;
  w.slots.resize(input_files.size());
  // One more with pairs, so that a single worker can always take two.
  w.window = count + kExtraInFlight + (pairing ? 1 : 0);
  for (size_t t = 0; t < count; ++t) w.threads.emplace_back(workerLoop, &w);
}

void stopWorkers(Workers& w) {
  {
    std::lock_guard<std::mutex> guard(w.lock);
    w.stopping = true;
    for (auto& slot : w.slots) {
      if (slot) slot->stop = true;
    }
  }
  w.work_ready.notify_all();
  w.released.notify_all();
  for (std::thread& t : w.threads) t.join();
  w.threads.clear();
}

// Called by a worker whose held text has outgrown the limit: waits until
// the pass has taken the text and switched the file to direct writing, or
// no longer needs the file.
void holdUntilReported(void* context, TrackMeasurement& track) {
  Workers& w = *static_cast<Workers*>(context);
  std::unique_lock<std::mutex> guard(w.lock);
  Slot* slot = nullptr;
  for (auto& s : w.slots) {
    if (s && &s->track == &track) slot = s.get();
  }
  if (slot == nullptr) return;
  slot->state = Slot::kHeld;
  w.slot_ready.notify_all();
  w.released.wait(guard, [&] { return track.direct || slot->stop || slot->unwanted; });
  slot->state = Slot::kMeasuring;
}

// A worker's part for file i up to the measuring: the same probe, re-use
// test, checks and positioning as the pass, without a word; false when the
// pass is to deal with the file itself (or not measure it at all).
bool prepareAhead(const Workers& w, size_t i, Slot& slot, FilePtr& file, uint64_t& limit) {
  const char* path = (*w.input_files)[i];
  TagProbe probe;
  if (!probeTagsQuietly(path, probe)) return false;
  if (w.reuse && probe.has_id3v2 &&
      storedValuesAcceptable(readStoredValues(path, probe.id3v2_size, true), w.album_mode)) {
    return false;
  }
  // The size from the open stream: the path is asked for its status only
  // by the pass, as in a one-file-at-a-time run.
  file.reset(std::fopen(path, "rb"));
  struct stat st;
  if (!file || fstat(fileno(file.get()), &st) != 0) {
    file.reset();
    return false;
  }
  limit = positionForAudio(file.get(), st.st_size, probe.id3v2_size, probe.has_id3v1);
  slot.track.message_limit = kHeldMessageLimit;
  slot.track.on_limit = holdUntilReported;
  slot.track.limit_context = const_cast<Workers*>(&w);
  slot.track.cancel = &slot.stop;
  return true;
}

// File i is done with: measured, or left to the pass. The slot is not
// touched by the worker after this.
void finishSlot(Workers& w, size_t i, bool measured) {
  std::lock_guard<std::mutex> guard(w.lock);
  Slot* slot = w.slots[i].get();
  slot->measured = measured;
  slot->state = Slot::kDone;
  if (slot->unwanted) w.slots[i].reset();
  w.slot_ready.notify_all();
}

void measureOne(Workers& w, size_t i, Slot& slot) {
  FilePtr file;
  uint64_t limit = 0;
  bool measured = prepareAhead(w, i, slot, file, limit);
  if (measured) measureTrack(file.get(), limit, slot.track);
  file.reset();
  finishSlot(w, i, measured);
}

// The two files of a pair, for measureTrackPair's word that one is done.
struct PairDone {
  Workers* w;
  size_t index[2];
  const TrackMeasurement* track[2];
};

void pairTrackDone(void* context, TrackMeasurement& track) {
  PairDone& done = *static_cast<PairDone*>(context);
  finishSlot(*done.w, done.index[&track == done.track[0] ? 0 : 1], true);
}

// Files i and i + 1 on this worker, side by side when both are to be
// measured; a file left to the pass is handed back at once.
void measureTwo(Workers& w, size_t i, Slot& first, Slot& second) {
  FilePtr first_file, second_file;
  uint64_t first_limit = 0, second_limit = 0;
  bool first_ok = prepareAhead(w, i, first, first_file, first_limit);
  if (!first_ok) finishSlot(w, i, false);
  bool second_ok = prepareAhead(w, i + 1, second, second_file, second_limit);
  if (!second_ok) finishSlot(w, i + 1, false);
  if (first_ok && second_ok) {
    PairDone done{&w, {i, i + 1}, {&first.track, &second.track}};
    measureTrackPair(first_file.get(), first_limit, first.track, second_file.get(),
                     second_limit, second.track, pairTrackDone, &done);
    return;
  }
  if (first_ok) {
    measureTrack(first_file.get(), first_limit, first.track);
    first_file.reset();
    finishSlot(w, i, true);
  }
  if (second_ok) {
    measureTrack(second_file.get(), second_limit, second.track);
    second_file.reset();
    finishSlot(w, i + 1, true);
  }
}

void workerLoop(Workers* workers) {
  Workers& w = *workers;
  std::unique_lock<std::mutex> guard(w.lock);
  for (;;) {
    w.work_ready.wait(guard, [&] {
      return w.stopping || w.next >= w.slots.size() || w.next < w.head + w.window;
    });
    if (w.stopping || w.next >= w.slots.size()) return;
    size_t i = w.next++;
    w.slots[i].reset(new Slot());
    Slot* first = w.slots[i].get();
    // A second file when there are enough left, and room enough in the
    // window, for every idle worker, this one included, to take two.
    Slot* second = nullptr;
    size_t idle = w.worker_count - w.busy;
    if (w.pairing && w.next < w.slots.size() && w.next < w.head + w.window &&
        w.slots.size() - i >= 2 * idle && w.head + w.window - i >= 2 * idle) {
      size_t j = w.next++;
      w.slots[j].reset(new Slot());
      second = w.slots[j].get();
    }
    ++w.busy;
    w.claimed.notify_all();
    guard.unlock();
    if (second != nullptr) {
      measureTwo(w, i, *first, *second);
    } else {
      measureOne(w, i, *first);
    }
    guard.lock();
    --w.busy;
  }
}

// The pass has reached file k.
void moveHead(Workers& w, size_t k) {
  if (w.threads.empty()) return;
  {
    std::lock_guard<std::mutex> guard(w.lock);
    w.head = k;
  }
  w.work_ready.notify_all();
}

// The pass will not measure file k: a worker's record of it is dropped.
void dropFile(Workers& w, size_t k) {
  if (w.threads.empty()) return;
  std::lock_guard<std::mutex> guard(w.lock);
  Slot* slot = w.slots[k].get();
  if (slot == nullptr) return;
  if (slot->state == Slot::kDone) {
    w.slots[k].reset();
  } else {
    slot->unwanted = true;
    slot->stop = true;
    w.released.notify_all();
  }
}

[[noreturn]] void failRun(Workers& w, const char* message) {
  stopWorkers(w);
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stdout);
  std::exit(1);
}

// What the run has seen so far of the files it measured.
struct RunTally {
  uint64_t previous_rate = 0;  // rate of the last decoded frame of the run
  std::vector<uint32_t> album = std::vector<uint32_t>(kTrackHistogramBins, 0);
};

// Writes the file's held-back standard-error text, with the rate warning at
// its first decoded frame when the rate differs from the one before it.
void writeHeldMessages(TrackMeasurement& track, uint64_t previous_rate) {
  const std::string& text = track.messages;
  if (track.first_frame_at != TrackMeasurement::kNoFrame) {
    std::fwrite(text.data(), 1, track.first_frame_at, stderr);
    if (previous_rate != 0 && track.first_rate != previous_rate) {
      std::fputs(kRateWarning, stderr);
    }
    std::fwrite(text.data() + track.first_frame_at, 1, text.size() - track.first_frame_at,
                stderr);
  } else {
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  track.messages.clear();
  track.messages.shrink_to_fit();
  track.first_frame_at = TrackMeasurement::kNoFrame;
}

// Takes file k's measurement: a worker's, or one made here when no worker
// made it. `file` is the pass's own open stream of the file, positioned
// after its ID3v2 tag.
std::unique_ptr<Slot> takeMeasurement(Workers& w, size_t k, FILE* file, uint64_t limit,
                                      const RunTally& tally) {
  std::unique_ptr<Slot> slot;
  if (!w.threads.empty()) {
    std::unique_lock<std::mutex> guard(w.lock);
    // Not claimed yet: every worker is free, since all the files before k
    // are done, and one of them takes k (and perhaps k + 1 with it) at once.
    w.claimed.wait(guard, [&] { return w.next > k; });
    {
      Slot* claimed = w.slots[k].get();
      for (;;) {
        w.slot_ready.wait(guard, [&] { return claimed->state != Slot::kMeasuring; });
        if (claimed->state == Slot::kDone) break;
        // Held: the text so far goes out now and the rest as it comes.
        guard.unlock();
        writeHeldMessages(claimed->track, tally.previous_rate);
        guard.lock();
        claimed->track.direct_previous_rate = tally.previous_rate;
        claimed->track.direct = true;
        w.released.notify_all();
        claimed->state = Slot::kMeasuring;
      }
      slot = std::move(w.slots[k]);
      if (!slot->measured) slot.reset();
    }
  }
  if (!slot) {
    slot.reset(new Slot());
    slot->track.direct = true;
    slot->track.direct_previous_rate = tally.previous_rate;
    measureTrack(file, limit, slot->track);
  }
  if (!slot->track.direct) writeHeldMessages(slot->track, tally.previous_rate);
  return slot;
}

// The album histogram and the run's rate after file k, as the one engine of
// a one-file-at-a-time run would have them.
void foldIntoRun(const TrackMeasurement& track, RunTally& tally) {
  if (track.first_rate == 0) return;  // no frame decoded: nothing changes
  bool restarted = track.restarted || track.first_rate != tally.previous_rate;
  for (size_t b = 0; b < kTrackHistogramBins; ++b) {
    tally.album[b] = restarted ? track.histogram[b] : tally.album[b] + track.histogram[b];
  }
  tally.previous_rate = track.last_rate;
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

  Workers workers;
  bool measuring = !options.clear_replaygain && !options.nuke_tags;
  size_t processors = usableProcessors();
  size_t count = processors < input_files.size() ? processors : input_files.size();
  size_t room = workersForDescriptors();
  if (count > room) count = room;
  bool pairing = count <= room / 2;
  // On one processor a single worker pays off only by measuring pairs.
  bool start = processors > 1 ? count > 1 : count == 1 && pairing && input_files.size() > 1;
  if (measuring && start) {
    startWorkers(workers, input_files, reuse, options.album_mode, count, pairing);
  }
  RunTally tally;

  for (size_t i = 0; i < input_files.size(); ++i) {
    const char* path = input_files[i];
    moveHead(workers, i);
    if (verbose) std::printf("File: %s\n", path);
    if (!workers.threads.empty()) {
      // The probe ends the run on a file that yields no byte: the workers
      // are stopped before that.
      TagProbe quiet;
      if (!probeTagsQuietly(path, quiet)) stopWorkers(workers);
    }
    TagProbe probe = probeTags(path);
    results.tag_sizes[i] = probe.id3v2_size;
    results.has_id3v1[i] = probe.has_id3v1;
    results.has_id3v2[i] = probe.has_id3v2;

    if (!measuring) continue;
    if (reuse && results.has_id3v2[i] && reuseStoredValues(i, input_files, options, results)) {
      dropFile(workers, i);
      // In album mode 2 a re-used peak counts toward the album peak like a
      // measured one; in mode 1 the stored album figures are the run's.
      if (options.album_mode == 2 && results.track_peaks[i] > results.album_peak) {
        results.album_peak = results.track_peaks[i];
      }
      continue;
    }

    struct stat st;
    if (stat(path, &st) != 0) failRun(workers, "Error while opening file for updating!");
    FilePtr file(std::fopen(path, "rb"));
    if (!file && !workers.threads.empty()) {
      // Perhaps only for want of a descriptor that a worker holds: without
      // the workers the pass has what a one-file-at-a-time run has.
      stopWorkers(workers);
      file.reset(std::fopen(path, "rb"));
    }
    if (!file) failRun(workers, "Could not open input file");
    uint64_t limit =
        positionForAudio(file.get(), st.st_size, results.tag_sizes[i], results.has_id3v1[i]);

    std::printf("Analyzing %s...\n", path);
    std::unique_ptr<Slot> slot = takeMeasurement(workers, i, file.get(), limit, tally);
    file.reset();
    const TrackMeasurement& track = slot->track;
    foldIntoRun(track, tally);
    results.track_peaks[i] = track.peak;
    results.track_gains[i] = track.gain;
    uint64_t errors = track.error_count;
    slot.reset();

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
      float album_so_far = histogramGain(tally.album.data());
      if (options.album_mode == 1) options.album_gain = album_so_far;
      std::printf("  Recommended album gain up to this file: %+.2f dB\n",
                  static_cast<double>(album_so_far));
      if (results.track_peaks[i] > results.album_peak) {
        results.album_peak = results.track_peaks[i];
      }
      std::printf("  Album peak up to this file: %.6f\n", static_cast<double>(results.album_peak));
    }
  }
  stopWorkers(workers);
}
