// One stream's decoding spread over helper threads, for a file that would
// otherwise keep a single core busy while others idle. Helpers decode the
// stream in pieces (see frame_scan.h), a bounded number ahead, each frame
// converted for the filter as they go; the calling thread takes the pieces
// in stream order and hands every frame and every error to its sink,
// exactly as the one-piece decode gives them, so that the filter, which
// cannot be split, runs on one thread as before.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "loudness/frame_scan.h"

// Frames per piece of the run's measurement pool: about 150 KB of pairs,
// so that the files whose filters share a call find their next frames
// decoded within the run's memory. A decoder goes on from one piece into
// the next, so that a file decoded on one thread pays no warm-up between
// its pieces.
constexpr size_t kFramesPerPiece = 16;
// Frames per piece of a stream spread by decodeSpread, whose helpers each
// start every piece with a warm-up: small enough that a piece in flight
// takes about 300 KB, large enough that the warm-up (a few frames) costs
// little. Such a piece counts as this many over kFramesPerPiece of the
// run's pieces.
constexpr size_t kFramesPerSpreadPiece = 32;
// Longer streams (over 57 minutes at 44.1 kHz) are not split: their frame
// list (8 bytes a frame, in a vector that grows by doubling to 1 MB here)
// would take more memory than the run is allowed.
constexpr size_t kMostSpreadFrames = 131000;

// Pieces of kFramesPerPiece frames that all the streams measured at once
// may hold, over the whole run: about 150 KB each, so that the run's memory
// has a bound at any file count. A spread stream takes room for one piece
// for each helper and one for the piece being handed on, as much as is
// free.
constexpr size_t kRunPieces = 40;

// Tests only: the pieces of kRunPieces no spread stream holds now.
size_t freeRunPieces();

// One of the run's pieces for a piece held outside decodeSpread (the run's
// measurement pool): true when one was free. giveRunPiece returns it.
bool takeRunPiece();
void giveRunPiece();

// An allocator whose resize leaves new elements unset, for a buffer that
// is written right after it grows.
template <typename T>
struct UnsetAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() = default;
  template <typename U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
};

// One piece's events, kept compactly until the thread that filters the
// stream takes them in stream order. A frame of one or two channels is kept
// as the filter takes it (convertFrame's pairs, made by the decoding thread
// while the samples are in its caches), with its peak.
struct StoredPiece : PieceEvents {
  struct Item {
    uint64_t offset;
    unsigned rate;
    unsigned channels;  // 0: an error line
    unsigned length;    // samples per channel, or the line's length
    size_t at;          // into pairs or text
    float peak;         // the frame's largest magnitude
  };
  std::vector<Item> items;
  std::vector<float, UnsetAllocator<float>> pairs;
  std::string text;
  bool ok = false;  // decodePiece's word: the piece matches the one-piece decode
  size_t frames_hint = kFramesPerPiece;  // frames the buffers make room for at once

  // Emptied for the next piece; the buffers keep their room.
  void clear() {
    items.clear();
    pairs.clear();
    text.clear();
    ok = false;
  }

  void frame(const DecodedFrame& f) override;
  void error(uint64_t offset, const std::string& line) override;

  // Asks the cache for the pairs of the next item after `item`, when it is
  // a frame: the piece was converted on another thread, and the filter
  // would otherwise wait on that core's cache line by line. A hint only.
  void prefetchAfter(size_t item) const;
};

// Where a spread stream's events go, in stream order: its frames converted
// (a StoredPiece's pairs and peak, which stay in place until the call
// returns), and its errors; a stream decoded in one piece on the calling
// thread after a piece that cannot be trusted gives its frames to `frame`.
struct SpreadEvents : PieceEvents {
  virtual void pairs(const StoredPiece::Item& item, const float* pairs) = 0;
};

// A stream cut into pieces: its scan, the first frame of each piece (the
// first piece's is 0), and where the pieces read the stream.
struct PiecePlan {
  FrameScan scan;
  std::vector<size_t> starts;
  int fd = -1;
  uint64_t start = 0;  // file position of the stream's first byte

  size_t pieces() const { return starts.size(); }
  // The frame after piece p's last one.
  size_t endOf(size_t p) const {
    return p + 1 < starts.size() ? starts[p + 1] : scan.frames.size();
  }
};

// Scans the stream from its position, reading at most `byte_limit` bytes as
// the driver does, and cuts it about `frames_per_piece` frames apart. False
// when it is not fit for cutting: not a regular file, a scan that could not
// follow it, no place to cut, or a piece that would be more than four
// times as long (held whole until it is handed on, it would take more than
// its share of the run's memory). The stream is back at its position
// (unless that could not be restored, which also gives false).
bool planPieces(FILE* stream, uint64_t byte_limit, PiecePlan& plan,
                size_t frames_per_piece = kFramesPerPiece);

// Piece `piece` of the plan, by decodePiece; with `carry`, its decoder is
// left there for the next piece when it can go on (decodePiece).
bool decodePlannedPiece(const PiecePlan& plan, size_t piece, PieceEvents& events,
                        PieceDecoderPtr* carry = nullptr);
// Piece `piece` of the plan by a decoder the piece before it left: no
// warm-up, the same events and word as decodePlannedPiece.
bool decodeNextPlannedPiece(PieceDecoder& decoder, const PiecePlan& plan, size_t piece,
                            PieceEvents& events);

// For a piece `from` that cannot be trusted: the rest of the stream in one
// piece on this thread, started with the warm-up of frame `trusted` (the
// first frame of the last trusted piece), every event from piece `from`'s
// first frame on handed to `sink`.
void decodeRest(const PiecePlan& plan, size_t trusted, size_t from, PieceEvents& sink);

enum class Spread {
  kNotSplit,  // nothing was handed on and the stream is back where it was
  kDone,      // every event went to the sink
  kRestInOne,  // every event went to the sink, from some piece on decoded
               // in one piece on the calling thread
};

// Decodes the stream from its position, reading at most `byte_limit` bytes
// as the driver does (0: to the end), on `helpers` threads (fewer when the
// run's pieces run short). kNotSplit when the stream is not worth or not
// fit for splitting (not a regular file, too short, no place to cut, no
// memory, fewer than two of the run's pieces free): decode it in one piece
// then. A set `cancel` ends the decoding at the next piece.
//
// Where a piece cannot be trusted to match the one-piece decode (an error
// in its warm-up), the rest of the stream is decoded on the calling thread,
// in one piece that starts with the last trusted piece's warm-up.
Spread decodeSpread(FILE* stream, uint64_t byte_limit, size_t helpers, SpreadEvents& sink,
                    const std::atomic<bool>* cancel);
