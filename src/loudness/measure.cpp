// The decode-and-measure driver: reads an MPEG audio stream in 16384-byte
// blocks, decodes it with libmad, converts each frame to the engine's 16-bit
// scale, keeps the peak and feeds the engine. The steps below serve both
// loops that drive the decoder: libmad's synchronous decoder, here, for one
// file at a time, and the loop of pair_measure.cpp for two files in turn.

#include <mad.h>

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "loudness/engine_internal.h"
#include "loudness/filter_lanes.h"
#include "loudness/loudness.h"
#include "loudness/measure_internal.h"
#include "loudness/piece_pipeline.h"
#include "loudness/subband_synth.h"

#if SONOREL_HAVE_SSE2_PATHS
#include <emmintrin.h>
#endif

const char kRateWarning[] = "WARNING: sample rate is different from previous file.\n";

static_assert(kTrackHistogramBins == kHistogramBins, "one histogram size");

namespace {

// 2^28 in mad_fixed_t is 1.0; times 2^-13 it becomes 32768, full scale on
// the engine's 16-bit scale. A power of two: the product is exact.
constexpr float kSampleScale = 1.0f / 8192.0f;
// The peak is reported with 1.0 as full scale.
constexpr float kPeakScale = 1.0f / 32768.0f;

// The rate of measureFile's run: the rate of the last frame it decoded, 0
// before the first.
uint64_t process_previous_rate = 0;

void say(DecodeState& d, const char* text) {
  TrackMeasurement* track = d.track;
  if (track == nullptr || track->direct) {
    std::fputs(text, stderr);
    return;
  }
  track->messages += text;
  if (track->messages.size() > track->message_limit && track->on_limit != nullptr) {
    if (d.defer_limit) {
      d.limit_due = true;
    } else {
      track->on_limit(track->limit_context, *track);
    }
  }
}

// A decoded frame's rate, against the rate before it.
void noteRate(DecodeState& d, uint64_t rate) {
  if (rate == d.previous_rate) return;
  TrackMeasurement* track = d.track;
  if (track == nullptr) {
    if (d.previous_rate != 0) say(d, kRateWarning);
  } else if (track->first_rate == 0) {
    // The file's first frame: whether the rate differs from the file before
    // is for the caller to judge, unless the messages already go out.
    track->first_rate = rate;
    if (track->direct) {
      if (track->direct_previous_rate != 0 && rate != track->direct_previous_rate) {
        say(d, kRateWarning);
      }
    } else {
      track->first_frame_at = track->messages.size();
    }
  } else {
    track->rate_changed = true;
    say(d, kRateWarning);
  }
  if (track != nullptr) track->last_rate = rate;
  // Every rate that libmad delivers is one the engine supports. The first
  // frame starts the engine; a later rate keeps the windows measured so
  // far, of this track and of the album.
  if (d.previous_rate == 0) {
    StartAnalysis(*d.engine, static_cast<long>(rate));
  } else {
    ChangeRate(*d.engine, static_cast<long>(rate));
  }
  d.previous_rate = rate;
}

}  // namespace

bool openInput(DecodeState& d, FILE* stream, uint64_t byte_limit, AnalysisState& engine) {
  d.input_stream = stream;
  d.byte_limit = byte_limit;
  d.engine = &engine;
  d.block.reset(static_cast<unsigned char*>(std::malloc(kBlockSize)));
  return d.block != nullptr;
}

bool readBlock(DecodeState& d, mad_stream& stream) {
  // Bytes of the previous fill that the decoder has not consumed yet; both
  // pointers are null before the first fill.
  uint64_t carried = static_cast<uint64_t>(stream.bufend - stream.next_frame);
  if (carried > 0) {
    std::memmove(d.block.get(), d.block.get() + (d.length - carried),
                 static_cast<size_t>(carried));
  }
  if (d.track != nullptr && d.track->cancel != nullptr &&
      d.track->cancel->load(std::memory_order_relaxed)) {
    return false;
  }
  uint64_t want = kBlockSize - carried;
  if (d.byte_limit != 0) {
    if (d.bytes_read >= d.byte_limit) return false;
    if (d.bytes_read + want > d.byte_limit) want = d.byte_limit - d.bytes_read;
  }
  size_t got = std::fread(d.block.get() + carried, 1, static_cast<size_t>(want), d.input_stream);
  d.buffer_origin = d.bytes_read - carried;
  d.bytes_read += got;
  if (got == 0) return false;  // end of file and read errors alike

  // No guard bytes follow the data: a final frame that libmad cannot finish
  // without them is left undecoded.
  d.length = carried + got;
  mad_stream_buffer(&stream, d.block.get(), static_cast<unsigned long>(d.length));
  return true;
}

float convertFramePortable(const mad_fixed_t* left, const mad_fixed_t* right, size_t n,
                           float* pairs, float peak) {
  for (size_t i = 0; i < n; ++i) {
    float l = static_cast<float>(left[i]) * kSampleScale;
    float r = static_cast<float>(right[i]) * kSampleScale;
    pairs[2 * i] = l;
    pairs[2 * i + 1] = r;
    if (std::fabs(l) > peak) peak = std::fabs(l);
    if (std::fabs(r) > peak) peak = std::fabs(r);
  }
  return peak;
}

#if SONOREL_HAVE_SSE2_PATHS
// Four samples per step: the conversion and the product are the scalar ones
// lane by lane, and the largest of the magnitudes is the same whichever
// order they are compared in (no sample is ever a NaN: they come from
// integers).
float convertFrameSse2(const mad_fixed_t* left, const mad_fixed_t* right, size_t n,
                       float* pairs, float peak) {
  const __m128 scale = _mm_set1_ps(kSampleScale);
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  __m128 largest = _mm_set1_ps(peak);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128 l = _mm_mul_ps(
        _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(left + i))), scale);
    __m128 r = l;
    if (right != left) {
      r = _mm_mul_ps(
          _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(right + i))), scale);
    }
    largest = _mm_max_ps(largest, _mm_and_ps(l, magnitude));
    largest = _mm_max_ps(largest, _mm_and_ps(r, magnitude));
    _mm_storeu_ps(pairs + 2 * i, _mm_unpacklo_ps(l, r));
    _mm_storeu_ps(pairs + 2 * i + 4, _mm_unpackhi_ps(l, r));
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, largest);
  for (float v : lanes) {
    if (v > peak) peak = v;
  }
  return convertFramePortable(left + i, right + i, n - i, pairs + 2 * i, peak);
}
#endif

float convertFrame(const mad_fixed_t* left, const mad_fixed_t* right, size_t n, float* pairs,
                   float peak) {
#if SONOREL_HAVE_SSE2_PATHS
  if (filterPathInUse() != FilterPath::kPortable) {
    return convertFrameSse2(left, right, n, pairs, peak);
  }
#endif
  return convertFramePortable(left, right, n, pairs, peak);
}

void takeFrame(DecodeState& d, const mad_pcm& pcm) {
  takeFrame(d, pcm.samplerate, pcm.channels, pcm.length, pcm.samples[0], pcm.samples[1]);
}

void takeFrame(DecodeState& d, unsigned rate, unsigned channels, unsigned frame_length,
               const mad_fixed_t* left, const mad_fixed_t* second) {
  // libmad's PCM holds at most 1152 samples per channel, so the fixed array
  // serves every frame without an allocation.
  size_t length = frame_length < kMaxFrameSamples ? frame_length : kMaxFrameSamples;
  // A mono frame: the engine takes the right channel to be the left one.
  const mad_fixed_t* right = channels == 2 ? second : left;
  float frame_peak = 0.0f;
  if (channels == 1 || channels == 2) frame_peak = convertFrame(left, right, length, d.pairs, 0.0f);
  takePairs(d, rate, channels, frame_length, d.pairs, frame_peak);
}

void takePairs(DecodeState& d, unsigned rate, unsigned channels, unsigned frame_length,
               const float* pairs, float frame_peak) {
  noteRate(d, rate);
  size_t length = frame_length < kMaxFrameSamples ? frame_length : kMaxFrameSamples;
  if (channels != 1 && channels != 2) {
    if (length > 0) say(d, "Error in AnalyzeSamples\n");
    return;
  }
  // The largest magnitude is the same taken frame by frame.
  if (frame_peak > d.peak) d.peak = frame_peak;
  openFeed(*d.engine, d.feed, pairs, length);
  noteFeedEnd(d);
}

void noteFeedEnd(DecodeState& d) {
  if (!d.feed.open && d.feed.result == 0) {
    d.feed.result = 1;  // reported once
    say(d, "Error in AnalyzeSamples\n");
  }
}

void reportDecodeError(DecodeState& d, const mad_stream& stream) {
  // Counted from the first byte this measurement read, so a frame that
  // started in carried-over bytes is placed where it lies in the stream.
  uint64_t offset = d.buffer_origin + static_cast<uint64_t>(stream.this_frame - d.block.get());
  char line[160];
  std::snprintf(line, sizeof line, "decoding error 0x%04x (%s) at byte offset 0x%" PRIx64 "\n",
                static_cast<unsigned>(stream.error), mad_stream_errorstr(&stream), offset);
  reportDecodeError(d, line);
}

void reportDecodeError(DecodeState& d, const char* line) {
  say(d, line);
  d.error_count += 1;
}

void completeTrack(DecodeState& d) {
  TrackMeasurement& track = *d.track;
  track.error_count = d.error_count;
  track.peak = d.peak * kPeakScale;
  if (d.engine == nullptr) {
    track.histogram.assign(kHistogramBins, 0);
    track.gain = kNoGain;
    return;
  }
  const uint32_t* title = d.engine->title_histogram;
  track.histogram.assign(title, title + kHistogramBins);
  track.gain = TitleGainAndReset(*d.engine);
}

// One file at a time: the loop of libmad's synchronous decoder
// (mad_decoder_run), with the steps above as its input, output and error
// functions, and the tool's synthesis in place of libmad's.
namespace {

struct AloneCodec {
  mad_stream stream;
  mad_frame frame;
  SubbandSynth synth;
  AloneCodec() {
    mad_stream_init(&stream);
    mad_frame_init(&frame);
    mad_stream_options(&stream, 0);
  }
  ~AloneCodec() {
    mad_frame_finish(&frame);
    mad_stream_finish(&stream);
  }
  AloneCodec(const AloneCodec&) = delete;
  AloneCodec& operator=(const AloneCodec&) = delete;
};

// Decodes the whole input into the engine; the track stays open. Each
// fill is decoded until libmad needs more input; a decoding error is
// reported and its frame dropped; any other end of the stream ends it.
void decodeAlone(DecodeState& d) {
  std::unique_ptr<AloneCodec> codec(new (std::nothrow) AloneCodec());
  if (!codec) return;
  mad_stream& stream = codec->stream;
  do {
    if (!readBlock(d, stream)) return;
    for (;;) {
      if (mad_frame_decode(&codec->frame, &stream) == -1) {
        if (!MAD_RECOVERABLE(stream.error)) break;
        reportDecodeError(d, stream);
        continue;
      }
      synthFrame(codec->synth, codec->frame);
      takeFrame(d, codec->synth.mad.pcm);
      finishFeed(*d.engine, d.feed);
      noteFeedEnd(d);
    }
  } while (stream.error == MAD_ERROR_BUFLEN);
}

}  // namespace

uint64_t measureFile(AnalysisState& engine, uint64_t& previous_rate, FILE* stream,
                     uint64_t byte_limit, float* peak_out, float* gain_out) {
  DecodeState d;
  d.previous_rate = previous_rate;
  // Without a block the file is reported like an empty stream, and the
  // track is still closed so that the engine's filters start clean for the
  // next file.
  if (openInput(d, stream, byte_limit, engine)) decodeAlone(d);
  previous_rate = d.previous_rate;
  *peak_out = d.peak * kPeakScale;
  *gain_out = TitleGainAndReset(engine);
  return d.error_count;
}

uint64_t measureFile(FILE* stream, uint64_t byte_limit, float* peak_out, float* gain_out) {
  return measureFile(processEngine(), process_previous_rate, stream, byte_limit, peak_out,
                     gain_out);
}

namespace {

// Decodes the input in pieces on helper threads (piece_pipeline.h), the
// frames and errors taken here in stream order by the same steps as in
// decodeAlone; false when the input is to be decoded in one piece instead.
bool decodeSpread(DecodeState& d, size_t helpers) {
  FeedEvents sink(d);
  const std::atomic<bool>* cancel = d.track != nullptr ? d.track->cancel : nullptr;
  return decodeSpread(d.input_stream, d.byte_limit, helpers, sink, cancel) != Spread::kNotSplit;
}

}  // namespace

void measureTrack(FILE* stream, uint64_t byte_limit, TrackMeasurement& track) {
  measureTrackSpread(stream, byte_limit, track, 0);
}

void measureTrackSpread(FILE* stream, uint64_t byte_limit, TrackMeasurement& track,
                        size_t helpers) {
  // The file's own engine: no rate yet, so its first frame starts it.
  // Without one, as without a block, nothing is decoded and the file comes
  // out as an empty stream would.
  EnginePtr engine = newEngine();
  DecodeState d;
  d.track = &track;
  if (engine && openInput(d, stream, byte_limit, *engine)) {
    if (helpers == 0 || !decodeSpread(d, helpers)) decodeAlone(d);
  }
  completeTrack(d);
}

void FeedEvents::frame(const DecodedFrame& f) {
  takeFrame(d, f.rate, f.channels, f.length, f.left, f.right);
  finishFeed(*d.engine, d.feed);
  noteFeedEnd(d);
}

void FeedEvents::pairs(const StoredPiece::Item& item, const float* pairs) {
  takePairs(d, item.rate, item.channels, item.length, pairs, item.peak);
  finishFeed(*d.engine, d.feed);
  noteFeedEnd(d);
}

void FeedEvents::error(uint64_t, const std::string& line) { reportDecodeError(d, line.c_str()); }

float histogramGain(const uint32_t* histogram) { return gainFromHistogram(histogram); }

namespace {
const float kSilence[2 * kMaxFrameSamples] = {};
}  // namespace

bool Filler::ready() {
  if (!fourEngineFilterInUse()) return false;
  if (!tried) {
    tried = true;
    engine = newEngine();
    if (engine) StartAnalysis(*engine, 44100);
  }
  return engine != nullptr;
}

void Filler::refill() {
  if (!feed.open) openFeed(*engine, feed, kSilence, kMaxFrameSamples);
}

void filterSideBySide(DecodeState* const files[], size_t n, Filler* filler) {
  if (n == 4 || (n == 3 && filler != nullptr)) {
    AnalysisState* engines[4];
    PairFeed* feeds[4];
    for (size_t k = 0; k < 4; ++k) {
      if (k < n) {
        engines[k] = files[k]->engine;
        feeds[k] = &files[k]->feed;
      } else {
        filler->refill();
        engines[k] = filler->engine.get();
        feeds[k] = &filler->feed;
      }
    }
    runFourFeeds(engines, feeds);
  } else if (n >= 2) {
    runFeeds(*files[0]->engine, files[0]->feed, *files[1]->engine, files[1]->feed);
    if (n == 3) finishFeed(*files[2]->engine, files[2]->feed);
  } else if (n == 1) {
    finishFeed(*files[0]->engine, files[0]->feed);
  }
  for (size_t k = 0; k < n; ++k) noteFeedEnd(*files[k]);
}
