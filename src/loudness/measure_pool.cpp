// The run's measurement pool (measure_pool.h).
//
// Every thread runs the same loop, and takes, under the pool's one lock,
// the first of these that there is:
//   1. a file that needs finishing (its last piece taken, a piece that
//      cannot be trusted, a file that is not cut, a file to hand back), or
//      filtering a file by itself;
//   2. decoding for a file filtered by itself;
//   3. filtering four files whose next frames are decoded and that no
//      other thread filters, the first four in the caller's order;
//   4. taking the next file from the caller, within `most_files`;
//   5. decoding, for a file that one decoder would make the run's longest,
//      then for a file that no thread decodes now, then a second decoder
//      for a file; each time the file whose filter needs its next piece
//      soonest;
//   6. filtering fewer than four files that share calls, where four will
//      not come together;
//   7. looking out for a change for a while, then sleeping.
// A decoder goes on from one piece of its file into the next with no
// warm-up (frame_scan.h); a file decoded on several threads at once is
// handed out in runs of kRunOfPieces pieces, each run's first piece with a
// warm-up. A decoding task goes on through its run as far ahead of the
// file's filter as the file may be; the decoder then waits with the file
// for the next run. A filtering task runs until one of its files has
// filtered every frame it has, and leaves every file where it stopped: its
// decode state and its open filter call go on in the next task, on
// whatever thread takes it. Every file has its own decode state and engine,
// which only the thread holding the file (`owned`) touches, so its figures
// are those of measureTrack; which files share a filter call changes
// nothing in them (filter_lanes.h).

#include "loudness/measure_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/base.h"
#include "loudness/engine_internal.h"
#include "loudness/filter_lanes.h"
#include "loudness/frame_scan.h"
#include "loudness/measure_internal.h"
#include "loudness/piece_pipeline.h"

namespace {

// A hint to the processor that this thread only waits.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH >= 7)
  __asm__ __volatile__("yield");
#endif
}

// How far ahead of a file's filter its pieces are decoded at most: with
// about this many pieces' decoders on one file, its filter is the limit.
constexpr size_t kMostAhead = 8;
// The same for a file whose filter shares a call: enough to have its next
// frames at hand when the other files' come, and no more, so that the
// run's pieces go round the files that share calls.
constexpr size_t kSharedAhead = 2;
// Pieces a decoder that starts with a warm-up takes on in one go: a file
// decoded on several threads at once pays a warm-up per run of this many,
// not per piece.
constexpr size_t kRunOfPieces = 2;
// Frames a stream must have to be decoded in pieces: a shorter one is
// measured in one go.
constexpr size_t kLeastFrames = 128;
// How long a thread without work looks out for some before it sleeps:
// about a piece's decoding.
constexpr std::chrono::microseconds kWatch{200};
// Files whose lengths the pool takes those still to come to have.
constexpr size_t kRecentFiles = 31;
// Decoders the pool keeps waiting for their files' next pieces, at most
// (about 65 KB each), whatever the number of threads.
constexpr size_t kKeptDecoders = 20;

// One decoder's run of a file's pieces: it decodes [next, end) in order,
// each piece going on from the one before with no warm-up.
struct Chain {
  PieceDecoderPtr decoder;  // null: the next piece starts with a warm-up
  size_t next = 0;
  size_t end = 0;
  bool busy = false;  // a thread decodes its next piece now
  bool live() const { return busy || next < end; }
};
constexpr size_t kMostChains = kMostAhead / kRunOfPieces + 1;

enum class Kind {
  kPieces,  // cut: decoded in pieces, filtered in stream order
  kWhole,   // not cut: measured in one piece on one thread
};

struct Member {
  PoolFile in;
  Kind kind = Kind::kWhole;
  PiecePlan plan;

  EnginePtr engine;
  DecodeState d;
  std::atomic<bool> abandoned{false};  // the held text outgrew its limit

  // Guarded by the pool's lock.
  bool owned = false;      // a thread filters or measures it now
  bool finished = false;   // no more work: done once nothing decodes it
  bool no_more = false;    // its pieces are not wanted any more
  bool measured = false;   // the word for done
  size_t claimed = 0;      // pieces from here on belong to no chain
  size_t next_take = 0;    // the next piece its filter takes
  bool wide = false;       // decoded on several threads when its decoding was last picked
  std::vector<std::unique_ptr<StoredPiece>> ready;  // decoded, by piece
  Chain chains[kMostChains];

  // Held by the thread that owns it.
  std::unique_ptr<StoredPiece> current;  // the piece being filtered
  size_t cursor = 0;                     // its next event
  size_t current_piece = 0;
  size_t trusted = 0;  // first frame of the last piece taken whole

  size_t pieces() const { return plan.pieces(); }
  // Guarded by the pool's lock: its chains that a thread decodes now.
  size_t decoding() const {
    size_t n = 0;
    for (const Chain& k : chains) n += k.busy ? 1 : 0;
    return n;
  }
  // Frames its filter has not taken yet.
  size_t remaining() const {
    return next_take < pieces() ? plan.scan.frames.size() - plan.starts[next_take] : 0;
  }
  bool cancelled() const {
    return in.track->cancel != nullptr && in.track->cancel->load(std::memory_order_relaxed);
  }
};

// The track's message limit while the pool has the file: the file is
// handed back, and the text, which the caller will not use, is dropped so
// that it cannot grow without bound.
void abandonAtLimit(void* context, TrackMeasurement& track) {
  static_cast<Member*>(context)->abandoned.store(true, std::memory_order_relaxed);
  track.messages.clear();
  track.first_frame_at = TrackMeasurement::kNoFrame;
}

// What a thread took under the lock.
struct Task {
  enum Type { kNone, kFilter, kFinish, kDecode, kAdmit } type = kNone;
  Member* members[kMostInGroup] = {};
  size_t count = 0;
  Member* member = nullptr;  // kDecode
  std::unique_ptr<StoredPiece> buffer;
  Chain* chain = nullptr;  // kDecode: the chain whose next piece it is
};

}  // namespace

struct MeasurePool {
  PoolCalls calls;
  size_t thread_count = 0;
  size_t most_files = 0;
  std::vector<std::thread> threads;

  std::mutex lock;
  std::condition_variable work;
  std::vector<std::unique_ptr<Member>> live;  // in the caller's order
  size_t admitting = 0;
  size_t to_come = 0;        // files the caller may yet hand out, last it said
  bool held_up = false;      // and no more until the first file is done
  // The frames of the last files cut (kRecentFiles, round), and their
  // median: what the pool takes a file still to come to have.
  std::vector<uint64_t> recent;
  size_t recent_at = 0;
  uint64_t per_file_to_come = 0;
  bool source_dry = false;  // `next` had nothing, and no wake came since
  uint64_t wakes = 0;       // wakeMeasurePool calls
  bool stopping = false;
  size_t idle = 0;
  // Bumped, under the lock, whenever there may be new work: what a thread
  // without work watches before it sleeps.
  std::atomic<uint64_t> changes{0};
  void changed() { changes.fetch_add(1, std::memory_order_relaxed); }
  // Threads watching for a change now: they see one without being woken.
  std::atomic<size_t> watching{0};
  // Under the lock, after a change: wakes a sleeping thread to look at it,
  // unless a thread watches already, which sees it and, finding work, wakes
  // the next in turn (run). A wake-up is a system call, and on virtual
  // processors far more: on a file's filter, once a piece, it lengthens the
  // run's longest chain.
  void wakeOne() {
    if (idle > 0 && watching.load(std::memory_order_relaxed) == 0) work.notify_one();
  }
  void watchForChange(uint64_t seen) const {
    auto until = std::chrono::steady_clock::now() + kWatch;
    for (unsigned k = 1;; ++k) {
      if (changes.load(std::memory_order_relaxed) != seen) return;
      cpuRelax();
      if (k % 64 == 0 && std::chrono::steady_clock::now() >= until) return;
    }
  }
  std::vector<std::unique_ptr<StoredPiece>> spare;
  size_t buffers = 0;  // pieces made, each holding one of the run's

  // A thread may take a member for filtering: its next frames are at hand,
  // or it needs finishing. Moves its next decoded piece into place.
  bool takeable(Member& m) {
    if (m.owned || m.finished) return false;
    if (m.kind == Kind::kWhole || m.cancelled() || m.abandoned.load(std::memory_order_relaxed)) {
      return true;
    }
    if (m.d.feed.open) return true;
    // A piece that cannot be trusted stays: its file is finished from it.
    if (m.current && (!m.current->ok || m.cursor < m.current->items.size())) return true;
    if (m.current) recycle(std::move(m.current));
    if (m.next_take == m.pieces()) return true;  // all taken: to finish
    if (!m.ready[m.next_take]) return false;
    takeNext(m);
    return true;
  }

  // Under the lock: the member's next piece, decoded, in place of its
  // current one.
  void takeNext(Member& m) {
    recycle(std::move(m.current));
    m.current = std::move(m.ready[m.next_take]);
    m.current_piece = m.next_take++;
    m.cursor = 0;
    if (m.current->ok) m.trusted = m.plan.starts[m.current_piece];
  }

  // Needs a task of its own rather than a place in a filter call.
  static bool needsFinish(const Member& m) {
    if (m.kind == Kind::kWhole || m.cancelled() || m.abandoned.load(std::memory_order_relaxed)) {
      return true;
    }
    if (m.d.feed.open) return false;
    if (!m.current) return true;  // every piece taken and filtered
    return !m.current->ok;
  }

  // For a thread that owns `m` and has taken every event of its current
  // piece: the next piece, when it is decoded and can be trusted.
  bool nextPiece(Member& m) {
    if (!m.current || !m.current->ok || m.cursor < m.current->items.size()) return false;
    if (m.cancelled() || m.abandoned.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> guard(lock);
    if (m.next_take == m.pieces() || !m.ready[m.next_take] || !m.ready[m.next_take]->ok) {
      return false;
    }
    takeNext(m);
    changed();
    wakeOne();  // a piece's room is free
    return true;
  }

  void recycle(std::unique_ptr<StoredPiece> piece) {
    if (!piece) return;
    piece->clear();
    spare.push_back(std::move(piece));
  }

  // A buffer for the next piece: a spare one, or a new one within the
  // run's pieces.
  std::unique_ptr<StoredPiece> buffer() {
    if (!spare.empty()) {
      std::unique_ptr<StoredPiece> piece = std::move(spare.back());
      spare.pop_back();
      return piece;
    }
    if (!takeRunPiece()) return nullptr;
    std::unique_ptr<StoredPiece> piece(new (std::nothrow) StoredPiece());
    if (!piece) {
      giveRunPiece();
      return nullptr;
    }
    ++buffers;
    return piece;
  }

  // Fillers for three files in four lanes, shared by the threads (one
  // engine each, which a filter call writes): taken for a task, given back
  // after it.
  std::vector<std::unique_ptr<Filler>> fillers;
  std::unique_ptr<Filler> takeFiller() {
    std::unique_ptr<Filler> filler;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (!fillers.empty()) {
        filler = std::move(fillers.back());
        fillers.pop_back();
      }
    }
    if (!filler) filler.reset(new (std::nothrow) Filler());
    if (filler && !filler->ready()) filler.reset();
    return filler;
  }

  // Filtered by itself: the file's remaining frames, against the frames
  // still to filter spread over the threads, would make it the run's
  // longest chain in a shared filter call; and the first live file, when
  // the pool has every file the caller hands out until that one is done,
  // since all the rest waits for it. While the caller still has files to
  // hand out, the pool has other work, and a file filtered by itself costs
  // two to three times the filter CPU of one in a shared call.
  //
  // A shared call's chain takes about half of a frame's whole work (decode
  // and filter, on one core: about 15 of 30 us with AVX-512 sums, 17 with
  // AVX2, filter_speed), so the chain is the longest where the file's
  // frames pass about twice the run's per thread. The bound is two and a
  // half: a file filtered alone too early takes CPU that a run which keeps
  // every processor busy pays for in its wall time (two 10-minute files
  // among 13 short ones on four processors: 0.60 s at one and a third,
  // 0.56 s at two and a half, the same at 2, 6 and 15 processors).
  bool alone(const Member& m, uint64_t total) const {
    if (held_up && to_come == 0 && &m == live.front().get()) return true;
    return static_cast<uint64_t>(m.remaining() + 1) * thread_count * 2 > total * 5;
  }
  // Decoded on several threads at once: one decoder would take longer over
  // the file's remaining frames than the run's work spread over the
  // threads (decoding is about six sevenths of a file's work).
  bool wide(const Member& m, uint64_t total) const {
    return static_cast<uint64_t>(m.remaining() + 1) * thread_count * 6 > total * 7;
  }

  // A file cut: its frames among the recent ones, and their median anew
  // (the median, so that a few long files do not make the files to come
  // look long).
  void noteTaken(uint64_t frames) {
    if (recent.size() < kRecentFiles) {
      recent.push_back(frames);
    } else {
      recent[recent_at] = frames;
      recent_at = (recent_at + 1) % kRecentFiles;
    }
    uint64_t sorted[kRecentFiles];
    std::copy(recent.begin(), recent.end(), sorted);
    size_t n = recent.size();
    std::nth_element(sorted, sorted + n / 2, sorted + n);
    per_file_to_come = sorted[n / 2];
  }

  // Decoders waiting in chains, over the live files.
  size_t keptDecoders() const {
    size_t n = 0;
    for (const auto& m : live) {
      for (const Chain& k : m->chains) n += k.decoder ? 1 : 0;
    }
    return n;
  }

  Task pick();
  void run();
  void finish(Member& m);
  void retire(std::unique_lock<std::mutex>& guard);
};

namespace {

// The member's events up to its next open filter call; false when its
// current piece has no more (or it is to be handed back).
bool fillMember(Member& m) {
  while (!m.d.feed.open) {
    if (m.abandoned.load(std::memory_order_relaxed)) return false;
    StoredPiece* piece = m.current.get();
    if (piece == nullptr || !piece->ok || m.cursor >= piece->items.size()) return false;
    const StoredPiece::Item& item = piece->items[m.cursor++];
    if (item.channels == 0) {
      std::string line(piece->text, item.at, item.length);
      reportDecodeError(m.d, line.c_str());
      continue;
    }
    takePairs(m.d, item.rate, item.channels, item.length, piece->pairs.data() + item.at, item.peak);
    piece->prefetchAfter(m.cursor - 1);
  }
  return true;
}

// Cuts the member's stream into pieces, or leaves it to be measured whole:
// one too short to gain from pieces (a few seconds), which other threads
// would hardly help with, is decoded and filtered in one go, and holds none
// of the run's pieces.
void cut(Member& m) {
  m.kind = Kind::kWhole;
  if (!planPieces(m.in.stream, m.in.limit, m.plan) || m.plan.scan.frames.size() < kLeastFrames) {
    m.plan = PiecePlan();
    return;
  }
  m.engine = newEngine();
  if (!m.engine) return;
  m.d.engine = m.engine.get();
  m.d.track = m.in.track;
  m.ready.resize(m.pieces());
  m.kind = Kind::kPieces;
}

}  // namespace

// Under the lock: the next thing to do, in the order of the file's top
// comment.
Task MeasurePool::pick() {
  Task task;
  // The frames still to filter: of the live files, and about as many per
  // file as the recent files had for those the pool can still take.
  uint64_t total = 0;
  for (auto& m : live) {
    if (m->kind == Kind::kPieces && !m->finished) total += m->remaining();
  }
  total += to_come * per_file_to_come;

  // 1. Finishing, or filtering a file by itself.
  Member* group[kMostInGroup];
  size_t grouped = 0;
  for (auto& owner : live) {
    Member& m = *owner;
    if (!takeable(m)) continue;
    if (needsFinish(m)) {
      m.owned = true;
      task.type = Task::kFinish;
      task.member = &m;
      return task;
    }
    if (alone(m, total)) {
      m.owned = true;
      task.type = Task::kFilter;
      task.members[task.count++] = &m;
      return task;
    }
    if (grouped < kMostInGroup) group[grouped++] = &m;
  }
  auto takeGroup = [&]() {
    task.type = Task::kFilter;
    for (size_t k = 0; k < grouped; ++k) {
      group[k]->owned = true;
      task.members[task.count++] = group[k];
    }
    return std::move(task);
  };

  // The decoding each file could take now, within its pieces ahead and the
  // run's pieces: the piece its filter needs soonest that no thread has.
  // Ranked: 0, a file filtered by itself (its filter is the run's longest
  // chain); 1, a file whose decoding one thread would make the run's
  // longest; 2, a file that no thread decodes now, or whose decoder goes
  // on with no warm-up; 3, a second decoder on a file, a run of pieces that
  // starts with a warm-up.
  struct Choice {
    Member* m = nullptr;
    Chain* chain = nullptr;  // null: a new chain from m->claimed
    size_t ahead = 0;
    bool wide = false;
  } best[4];
  for (auto& owner : live) {
    Member& m = *owner;
    if (m.kind != Kind::kPieces || m.finished || m.no_more) continue;
    Choice c;
    c.m = &m;
    size_t soonest = m.pieces();
    // Otherwise a run from the first piece no chain has, on a chain that
    // has none left: the one whose decoder stopped right there, when there
    // is one, goes on into it.
    Chain* idle_chain = nullptr;
    for (Chain& k : m.chains) {
      if (!k.live()) {
        if (!idle_chain || k.decoder) idle_chain = &k;
      } else if (!k.busy && k.next < soonest) {
        soonest = k.next;
        c.chain = &k;
      }
    }
    if (c.chain == nullptr) {
      if (m.claimed == m.pieces() || idle_chain == nullptr) continue;
      soonest = m.claimed;
      c.chain = idle_chain;
    }
    c.ahead = soonest - m.next_take;
    bool lone = alone(m, total);
    c.wide = lone || wide(m, total);
    if (c.ahead >= (c.wide ? kMostAhead : kSharedAhead)) continue;
    bool goes_on = c.chain->decoder != nullptr;
    size_t rank = lone ? 0 : c.wide ? 1 : (goes_on || m.decoding() == 0) ? 2 : 3;
    if (best[rank].m == nullptr || c.ahead < best[rank].ahead) best[rank] = c;
  }
  auto decode = [&](const Choice& c) {
    if (c.m == nullptr) return false;
    task.buffer = buffer();
    if (!task.buffer) return false;
    Member& m = *c.m;
    m.wide = c.wide;
    Chain* chain = c.chain;
    if (!chain->live()) {
      // A new run: a decoder kept by a chain with no pieces left stopped
      // where the claimed pieces end (see the decoding task).
      chain->next = m.claimed;
      chain->end = std::min(m.claimed + kRunOfPieces, m.pieces());
      m.claimed = chain->end;
    }
    chain->busy = true;
    task.type = Task::kDecode;
    task.member = &m;
    task.chain = chain;
    return true;
  };

  // 2. Decoding for a file filtered by itself.
  if (decode(best[0])) return task;
  // 3. Four files that share a filter call.
  if (grouped == kMostInGroup) return takeGroup();
  // 4. Another file, while there is room for one: the more files live, the
  // more of them share filter calls.
  if (!stopping && !source_dry && live.size() + admitting < most_files) {
    ++admitting;
    task.type = Task::kAdmit;
    return task;
  }
  // 5. Decoding, the ranks in turn. 6. Fewer files in one filter call.
  // 7. Nothing.
  if (decode(best[1]) || decode(best[2]) || decode(best[3])) return task;
  if (grouped > 0) {
    // Fewer files in one call only where four will not come together: no
    // piece is being decoded, or fewer than four files share calls.
    size_t decoding_now = 0;
    size_t sharing = 0;
    for (auto& m : live) {
      decoding_now += m->decoding();
      if (m->kind == Kind::kPieces && !m->finished && !alone(*m, total)) ++sharing;
    }
    if (decoding_now == 0 || sharing < kMostInGroup) return takeGroup();
  }
  return task;
}

void MeasurePool::run() {
  std::unique_lock<std::mutex> guard(lock);
  for (;;) {
    if (stopping) return;
    Task task = pick();
    std::unique_ptr<Filler> filler;
    // Found work: there may be more, which a thread that watches would not
    // see (nothing changed), so a sleeping one looks.
    if (task.type != Task::kNone && idle > 0) work.notify_one();
    switch (task.type) {
      case Task::kNone: {
        // Work mostly turns up within a piece's decoding: a thread with
        // none looks out for a change for a while before it sleeps, which
        // spares both sides the wake-up (costly on virtual processors).
        uint64_t seen = changes.load(std::memory_order_relaxed);
        watching.fetch_add(1, std::memory_order_relaxed);
        guard.unlock();
        watchForChange(seen);
        guard.lock();
        watching.fetch_sub(1, std::memory_order_relaxed);
        if (changes.load(std::memory_order_relaxed) != seen) continue;
        ++idle;
        work.wait(guard);
        --idle;
        continue;
      }
      case Task::kFilter:
        guard.unlock();
        {
          size_t n = task.count;
          // Until one of the files has filtered every frame at hand.
          for (;;) {
            bool all = true;
            for (size_t k = 0; k < n && all; ++k) {
              Member& m = *task.members[k];
              all = fillMember(m) || (nextPiece(m) && fillMember(m));
            }
            if (!all) break;
            if (n == 3 && !filler) filler = takeFiller();
            DecodeState* states[kMostInGroup];
            for (size_t k = 0; k < n; ++k) states[k] = &task.members[k]->d;
            filterSideBySide(states, n, filler.get());
          }
        }
        guard.lock();
        for (size_t k = 0; k < task.count; ++k) task.members[k]->owned = false;
        if (filler) fillers.push_back(std::move(filler));
        break;
      case Task::kFinish:
        guard.unlock();
        finish(*task.member);
        guard.lock();
        task.member->finished = true;
        task.member->no_more = true;
        task.member->owned = false;
        break;
      case Task::kDecode: {
        Member& m = *task.member;
        Chain& chain = *task.chain;
        // The chain's decoder is this thread's while it decodes: it goes on
        // through the chain's pieces, as far ahead as the file's filter and
        // the run's pieces allow.
        PieceDecoderPtr decoder = std::move(chain.decoder);
        std::unique_ptr<StoredPiece> buffer = std::move(task.buffer);
        for (size_t p = chain.next;;) {
          guard.unlock();
          StoredPiece& piece = *buffer;
          if (decoder) {
            piece.ok = decodeNextPlannedPiece(*decoder, m.plan, p, piece);
          } else {
            piece.ok = decodePlannedPiece(m.plan, p, piece, &decoder);
          }
          if (!piece.ok || p + 1 == m.pieces()) decoder.reset();
          guard.lock();
          chain.next = p + 1;
          // A piece that cannot be trusted ends its file's pieces there:
          // the rest of the chain is never wanted.
          if (!piece.ok) chain.end = chain.next;
          if (m.no_more) {
            recycle(std::move(buffer));
            break;
          }
          m.ready[p] = std::move(buffer);
          changed();
          wakeOne();  // its filter may wait for it
          if (!decoder || chain.next == chain.end || stopping || m.cancelled() ||
              m.abandoned.load(std::memory_order_relaxed) ||
              chain.next - m.next_take >= (m.wide ? kMostAhead : kSharedAhead)) {
            break;
          }
          buffer = this->buffer();
          if (!buffer) break;
          p = chain.next;
        }
        chain.busy = false;
        // Kept for the chain's next piece, or for the next run when this
        // one ended where the claimed pieces end; a decoder anywhere else
        // could never go on.
        bool goes_on = chain.next < chain.end || chain.end == m.claimed;
        if (decoder && goes_on && !m.no_more && keptDecoders() < kKeptDecoders) {
          chain.decoder = std::move(decoder);
        }
        if (decoder) {
          guard.unlock();
          decoder.reset();
          guard.lock();
        }
        break;
      }
      case Task::kAdmit: {
        uint64_t wake_at = wakes;
        guard.unlock();
        std::unique_ptr<Member> m(new (std::nothrow) Member());
        bool got = m && calls.next(calls.context, &m->in);
        bool coming_held_up = false;
        size_t coming = calls.to_come != nullptr ? calls.to_come(calls.context, &coming_held_up) : 0;
        if (got) {
          TrackMeasurement& track = *m->in.track;
          track.on_limit = abandonAtLimit;
          track.limit_context = m.get();
          track.direct = false;
          cut(*m);
        }
        guard.lock();
        --admitting;
        to_come = coming;
        held_up = coming_held_up;
        if (got && m->kind == Kind::kPieces) {
          noteTaken(m->plan.scan.frames.size());
        }
        if (!got) {
          if (wakes == wake_at) source_dry = true;
          if (!m) source_dry = true;  // no memory: the caller's pass measures the rest
          break;
        }
        auto at = std::upper_bound(live.begin(), live.end(), m->in.order,
                                   [](size_t order, const std::unique_ptr<Member>& x) {
                                     return order < x->in.order;
                                   });
        live.insert(at, std::move(m));
        break;
      }
    }
    retire(guard);
    changed();
    // One idle thread looks for work; it wakes the next if it finds some,
    // so that as many wake as there is work for.
    wakeOne();
  }
}

// Under the lock: hands back every finished file that nothing decodes any
// more, in order, with the lock let go for the call.
void MeasurePool::retire(std::unique_lock<std::mutex>& guard) {
  for (size_t i = 0; i < live.size();) {
    Member& m = *live[i];
    if (!m.finished || m.owned || m.decoding() > 0) {
      ++i;
      continue;
    }
    std::unique_ptr<Member> gone = std::move(live[i]);
    live.erase(live.begin() + static_cast<long>(i));
    recycle(std::move(gone->current));
    for (auto& piece : gone->ready) recycle(std::move(piece));
    // Out of `live`, so that no other thread sees it during the call.
    guard.unlock();
    gone->in.track->on_limit = nullptr;
    gone->in.track->limit_context = nullptr;
    calls.done(calls.context, gone->in, gone->measured);
    gone.reset();
    guard.lock();
    i = 0;
  }
}

// The member's last step, on the thread that owns it: the figures of a
// file filtered to its end, the rest of a file from a piece that cannot be
// trusted, a file that is not cut, or a file handed back.
void MeasurePool::finish(Member& m) {
  TrackMeasurement& track = *m.in.track;
  bool handed_back = m.cancelled() || m.abandoned.load(std::memory_order_relaxed);
  if (!handed_back && m.kind == Kind::kWhole) {
    measureTrack(m.in.stream, m.in.limit, track);
  } else if (!handed_back && m.current && !m.current->ok) {
    {
      std::lock_guard<std::mutex> guard(lock);
      m.no_more = true;  // the rest is decoded here
    }
    if (m.current_piece == 0) {
      // Nothing filtered yet: the file is measured in one piece.
      m.engine.reset();
      if (fseeko(m.in.stream, static_cast<off_t>(m.plan.start), SEEK_SET) == 0) {
        measureTrack(m.in.stream, m.in.limit, track);
      } else {
        handed_back = true;
      }
    } else {
      FeedEvents sink(m.d);
      decodeRest(m.plan, m.trusted, m.current_piece, sink);
      completeTrack(m.d);
    }
  } else if (!handed_back) {
    completeTrack(m.d);
  }
  handed_back = handed_back || m.cancelled() || m.abandoned.load(std::memory_order_relaxed);
  m.measured = !handed_back;
}

void MeasurePoolDeleter::operator()(MeasurePool* pool) const {
  if (pool == nullptr) return;
  stopMeasurePool(*pool);
  delete pool;
}

MeasurePoolPtr startMeasurePool(size_t threads, size_t most_files, const PoolCalls& calls) {
  MeasurePoolPtr pool(new (std::nothrow) MeasurePool());
  if (!pool) return nullptr;
  pool->calls = calls;
  pool->thread_count = threads > 0 ? threads : 1;
  pool->most_files = most_files > 0 ? most_files : 1;
  // The threads never take a termination signal: it goes to the main
  // thread, the one that holds it while a file is changed.
  SignalBlock block;
  for (size_t t = 0; t < pool->thread_count; ++t) {
    MeasurePool* p = pool.get();
    pool->threads.emplace_back([p] { p->run(); });
  }
  return pool;
}

void wakeMeasurePool(MeasurePool& pool) {
  {
    std::lock_guard<std::mutex> guard(pool.lock);
    ++pool.wakes;
    pool.changed();
    pool.source_dry = false;
  }
  pool.work.notify_all();
}

void stopMeasurePool(MeasurePool& pool) {
  {
    std::lock_guard<std::mutex> guard(pool.lock);
    if (pool.threads.empty() && pool.live.empty()) return;
    pool.stopping = true;
    pool.changed();
  }
  pool.work.notify_all();
  for (std::thread& t : pool.threads) t.join();
  pool.threads.clear();
  std::unique_lock<std::mutex> guard(pool.lock);
  for (auto& m : pool.live) {
    m->finished = true;
    m->owned = false;
    m->measured = false;
  }
  pool.retire(guard);
  pool.spare.clear();
  for (; pool.buffers > 0; --pool.buffers) giveRunPiece();
}
