// The run's measurement pool: every file it measures comes out exactly as
// measureTrack makes it, whatever the threads and the files beside it, and
// every file it takes is handed back once.
#include "loudness/measure_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loudness/frame_scan.h"
#include "loudness/loudness.h"
#include "loudness/piece_pipeline.h"
#include "loudness_test_support.h"
#include "track_checks.h"

namespace {

using loudness_test::damaged;
using loudness_test::expectSameTrack;
using loudness_test::fixturePath;
using loudness_test::readFile;
using loudness_test::repeated;
using loudness_test::streamOf;

// Frame bodies damaged right before pieces 2, 4, 5, 8, 9 and 16: a decoder
// that starts one of those with a warm-up meets errors of its own, and the
// rest of the file is decoded from the last piece before it. (A decoder
// that goes on into such a piece from the one before meets them as the
// one-piece decode does.)
std::vector<unsigned char> warmUpsDamaged() {
  std::vector<unsigned char> bytes = repeated("s44_stereo.mp3", 10);
  FilePtr f = streamOf(bytes);
  FrameScan scan = scanFrames(f.get(), 0);
  std::vector<size_t> cuts = planCuts(scan, kFramesPerPiece);
  for (size_t k : {size_t{1}, size_t{3}, size_t{4}, size_t{7}, size_t{8}, size_t{15}}) {
    if (k < cuts.size()) bytes = damaged(bytes, frameOffset(scan, cuts[k] - 1) + 6, 1, 1, 40);
  }
  return bytes;
}

// Long and short files of every kind the pool meets: cut into many pieces,
// too short to cut, rate changes inside, mono, Layer II, damaged.
std::vector<std::vector<unsigned char>> corpus() {
  std::vector<std::vector<unsigned char>> files;
  files.push_back(repeated("s44_stereo.mp3", 12));
  files.push_back(readFile(fixturePath("short44.mp3")));
  files.push_back(repeated("s48_mono.mp3", 6));
  files.push_back(damaged(repeated("s44_stereo.mp3", 8), 30000, 9000, 20, 40));
  files.push_back(loudness_test::joined({"s44_stereo.mp3", "s32_stereo.mp3", "s44_stereo.mp3"}));
  files.push_back(repeated("l2_stereo.mp3", 5));
  files.push_back(repeated("s22_stereo.mp3", 7));
  files.push_back(readFile(fixturePath("s8_mono.mp3")));
  files.push_back(repeated("loud44.mp3", 4));
  files.push_back(repeated("s12_stereo.mp3", 5));
  files.push_back(damaged(repeated("s22_mono.mp3", 6), 5000, 3000, 20, 40));
  files.push_back(warmUpsDamaged());
  return files;
}

// The caller's side: the files in order, a record of what came back.
struct Source {
  std::vector<FilePtr> streams;
  std::vector<TrackMeasurement> tracks;
  std::vector<std::atomic<bool>> cancels;
  std::mutex lock;
  size_t next = 0;
  std::vector<int> done_count;
  std::vector<int> measured;

  explicit Source(const std::vector<std::vector<unsigned char>>& files)
      : tracks(files.size()), cancels(files.size()), done_count(files.size()),
        measured(files.size()) {
    for (size_t i = 0; i < files.size(); ++i) {
      streams.push_back(streamOf(files[i]));
      cancels[i] = false;
      tracks[i].cancel = &cancels[i];
    }
  }

  static bool takeNext(void* context, PoolFile* file) {
    Source& s = *static_cast<Source*>(context);
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.next == s.streams.size()) return false;
    size_t i = s.next++;
    file->stream = s.streams[i].get();
    file->limit = 0;
    file->track = &s.tracks[i];
    file->order = i;
    return true;
  }
  static void done(void* context, const PoolFile& file, bool measured) {
    Source& s = *static_cast<Source*>(context);
    std::lock_guard<std::mutex> guard(s.lock);
    s.done_count[file.order] += 1;
    s.measured[file.order] = measured;
  }
  // With a window, the pool is told how many files are still to come
  // within it, and whether the rest waits beyond it.
  size_t window = 0;
  static size_t toCome(void* context, bool* held_up) {
    Source& s = *static_cast<Source*>(context);
    std::lock_guard<std::mutex> guard(s.lock);
    size_t left = s.streams.size() - s.next;
    *held_up = left > s.window;
    return left < s.window ? left : s.window;
  }
  PoolCalls calls() {
    PoolCalls c;
    c.context = this;
    c.next = takeNext;
    c.done = done;
    if (window > 0) c.to_come = toCome;
    return c;
  }
  // Waits until every file has come back.
  bool allBack() {
    for (int spin = 0; spin < 60000; ++spin) {
      {
        std::lock_guard<std::mutex> guard(lock);
        size_t back = 0;
        for (int n : done_count) back += n > 0;
        if (back == done_count.size()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

std::vector<TrackMeasurement> references(const std::vector<std::vector<unsigned char>>& files) {
  std::vector<TrackMeasurement> out(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    FilePtr f = streamOf(files[i]);
    measureTrack(f.get(), 0, out[i]);
  }
  return out;
}

TEST(MeasurePoolTest, EveryFileComesOutAsMeasureTrackMakesIt) {
  std::vector<std::vector<unsigned char>> files = corpus();
  std::vector<TrackMeasurement> want = references(files);
  // The damaged files do reach the error paths.
  ASSERT_GT(want[3].error_count, 0u);
  ASSERT_GT(want[10].error_count, 0u);
  ASSERT_TRUE(want[4].rate_changed);
  // Few files at once and many; two threads and more threads than files;
  // told of the files to come, all of them or a few at a time (the first
  // file is then filtered by itself and decoded on several threads).
  const size_t shapes[][3] = {{2, 1, 0}, {2, 4, 0},   {3, 3, 0},  {4, 20, 0},
                              {16, 5, 0}, {16, 20, 0}, {4, 6, 2}, {16, 5, 100}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE("threads " + std::to_string(shape[0]) + ", files " + std::to_string(shape[1]) +
                 ", window " + std::to_string(shape[2]));
    Source source(files);
    source.window = shape[2];
    MeasurePoolPtr pool = startMeasurePool(shape[0], shape[1], source.calls());
    ASSERT_TRUE(pool);
    ASSERT_TRUE(source.allBack());
    stopMeasurePool(*pool);
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(source.done_count[i], 1);
      EXPECT_TRUE(source.measured[i]);
      SCOPED_TRACE("file " + std::to_string(i));
      expectSameTrack(want[i], source.tracks[i]);
    }
    EXPECT_EQ(freeRunPieces(), kRunPieces);
  }
}

// A file whose held text outgrows its limit, or that is cancelled, comes
// back unmeasured; the others are measured as ever.
TEST(MeasurePoolTest, FilesPastTheirLimitOrCancelledComeBackUnmeasured) {
  std::vector<std::vector<unsigned char>> files = corpus();
  std::vector<TrackMeasurement> want = references(files);
  Source source(files);
  source.tracks[3].message_limit = 100;   // damaged, cut into pieces
  source.tracks[10].message_limit = 100;  // damaged
  source.cancels[0] = true;
  MeasurePoolPtr pool = startMeasurePool(4, 6, source.calls());
  ASSERT_TRUE(pool);
  ASSERT_TRUE(source.allBack());
  stopMeasurePool(*pool);
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(source.done_count[i], 1) << i;
    bool handed_back = i == 0 || i == 3 || i == 10;
    EXPECT_EQ(source.measured[i] != 0, !handed_back) << i;
    if (!handed_back) {
      SCOPED_TRACE("file " + std::to_string(i));
      expectSameTrack(want[i], source.tracks[i]);
    }
  }
  // The text of a file handed back at its limit is not kept.
  EXPECT_LE(source.tracks[3].messages.size(), 200u);
  EXPECT_EQ(freeRunPieces(), kRunPieces);
}

// Stopped with files still to measure: each file it took comes back once,
// and the run's pieces are free again.
TEST(MeasurePoolTest, StoppingHandsBackWhatItHolds) {
  std::vector<std::vector<unsigned char>> files = corpus();
  Source source(files);
  MeasurePoolPtr pool = startMeasurePool(3, 4, source.calls());
  ASSERT_TRUE(pool);
  for (auto& c : source.cancels) c = true;
  stopMeasurePool(*pool);
  std::lock_guard<std::mutex> guard(source.lock);
  for (size_t i = 0; i < source.next; ++i) EXPECT_EQ(source.done_count[i], 1) << i;
  for (size_t i = source.next; i < files.size(); ++i) EXPECT_EQ(source.done_count[i], 0) << i;
  EXPECT_EQ(freeRunPieces(), kRunPieces);
}

}  // namespace
