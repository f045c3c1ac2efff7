// Two to four files measured on one thread: each file has its own decode
// state, libmad stream, frame and synth, and its own engine, and goes
// through the driver's steps (measure_internal.h) exactly as measureTrack's
// synchronous decoder takes them for it, so its figures and messages are
// those of measureTrack. The files are decoded a frame at a time in turn,
// and the engines' filters run in one loop (four in the lanes of AVX2
// registers where the processor has them), where their independent
// dependency chains overlap.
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
#include <vector>

#include "loudness/engine_internal.h"
#include "loudness/filter_lanes.h"
#include "loudness/loudness.h"
#include "loudness/measure_internal.h"
#include "loudness/subband_synth.h"

namespace {

// libmad's decoding state for one file, from init to finish.
struct MadCodec {
  mad_stream stream;
  mad_frame frame;
  SubbandSynth synth;
  MadCodec() {
    mad_stream_init(&stream);
    mad_frame_init(&frame);
    mad_stream_options(&stream, 0);
  }
  ~MadCodec() {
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
    synthFrame(f.codec.synth, f.codec.frame);
    takeFrame(f.d, f.codec.synth.mad.pcm);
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

std::unique_ptr<PairedFile> startFile(FILE* stream, uint64_t limit, TrackMeasurement& track) {
  std::unique_ptr<PairedFile> f(new (std::nothrow) PairedFile());
  if (!f || !f->engine) return nullptr;
  f->d.track = &track;
  // Without a block nothing is decoded, as in measureTrack.
  if (!openInput(f->d, stream, limit, *f->engine)) f->phase = Phase::kEnded;
  return f;
}

}  // namespace

void measureTrackGroup(size_t count, FILE* const streams[], const uint64_t limits[],
                       TrackMeasurement* const tracks[],
                       void (*on_done)(void* context, TrackMeasurement& track), void* context,
                       bool (*more)(void* context, FILE** stream, uint64_t* limit,
                                    TrackMeasurement** track)) {
  std::unique_ptr<PairedFile> files[kMostInGroup];
  bool room = count <= kMostInGroup;
  for (size_t i = 0; i < count && room; ++i) {
    files[i] = startFile(streams[i], limits[i], *tracks[i]);
    if (!files[i]) room = false;
  }
  if (!room) {
    // Without room for them all: one after the other.
    for (std::unique_ptr<PairedFile>& f : files) f.reset();
    for (size_t i = 0; i < count; ++i) {
      measureTrack(streams[i], limits[i], *tracks[i]);
      on_done(context, *tracks[i]);
    }
    return;
  }
  // The files in the caller's order, those taken later behind; a file that
  // is done leaves an empty place. Only the earliest file not yet done may
  // act on its message limit.
  struct Member {
    std::unique_ptr<PairedFile> file;
    TrackMeasurement* track;
  };
  std::vector<Member> order;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) files[i]->d.defer_limit = true;
    order.push_back({std::move(files[i]), tracks[i]});
  }
  size_t unfinished = count;
  auto complete = [&](size_t i) {
    completeTrack(order[i].file->d);
    order[i].file.reset();
    --unfinished;
    on_done(context, *order[i].track);
  };

  Filler filler;
  size_t first = 0;
  bool ask = more != nullptr;
  for (;;) {
    // Room in the group: more files, when the caller has them.
    while (ask && unfinished < kMostInGroup) {
      FILE* stream = nullptr;
      uint64_t limit = 0;
      TrackMeasurement* track = nullptr;
      if (!more(context, &stream, &limit, &track)) {
        ask = false;
        break;
      }
      std::unique_ptr<PairedFile> f = startFile(stream, limit, *track);
      if (!f) {
        measureTrack(stream, limit, *track);
        on_done(context, *track);
        continue;
      }
      f->d.defer_limit = true;
      order.push_back({std::move(f), track});
      ++unfinished;
    }
    while (first < order.size() && !order[first].file) ++first;
    if (first == order.size()) return;
    DecodeState& lead = order[first].file->d;
    if (lead.defer_limit) {
      // The files before it are done: a limit it reached meanwhile is acted
      // on now.
      lead.defer_limit = false;
      if (lead.limit_due) {
        lead.limit_due = false;
        TrackMeasurement& track = *order[first].track;
        track.on_limit(track.limit_context, track);
      }
    }
    // Every file that may go on decodes to its next call, in the caller's
    // order; one that ends is complete (and the caller is asked for
    // another), one that paused for its message limit waits until the files
    // before it are done.
    size_t live[kMostInGroup];
    size_t n = 0;
    for (size_t i = first; i < order.size(); ++i) {
      if (!order[i].file) continue;
      if (fill(*order[i].file)) {
        live[n++] = i;
      } else if (!order[i].file->d.limit_due) {
        complete(i);
        ask = more != nullptr;
      }
    }
    // The open calls side by side: four at once (three with the filler in
    // the fourth lane), or a pair (and a third on its own); each until at
    // least one has ended.
    DecodeState* states[kMostInGroup];
    for (size_t k = 0; k < n; ++k) states[k] = &order[live[k]].file->d;
    filterSideBySide(states, n, n == 3 && filler.ready() ? &filler : nullptr);
  }
}

void measureTrackPair(FILE* first_stream, uint64_t first_limit, TrackMeasurement& first,
                      FILE* second_stream, uint64_t second_limit, TrackMeasurement& second,
                      void (*on_done)(void* context, TrackMeasurement& track), void* context) {
  FILE* const streams[2] = {first_stream, second_stream};
  const uint64_t limits[2] = {first_limit, second_limit};
  TrackMeasurement* const tracks[2] = {&first, &second};
  measureTrackGroup(2, streams, limits, tracks, on_done, context, nullptr);
}
