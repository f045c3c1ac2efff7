// The decode-and-measure driver's per-file state and its steps, shared by
// the two loops that drive libmad: libmad's own synchronous decoder for one
// file at a time (measure.cpp) and the frame-by-frame loop that takes two
// files in turn on one thread (pair_measure.cpp). Visible to the driver's
// tests; nothing else in the tool reads it.
#pragma once

#include <mad.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "base/base.h"
#include "loudness/engine_internal.h"
#include "loudness/filter_lanes.h"
#include "loudness/frame_scan.h"
#include "loudness/loudness.h"
#include "loudness/piece_pipeline.h"

constexpr size_t kBlockSize = 16384;
constexpr size_t kMaxFrameSamples = 1152;  // per channel, the most that libmad synthesizes

// One file's measurement, from its first block to its last frame.
struct DecodeState {
  // The input: the stream, read in blocks of kBlockSize bytes.
  FILE* input_stream = nullptr;
  uint64_t byte_limit = 0;     // bytes to read at most; 0: to the end
  uint64_t bytes_read = 0;     // bytes read from the stream by this measurement
  uint64_t buffer_origin = 0;  // stream position of the block's first byte
  std::unique_ptr<unsigned char, FreeDeleter> block;  // malloc'd
  uint64_t length = 0;         // valid bytes in the block since the last fill

  // The figures.
  float peak = 0.0f;  // largest absolute sample, full scale 32768
  uint64_t error_count = 0;

  // The engine the frames go to, and the rate of the last decoded frame,
  // which it was started for: for measureFile the run's rate, carried from
  // file to file; for measureTrack 0 at the file's start, so that its first
  // frame starts the engine afresh.
  AnalysisState* engine = nullptr;
  uint64_t previous_rate = 0;

  // Where the messages go: null for measureFile, whose messages go to
  // standard error at once; otherwise the track, whose text is held back
  // unless it is direct.
  TrackMeasurement* track = nullptr;
  // While another file is measured first, the track's message limit is
  // noted here instead of calling on_limit, and the decoding pauses.
  bool defer_limit = false;
  bool limit_due = false;

  // The decoded frame, converted for the engine, and its call on the engine.
  alignas(16) float pairs[2 * kMaxFrameSamples];
  PairFeed feed;
};

// Sets up the measurement of `stream` from its position, at most
// `byte_limit` bytes (0: to the end), into `engine`. False when there is no
// memory for the block: nothing can be decoded, and the file comes out as
// an empty stream would (no errors, peak 0).
bool openInput(DecodeState& d, FILE* stream, uint64_t byte_limit, AnalysisState& engine);

// The decoder's input: keeps what the decoder has not consumed of the last
// block and reads the next one behind it. False at the end of the input
// (the byte limit, the end of the file, a read error) or when the track's
// decoding is cancelled.
bool readBlock(DecodeState& d, mad_stream& stream);

// A decoded frame, up to the filters: notes its rate, keeps the peak,
// converts it into d.pairs and opens its call on the engine (d.feed). A
// refused call is reported at once.
void takeFrame(DecodeState& d, const mad_pcm& pcm);
// The same for a frame given by its fields (`second` is read only with two
// channels).
void takeFrame(DecodeState& d, unsigned rate, unsigned channels, unsigned length,
               const mad_fixed_t* left, const mad_fixed_t* second);
// takeFrame for a frame converted already (StoredPiece's pairs): `pairs`
// holds convertFrame's pairs of its first min(frame_length,
// kMaxFrameSamples) samples and `frame_peak` what convertFrame gave for them
// from 0; they stay where they are until the frame's call has ended.
void takePairs(DecodeState& d, unsigned rate, unsigned channels, unsigned frame_length,
               const float* pairs, float frame_peak);

// After the frame's call has been filtered to its end: reports a refusal.
void noteFeedEnd(DecodeState& d);

// A recoverable decoding error: reported with the position of the frame,
// counted from the first byte that this measurement read, and counted.
void reportDecodeError(DecodeState& d, const mad_stream& stream);
// The same for an error whose line is made already.
void reportDecodeError(DecodeState& d, const char* line);

// The track's figures and title histogram; closes the track on its engine
// (no engine: no windows, no gain).
void completeTrack(DecodeState& d);

// measureFile on an engine and a run rate of the caller's own: the
// process-wide measureFile is this on processEngine() and the run's rate.
uint64_t measureFile(AnalysisState& engine, uint64_t& previous_rate, FILE* stream,
                     uint64_t byte_limit, float* peak_out, float* gain_out);

// Converts n samples of each channel to the engine's scale (times 2^-13),
// interleaved into (left, right) pairs (a mono channel passed as both), and
// returns the largest of `peak` and their magnitudes. On the engine's filter
// path: SSE2 (four samples per step) unless the path is the portable one.
float convertFrame(const mad_fixed_t* left, const mad_fixed_t* right, size_t n, float* pairs,
                   float peak);
// The two ways, the same bits; for the tests.
float convertFramePortable(const mad_fixed_t* left, const mad_fixed_t* right, size_t n,
                           float* pairs, float peak);
#if SONOREL_HAVE_SSE2_PATHS
float convertFrameSse2(const mad_fixed_t* left, const mad_fixed_t* right, size_t n,
                       float* pairs, float peak);
#endif

// A piece decoder's events taken by the driver's steps on one file, each
// frame filtered as it comes.
struct FeedEvents : SpreadEvents {
  DecodeState& d;
  explicit FeedEvents(DecodeState& state) : d(state) {}
  void frame(const DecodedFrame& f) override;
  void pairs(const StoredPiece::Item& item, const float* pairs) override;
  void error(uint64_t offset, const std::string& line) override;
};

// The fourth lane for three files in AVX2 lanes: silence on an engine of
// its own, whose figures nobody reads. Four lanes cost what three do, and
// less than a pair and a file on its own. One thread at a time uses it.
struct Filler {
  EnginePtr engine;
  PairFeed feed;
  bool tried = false;

  // True when the processor filters four engines at once and the engine
  // could be made.
  bool ready();
  // An open call of silence, for as long as the files need one.
  void refill();
};

// The open filter calls of `n` files (1 to 4, each with its call open)
// side by side until at least one of them has ended (a single file's to
// its end): four in the lanes of one call, three with `filler` in the
// fourth lane where one is given (and ready), otherwise as a pair and the
// third on its own. Each file's refused call, if any, is then reported.
void filterSideBySide(DecodeState* const files[], size_t n, Filler* filler);
