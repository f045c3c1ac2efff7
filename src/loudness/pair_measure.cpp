// Two files measured on one thread: each file has its own decode state,
// libmad stream, frame and synth, and its own engine, and goes through the
// driver's steps (measure_internal.h) exactly as measureTrack's synchronous
// decoder takes them for it, so its figures and messages are those of
// measureTrack. The files are decoded a frame at a time in turn, and the
// two engines' filters run in one loop, where their independent dependency
// chains overlap.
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

#include <memory>
#include <new>

#include "loudness/engine_internal.h"
#include "loudness/loudness.h"
#include "loudness/measure_internal.h"

namespace {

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

// One file of the pair.
struct PairedFile {
  DecodeState d;
  MadCodec codec;
  Phase phase = Phase::kNeedInput;
  EnginePtr engine = newEngine();  // no rate yet: the file's first frame starts it
};

// Decodes on to the next synthesized frame, whose call is then open on the
// file's engine (unless it is empty or refused), or to the end of the run.
// Pauses instead when a deferred message limit has been reached.
Step decodeNext(PairedFile& f) {
  mad_stream& stream = f.codec.stream;
  for (;;) {
    if (f.d.limit_due) return Step::kPaused;
    if (f.phase == Phase::kEnded) return Step::kEnded;
    if (f.phase == Phase::kNeedInput) {
      if (!readBlock(f.d, stream)) {
        f.phase = Phase::kEnded;
        continue;
      }
      f.phase = Phase::kDecoding;
    }
    if (mad_frame_decode(&f.codec.frame, &stream) == -1) {
      if (!MAD_RECOVERABLE(stream.error)) {
        f.phase = stream.error == MAD_ERROR_BUFLEN ? Phase::kNeedInput : Phase::kEnded;
        continue;
      }
      reportDecodeError(f.d, stream);
      continue;  // the error function's MAD_FLOW_CONTINUE: the frame is dropped
    }
    mad_synth_frame(&f.codec.synth, &f.codec.frame);
    takeFrame(f.d, f.codec.synth.pcm);
    return Step::kFrame;
  }
}

// Decodes until the file has an open call; false at the end or a pause.
bool fill(PairedFile& f) {
  while (!f.d.feed.open) {
    if (decodeNext(f) != Step::kFrame) return false;
  }
  return true;
}

// The rest of the file on its own.
void finishAlone(PairedFile& f) {
  for (;;) {
    if (f.d.feed.open) {
      finishFeed(*f.engine, f.d.feed);
      noteFeedEnd(f.d);
    }
    if (decodeNext(f) != Step::kFrame) return;
  }
}

std::unique_ptr<PairedFile> startFile(FILE* stream, uint64_t limit, TrackMeasurement& track) {
  std::unique_ptr<PairedFile> f(new (std::nothrow) PairedFile());
  if (!f || !f->engine) return nullptr;
  f->d.track = &track;
  // Without a block nothing is decoded, as in measureTrack.
  if (!openInput(f->d, stream, limit, *f->engine)) f->phase = Phase::kEnded;
  return f;
}

}  // namespace

void measureTrackPair(FILE* first_stream, uint64_t first_limit, TrackMeasurement& first,
                      FILE* second_stream, uint64_t second_limit, TrackMeasurement& second,
                      void (*on_done)(void* context, TrackMeasurement& track), void* context) {
  std::unique_ptr<PairedFile> a = startFile(first_stream, first_limit, first);
  std::unique_ptr<PairedFile> b = startFile(second_stream, second_limit, second);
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
  b->d.defer_limit = true;

  bool a_live = true;
  bool b_live = true;
  while (a_live && b_live) {
    if (!fill(*a)) {
      a_live = false;
      break;
    }
    if (!fill(*b)) {
      // Ended, or paused for its message limit until `first` is done.
      if (!b->d.limit_due) b_live = false;
      break;
    }
    runFeeds(*a->engine, a->d.feed, *b->engine, b->d.feed);
    noteFeedEnd(a->d);
    noteFeedEnd(b->d);
  }

  if (!b_live) {
    completeTrack(b->d);
    b.reset();
    on_done(context, second);
  }
  finishAlone(*a);
  completeTrack(a->d);
  a.reset();
  on_done(context, first);
  if (!b_live) return;

  b->d.defer_limit = false;
  if (b->d.limit_due) {
    b->d.limit_due = false;
    second.on_limit(second.limit_context, second);
  }
  finishAlone(*b);
  completeTrack(b->d);
  b.reset();
  on_done(context, second);
}
