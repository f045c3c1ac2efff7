// Decoding one MP3 stream in pieces that come out bit for bit as the
// driver's one-piece decode.
//
// libmad carries only finite state from frame to frame: the Layer III bit
// reservoir, the previous granule's IMDCT overlap and the synthesis
// filter's history. A piece decoded by a decoder of its own, started K
// frames before its first frame (the warm-up, whose output is dropped), so
// reproduces every sample and every decoding error from that frame on, as
// long as it sees the input exactly as the driver's decoder saw it: the same
// 16384-byte blocks. A header-only scan over the driver's block layout finds
// every frame position and every header-level error first; the cut rule
// below takes K from the headers and main_data_begin.
//
// Where a rule cannot be applied the stream is not cut there (or not at
// all), and is decoded in one piece as before.
#pragma once

#include <mad.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// One frame that the driver's decoder meets, by its header. Kept to eight
// bytes: an hour of audio has some 150,000 frames. Its stream position is
// its fill's origin plus `start` (frameOffset).
struct ScannedFrame {
  uint16_t start = 0;            // from the origin of the fill in which it was met
  uint16_t length = 0;           // bytes up to the next frame
  uint16_t main_data_begin = 0;  // Layer III: bytes of reservoir it reaches back
  uint8_t overhead = 0;          // Layer III: header, CRC and side information bytes
  uint8_t layer : 2;             // 1, 2 or 3
  uint8_t lsf : 1;               // MPEG-2 or MPEG-2.5 (one granule per frame)
  uint8_t mono : 1;              // one channel
  ScannedFrame() : layer(0), lsf(0), mono(0) {}
};

// One fill of the driver's block: stream positions [origin, end), and the
// first frame the decoder met in it (the next fill's first frame if none).
struct ScannedFill {
  uint64_t origin = 0;
  uint64_t end = 0;
  size_t first_frame = 0;
};

struct FrameScan {
  std::vector<ScannedFrame> frames;
  std::vector<ScannedFill> fills;
  // Stream positions of the header-level errors the decoder reports.
  std::vector<uint64_t> header_errors;
  uint64_t bytes = 0;  // bytes the driver reads in all
  // Index of the last two-channel frame, or frames.size() if there is none.
  size_t last_stereo = 0;
  // The scan could not follow the stream (no memory); nothing may be cut.
  bool failed = false;
};

// The fill in which the decoder met frame `frame`, and the frame's stream
// position (from the first byte the measurement reads).
size_t fillOf(const FrameScan& scan, size_t frame);
uint64_t frameOffset(const FrameScan& scan, size_t frame);

// Reads the stream from its position as the driver does (16384-byte
// blocks, `byte_limit` as the driver takes it, no guard bytes) and decodes
// headers only. A stream of more than `most_frames` frames or header errors
// is not followed further (failed), so that the scan's memory stays small.
FrameScan scanFrames(FILE* stream, uint64_t byte_limit, size_t most_frames = 1 << 20);

// The warm-up frames a piece that starts at frame `cut` needs, or kNoCut
// when the stream may not be cut there:
//   MPEG-1 Layer III: 1 + the frames the reservoir of frame cut - 1 reaches
//   into; MPEG-2 and 2.5 Layer III (one granule per frame): 2 + the frames
//   the reservoir of frame cut - 2 reaches into; Layer II: 1. Layer I,
//   a change of layer, version or channel count inside the warm-up, a
//   header-level error between the warm-up's first frame and the cut, or a
//   warm-up that would begin before the first frame: no cut. Nor is a
//   one-channel frame followed anywhere by a two-channel one cut: the second
//   channel's state then comes from the last two-channel frame before it,
//   which may lie any distance back.
constexpr size_t kNoCut = static_cast<size_t>(-1);
size_t warmUpFrames(const FrameScan& scan, size_t cut);

// Cut points about `frames_per_piece` frames apart, each moved on to the
// next frame where warmUpFrames allows a cut. Frame 0 is not among them:
// the first piece starts at the start of the stream.
std::vector<size_t> planCuts(const FrameScan& scan, size_t frames_per_piece);

// A synthesized frame as the driver's output function sees it.
struct DecodedFrame {
  uint64_t offset;  // stream position of the frame
  unsigned rate;
  unsigned channels;
  unsigned length;  // samples per channel
  const mad_fixed_t* left;
  const mad_fixed_t* right;  // the second channel; with one channel, anything
};

// What a piece's decoder reports, in stream order.
struct PieceEvents {
  virtual ~PieceEvents() = default;
  virtual void frame(const DecodedFrame& frame) = 0;
  // A recoverable decoding error at stream position `offset`: the driver's
  // error line for it, newline included.
  virtual void error(uint64_t offset, const std::string& line) = 0;
};

// Decodes the frames [scan.frames[cut], scan.frames[end]) (end = frame
// count: to the end of the stream; cut 0: from the start of the stream,
// exactly as the driver) and the errors between them, reading the audio
// from `fd` at file position `start` + stream position. Returns false when
// the piece cannot be trusted to match the one-piece decode (an error in
// the warm-up other than a missing reservoir, or a read that gave other
// bytes than the scan saw): its events are then incomplete and it must be
// decoded together with the piece before it.
//
// With `carry`, a piece that ends before the stream's end and can be
// trusted leaves its decoder there: decodeNextPiece goes on with it into
// the next piece, with no warm-up, as the one-piece decode goes on.
struct PieceDecoder;
struct PieceDecoderDeleter {
  void operator()(PieceDecoder* decoder) const;
};
using PieceDecoderPtr = std::unique_ptr<PieceDecoder, PieceDecoderDeleter>;
bool decodePiece(int fd, uint64_t start, const FrameScan& scan, size_t cut, size_t end,
                 PieceEvents& events, PieceDecoderPtr* carry = nullptr);

// Decodes on from where the decoder's last piece ended up to frame `end`
// (frame count: to the end of the stream), as decodePiece would have
// decoded the two pieces in one; the same word. The scan and the file
// must outlive the decoder. After false, or at the stream's end, the
// decoder has nothing more to give.
bool decodeNextPiece(PieceDecoder& decoder, size_t end, PieceEvents& events);
