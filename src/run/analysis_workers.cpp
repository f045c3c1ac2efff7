#include "run/analysis_workers.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "base/base.h"
#include "run/reuse.h"
#include "tags/tags.h"

namespace {

// A worker holds back at most this much standard-error text for a file that
// is not being reported yet; then it waits until the pass reaches the file,
// and writes the rest straight to standard error.
constexpr size_t kHeldMessageLimit = 64 * 1024;
// Files claimed by workers beyond the one the pass is at: a few more than
// the workers, so none waits for the pass to catch up.
constexpr size_t kExtraInFlight = 2;
// Files the measurement pool may have measured ahead of the pass beyond
// those it is measuring: while the pass waits for a long file, the pool
// goes on with the files after it. Each keeps its histogram packed, a few
// kilobytes for a song.
constexpr size_t kPoolHeldFiles = 48;

void workerLoop(Workers* w);

}  // namespace

std::vector<uint8_t> packHistogram(const std::vector<uint32_t>& histogram) {
  std::vector<uint8_t> out;
  auto put = [&out](uint64_t v) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<uint8_t>(0x80 | (v & 0x7f)));
    out.push_back(static_cast<uint8_t>(v));
  };
  uint64_t last = static_cast<uint64_t>(-1);
  for (size_t b = 0; b < histogram.size(); ++b) {
    if (histogram[b] == 0) continue;
    put(b - last);
    put(histogram[b]);
    last = b;
  }
  return out;
}

bool unpackHistogram(const std::vector<uint8_t>& packed, std::vector<uint32_t>& histogram) {
  histogram.assign(kTrackHistogramBins, 0);
  size_t at = 0;
  // One number, at most the bits of `most`.
  auto get = [&](uint64_t most, uint64_t& v) {
    v = 0;
    for (unsigned shift = 0; at < packed.size() && shift < 64; shift += 7) {
      uint8_t byte = packed[at++];
      v |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return v <= most;
    }
    return false;
  };
  uint64_t bin = static_cast<uint64_t>(-1);
  while (at < packed.size()) {
    uint64_t step = 0;
    uint64_t count = 0;
    if (!get(kTrackHistogramBins, step) || step == 0 || !get(UINT32_MAX, count) || count == 0) {
      histogram.clear();
      return false;
    }
    bin += step;
    if (bin >= kTrackHistogramBins) {
      histogram.clear();
      return false;
    }
    histogram[bin] = static_cast<uint32_t>(count);
  }
  return true;
}

// The bytes between the end of the ID3v2 tags at the start and the start of
// the first structure after the audio (the ID3v1 tag, or an APEv2 tag, a
// Lyrics3 block or an ID3v2 tag before it), with the file positioned after
// the ID3v2 tags. Signed: a tag header that claims more than the file holds
// gives a limit below 0, handed on unchanged as an unsigned count that sets
// no bound (the read position is then past the end and nothing is decoded).
// With tags stacked at the start or structures after the audio and no audio
// left (a limit of 0, which would read to the end), the file is positioned
// at its end: nothing is decoded.
uint64_t positionForAudio(FILE* file, off_t file_size, const TagProbe& probe) {
  int64_t limit = static_cast<int64_t>(file_size);
  const uint64_t start = probe.audio_start > probe.id3v2_size ? probe.audio_start : probe.id3v2_size;
  if (start > 0) {
    fseeko(file, static_cast<off_t>(start), SEEK_SET);
    limit -= static_cast<int64_t>(start);
  }
  const uint64_t lone_id3v1 = probe.has_id3v1 ? 128 : 0;
  const bool found_more = start > probe.id3v2_size || probe.trailing_size > lone_id3v1;
  limit -= static_cast<int64_t>(probe.trailing_size > lone_id3v1 ? probe.trailing_size : lone_id3v1);
  if (found_more && limit == 0) fseeko(file, 0, SEEK_END);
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
// itself never runs short of descriptors. A worker holds one file open per
// file it measures at once (up to four).
size_t workersForDescriptors() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return static_cast<size_t>(-1);
  }
  constexpr rlim_t kSpare = 8;
  return limit.rlim_cur > kSpare ? static_cast<size_t>((limit.rlim_cur - kSpare) / 2) : 0;
}

size_t decodingHelpers(size_t processors, size_t files_at_once) {
  // With about six decoding threads the file's one filter thread is the
  // limit; more would only hold more pieces.
  constexpr size_t kMostHelpers = 6;
  if (files_at_once == 0 || processors <= files_at_once) return 0;
  size_t share = (processors - files_at_once) / files_at_once;
  return share < kMostHelpers ? share : kMostHelpers;
}

void startWorkers(Workers& w, const InputFiles& input_files, bool reuse, AlbumMode album_mode,
                  size_t count, size_t group_most) {
  w.input_files = &input_files;
  w.reuse = reuse;
  w.album_mode = album_mode;
  w.group_most = group_most;
  w.worker_count = count;
  w.slots.resize(input_files.size());
  // Room for a single worker to take a whole group.
  w.window = count + kExtraInFlight + (group_most - 1);
  // The workers never take a termination signal: it goes to the main
  // thread, the one that holds it while a file is changed.
  SignalBlock block;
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
  // The pool hands back what it has (which takes the lock): not held here.
  w.pool.reset();
}

namespace {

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
  if (!probeTags(path, probe)) return false;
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
  limit = positionForAudio(file.get(), st.st_size, probe);
  slot.identity = identityOf(st, probe);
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
  if (measured) measureTrackSpread(file.get(), limit, slot.track, w.helpers);
  file.reset();
  finishSlot(w, i, measured);
}

// A group's files on this worker: measureTrackGroup's word that one is
// done, and its asking for more.
struct GroupFiles {
  struct Member {
    size_t index;
    TrackMeasurement* track;
    FilePtr file;
    uint64_t limit;
  };
  Workers* w;
  std::vector<Member> members;  // the files not yet done
};

void groupTrackDone(void* context, TrackMeasurement& track) {
  GroupFiles& group = *static_cast<GroupFiles*>(context);
  for (size_t k = 0; k < group.members.size(); ++k) {
    if (group.members[k].track != &track) continue;
    size_t index = group.members[k].index;
    group.members.erase(group.members.begin() + static_cast<long>(k));
    finishSlot(*group.w, index, true);
    return;
  }
}

// The next file within the window, claimed as a worker claims one (with
// `only_while_busy`, only while no worker is idle to take it) and made
// ready by prepareAhead; a file left to the pass is done at once, and the
// one after it tried. False when no file may be claimed now.
bool claimAhead(Workers& w, bool only_while_busy, size_t& index, Slot*& slot, FilePtr& file,
                uint64_t& limit) {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(w.lock);
      if (w.stopping || (only_while_busy && w.busy < w.worker_count) ||
          w.next >= w.slots.size() || w.next >= w.head + w.window) {
        return false;
      }
      index = w.next++;
      w.slots[index].reset(new Slot());
      slot = w.slots[index].get();
    }
    w.claimed.notify_all();
    if (prepareAhead(w, index, *slot, file, limit)) return true;
    finishSlot(w, index, false);
  }
}

// The next file for a group that has room.
bool groupTakesMore(void* context, FILE** stream, uint64_t* limit, TrackMeasurement** track) {
  GroupFiles& group = *static_cast<GroupFiles*>(context);
  size_t i;
  Slot* slot;
  FilePtr file;
  uint64_t file_limit = 0;
  if (!claimAhead(*group.w, true, i, slot, file, file_limit)) return false;
  *stream = file.get();
  *limit = file_limit;
  *track = &slot->track;
  group.members.push_back({i, &slot->track, std::move(file), file_limit});
  return true;
}

// Files i .. i + count - 1 on this worker, side by side (those that are to
// be measured, a file left to the pass handed back at once), and more as
// they are done while there are files to go round.
void measureGroup(Workers& w, size_t i, Slot* const slots[], size_t count) {
  GroupFiles group{&w, {}};
  for (size_t k = 0; k < count; ++k) {
    FilePtr file;
    uint64_t limit = 0;
    if (!prepareAhead(w, i + k, *slots[k], file, limit)) {
      finishSlot(w, i + k, false);
      continue;
    }
    group.members.push_back({i + k, &slots[k]->track, std::move(file), limit});
  }
  FILE* streams[kMostInGroup];
  uint64_t limits[kMostInGroup];
  TrackMeasurement* tracks[kMostInGroup];
  size_t n = group.members.size();
  for (size_t k = 0; k < n; ++k) {
    streams[k] = group.members[k].file.get();
    limits[k] = group.members[k].limit;
    tracks[k] = group.members[k].track;
  }
  if (n > 0) {
    measureTrackGroup(n, streams, limits, tracks, groupTrackDone, &group, groupTakesMore);
  }
}

// The pool's next file.
bool poolNext(void* context, PoolFile* out) {
  size_t i;
  Slot* slot;
  FilePtr file;
  uint64_t limit = 0;
  if (!claimAhead(*static_cast<Workers*>(context), false, i, slot, file, limit)) return false;
  out->stream = file.get();
  out->limit = limit;
  out->track = &slot->track;
  out->order = i;
  out->tag = slot;
  slot->file = std::move(file);
  return true;
}

// Files the pool may still be handed before the pass moves on: those not
// handed out yet, within the window ahead of the pass.
size_t poolToCome(void* context, bool* held_up) {
  Workers& w = *static_cast<Workers*>(context);
  std::lock_guard<std::mutex> guard(w.lock);
  size_t end = std::min(w.slots.size(), w.head + w.window);
  *held_up = end < w.slots.size();
  return end > w.next ? end - w.next : 0;
}

void poolDone(void* context, const PoolFile& file, bool measured) {
  Workers& w = *static_cast<Workers*>(context);
  Slot* slot = static_cast<Slot*>(file.tag);
  slot->file.reset();
  if (measured) {
    // Kept as it is where packing it would take no less room.
    std::vector<uint8_t> packed = packHistogram(slot->track.histogram);
    if (packed.size() < slot->track.histogram.size() * sizeof(uint32_t)) {
      slot->packed_histogram = std::move(packed);
      slot->packed = true;
      std::vector<uint32_t>().swap(slot->track.histogram);
    }
  }
  finishSlot(w, file.order, measured);
}

void workerLoop(Workers* workers) {
  Workers& w = *workers;
  std::unique_lock<std::mutex> guard(w.lock);
  for (;;) {
    w.work_ready.wait(guard, [&] {
      return w.stopping || w.next >= w.slots.size() || w.next < w.head + w.window;
    });
    if (w.stopping || w.next >= w.slots.size()) return;
    size_t i = w.next;
    // Four files, or two, when there are enough left, and room enough in
    // the window, for every idle worker, this one included, to take as
    // many: then no worker is left without a file while another measures
    // several.
    size_t idle = w.worker_count - w.busy;
    size_t group = 1;
    for (size_t g : {size_t{4}, size_t{2}}) {
      if (g <= w.group_most && w.slots.size() - i >= g * idle &&
          w.head + w.window - i >= g * idle) {
        group = g;
        break;
      }
    }
    Slot* slots[kMostInGroup];
    for (size_t k = 0; k < group; ++k) {
      w.slots[i + k].reset(new Slot());
      slots[k] = w.slots[i + k].get();
    }
    w.next = i + group;
    ++w.busy;
    w.claimed.notify_all();
    guard.unlock();
    if (group > 1) {
      measureGroup(w, i, slots, group);
    } else {
      measureOne(w, i, *slots[0]);
    }
    guard.lock();
    --w.busy;
  }
}

}  // namespace

void startPool(Workers& w, const InputFiles& input_files, bool reuse, AlbumMode album_mode,
               size_t threads, size_t most_files) {
  w.input_files = &input_files;
  w.reuse = reuse;
  w.album_mode = album_mode;
  w.slots.resize(input_files.size());
  // Files measured and waiting for the pass count too.
  w.window = most_files + kExtraInFlight + kPoolHeldFiles;
  PoolCalls calls;
  calls.context = &w;
  calls.next = poolNext;
  calls.done = poolDone;
  calls.to_come = poolToCome;
  w.pool = startMeasurePool(threads, most_files, calls);
}

// The pass has reached file k.
void moveHead(Workers& w, size_t k) {
  if (w.threads.empty() && !w.pool) return;
  {
    std::lock_guard<std::mutex> guard(w.lock);
    w.head = k;
  }
  w.work_ready.notify_all();
  if (w.pool) wakeMeasurePool(*w.pool);
}

// The pass will not measure file k: a worker's record of it is dropped.
void dropFile(Workers& w, size_t k) {
  if (w.threads.empty() && !w.pool) return;
  {
    std::lock_guard<std::mutex> guard(w.lock);
    Slot* slot = w.slots[k].get();
    if (slot == nullptr) return;
    if (slot->state == Slot::kDone) {
      w.slots[k].reset();
      return;
    }
    slot->unwanted = true;
    slot->stop = true;
    w.released.notify_all();
  }
  // The pool lets go of the file at its next look.
  if (w.pool) wakeMeasurePool(*w.pool);
}

namespace {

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

}  // namespace

// Takes file k's measurement: a worker's, or one made here when no worker
// made it. `file` is the pass's own open stream of the file, positioned
// after its ID3v2 tag.
std::unique_ptr<Slot> takeMeasurement(Workers& w, size_t k, FILE* file, uint64_t limit,
                                      uint64_t previous_rate) {
  std::unique_ptr<Slot> slot;
  if (!w.threads.empty() || w.pool) {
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
        writeHeldMessages(claimed->track, previous_rate);
        guard.lock();
        claimed->track.direct_previous_rate = previous_rate;
        claimed->track.direct = true;
        w.released.notify_all();
        claimed->state = Slot::kMeasuring;
      }
      slot = std::move(w.slots[k]);
      if (!slot->measured) slot.reset();
    }
  }
  if (slot && slot->packed) {
    // What packHistogram made here always unpacks; were it not to, the
    // file would be measured again below.
    if (unpackHistogram(slot->packed_histogram, slot->track.histogram)) {
      std::vector<uint8_t>().swap(slot->packed_histogram);
      slot->packed = false;
    } else {
      slot.reset();
    }
  }
  if (!slot) {
    slot.reset(new Slot());
    slot->track.direct = true;
    slot->track.direct_previous_rate = previous_rate;
    measureTrackSpread(file, limit, slot->track, w.helpers);
  }
  if (!slot->track.direct) writeHeldMessages(slot->track, previous_rate);
  return slot;
}

