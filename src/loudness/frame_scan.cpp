// The header-only scan, the cut rule and the piece decoder.
//
// Both the scan and a piece replay the driver's input exactly: a block of
// 16384 bytes, refilled when libmad runs out of data by moving the
// unconsumed rest to the front and reading up to the block's end (no more
// than the byte limit allows), with no guard bytes after the data. libmad's
// framing depends on where the blocks end (a frame within 8 bytes of a
// block's end waits for the next fill; a stream that lost sync is searched
// within the block), so a piece that starts in the middle of the stream
// starts its first block at its first warm-up frame and ends it where the
// driver's block ended, and refills from there on exactly as the driver.

#include "loudness/frame_scan.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "loudness/subband_synth.h"

static_assert(sizeof(ScannedFrame) == 8, "a frame's scan record stays small");

namespace {

constexpr size_t kBlockSize = 16384;

struct BlockFree {
  void operator()(unsigned char* p) const { std::free(p); }
};
using Block = std::unique_ptr<unsigned char, BlockFree>;

// Header, CRC and side information of a Layer III frame, in bytes.
uint16_t layer3Overhead(const mad_header& h) {
  bool mono = h.mode == MAD_MODE_SINGLE_CHANNEL;
  unsigned side = (h.flags & MAD_FLAG_LSF_EXT) ? (mono ? 9 : 17) : (mono ? 17 : 32);
  return static_cast<uint16_t>(4 + ((h.flags & MAD_FLAG_PROTECTION) ? 2 : 0) + side);
}

// main_data_begin: the first 9 (MPEG-1) or 8 (MPEG-2/2.5) bits of the side
// information, after the header and the CRC word.
uint16_t mainDataBegin(const unsigned char* frame, const mad_header& h) {
  const unsigned char* p = frame + 4 + ((h.flags & MAD_FLAG_PROTECTION) ? 2 : 0);
  if (h.flags & MAD_FLAG_LSF_EXT) return p[0];
  return static_cast<uint16_t>((p[0] << 1) | (p[1] >> 7));
}

// The driver's refill over a source of bytes. `read` reads up to n bytes at
// stream position `at` and gives how many it got.
struct Feeder {
  unsigned char* block;
  uint64_t length = 0;
  uint64_t byte_limit = 0;
  uint64_t bytes_read = 0;
  uint64_t buffer_origin = 0;

  template <typename Read>
  bool refill(mad_stream& stream, Read read) {
    uint64_t carried = static_cast<uint64_t>(stream.bufend - stream.next_frame);
    if (carried > 0) {
      std::memmove(block, block + (length - carried), static_cast<size_t>(carried));
    }
    uint64_t want = kBlockSize - carried;
    if (byte_limit != 0) {
      if (bytes_read >= byte_limit) return false;
      if (bytes_read + want > byte_limit) want = byte_limit - bytes_read;
    }
    size_t got = read(block + carried, static_cast<size_t>(want), bytes_read);
    buffer_origin = bytes_read - carried;
    bytes_read += got;
    if (got == 0) return false;
    length = carried + got;
    mad_stream_buffer(&stream, block, static_cast<unsigned long>(length));
    return true;
  }

  uint64_t position(const unsigned char* p) const {
    return buffer_origin + static_cast<uint64_t>(p - block);
  }
};

// pread until n bytes or the end of the file; an error gives what was read.
size_t readAt(int fd, unsigned char* to, size_t n, uint64_t at) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, to + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

struct StreamOwner {
  mad_stream stream;
  StreamOwner() { mad_stream_init(&stream); }
  ~StreamOwner() { mad_stream_finish(&stream); }
};

}  // namespace

FrameScan scanFrames(FILE* input, uint64_t byte_limit, size_t most_frames) {
  FrameScan scan;
  scan.last_stereo = static_cast<size_t>(-1);
  Block block(static_cast<unsigned char*>(std::malloc(kBlockSize)));
  if (!block) {
    scan.failed = true;
    return scan;
  }
  StreamOwner owner;
  mad_stream& stream = owner.stream;
  mad_header header;
  mad_header_init(&header);
  Feeder feeder{block.get()};
  feeder.byte_limit = byte_limit;
  auto read = [input](unsigned char* to, size_t n, uint64_t) {
    return std::fread(to, 1, n, input);
  };
  bool ended = false;
  while (!ended && feeder.refill(stream, read)) {
    scan.fills.push_back(
        {feeder.buffer_origin, feeder.buffer_origin + feeder.length, scan.frames.size()});
    for (;;) {
      if (mad_header_decode(&header, &stream) == -1) {
        if (MAD_RECOVERABLE(stream.error)) {
          scan.header_errors.push_back(feeder.position(stream.this_frame));
          if (scan.header_errors.size() > most_frames) {
            scan.failed = true;
            return scan;
          }
          continue;
        }
        if (stream.error == MAD_ERROR_BUFLEN) break;
        // Any other error ends the driver's decoding run too.
        ended = true;
        break;
      }
      ScannedFrame f;
      // Within the block: below 16384.
      f.start = static_cast<uint16_t>(stream.this_frame - block.get());
      ptrdiff_t length = stream.next_frame - stream.this_frame;
      if (length <= 0 || length > UINT16_MAX) {
        scan.failed = true;
        return scan;
      }
      f.length = static_cast<uint16_t>(length);
      f.layer = static_cast<uint8_t>(header.layer);
      f.lsf = (header.flags & MAD_FLAG_LSF_EXT) != 0 ? 1 : 0;
      f.mono = header.mode == MAD_MODE_SINGLE_CHANNEL ? 1 : 0;
      if (!f.mono) scan.last_stereo = scan.frames.size();
      if (header.layer == MAD_LAYER_III) {
        f.overhead = static_cast<uint8_t>(layer3Overhead(header));
        // Too short to hold its side information: libmad reports an error
        // for it, and no cut is placed near it.
        if (f.length >= f.overhead) f.main_data_begin = mainDataBegin(stream.this_frame, header);
      }
      scan.frames.push_back(f);
      if (scan.frames.size() > most_frames) {
        scan.failed = true;
        return scan;
      }
    }
  }
  scan.bytes = feeder.bytes_read;
  if (scan.last_stereo == static_cast<size_t>(-1)) scan.last_stereo = scan.frames.size();
  return scan;
}

size_t fillOf(const FrameScan& scan, size_t frame) {
  auto after = std::upper_bound(
      scan.fills.begin(), scan.fills.end(), frame,
      [](size_t i, const ScannedFill& fill) { return i < fill.first_frame; });
  return static_cast<size_t>(after - scan.fills.begin()) - 1;
}

uint64_t frameOffset(const FrameScan& scan, size_t frame) {
  return scan.fills[fillOf(scan, frame)].origin + scan.frames[frame].start;
}

size_t warmUpFrames(const FrameScan& scan, size_t cut) {
  const std::vector<ScannedFrame>& frames = scan.frames;
  if (scan.failed || cut == 0 || cut >= frames.size()) return kNoCut;
  const ScannedFrame& at = frames[cut];
  size_t warm_up = 0;
  if (at.layer == MAD_LAYER_II) {
    warm_up = 1;
  } else if (at.layer == MAD_LAYER_III) {
    // The cut frame's first granule takes the IMDCT overlap of the granule
    // before it and the synthesis filter's history from the subband
    // samples before it. With two granules per frame (MPEG-1) both come
    // from frame cut - 1 alone; with one (MPEG-2 and 2.5) frame cut - 1's
    // subband samples include frame cut - 2's overlap as well. That oldest
    // frame must be decoded exactly, and with it every frame whose main
    // data its reservoir reaches into.
    size_t span = at.lsf ? 2 : 1;
    if (cut < span) return kNoCut;
    size_t oldest = cut - span;
    const ScannedFrame& anchor = frames[oldest];
    if (anchor.layer != MAD_LAYER_III || anchor.length < anchor.overhead) return kNoCut;
    size_t reach = 0;
    uint32_t need = anchor.main_data_begin;
    for (size_t j = oldest; need > 0;) {
      if (j == 0) return kNoCut;
      --j;
      const ScannedFrame& f = frames[j];
      if (f.layer != MAD_LAYER_III || f.length < f.overhead) return kNoCut;
      ++reach;
      uint32_t room = f.length - f.overhead;
      need = room >= need ? 0 : need - room;
    }
    warm_up = span + reach;
  } else {
    // Layer I is not cut.
    return kNoCut;
  }
  if (warm_up > cut) return kNoCut;
  if (at.mono && scan.last_stereo > cut && scan.last_stereo < frames.size()) return kNoCut;
  size_t first = cut - warm_up;
  // One layer, version and channel count, frame after frame with nothing
  // skipped between.
  for (size_t j = first; j < cut; ++j) {
    if (frames[j].layer != at.layer || frames[j].lsf != at.lsf || frames[j].mono != at.mono) {
      return kNoCut;
    }
    if (frameOffset(scan, j) + frames[j].length != frameOffset(scan, j + 1)) return kNoCut;
  }
  // No header-level error between the warm-up's first frame and the cut.
  auto e = std::lower_bound(scan.header_errors.begin(), scan.header_errors.end(),
                            frameOffset(scan, first));
  if (e != scan.header_errors.end() && *e < frameOffset(scan, cut)) return kNoCut;
  return warm_up;
}

std::vector<size_t> planCuts(const FrameScan& scan, size_t frames_per_piece) {
  std::vector<size_t> cuts;
  if (frames_per_piece == 0) return cuts;
  size_t next = frames_per_piece;
  while (next < scan.frames.size()) {
    size_t cut = next;
    while (cut < scan.frames.size() && warmUpFrames(scan, cut) == kNoCut) ++cut;
    if (cut >= scan.frames.size()) break;
    cuts.push_back(cut);
    next = cut + frames_per_piece;
  }
  return cuts;
}

// A piece's decoder: the driver's block and libmad's state, from the
// piece's first warm-up frame on. Between two calls of decodeOn it holds
// the event that ended the last call (a frame decoded but not yet
// synthesized, or an error line), which comes first in the next piece.
struct PieceDecoder {
  int fd = -1;
  uint64_t start = 0;
  const FrameScan* scan = nullptr;
  Block block;
  mad_stream stream;
  mad_frame frame;
  SubbandSynth synth;
  Feeder feeder{nullptr};
  size_t next_fill = 0;
  uint64_t cut_offset = 0;  // events before this belong to the warm-up
  enum class Held { kNone, kFrame, kError } held = Held::kNone;
  uint64_t held_offset = 0;
  char held_line[160];

  PieceDecoder() {
    mad_stream_init(&stream);
    mad_frame_init(&frame);
  }
  ~PieceDecoder() {
    mad_frame_finish(&frame);
    mad_stream_finish(&stream);
  }
  PieceDecoder(const PieceDecoder&) = delete;
  PieceDecoder& operator=(const PieceDecoder&) = delete;

  size_t read(unsigned char* to, size_t n, uint64_t at) const { return readAt(fd, to, n, start + at); }
  // The fill just made must be the scan's next one.
  bool sameFill() {
    if (next_fill >= scan->fills.size()) return false;
    const ScannedFill& f = scan->fills[next_fill++];
    return feeder.buffer_origin == f.origin && feeder.buffer_origin + feeder.length == f.end;
  }
};

void PieceDecoderDeleter::operator()(PieceDecoder* d) const { delete d; }

namespace {

// Sets the decoder up at the first warm-up frame of a piece that starts at
// frame `cut` (the start of the stream for 0): false when the stream may
// not be cut there or the read fails.
bool startPiece(PieceDecoder& d, size_t cut) {
  const FrameScan& scan = *d.scan;
  // The scan read exactly scan.bytes, through the same fills as the
  // driver; with that as the limit a piece reads the same fills (the last
  // one shortened by the limit where the driver's was shortened by the end
  // of the file) and stops where the driver stopped.
  d.feeder.byte_limit = scan.bytes;
  if (cut == 0) {
    auto read = [&d](unsigned char* to, size_t n, uint64_t at) { return d.read(to, n, at); };
    return d.feeder.refill(d.stream, read) && d.sameFill();
  }
  size_t warm_up = warmUpFrames(scan, cut);
  if (warm_up == kNoCut) return false;
  size_t first_fill = fillOf(scan, cut - warm_up);
  const ScannedFill& fill = scan.fills[first_fill];
  uint64_t first_offset = fill.origin + scan.frames[cut - warm_up].start;
  d.cut_offset = frameOffset(scan, cut);
  uint64_t n = fill.end - first_offset;
  if (d.read(d.block.get(), static_cast<size_t>(n), first_offset) != n) return false;
  d.feeder.buffer_origin = first_offset;
  d.feeder.bytes_read = fill.end;
  d.feeder.length = n;
  mad_stream_buffer(&d.stream, d.block.get(), static_cast<unsigned long>(n));
  d.next_fill = first_fill + 1;
  return true;
}

// Decodes on up to frame `end` (frame count: to the end of the stream).
bool decodeOn(PieceDecoder& d, size_t end, PieceEvents& events) {
  const FrameScan& scan = *d.scan;
  const uint64_t kAll = static_cast<uint64_t>(-1);
  const uint64_t end_offset = end < scan.frames.size() ? frameOffset(scan, end) : kAll;
  mad_stream& stream = d.stream;
  auto read = [&d](unsigned char* to, size_t n, uint64_t at) { return d.read(to, n, at); };
  auto emitFrame = [&](uint64_t offset) {
    synthFrame(d.synth, d.frame);
    if (offset >= d.cut_offset) {
      const mad_pcm& pcm = d.synth.mad.pcm;
      events.frame({offset, pcm.samplerate, pcm.channels, pcm.length, pcm.samples[0],
                    pcm.samples[1]});
    }
  };
  // The event the last call stopped at.
  PieceDecoder::Held held = d.held;
  d.held = PieceDecoder::Held::kNone;
  if (held != PieceDecoder::Held::kNone) {
    if (d.held_offset >= end_offset) {
      d.held = held;
      return true;
    }
    if (held == PieceDecoder::Held::kFrame) {
      emitFrame(d.held_offset);
    } else {
      events.error(d.held_offset, d.held_line);
    }
  }

  for (;;) {
    if (mad_frame_decode(&d.frame, &stream) == -1) {
      if (MAD_RECOVERABLE(stream.error)) {
        uint64_t offset = d.feeder.position(stream.this_frame);
        if (offset < d.cut_offset) {
          // The warm-up may lack its reservoir; anything else means the
          // piece's decoder is not in the driver's state.
          if (stream.error != MAD_ERROR_BADDATAPTR) return false;
          continue;
        }
        std::snprintf(d.held_line, sizeof d.held_line,
                      "decoding error 0x%04x (%s) at byte offset 0x%" PRIx64 "\n",
                      static_cast<unsigned>(stream.error), mad_stream_errorstr(&stream), offset);
        if (offset >= end_offset) {
          d.held = PieceDecoder::Held::kError;
          d.held_offset = offset;
          return true;
        }
        events.error(offset, d.held_line);
        continue;
      }
      // The end of the driver's run: the piece is complete if it was to
      // run to the end and read what the scan read.
      if (stream.error != MAD_ERROR_BUFLEN) return end_offset == kAll;
      if (!d.feeder.refill(stream, read)) {
        return end_offset == kAll && d.next_fill == scan.fills.size() &&
               d.feeder.bytes_read == scan.bytes;
      }
      if (!d.sameFill()) return false;
      continue;
    }
    uint64_t offset = d.feeder.position(stream.this_frame);
    if (offset >= end_offset) {
      d.held = PieceDecoder::Held::kFrame;
      d.held_offset = offset;
      return true;
    }
    emitFrame(offset);
  }
}

}  // namespace

bool decodePiece(int fd, uint64_t start, const FrameScan& scan, size_t cut, size_t end,
                 PieceEvents& events, PieceDecoderPtr* carry) {
  if (carry != nullptr) carry->reset();
  if (scan.failed || end < cut || end > scan.frames.size()) return false;
  if (scan.bytes == 0) return scan.fills.empty();
  PieceDecoderPtr d(new (std::nothrow) PieceDecoder());
  if (!d) return false;
  d->block.reset(static_cast<unsigned char*>(std::malloc(kBlockSize)));
  if (!d->block) return false;
  d->feeder.block = d->block.get();
  d->fd = fd;
  d->start = start;
  d->scan = &scan;
  if (!startPiece(*d, cut) || !decodeOn(*d, end, events)) return false;
  if (carry != nullptr && end < scan.frames.size()) *carry = std::move(d);
  return true;
}

bool decodeNextPiece(PieceDecoder& decoder, size_t end, PieceEvents& events) {
  if (end > decoder.scan->frames.size()) return false;
  return decodeOn(decoder, end, events);
}
