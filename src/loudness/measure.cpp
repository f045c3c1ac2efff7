// The decode-and-measure driver: reads an MPEG audio stream in 16384-byte
// blocks, decodes it with libmad's synchronous decoder, converts each frame
// to the engine's 16-bit scale, keeps the peak and feeds the engine.

#include <emmintrin.h>
#include <mad.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "loudness/engine_internal.h"
#include "loudness/loudness.h"
#include "loudness/measure_internal.h"
#include "loudness/track_measure.h"

thread_local MeasureState measure_state;

const char kRateWarning[] =
    "WARNING: sample rate is different from previous file. Album gain will be reset.\n";

static_assert(kTrackHistogramBins == kHistogramBins, "one histogram size");

namespace {

constexpr size_t kBlockSize = 16384;
constexpr size_t kMaxFrameSamples = 1152;  // per channel, the most that libmad synthesizes

// 2^28 in mad_fixed_t is 1.0; times 2^-13 it becomes 32768, full scale on
// the engine's 16-bit scale. A power of two: the product is exact.
constexpr float kSampleScale = 1.0f / 8192.0f;
// The peak is reported with 1.0 as full scale.
constexpr float kPeakScale = 1.0f / 32768.0f;

// What the callbacks share through libmad's data pointer.
struct InputBuffer {
  unsigned char* block;
  uint64_t length;
  // measureTrack's record; null for measureFile, whose messages go straight
  // to standard error and whose rate test spans the run.
  TrackMeasurement* track;
};

// Owns an initialised decoder for the length of one measurement.
struct DecoderOwner {
  mad_decoder decoder;
  ~DecoderOwner() { mad_decoder_finish(&decoder); }
};

void say(InputBuffer& input, const char* text) {
  TrackMeasurement* track = input.track;
  if (track == nullptr || track->direct) {
    std::fputs(text, stderr);
    return;
  }
  track->messages += text;
  if (track->messages.size() > track->message_limit && track->on_limit != nullptr) {
    track->on_limit(track->limit_context, *track);
  }
}

mad_flow readInput(void* data, mad_stream* stream) {
  InputBuffer* input = static_cast<InputBuffer*>(data);
  MeasureState& m = measure_state;

  // Bytes of the previous fill that the decoder has not consumed yet; both
  // pointers are null before the first fill.
  uint64_t carried = static_cast<uint64_t>(stream->bufend - stream->next_frame);
  if (carried > 0) {
    std::memmove(input->block, input->block + (input->length - carried),
                 static_cast<size_t>(carried));
  }
  if (input->track != nullptr && input->track->cancel != nullptr &&
      input->track->cancel->load(std::memory_order_relaxed)) {
    return MAD_FLOW_STOP;
  }
  uint64_t want = kBlockSize - carried;
  if (m.byte_limit != 0) {
    if (m.bytes_read >= m.byte_limit) return MAD_FLOW_STOP;
    if (m.bytes_read + want > m.byte_limit) want = m.byte_limit - m.bytes_read;
  }
  size_t got = std::fread(input->block + carried, 1, static_cast<size_t>(want), m.input_stream);
  m.buffer_origin = m.bytes_read - carried;
  m.bytes_read += got;
  if (got == 0) return MAD_FLOW_STOP;  // end of file and read errors alike

  // No guard bytes follow the data: a final frame that libmad cannot finish
  // without them is left undecoded.
  input->length = carried + got;
  mad_stream_buffer(stream, input->block, static_cast<unsigned long>(input->length));
  return MAD_FLOW_CONTINUE;
}

// A decoded frame's rate, against the rate before it.
void noteRate(InputBuffer& input, uint64_t rate) {
  MeasureState& m = measure_state;
  if (rate == m.previous_rate) return;
  TrackMeasurement* track = input.track;
  if (track == nullptr) {
    if (m.previous_rate != 0) say(input, kRateWarning);
  } else if (track->first_rate == 0) {
    // The file's first frame: whether the rate differs from the file before
    // is for the caller to judge, unless the messages already go out.
    track->first_rate = rate;
    if (track->direct) {
      if (track->direct_previous_rate != 0 && rate != track->direct_previous_rate) {
        say(input, kRateWarning);
      }
    } else {
      track->first_frame_at = track->messages.size();
    }
  } else {
    track->restarted = true;
    say(input, kRateWarning);
  }
  if (track != nullptr) track->last_rate = rate;
  // Every rate that libmad delivers is one the engine supports.
  StartAnalysis(static_cast<long>(rate));
  m.previous_rate = rate;
}

}  // namespace

// Converts n samples of each channel to the engine's scale, interleaved into
// (left, right) pairs (a mono channel twice), and gives the largest
// magnitude among them and `peak`. Four samples per step: the conversion
// and the product are the scalar ones lane by lane, and the largest of the
// magnitudes is the same whichever order they are compared in.
float convertFrame(const mad_fixed_t* left, const mad_fixed_t* right, size_t n, float* pairs,
                   float peak) {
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
  for (; i < n; ++i) {
    float l = static_cast<float>(left[i]) * kSampleScale;
    float r = static_cast<float>(right[i]) * kSampleScale;
    pairs[2 * i] = l;
    pairs[2 * i + 1] = r;
    if (std::fabs(l) > peak) peak = std::fabs(l);
    if (std::fabs(r) > peak) peak = std::fabs(r);
  }
  return peak;
}

namespace {

mad_flow analyzeOutput(void* data, mad_header const*, mad_pcm* pcm) {
  InputBuffer* input = static_cast<InputBuffer*>(data);
  MeasureState& m = measure_state;
  noteRate(*input, pcm->samplerate);

  // libmad's PCM holds at most 1152 samples per channel, so a fixed array
  // serves every frame without an allocation.
  alignas(16) float pairs[2 * kMaxFrameSamples];
  size_t length = pcm->length < kMaxFrameSamples ? pcm->length : kMaxFrameSamples;
  const mad_fixed_t* left = pcm->samples[0];
  // A mono frame: the engine takes the right channel to be the left one.
  const mad_fixed_t* right = pcm->channels == 2 ? pcm->samples[1] : left;
  if (pcm->channels == 1 || pcm->channels == 2) {
    m.peak = convertFrame(left, right, length, pairs, m.peak);
  }
  if (pcm->channels != 1 && pcm->channels != 2) {
    if (length > 0) say(*input, "Error in AnalyzeSamples\n");
  } else if (!analyzePairs(pairs, length)) {
    say(*input, "Error in AnalyzeSamples\n");
  }
  return MAD_FLOW_CONTINUE;
}

mad_flow reportDecodeError(void* data, mad_stream* stream, mad_frame*) {
  InputBuffer* input = static_cast<InputBuffer*>(data);
  MeasureState& m = measure_state;
  // Counted from the first byte this measurement read, so a frame that
  // started in carried-over bytes is placed where it lies in the stream.
  uint64_t offset = m.buffer_origin + static_cast<uint64_t>(stream->this_frame - input->block);
  char line[160];
  std::snprintf(line, sizeof line, "decoding error 0x%04x (%s) at byte offset 0x%lx\n",
                static_cast<unsigned>(stream->error), mad_stream_errorstr(stream),
                static_cast<unsigned long>(offset));
  say(*input, line);
  m.error_count += 1;
  return MAD_FLOW_CONTINUE;
}

// Decodes the stream into the engine; the track stays open.
void decode(FILE* stream, uint64_t byte_limit, TrackMeasurement* track) {
  MeasureState& m = measure_state;
  m.input_stream = stream;
  m.byte_limit = byte_limit;
  m.bytes_read = 0;
  m.buffer_origin = 0;
  m.peak = 0.0f;
  m.error_count = 0;

  std::unique_ptr<unsigned char, BlockDeleter> block(
      static_cast<unsigned char*>(std::malloc(kBlockSize)));
  // Without a block nothing can be decoded: the file is reported like an
  // empty stream (no errors, peak 0), and the track is still closed so that
  // the engine's filters start clean for the next file.
  if (!block) return;
  InputBuffer input{block.get(), 0, track};
  DecoderOwner owner;
  mad_decoder_init(&owner.decoder, &input, readInput, nullptr, nullptr, analyzeOutput,
                   reportDecodeError, nullptr);
  mad_decoder_run(&owner.decoder, MAD_DECODER_MODE_SYNC);
}

}  // namespace

uint64_t measureFile(FILE* stream, uint64_t byte_limit, float* peak_out, float* gain_out) {
  MeasureState& m = measure_state;
  decode(stream, byte_limit, nullptr);
  *peak_out = m.peak * kPeakScale;
  *gain_out = TitleGainAndReset();
  return m.error_count;
}

void measureTrack(FILE* stream, uint64_t byte_limit, TrackMeasurement& track) {
  MeasureState& m = measure_state;
  uint64_t run_rate = m.previous_rate;
  m.previous_rate = 0;
  decode(stream, byte_limit, &track);
  m.previous_rate = run_rate;
  track.error_count = m.error_count;
  track.peak = m.peak * kPeakScale;
  const uint32_t* title = analysis_state.title_histogram;
  track.histogram.assign(title, title + kHistogramBins);
  track.gain = TitleGainAndReset();
}

float histogramGain(const uint32_t* histogram) { return gainFromHistogram(histogram); }
