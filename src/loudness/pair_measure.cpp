// Two files measured on one thread: each file has its own input block,
// libmad stream, frame and synth, its own engine and its own counters, and
// goes through exactly the steps that measureTrack's synchronous decoder
// takes for it, so its figures and messages are those of measureTrack. The
// files are decoded a frame at a time in turn, and the two engines' filters
// run in one loop, where their independent dependency chains overlap.
//
// libmad's synchronous decoder runs a file from start to end in one call,
// so the decoding loop is written out here with libmad's frame interface,
// step for step as that decoder does it with an input and an error
// function: fill; decode frames until an error; a recoverable one goes to
// the error function, whose MAD_FLOW_CONTINUE drops the frame; the end of
// the data (MAD_ERROR_BUFLEN) asks for the next fill; any other error, or
// a fill that stops, ends the run. The muting of a frame after a bad one
// belongs to libmad's own default error function, which is not used.

#include <mad.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "loudness/engine_internal.h"
#include "loudness/loudness.h"
#include "loudness/measure_internal.h"
#include "loudness/track_measure.h"

namespace {

// The second file's engine: like the thread's own, which the first file
// uses as measureTrack does, it is zero when the thread starts and is left
// reset after each file.
thread_local AnalysisState second_engine;

constexpr size_t kBlockSize = 16384;
constexpr size_t kMaxFrameSamples = 1152;
constexpr float kPeakScale = 1.0f / 32768.0f;

// libmad's decoding state for one file, from init to finish.
struct MadCodec {
  mad_stream stream;
  mad_frame frame;
  mad_synth synth;
  MadCodec() {
    mad_stream_init(&stream);
    mad_frame_init(&frame);
    mad_synth_init(&synth);
    mad_stream_options(&stream, 0);
  }
  ~MadCodec() {
    mad_synth_finish(&synth);
    mad_frame_finish(&frame);
    mad_stream_finish(&stream);
  }
  MadCodec(const MadCodec&) = delete;
  MadCodec& operator=(const MadCodec&) = delete;
};

enum class Phase { kNeedInput, kDecoding, kEnded };
enum class Step { kFrame, kEnded, kPaused };

// Everything measureTrack keeps for one file, per file.
struct FileDecode {
  FILE* input_stream = nullptr;
  uint64_t byte_limit = 0;
  uint64_t bytes_read = 0;
  uint64_t buffer_origin = 0;
  float peak = 0.0f;
  uint64_t error_count = 0;
  uint64_t previous_rate = 0;  // measureTrack starts each file from 0
  TrackMeasurement* track = nullptr;

  std::unique_ptr<unsigned char, BlockDeleter> block;
  uint64_t length = 0;
  MadCodec codec;
  Phase phase = Phase::kNeedInput;

  AnalysisState* engine = nullptr;
  alignas(16) float pairs[2 * kMaxFrameSamples];
  PairFeed feed;

  // While the other file is measured first, the message limit is noted
  // here instead of calling on_limit, and the decoding pauses.
  bool defer_limit = false;
  bool limit_due = false;
};

void say(FileDecode& d, const char* text) {
  TrackMeasurement& track = *d.track;
  if (track.direct) {
    std::fputs(text, stderr);
    return;
  }
  track.messages += text;
  if (track.messages.size() > track.message_limit && track.on_limit != nullptr) {
    if (d.defer_limit) {
      d.limit_due = true;
    } else {
      track.on_limit(track.limit_context, track);
    }
  }
}

// measureTrack's input function.
bool readInput(FileDecode& d) {
  mad_stream& stream = d.codec.stream;
  uint64_t carried = static_cast<uint64_t>(stream.bufend - stream.next_frame);
  if (carried > 0) {
    std::memmove(d.block.get(), d.block.get() + (d.length - carried),
                 static_cast<size_t>(carried));
  }
  if (d.track->cancel != nullptr && d.track->cancel->load(std::memory_order_relaxed)) {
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
  if (got == 0) return false;
  d.length = carried + got;
  mad_stream_buffer(&stream, d.block.get(), static_cast<unsigned long>(d.length));
  return true;
}

// measureTrack's rate test at a decoded frame.
void noteRate(FileDecode& d, uint64_t rate) {
  if (rate == d.previous_rate) return;
  TrackMeasurement& track = *d.track;
  if (track.first_rate == 0) {
    track.first_rate = rate;
    if (track.direct) {
      if (track.direct_previous_rate != 0 && rate != track.direct_previous_rate) {
        say(d, kRateWarning);
      }
    } else {
      track.first_frame_at = track.messages.size();
    }
  } else {
    track.restarted = true;
    say(d, kRateWarning);
  }
  track.last_rate = rate;
  startAnalysisOn(*d.engine, static_cast<long>(rate));
  d.previous_rate = rate;
}

// measureTrack's output function, up to the engine call, which opens the
// frame's call on the file's engine.
void takeFrame(FileDecode& d) {
  const mad_pcm& pcm = d.codec.synth.pcm;
  noteRate(d, pcm.samplerate);
  size_t length = pcm.length < kMaxFrameSamples ? pcm.length : kMaxFrameSamples;
  const mad_fixed_t* left = pcm.samples[0];
  const mad_fixed_t* right = pcm.channels == 2 ? pcm.samples[1] : left;
  if (pcm.channels != 1 && pcm.channels != 2) {
    if (length > 0) say(d, "Error in AnalyzeSamples\n");
    return;
  }
  d.peak = convertFrame(left, right, length, d.pairs, d.peak);
  openFeed(*d.engine, d.feed, d.pairs, length);
  if (!d.feed.open && d.feed.result == 0) say(d, "Error in AnalyzeSamples\n");
}

// measureTrack's error function.
void reportDecodeError(FileDecode& d) {
  const mad_stream& stream = d.codec.stream;
  uint64_t offset = d.buffer_origin + static_cast<uint64_t>(stream.this_frame - d.block.get());
  char line[160];
  std::snprintf(line, sizeof line, "decoding error 0x%04x (%s) at byte offset 0x%lx\n",
                static_cast<unsigned>(stream.error), mad_stream_errorstr(&stream),
                static_cast<unsigned long>(offset));
  say(d, line);
  d.error_count += 1;
}

// Decodes on to the next synthesized frame, whose call is then open on the
// file's engine (unless it is empty or refused), or to the end of the run.
// Pauses instead when a deferred message limit has been reached.
Step decodeNext(FileDecode& d) {
  mad_stream& stream = d.codec.stream;
  for (;;) {
    if (d.limit_due) return Step::kPaused;
    if (d.phase == Phase::kEnded) return Step::kEnded;
    if (d.phase == Phase::kNeedInput) {
      if (!readInput(d)) {
        d.phase = Phase::kEnded;
        continue;
      }
      d.phase = Phase::kDecoding;
    }
    if (mad_frame_decode(&d.codec.frame, &stream) == -1) {
      if (!MAD_RECOVERABLE(stream.error)) {
        d.phase = stream.error == MAD_ERROR_BUFLEN ? Phase::kNeedInput : Phase::kEnded;
        continue;
      }
      reportDecodeError(d);
      continue;  // the error function's MAD_FLOW_CONTINUE: the frame is dropped
    }
    mad_synth_frame(&d.codec.synth, &d.codec.frame);
    takeFrame(d);
    return Step::kFrame;
  }
}

// Decodes until the file has an open call; false at the end or a pause.
bool fill(FileDecode& d) {
  while (!d.feed.open) {
    if (decodeNext(d) != Step::kFrame) return false;
  }
  return true;
}

void noteFeedEnd(FileDecode& d) {
  if (!d.feed.open && d.feed.result == 0) {
    d.feed.result = 1;
    say(d, "Error in AnalyzeSamples\n");
  }
}

// The rest of the file on its own.
void finishAlone(FileDecode& d) {
  for (;;) {
    if (d.feed.open) {
      finishFeed(*d.engine, d.feed);
      noteFeedEnd(d);
    }
    if (decodeNext(d) != Step::kFrame) return;
  }
}

// The track's figures, as measureTrack sets them.
void complete(FileDecode& d) {
  TrackMeasurement& track = *d.track;
  track.error_count = d.error_count;
  track.peak = d.peak * kPeakScale;
  const uint32_t* title = d.engine->title_histogram;
  track.histogram.assign(title, title + kHistogramBins);
  track.gain = titleGainAndResetOn(*d.engine);
}

std::unique_ptr<FileDecode> startDecode(FILE* stream, uint64_t limit, TrackMeasurement& track,
                                        AnalysisState& engine) {
  std::unique_ptr<FileDecode> d(new (std::nothrow) FileDecode());
  if (!d) return d;
  d->engine = &engine;
  d->input_stream = stream;
  d->byte_limit = limit;
  d->track = &track;
  d->block.reset(static_cast<unsigned char*>(std::malloc(kBlockSize)));
  // Without a block nothing is decoded, as in measureTrack.
  if (!d->block) d->phase = Phase::kEnded;
  return d;
}

}  // namespace

void measureTrackPair(FILE* first_stream, uint64_t first_limit, TrackMeasurement& first,
                      FILE* second_stream, uint64_t second_limit, TrackMeasurement& second,
                      void (*on_done)(void* context, TrackMeasurement& track), void* context) {
  std::unique_ptr<FileDecode> a = startDecode(first_stream, first_limit, first, analysis_state);
  std::unique_ptr<FileDecode> b =
      startDecode(second_stream, second_limit, second, second_engine);
  if (!a || !b) {
    // Without room for the two: one after the other.
    a.reset();
    b.reset();
    measureTrack(first_stream, first_limit, first);
    on_done(context, first);
    measureTrack(second_stream, second_limit, second);
    on_done(context, second);
    return;
  }
  b->defer_limit = true;

  bool a_live = true;
  bool b_live = true;
  while (a_live && b_live) {
    if (!fill(*a)) {
      a_live = false;
      break;
    }
    if (!fill(*b)) {
      // Ended, or paused for its message limit until `first` is done.
      if (!b->limit_due) b_live = false;
      break;
    }
    runFeeds(*a->engine, a->feed, *b->engine, b->feed);
    noteFeedEnd(*a);
    noteFeedEnd(*b);
  }

  if (!b_live) {
    complete(*b);
    b.reset();
    on_done(context, second);
  }
  finishAlone(*a);
  complete(*a);
  a.reset();
  on_done(context, first);
  if (!b_live) return;

  b->defer_limit = false;
  if (b->limit_due) {
    b->limit_due = false;
    second.on_limit(second.limit_context, second);
  }
  finishAlone(*b);
  complete(*b);
  b.reset();
  on_done(context, second);
}
