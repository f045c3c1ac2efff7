// The worker scheduler of the analysis pass. With more than one processor,
// the run's measurement pool (loudness/measure_pool.h) measures the files
// ahead of the pass, and the workers below are not started; the pool takes
// files through the same claims, checks and slots as a worker, and hands
// back a file whose held text outgrows its limit for the pass to measure.
// Otherwise worker threads measure the files ahead of the pass, each file
// by itself on an engine of its own (TrackMeasurement), one file at a time
// per worker, or two or four side by side when there are enough files to go
// round (on one processor a single worker does that); a file measured alone
// while processors idle has its decoding spread over them. Neither a worker
// nor the pool writes anything: each file's standard-error text is held
// back until the pass reaches the file; a worker past a limit waits for the
// pass and then writes straight to standard error.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/base.h"
#include "loudness/loudness.h"
#include "loudness/measure_pool.h"
#include "run/run_state.h"

// A histogram of kTrackHistogramBins counters kept small: for each counter
// that is not zero, its distance from the one before (from -1 for the
// first) and its count, each in groups of 7 bits, the lowest first, with
// the top bit set on all but the last group. A few bytes per window of a
// short file, where the counters take 48 KB.
std::vector<uint8_t> packHistogram(const std::vector<uint32_t>& histogram);
// Back to kTrackHistogramBins counters; false (and `histogram` empty) for
// bytes packHistogram does not make.
bool unpackHistogram(const std::vector<uint8_t>& packed, std::vector<uint32_t>& histogram);

// One file's measurement, from the worker that makes it to the fold.
struct Slot {
  enum State { kMeasuring, kHeld, kDone };
  State state = kMeasuring;
  bool measured = false;  // false: the worker left the file to the pass
  bool unwanted = false;  // the pass does not need it (re-used file)
  std::atomic<bool> stop{false};
  TrackMeasurement track;
  // A measured file that waits for the pass keeps its histogram packed
  // (packHistogram) in place of track.histogram, until the pass takes it.
  std::vector<uint8_t> packed_histogram;
  bool packed = false;
  FileIdentity identity;  // of the file as the worker measured it
  FilePtr file;           // the measurement pool's stream of the file, until done
};

// The workers and what they share with the pass; every field below `lock`
// is guarded by it.
struct Workers {
  const InputFiles* input_files = nullptr;
  bool reuse = false;
  AlbumMode album_mode = AlbumMode::kNone;
  size_t group_most = 1;    // files a worker may measure at once: 1, 2 or 4
  size_t worker_count = 0;  // set before the first worker starts
  // Threads that help decode a file measured by itself, when there are
  // fewer files at once than processors; 0: none.
  size_t helpers = 0;
  std::vector<std::thread> threads;
  // With more than one processor: one pool measures every file instead of
  // the threads above (measure_pool.h).
  MeasurePoolPtr pool;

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

// The bytes between the end of the ID3v2 tag and the end of the audio, with
// the file positioned after the ID3v2 tag (see analysis_workers.cpp).
uint64_t positionForAudio(FILE* file, off_t file_size, const TagProbe& probe);

// Processors this process may run on (taskset and the like); at least 1.
size_t usableProcessors();

// Files the workers may hold open at once under the descriptor limit.
size_t workersForDescriptors();

// Decoding helpers for each of `files_at_once` files measured side by side
// on `processors` processors: the processors left over, shared out, and no
// more than the one filter thread of a file can keep up with.
size_t decodingHelpers(size_t processors, size_t files_at_once);

// Starts `count` workers over the input files; a worker may measure up to
// `group_most` files at once (1, 2 or 4). `reuse` and `album_mode` decide, as in the pass,
// which files are left to re-use.
void startWorkers(Workers& w, const InputFiles& input_files, bool reuse, AlbumMode album_mode,
                  size_t count, size_t group_most);

// Starts the measurement pool over the input files instead: `threads`
// threads, up to `most_files` files open at once.
void startPool(Workers& w, const InputFiles& input_files, bool reuse, AlbumMode album_mode,
               size_t threads, size_t most_files);

// Stops and joins every worker; nothing is measured ahead any more.
void stopWorkers(Workers& w);

// The pass has reached file k.
void moveHead(Workers& w, size_t k);

// The pass will not measure file k: a worker's record of it is dropped.
void dropFile(Workers& w, size_t k);

// Takes file k's measurement: a worker's, or one made here (with w.helpers
// decoding helpers) when no worker made it, with its held-back
// standard-error text written out. `file` is the
// pass's own open stream of the file, positioned after its ID3v2 tag;
// `previous_rate` the run's rate before the file.
std::unique_ptr<Slot> takeMeasurement(Workers& w, size_t k, FILE* file, uint64_t limit,
                                      uint64_t previous_rate);
