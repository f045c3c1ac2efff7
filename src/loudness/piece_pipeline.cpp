#include "loudness/piece_pipeline.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/base.h"
#include "loudness/measure_internal.h"

namespace {

std::atomic<size_t> free_run_pieces{kRunPieces};

// Up to `want` of the run's pieces, as many as are free; given back when
// the stream's decoding ends.
struct PieceGrant {
  size_t count = 0;
  explicit PieceGrant(size_t want) {
    size_t now = free_run_pieces.load();
    for (;;) {
      size_t n = now < want ? now : want;
      if (free_run_pieces.compare_exchange_weak(now, now - n)) {
        count = n;
        return;
      }
    }
  }
  ~PieceGrant() { free_run_pieces.fetch_add(count); }
  PieceGrant(const PieceGrant&) = delete;
  PieceGrant& operator=(const PieceGrant&) = delete;
};

// Passes on only the events from stream position `from` on.
struct FromPosition : PieceEvents {
  PieceEvents& sink;
  uint64_t from;
  FromPosition(PieceEvents& s, uint64_t f) : sink(s), from(f) {}
  void frame(const DecodedFrame& f) override {
    if (f.offset >= from) sink.frame(f);
  }
  void error(uint64_t offset, const std::string& line) override {
    if (offset >= from) sink.error(offset, line);
  }
};

struct Pipeline {
  const PiecePlan* plan = nullptr;

  std::mutex lock;
  std::condition_variable room;   // helpers: the window moved, or stop
  std::condition_variable ready;  // the calling thread: a piece is done
  std::vector<std::unique_ptr<StoredPiece>> pieces;
  // Pieces handed on, kept for reuse: the same few buffers go round.
  std::vector<std::unique_ptr<StoredPiece>> spare;
  std::vector<bool> done;
  size_t next = 0;    // the next piece to claim
  size_t head = 0;    // the piece the calling thread waits for
  size_t window = 0;  // pieces claimed stay below head + window
  bool stop = false;
  // Who sleeps now: helpers for room, the calling thread for piece `head`.
  // A wake-up goes only to one that waits (each costs a system call, and
  // on virtual processors more), and room for one more piece wakes one
  // helper.
  size_t helpers_waiting = 0;
  bool head_waiting = false;

  void help() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      ++helpers_waiting;
      room.wait(guard,
                [&] { return stop || next >= plan->pieces() || next < head + window; });
      --helpers_waiting;
      if (stop || next >= plan->pieces()) return;
      size_t p = next++;
      std::unique_ptr<StoredPiece> piece;
      if (!spare.empty()) {
        piece = std::move(spare.back());
        spare.pop_back();
      }
      guard.unlock();
      if (!piece) {
        piece.reset(new (std::nothrow) StoredPiece());
        if (piece) piece->frames_hint = kFramesPerSpreadPiece;
      }
      if (piece) piece->ok = decodePlannedPiece(*plan, p, *piece);
      guard.lock();
      pieces[p] = std::move(piece);
      done[p] = true;
      if (head_waiting && p == head) ready.notify_one();
    }
  }

  void halt(std::vector<std::thread>& threads) {
    {
      std::lock_guard<std::mutex> guard(lock);
      stop = true;
    }
    room.notify_all();
    for (std::thread& t : threads) t.join();
    threads.clear();
  }
};

}  // namespace

size_t freeRunPieces() { return free_run_pieces.load(); }

bool takeRunPiece() {
  size_t now = free_run_pieces.load();
  while (now > 0) {
    if (free_run_pieces.compare_exchange_weak(now, now - 1)) return true;
  }
  return false;
}

void giveRunPiece() { free_run_pieces.fetch_add(1); }

namespace {
// Asks the cache for `bytes` from `at`, to be written (kWrite) or read
// soon; a hint only, which a processor without one ignores. The stride is
// the cache line of x86 and 64-bit Arm; where lines are longer (128 bytes
// on POWER, 256 on s390x) each is asked for more than once, and on a 32-bit
// Arm core with 32-byte lines (Cortex-A9) every other line comes when it is
// used, as it would without the hint.
template <int kWrite>
void hintCache(const void* at, size_t bytes) {
  const char* p = static_cast<const char*>(at);
  for (size_t b = 0; b < bytes; b += 64) __builtin_prefetch(p + b, kWrite, 3);
}
}  // namespace

void StoredPiece::frame(const DecodedFrame& f) {
  // Room for a usual piece at once: grown by doubling, the buffer would end
  // up with nearly twice what it holds.
  if (pairs.capacity() == 0) {
    pairs.reserve(frames_hint * 2 * kMaxFrameSamples);
    items.reserve(frames_hint + 8);
  }
  // As takeFrame converts it: at most kMaxFrameSamples, one channel taken
  // for both; another channel count is left to takePairs to refuse.
  size_t length = f.length < kMaxFrameSamples ? f.length : kMaxFrameSamples;
  items.push_back({f.offset, f.rate, f.channels, f.length, pairs.size(), 0.0f});
  if (f.channels == 1 || f.channels == 2) {
    pairs.resize(pairs.size() + 2 * length);
    const mad_fixed_t* right = f.channels == 2 ? f.right : f.left;
    items.back().peak = convertFrame(f.left, right, length, pairs.data() + items.back().at, 0.0f);
  }
  // The buffer was last read by the thread that filtered its previous
  // piece: the next frame's room is asked for now, so that it is here by
  // the time that frame is decoded.
  size_t ahead = std::min(pairs.capacity() - pairs.size(), 2 * kMaxFrameSamples);
  hintCache<1>(pairs.data() + pairs.size(), ahead * sizeof(float));
}

void StoredPiece::prefetchAfter(size_t item) const {
  if (item + 1 >= items.size() || items[item + 1].channels == 0) return;
  const Item& next = items[item + 1];
  hintCache<0>(pairs.data() + next.at,
               sizeof(float) * 2 * std::min<size_t>(next.length, kMaxFrameSamples));
}

void StoredPiece::error(uint64_t offset, const std::string& line) {
  items.push_back({offset, 0, 0, static_cast<unsigned>(line.size()), text.size(), 0.0f});
  text += line;
}

namespace {

// A converted piece's events to a spread stream's sink.
void replayPairs(const StoredPiece& piece, SpreadEvents& sink) {
  std::string line;
  for (size_t k = 0; k < piece.items.size(); ++k) {
    const StoredPiece::Item& item = piece.items[k];
    if (item.channels == 0) {
      line.assign(piece.text, item.at, item.length);
      sink.error(item.offset, line);
      continue;
    }
    piece.prefetchAfter(k);
    sink.pairs(item, piece.pairs.data() + item.at);
  }
}

}  // namespace

bool planPieces(FILE* stream, uint64_t byte_limit, PiecePlan& plan, size_t frames_per_piece) {
  int fd = fileno(stream);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  off_t position = ftello(stream);
  if (position < 0) return false;

  // The scan reads the stream through stdio as the driver would; the
  // pieces then read the same bytes by position.
  plan.scan = scanFrames(stream, byte_limit, kMostSpreadFrames);
  if (fseeko(stream, position, SEEK_SET) != 0) return false;
  std::vector<size_t> cuts = planCuts(plan.scan, frames_per_piece);
  if (plan.scan.failed || cuts.empty()) return false;
  plan.fd = fd;
  plan.start = static_cast<uint64_t>(position);
  plan.starts.assign(1, 0);
  plan.starts.insert(plan.starts.end(), cuts.begin(), cuts.end());
  // A piece is held whole until it is handed on: where cuts are so rare
  // that a piece would grow long, the stream is not split at all.
  for (size_t p = 0; p < plan.pieces(); ++p) {
    if (plan.endOf(p) - plan.starts[p] > 4 * frames_per_piece) return false;
  }
  return true;
}

bool decodePlannedPiece(const PiecePlan& plan, size_t piece, PieceEvents& events,
                        PieceDecoderPtr* carry) {
  return decodePiece(plan.fd, plan.start, plan.scan, plan.starts[piece], plan.endOf(piece),
                     events, carry);
}

bool decodeNextPlannedPiece(PieceDecoder& decoder, const PiecePlan& plan, size_t piece,
                            PieceEvents& events) {
  return decodeNextPiece(decoder, plan.endOf(piece), events);
}

void decodeRest(const PiecePlan& plan, size_t trusted, size_t from, PieceEvents& sink) {
  // Keeps what the earlier pieces have handed on already out. It reads
  // what the scan read; only a file changed meanwhile could make it stop
  // short.
  FromPosition rest(sink, frameOffset(plan.scan, plan.starts[from]));
  decodePiece(plan.fd, plan.start, plan.scan, trusted, plan.scan.frames.size(), rest);
}

Spread decodeSpread(FILE* stream, uint64_t byte_limit, size_t helpers, SpreadEvents& sink,
                    const std::atomic<bool>* cancel) {
  if (helpers == 0) return Spread::kNotSplit;
  // Declared before the pipeline and its threads: held until they are gone.
  constexpr size_t kShare = kFramesPerSpreadPiece / kFramesPerPiece;
  PieceGrant grant((helpers + 1) * kShare);
  if (grant.count < 2 * kShare) return Spread::kNotSplit;
  helpers = grant.count / kShare - 1;
  off_t position = ftello(stream);
  PiecePlan plan;
  if (!planPieces(stream, byte_limit, plan, kFramesPerSpreadPiece)) return Spread::kNotSplit;

  Pipeline line;
  line.plan = &plan;
  line.pieces.resize(plan.pieces());
  line.done.assign(plan.pieces(), false);
  // With the piece being handed on, at most helpers + 1 pieces in memory.
  line.window = helpers;

  std::vector<std::thread> threads;
  {
    // Helpers never take a termination signal: it goes to a thread that
    // does not block it, as for the analysis workers.
    SignalBlock block;
    for (size_t t = 0; t < helpers && t < plan.pieces(); ++t) {
      threads.emplace_back([&line] { line.help(); });
    }
  }

  size_t trusted = 0;  // first frame of the last piece whose warm-up held
  for (size_t p = 0; p < plan.pieces(); ++p) {
    std::unique_ptr<StoredPiece> piece;
    {
      std::unique_lock<std::mutex> guard(line.lock);
      line.head_waiting = true;
      line.ready.wait(guard, [&] { return line.done[p]; });
      line.head_waiting = false;
      piece = std::move(line.pieces[p]);
      line.head = p + 1;
      if (line.helpers_waiting > 0) line.room.notify_one();
    }
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) break;
    if (piece && piece->ok) {
      replayPairs(*piece, sink);
      trusted = plan.starts[p];
      piece->clear();
      std::lock_guard<std::mutex> guard(line.lock);
      line.spare.push_back(std::move(piece));
      continue;
    }
    line.halt(threads);
    if (p == 0) {
      // Nothing handed on yet: the driver decodes the stream itself.
      if (fseeko(stream, position, SEEK_SET) != 0) break;
      return Spread::kNotSplit;
    }
    decodeRest(plan, trusted, p, sink);
    return Spread::kRestInOne;
  }
  line.halt(threads);
  return Spread::kDone;
}
