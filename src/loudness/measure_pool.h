// All the measuring of a run on one pool of threads, one per processor.
//
// The caller hands the pool its files in its own order, as the pool asks
// for them. Each file is scanned and cut into pieces (frame_scan.h); any
// thread decodes any file's pieces, a bounded number ahead of that file's
// filter and within the run's pieces (kRunPieces), so that no processor
// idles while a file has pieces left to decode. A decoder goes on from one
// piece into the next with no warm-up; a file is decoded on several
// threads at once only where one decoder would make it the run's longest
// chain. A file's filter takes its pieces in stream order, on whichever
// thread is free, up to four files at once in the lanes of one filter
// call: a file whose remaining frames would make its filter the run's
// longest chain is filtered by itself, the others side by side. A file
// that cannot be cut, or is too short to gain from it, is measured in one
// piece on one thread, as measureTrack measures it.
//
// Every file's figures, histogram and held messages come out exactly as
// measureTrack makes them, whatever the number of threads, the timing or
// the files measured beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "loudness/loudness.h"

// One file as the caller hands it to the pool.
struct PoolFile {
  FILE* stream = nullptr;  // positioned at the audio; read only by the pool until done
  uint64_t limit = 0;      // bytes of audio, as measureTrack takes it
  TrackMeasurement* track = nullptr;
  size_t order = 0;        // the caller's order: earlier files come first
  void* tag = nullptr;     // the caller's own
};

struct PoolCalls {
  void* context = nullptr;
  // The next file in the caller's order: false when there is none to take
  // now. Called on a pool thread without the pool's lock, by several
  // threads at once; a file handed out later comes later in the order.
  bool (*next)(void* context, PoolFile* file) = nullptr;
  // The pool is done with the file: measured, or handed back unmeasured
  // (its track's cancel was set, the pool stopped, or its held text grew
  // beyond the track's message_limit, for the caller to measure it itself
  // then). Nothing of the file is touched after this. The track's on_limit
  // is the pool's own while the pool has the file.
  void (*done)(void* context, const PoolFile& file, bool measured) = nullptr;
  // Optional: how many files the caller may still hand out before the pool
  // is done with the files it has: all those still to come, or fewer, and
  // then `held_up` set, where the caller takes no more until the first of
  // the files it has handed out is done. Called like `next`. With it, the
  // pool weighs a file's work against the work it can reach rather than
  // against the files it has, spreads a file over more threads only where
  // that work needs it, and spreads the first file the most where the rest
  // waits for it.
  size_t (*to_come)(void* context, bool* held_up) = nullptr;
};

struct MeasurePool;
struct MeasurePoolDeleter {
  void operator()(MeasurePool* pool) const;  // stops the pool first
};
using MeasurePoolPtr = std::unique_ptr<MeasurePool, MeasurePoolDeleter>;

// Starts `threads` threads that measure up to `most_files` files at once.
// Null when the pool cannot be started (no memory, no thread).
MeasurePoolPtr startMeasurePool(size_t threads, size_t most_files, const PoolCalls& calls);

// `next` may have a file now where it had none before.
void wakeMeasurePool(MeasurePool& pool);

// Ends the measuring: joins the threads and hands back every file not done,
// unmeasured. The pool takes no file after this.
void stopMeasurePool(MeasurePool& pool);
