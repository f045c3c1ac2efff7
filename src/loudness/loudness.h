// Loudness measurement: the ReplayGain analysis engine and the MP3 decode
// driver that feeds it.
//
// The engine is a value: each track, album or thread that measures has an
// engine of its own (AnalysisState), and every operation takes it, so two
// measurements never share state by accident. Samples are single precision
// on the 16-bit scale (full scale +-32768).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// The gain of a track or album without a single complete 50 ms window.
constexpr float kNoGain = -24601.0f;

// ---------------------------------------------------------------------------
// The engine.

// One engine's filters, windows and title and album histograms.
struct AnalysisState;

struct AnalysisStateDeleter {
  void operator()(AnalysisState* engine) const;
};
using EnginePtr = std::unique_ptr<AnalysisState, AnalysisStateDeleter>;

// A new engine with no rate started and empty histograms; null when there
// is no memory for it.
EnginePtr newEngine();

// Selects the filters for `rate` and empties both histograms.
// 1 when the rate is supported (48000, 44100, 32000, 24000, 22050, 16000,
// 12000, 11025, 8000), 0 otherwise.
int StartAnalysis(AnalysisState& engine, long rate);

// Selects the filters and the window length for `rate` in the middle of a
// measurement: the filters start again from silence and the incomplete
// window is dropped (its samples went through another rate's filters), but
// both histograms keep their windows, since a window's level does not
// depend on the rate. 1 when the rate is supported, 0 otherwise (then only
// the filters have been reset).
int ChangeRate(AnalysisState& engine, long rate);

// Filters `count` samples per channel and files every completed 50 ms
// window into the title histogram. With channels == 1 only `left` is read.
// 1 on success; 0 for a channel count other than 1 or 2 (count > 0), or
// when no rate has been started.
int AnalyzeSamples(AnalysisState& engine, const float* left, const float* right, size_t count,
                   int channels);

// The title gain in dB (-24601.0 for no complete window); folds the title
// histogram into the album histogram and resets the filters.
float TitleGainAndReset(AnalysisState& engine);

// The album gain in dB over all tracks closed since the last StartAnalysis
// (-24601.0 when none).
float AlbumGainSoFar(const AnalysisState& engine);

// ---------------------------------------------------------------------------
// The same operations on one process-wide engine, for a caller that measures
// one file after the other on one thread, and measureFile, which feeds that
// engine and carries the rate of the last decoded frame from file to file.

int StartAnalysis(long rate);
int ChangeRate(long rate);
int AnalyzeSamples(const float* left, const float* right, size_t count, int channels);
float TitleGainAndReset();
float AlbumGainSoFar();

// Decodes the MPEG audio from the stream's current position, reading at
// most `byte_limit` bytes (0: to the end of the file), feeds every decoded
// frame to the process-wide engine and closes the track. Stores the peak
// (1.0 is full scale) and the title gain. Returns the number of recoverable
// decoding errors, each reported on standard error as
// "decoding error 0x%04x (%s) at byte offset 0x%" PRIx64. A frame whose rate
// differs from the last decoded one (in this or an earlier file) changes
// the engine's rate (ChangeRate; the run's first frame starts it), with
// kRateWarning on standard error.
uint64_t measureFile(FILE* stream, uint64_t byte_limit, float* peak_out, float* gain_out);

// ---------------------------------------------------------------------------
// Measuring one file on its own: the analysis pass measures several files
// at once, each on an engine of its own (one or two files per thread), and
// then reports them in command-line order as if they had been measured one
// after the other.
//
// A file's title gain, peak, errors and title histogram depend on that file
// alone. Only two things depend on the files before it, and those are left
// to the caller: the sample-rate warning at the file's first decoded frame
// (printed when the rate differs from the last decoded rate before the
// file) and the album histogram, to which the file's histogram is added.

struct TrackMeasurement {
  static constexpr size_t kNoFrame = static_cast<size_t>(-1);

  // Results.
  uint64_t error_count = 0;
  float peak = 0.0f;             // 1.0 is full scale
  float gain = 0.0f;             // title gain in dB, or -24601.0
  uint64_t first_rate = 0;       // rate of the first decoded frame; 0 if none was decoded
  uint64_t last_rate = 0;        // rate of the last decoded frame; 0 if none was decoded
  bool rate_changed = false;     // the rate changed inside the file
  std::vector<uint32_t> histogram;  // the title windows of the whole file

  // Standard-error text held back for the caller, and where in it the first
  // frame was decoded (kNoFrame: not in the held text), which is where the
  // rate warning belongs when the caller finds it due.
  std::string messages;
  size_t first_frame_at = kNoFrame;

  // When set, messages go to standard error at once, and the warning at the
  // first frame is judged here against `direct_previous_rate`.
  bool direct = false;
  uint64_t direct_previous_rate = 0;

  // When the held text grows beyond `message_limit` bytes, `on_limit` is
  // called; it returns once the caller has taken the text (and normally set
  // `direct`). A set `cancel` stops the decoding at the next block.
  size_t message_limit = static_cast<size_t>(-1);
  void (*on_limit)(void* context, TrackMeasurement& track) = nullptr;
  void* limit_context = nullptr;
  const std::atomic<bool>* cancel = nullptr;
};

// measureFile for one file by itself: decodes from the stream's position,
// at most `byte_limit` bytes (0: to the end), on an engine of the file's
// own, and fills `track`. Nothing is shared with any other measurement.
void measureTrack(FILE* stream, uint64_t byte_limit, TrackMeasurement& track);

// measureTrack with the decoding spread over `helpers` more threads (the
// filter stays on this one); the same figures and messages in every case.
// A regular file that is long enough is decoded in pieces by the helpers;
// anything else, or helpers = 0, as measureTrack.
void measureTrackSpread(FILE* stream, uint64_t byte_limit, TrackMeasurement& track,
                        size_t helpers);

// measureTrack for two files on this one thread, decoded frame by frame in
// turn and filtered side by side; each track comes out exactly as
// measureTrack makes it. `first` comes before `second` in the caller's
// order: while `first` is being measured, `second`'s message limit does not
// call `on_limit` (that could wait for `first`, which waits for this
// thread); `second` then pauses until `first` is done. `on_done` is called
// for each track as soon as it is complete, and the track is not touched
// after it.
void measureTrackPair(FILE* first_stream, uint64_t first_limit, TrackMeasurement& first,
                      FILE* second_stream, uint64_t second_limit, TrackMeasurement& second,
                      void (*on_done)(void* context, TrackMeasurement& track), void* context);

// measureTrackPair for `count` files, up to kMostInGroup, in the caller's
// order: only the earliest file not yet done acts on its message limit; a
// later one pauses at its limit until the files before it are done. When a
// file is done and `more` is given, the group asks it for another file
// (false: none to take now), which comes after all the group's files in the
// caller's order; its stream stays open until its on_done.
constexpr size_t kMostInGroup = 4;
void measureTrackGroup(size_t count, FILE* const streams[], const uint64_t limits[],
                       TrackMeasurement* const tracks[],
                       void (*on_done)(void* context, TrackMeasurement& track), void* context,
                       bool (*more)(void* context, FILE** stream, uint64_t* limit,
                                    TrackMeasurement** track));

// The gain in dB of a histogram of kTrackHistogramBins counters (-24601.0
// when empty), as AlbumGainSoFar takes it.
constexpr size_t kTrackHistogramBins = 12000;
float histogramGain(const uint32_t* histogram);

// The warning printed where a file's decoded sample rate differs from the
// one before it.
extern const char kRateWarning[];
