// The decode-and-measure driver: reads an MPEG audio stream in 16384-byte
// blocks, decodes it with libmad's synchronous decoder, converts each frame
// to the engine's 16-bit scale, keeps the peak and feeds the engine.

#include <mad.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "loudness/loudness.h"
#include "loudness/measure_internal.h"

MeasureState measure_state;

namespace {

constexpr size_t kBlockSize = 16384;
constexpr size_t kMaxFrameSamples = 1152;  // per channel, the most that libmad synthesizes

// 2^28 in mad_fixed_t is 1.0; times 2^-13 it becomes 32768, full scale on
// the engine's 16-bit scale.
constexpr float kSampleScale = 1.0f / 8192.0f;
// The peak is reported with 1.0 as full scale.
constexpr float kPeakScale = 1.0f / 32768.0f;

struct InputBuffer {
  unsigned char* block;
  uint64_t length;
};

struct FreeDeleter {
  void operator()(unsigned char* p) const { std::free(p); }
};

// Owns an initialised decoder for the length of one measurement.
struct DecoderOwner {
  mad_decoder decoder;
  ~DecoderOwner() { mad_decoder_finish(&decoder); }
};

inline float toEngineScale(mad_fixed_t sample) {
  return static_cast<float>(sample) * kSampleScale;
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

mad_flow analyzeOutput(void*, mad_header const*, mad_pcm* pcm) {
  MeasureState& m = measure_state;
  uint64_t rate = pcm->samplerate;
  if (rate != m.previous_rate) {
    if (m.previous_rate != 0) {
      std::fprintf(stderr,
                   "WARNING: sample rate is different from previous file. Album gain will be "
                   "reset.\n");
    }
    // Every rate that libmad delivers is one the engine supports.
    StartAnalysis(static_cast<long>(rate));
    m.previous_rate = rate;
  }

  // libmad's PCM holds at most 1152 samples per channel, so fixed arrays
  // serve every frame without an allocation.
  float left[kMaxFrameSamples];
  float right[kMaxFrameSamples];
  size_t length = pcm->length < kMaxFrameSamples ? pcm->length : kMaxFrameSamples;
  float peak = m.peak;
  const mad_fixed_t* channel0 = pcm->samples[0];
  if (pcm->channels == 2) {
    const mad_fixed_t* channel1 = pcm->samples[1];
    for (size_t i = 0; i < length; ++i) {
      float l = toEngineScale(channel0[i]);
      left[i] = l;
      if (std::fabs(l) > peak) peak = std::fabs(l);
      float r = toEngineScale(channel1[i]);
      right[i] = r;
      if (std::fabs(r) > peak) peak = std::fabs(r);
    }
  } else {
    // The engine reads only the left array of a mono frame.
    for (size_t i = 0; i < length; ++i) {
      float l = toEngineScale(channel0[i]);
      left[i] = l;
      if (std::fabs(l) > peak) peak = std::fabs(l);
    }
  }
  m.peak = peak;

  if (!AnalyzeSamples(left, right, length, pcm->channels)) {
    std::fprintf(stderr, "Error in AnalyzeSamples\n");
  }
  return MAD_FLOW_CONTINUE;
}

mad_flow reportDecodeError(void* data, mad_stream* stream, mad_frame*) {
  InputBuffer* input = static_cast<InputBuffer*>(data);
  MeasureState& m = measure_state;
  // Counted from the first byte this measurement read, so a frame that
  // started in carried-over bytes is placed where it lies in the stream.
  uint64_t offset = m.buffer_origin + static_cast<uint64_t>(stream->this_frame - input->block);
  std::fprintf(stderr, "decoding error 0x%04x (%s) at byte offset 0x%lx\n",
               static_cast<unsigned>(stream->error), mad_stream_errorstr(stream),
               static_cast<unsigned long>(offset));
  m.error_count += 1;
  return MAD_FLOW_CONTINUE;
}

}  // namespace

uint64_t measureFile(FILE* stream, uint64_t byte_limit, float* peak_out, float* gain_out) {
  MeasureState& m = measure_state;
  m.input_stream = stream;
  m.byte_limit = byte_limit;
  m.bytes_read = 0;
  m.buffer_origin = 0;
  m.peak = 0.0f;
  m.error_count = 0;

  {
    std::unique_ptr<unsigned char, FreeDeleter> block(
        static_cast<unsigned char*>(std::malloc(kBlockSize)));
    // Without a block nothing can be decoded: the file is reported like an
    // empty stream (no errors, peak 0), and the track is still closed so
    // that the engine's filters start clean for the next file.
    if (block) {
      InputBuffer input{block.get(), 0};
      DecoderOwner owner;
      mad_decoder_init(&owner.decoder, &input, readInput, nullptr, nullptr, analyzeOutput,
                       reportDecodeError, nullptr);
      mad_decoder_run(&owner.decoder, MAD_DECODER_MODE_SYNC);
    }
  }

  *peak_out = m.peak * kPeakScale;
  *gain_out = TitleGainAndReset();
  return m.error_count;
}
