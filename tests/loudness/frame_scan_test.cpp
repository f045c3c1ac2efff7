// A stream decoded in pieces, each by a decoder of its own that starts a few
// frames early, must give every sample and every error line of the
// driver's one-piece decode; and the cut rule must ask for exactly the
// warm-up that the headers call for.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loudness/frame_scan.h"
#include "loudness/loudness.h"
#include "loudness/measure_internal.h"
#include "loudness/piece_pipeline.h"
#include "loudness_test_support.h"
#include "track_checks.h"

namespace {

using loudness_test::fixturePath;
using loudness_test::joined;
using loudness_test::readFile;
using loudness_test::damaged;
using loudness_test::repeated;
using loudness_test::streamOf;

// One decoded frame or one error line, where the stream has it.
struct Event {
  uint64_t offset = 0;
  std::string line;  // empty for a frame
  unsigned rate = 0;
  unsigned channels = 0;
  std::vector<mad_fixed_t> samples;
  // A frame as a spread stream's sink takes it: convertFrame's pairs (as
  // bits) and peak, in place of the samples.
  std::vector<uint32_t> pair_bits;
  float peak = 0.0f;

  bool operator==(const Event& o) const {
    return offset == o.offset && line == o.line && rate == o.rate && channels == o.channels &&
           samples == o.samples && pair_bits == o.pair_bits &&
           std::memcmp(&peak, &o.peak, sizeof peak) == 0;
  }
};

std::vector<uint32_t> bitsOf(const float* values, size_t n) {
  std::vector<uint32_t> bits(n);
  if (n > 0) std::memcpy(bits.data(), values, n * sizeof(float));
  return bits;
}

// A frame event as a spread stream's sink takes it (errors as they are).
Event converted(Event e) {
  if (!e.line.empty() || (e.channels != 1 && e.channels != 2)) return e;
  size_t per_channel = e.samples.size() / e.channels;
  size_t n = per_channel < kMaxFrameSamples ? per_channel : kMaxFrameSamples;
  const mad_fixed_t* left = e.samples.data();
  const mad_fixed_t* right = e.channels == 2 ? left + per_channel : left;
  std::vector<float> pairs(2 * n);
  e.peak = convertFrame(left, right, n, pairs.data(), 0.0f);
  e.pair_bits = bitsOf(pairs.data(), pairs.size());
  e.samples.clear();
  return e;
}

std::vector<Event> converted(const std::vector<Event>& events) {
  std::vector<Event> out;
  for (const Event& e : events) out.push_back(converted(e));
  return out;
}

Event frameEvent(const DecodedFrame& f) {
  Event e;
  e.offset = f.offset;
  e.rate = f.rate;
  e.channels = f.channels;
  e.samples.assign(f.left, f.left + f.length);
  if (f.channels == 2) e.samples.insert(e.samples.end(), f.right, f.right + f.length);
  return e;
}

// The reference: libmad's own synchronous decoder fed as the driver feeds
// it (16384-byte blocks, unconsumed rest moved to the front, the byte
// limit, no guard bytes), with every frame and error recorded.
struct Reference {
  FILE* file = nullptr;
  uint64_t limit = 0;
  mad_decoder* decoder = nullptr;
  unsigned char block[16384];
  uint64_t length = 0, bytes_read = 0, origin = 0;
  std::vector<Event> events;
};

mad_flow refInput(void* data, mad_stream* stream) {
  Reference& r = *static_cast<Reference*>(data);
  uint64_t carried = static_cast<uint64_t>(stream->bufend - stream->next_frame);
  if (carried > 0) std::memmove(r.block, r.block + (r.length - carried), carried);
  uint64_t want = sizeof r.block - carried;
  if (r.limit != 0) {
    if (r.bytes_read >= r.limit) return MAD_FLOW_STOP;
    if (r.bytes_read + want > r.limit) want = r.limit - r.bytes_read;
  }
  size_t got = std::fread(r.block + carried, 1, want, r.file);
  r.origin = r.bytes_read - carried;
  r.bytes_read += got;
  if (got == 0) return MAD_FLOW_STOP;
  r.length = carried + got;
  mad_stream_buffer(stream, r.block, r.length);
  return MAD_FLOW_CONTINUE;
}

mad_flow refOutput(void* data, mad_header const*, mad_pcm* pcm) {
  Reference& r = *static_cast<Reference*>(data);
  const unsigned char* at = r.decoder->sync->stream.this_frame;
  r.events.push_back(frameEvent({r.origin + static_cast<uint64_t>(at - r.block), pcm->samplerate,
                                 pcm->channels, pcm->length, pcm->samples[0], pcm->samples[1]}));
  return MAD_FLOW_CONTINUE;
}

mad_flow refError(void* data, mad_stream* stream, mad_frame*) {
  Reference& r = *static_cast<Reference*>(data);
  uint64_t offset = r.origin + static_cast<uint64_t>(stream->this_frame - r.block);
  char line[160];
  std::snprintf(line, sizeof line, "decoding error 0x%04x (%s) at byte offset 0x%lx\n",
                static_cast<unsigned>(stream->error), mad_stream_errorstr(stream),
                static_cast<unsigned long>(offset));
  Event e;
  e.offset = offset;
  e.line = line;
  r.events.push_back(e);
  return MAD_FLOW_CONTINUE;
}

std::vector<Event> referenceDecode(FILE* file, uint64_t limit) {
  std::unique_ptr<Reference> r(new Reference());
  r->file = file;
  r->limit = limit;
  mad_decoder decoder;
  r->decoder = &decoder;
  mad_decoder_init(&decoder, r.get(), refInput, nullptr, nullptr, refOutput, refError, nullptr);
  mad_decoder_run(&decoder, MAD_DECODER_MODE_SYNC);
  mad_decoder_finish(&decoder);
  return r->events;
}

struct Collect : PieceEvents {
  std::vector<Event> events;
  void frame(const DecodedFrame& f) override { events.push_back(frameEvent(f)); }
  void error(uint64_t offset, const std::string& line) override {
    Event e;
    e.offset = offset;
    e.line = line;
    events.push_back(e);
  }
};

// A spread stream's events: every frame converted, whether it came as
// pairs or, decoded on the calling thread, as samples.
struct SpreadCollect : SpreadEvents {
  std::vector<Event> events;
  void frame(const DecodedFrame& f) override { events.push_back(converted(frameEvent(f))); }
  void pairs(const StoredPiece::Item& item, const float* pairs) override {
    Event e;
    e.offset = item.offset;
    e.rate = item.rate;
    e.channels = item.channels;
    size_t n = item.length < kMaxFrameSamples ? item.length : kMaxFrameSamples;
    e.pair_bits = bitsOf(pairs, 2 * n);
    e.peak = item.peak;
    events.push_back(e);
  }
  void error(uint64_t offset, const std::string& line) override {
    Event e;
    e.offset = offset;
    e.line = line;
    events.push_back(e);
  }
};

struct PieceRun {
  std::vector<Event> events;
  size_t pieces = 0;  // pieces decoded by themselves
  size_t merged = 0;  // pieces that had to be decoded with the one before
};

// The stream in pieces at the planned cuts; a piece that cannot be trusted
// is decoded again together with the piece before it.
PieceRun inPieces(FILE* file, uint64_t start, const FrameScan& scan,
                  const std::vector<size_t>& cuts) {
  std::vector<size_t> starts{0};
  starts.insert(starts.end(), cuts.begin(), cuts.end());
  std::vector<std::vector<Event>> done;
  std::vector<size_t> done_from;
  PieceRun run;
  for (size_t p = 0; p < starts.size(); ++p) {
    size_t end = p + 1 < starts.size() ? starts[p + 1] : scan.frames.size();
    size_t from = starts[p];
    for (;;) {
      Collect c;
      if (decodePiece(fileno(file), start, scan, from, end, c)) {
        done.push_back(c.events);
        done_from.push_back(from);
        break;
      }
      EXPECT_FALSE(done.empty()) << "the first piece is the one-piece decode";
      if (done.empty()) return run;
      from = done_from.back();
      done.pop_back();
      done_from.pop_back();
      ++run.merged;
    }
  }
  run.pieces = done.size();
  for (const std::vector<Event>& piece : done) {
    run.events.insert(run.events.end(), piece.begin(), piece.end());
  }
  return run;
}

std::vector<unsigned char> withGap(std::vector<unsigned char> d, size_t at, size_t noise) {
  std::vector<unsigned char> junk(noise);
  uint32_t state = 5;
  for (unsigned char& c : junk) c = static_cast<unsigned char>((state = state * 69069u + 1u) >> 24);
  d.insert(d.begin() + static_cast<long>(at), junk.begin(), junk.end());
  return d;
}

struct Input {
  std::string label;
  std::vector<unsigned char> bytes;
  long start;      // where the audio starts (bytes before it stand for an ID3v2 tag)
  uint64_t limit;  // the driver's byte limit; 0: to the end
  bool clean;      // every planned piece must decode by itself
};

std::vector<Input> inputs() {
  std::vector<Input> out;
  out.push_back({"MPEG-1 44.1 kHz stereo, 3 files' worth", repeated("s44_stereo.mp3", 3), 0, 0, true});
  out.push_back({"MPEG-1 48 kHz mono", repeated("s48_mono.mp3", 3), 0, 0, true});
  out.push_back({"MPEG-1 32 kHz", repeated("s32_stereo.mp3", 3), 0, 0, true});
  out.push_back({"MPEG-1 loud, clipping", repeated("loud44.mp3", 2), 0, 0, true});
  out.push_back({"MPEG-2 22.05 kHz", repeated("s22_stereo.mp3", 4), 0, 0, true});
  out.push_back({"MPEG-2 24 kHz mono", repeated("s24_mono.mp3", 6), 0, 0, true});
  out.push_back({"MPEG-2 16 kHz", repeated("s16_stereo.mp3", 6), 0, 0, true});
  out.push_back({"MPEG-2.5 11.025 kHz mono", repeated("s11_mono.mp3", 10), 0, 0, true});
  out.push_back({"MPEG-2.5 12 kHz", repeated("s12_stereo.mp3", 6), 0, 0, true});
  out.push_back({"MPEG-2.5 8 kHz mono", repeated("s8_mono.mp3", 10), 0, 0, true});
  out.push_back({"Layer II", repeated("l2_stereo.mp3", 2), 0, 0, true});
  out.push_back({"rate changes 44.1, 48, 22.05, 8",
                 joined({"loud44.mp3", "s48_mono.mp3", "s22_stereo.mp3", "s8_mono.mp3", "s44_stereo.mp3"}),
                 0, 0, false});
  out.push_back({"Layer II then Layer III", joined({"l2_stereo.mp3", "s44_stereo.mp3"}), 0, 0, false});
  std::vector<unsigned char> s44x3 = repeated("s44_stereo.mp3", 3);
  out.push_back({"after a 777-byte tag", withGap(s44x3, 0, 777), 777, 0, true});
  out.push_back({"byte limit inside the last piece (ID3v1)", s44x3, 0, s44x3.size() - 128 - 301, true});
  out.push_back({"byte limit at a block's end", s44x3, 0, 2 * 16384, true});
  out.push_back({"byte limit with a tag before", withGap(s44x3, 0, 1000), 1000, 40000, true});
  out.push_back({"limit below 0 (past the end)", s44x3, 0, static_cast<uint64_t>(-300), true});
  out.push_back({"frame bodies damaged", damaged(s44x3, 3000, 9000, 7, 40), 0, 0, false});
  out.push_back({"headers damaged", damaged(s44x3, 20000, 13001, 4, 3), 0, 0, false});
  out.push_back({"noise between frames", withGap(withGap(s44x3, 30000, 2500), 52000, 30), 0, 0, false});
  out.push_back({"MPEG-2 damaged", damaged(repeated("s22_stereo.mp3", 4), 1500, 5000, 6, 25), 0, 0, false});
  out.push_back({"MPEG-2.5 damaged", damaged(repeated("s12_stereo.mp3", 6), 700, 3000, 8, 12), 0, 0, false});
  // Frame bodies damaged right before the first and the third planned cut
  // of the spread decoding: a warm-up with errors of its own.
  {
    FilePtr f = streamOf(s44x3);
    FrameScan scan = scanFrames(f.get(), 0);
    std::vector<size_t> cuts = planCuts(scan, kFramesPerSpreadPiece);
    std::vector<unsigned char> d = s44x3;
    for (size_t k : {size_t{0}, size_t{2}}) {
      if (k >= cuts.size()) continue;
      d = damaged(d, frameOffset(scan, cuts[k] - 1) + 6, 1, 1, 30);
    }
    out.push_back({"warm-ups damaged", d, 0, 0, false});
  }
  out.push_back({"empty", {}, 0, 0, true});
  out.push_back({"one frame", readFile(fixturePath("short44.mp3")), 0, 0, true});
  return out;
}

// The input's stream, its one-piece decode and its scan, the stream back
// at the input's start: false when the stream cannot be made or followed.
bool openScanned(const Input& input, FilePtr& f, std::vector<Event>& expected, FrameScan& scan) {
  f = streamOf(input.bytes, input.start);
  if (!f) return false;
  expected = referenceDecode(f.get(), input.limit);
  std::fseek(f.get(), input.start, SEEK_SET);
  scan = scanFrames(f.get(), input.limit);
  return !scan.failed;
}

TEST(PiecesTest, EveryPiecePlanGivesTheOnePieceDecode) {
  for (const Input& input : inputs()) {
    SCOPED_TRACE(input.label);
    FilePtr f;
    std::vector<Event> expected;
    FrameScan scan;
    ASSERT_TRUE(openScanned(input, f, expected, scan));

    bool any_cut = false;
    for (size_t per_piece : {1, 2, 3, 5, 8, 13, 40}) {
      SCOPED_TRACE("pieces of " + std::to_string(per_piece) + " frames");
      std::vector<size_t> cuts = planCuts(scan, per_piece);
      PieceRun run = inPieces(f.get(), static_cast<uint64_t>(input.start), scan, cuts);
      ASSERT_EQ(run.events.size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_TRUE(run.events[i] == expected[i])
            << "event " << i << " at 0x" << std::hex << expected[i].offset << ": "
            << expected[i].line << " vs 0x" << run.events[i].offset << ": " << run.events[i].line;
      }
      if (input.clean) {
        EXPECT_EQ(run.merged, 0u);
      }
      if (run.pieces > 1) any_cut = true;
    }
    // Streams of more than a few frames are really cut.
    if (expected.size() > 20) {
      EXPECT_TRUE(any_cut);
    }
  }
}

// A decoder that goes on from one piece into the next, from the start of
// the stream or from a piece started with a warm-up, gives the one-piece
// decode's events, errors at a piece's first frame included; its word is
// that of the pieces decoded one by one.
TEST(PiecesTest, ADecoderGoesOnIntoTheNextPieces) {
  for (const Input& input : inputs()) {
    SCOPED_TRACE(input.label);
    FilePtr f;
    std::vector<Event> expected;
    FrameScan scan;
    ASSERT_TRUE(openScanned(input, f, expected, scan));
    const int fd = fileno(f.get());
    const uint64_t start = static_cast<uint64_t>(input.start);
    for (size_t per_piece : {1, 2, 3, 8}) {
      SCOPED_TRACE("pieces of " + std::to_string(per_piece) + " frames");
      std::vector<size_t> starts{0};
      for (size_t cut : planCuts(scan, per_piece)) starts.push_back(cut);
      auto endOf = [&](size_t p) { return p + 1 < starts.size() ? starts[p + 1] : scan.frames.size(); };
      for (size_t first : {size_t{0}, starts.size() / 3, starts.size() - 1}) {
        SCOPED_TRACE("from piece " + std::to_string(first));
        Collect c;
        PieceDecoderPtr decoder;
        bool ok = decodePiece(fd, start, scan, starts[first], endOf(first), c, &decoder);
        Collect alone;
        EXPECT_EQ(ok, decodePiece(fd, start, scan, starts[first], endOf(first), alone));
        if (!ok) continue;  // a warm-up with errors of its own
        size_t p = first + 1;
        for (; decoder && p < starts.size(); ++p) {
          ASSERT_TRUE(decodeNextPiece(*decoder, endOf(p), c)) << "piece " << p;
        }
        EXPECT_EQ(p, starts.size()) << "a decoder is left for every piece but the last";
        uint64_t from = starts[first] < scan.frames.size() ? frameOffset(scan, starts[first]) : 0;
        std::vector<Event> tail;
        for (const Event& e : expected) {
          if (e.offset >= from) tail.push_back(e);
        }
        ASSERT_EQ(c.events.size(), tail.size());
        for (size_t i = 0; i < tail.size(); ++i) {
          ASSERT_TRUE(c.events[i] == tail[i]) << "event " << i << " at 0x" << std::hex << tail[i].offset;
        }
      }
    }
  }
}

// The pieces decoded on helper threads and handed on in order give the same
// events, whatever the number of helpers; a stream long enough to be split
// is split.
TEST(PiecesTest, SpreadDecodingGivesTheOnePieceEvents) {
  for (const Input& input : inputs()) {
    SCOPED_TRACE(input.label);
    FilePtr f = streamOf(input.bytes, input.start);
    ASSERT_TRUE(f);
    std::vector<Event> expected = converted(referenceDecode(f.get(), input.limit));
    for (size_t helpers : {1, 2, 3, 5}) {
      SCOPED_TRACE(std::to_string(helpers) + " helpers");
      std::fseek(f.get(), input.start, SEEK_SET);
      SpreadCollect c;
      Spread how = decodeSpread(f.get(), input.limit, helpers, c, nullptr);
      if (input.label == "warm-ups damaged") {
        EXPECT_EQ(how, Spread::kRestInOne);
      }
      if (how == Spread::kNotSplit) {
        EXPECT_TRUE(c.events.empty());
        EXPECT_EQ(std::ftell(f.get()), input.start);
        EXPECT_LE(expected.size(), 2 * kFramesPerSpreadPiece + 10);
        continue;
      }
      ASSERT_EQ(c.events.size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_TRUE(c.events[i] == expected[i]) << "event " << i;
      }
    }
  }
}

// Collects like SpreadCollect, but its first frame waits until `go` is set.
struct HeldAtFirstFrame : SpreadCollect {
  std::mutex lock;
  std::condition_variable changed;
  bool holding = false;
  bool go = false;
  void hold() {
    std::unique_lock<std::mutex> guard(lock);
    if (!holding) {
      holding = true;
      changed.notify_all();
      changed.wait(guard, [&] { return go; });
    }
  }
  void frame(const DecodedFrame& f) override {
    hold();
    SpreadCollect::frame(f);
  }
  void pairs(const StoredPiece::Item& item, const float* pairs) override {
    hold();
    SpreadCollect::pairs(item, pairs);
  }
};

// Streams spread at once share the run's pieces: one that holds all but one
// of them leaves another to be decoded in one piece (kNotSplit, the stream
// where it was), and when it is done every piece is free again and the
// other spreads. Both give the one-piece events.
TEST(PiecesTest, SpreadStreamsShareTheRunsPieces) {
  std::vector<unsigned char> bytes = repeated("s44_stereo.mp3", 3);
  FilePtr first = streamOf(bytes);
  FilePtr second = streamOf(bytes);
  ASSERT_TRUE(first && second);
  std::vector<Event> expected = converted(referenceDecode(first.get(), 0));
  std::fseek(first.get(), 0, SEEK_SET);
  ASSERT_EQ(freeRunPieces(), kRunPieces);

  // A spread piece takes the room of `share` of the run's pieces: the first
  // stream leaves room for one, too little for a second spread stream.
  constexpr size_t share = kFramesPerSpreadPiece / kFramesPerPiece;
  HeldAtFirstFrame held;
  Spread first_how = Spread::kNotSplit;
  std::thread spreading([&] {
    first_how = decodeSpread(first.get(), 0, kRunPieces / share - 2, held, nullptr);
  });
  {
    std::unique_lock<std::mutex> guard(held.lock);
    held.changed.wait(guard, [&] { return held.holding; });
  }
  EXPECT_EQ(freeRunPieces(), share);
  SpreadCollect alone;
  EXPECT_EQ(decodeSpread(second.get(), 0, 5, alone, nullptr), Spread::kNotSplit);
  EXPECT_TRUE(alone.events.empty());
  EXPECT_EQ(std::ftell(second.get()), 0);
  {
    std::lock_guard<std::mutex> guard(held.lock);
    held.go = true;
  }
  held.changed.notify_all();
  spreading.join();
  EXPECT_EQ(first_how, Spread::kDone);
  EXPECT_TRUE(held.events == expected);
  EXPECT_EQ(freeRunPieces(), kRunPieces);

  SpreadCollect spread;
  EXPECT_EQ(decodeSpread(second.get(), 0, 5, spread, nullptr), Spread::kDone);
  EXPECT_TRUE(spread.events == expected);
  EXPECT_EQ(freeRunPieces(), kRunPieces);
}

// The measurement with its decoding spread: figures, histogram, rates and
// held text as measured in one piece.
TEST(PiecesTest, SpreadMeasurementMatchesTheOnePieceMeasurement) {
  for (const Input& input : inputs()) {
    SCOPED_TRACE(input.label);
    FilePtr f = streamOf(input.bytes, input.start);
    TrackMeasurement alone;
    measureTrack(f.get(), input.limit, alone);
    for (size_t helpers : {1, 4}) {
      SCOPED_TRACE(std::to_string(helpers) + " helpers");
      std::fseek(f.get(), input.start, SEEK_SET);
      TrackMeasurement spread;
      measureTrackSpread(f.get(), input.limit, spread, helpers);
      loudness_test::expectSameTrack(alone, spread);
    }
  }
}

// Frames built by hand for the cut rule: contiguous from offset 0.
struct Made {
  uint32_t length;
  uint16_t main_data_begin;
  uint8_t layer;
  bool lsf;
  bool mono;
};

FrameScan made(const std::vector<Made>& frames, std::vector<uint64_t> header_errors = {}) {
  FrameScan scan;
  scan.last_stereo = frames.size();
  uint64_t at = 0;
  for (const Made& m : frames) {
    ScannedFrame f;
    f.start = static_cast<uint16_t>(at);
    f.length = static_cast<uint16_t>(m.length);
    f.layer = m.layer;
    f.lsf = m.lsf;
    f.mono = m.mono;
    f.main_data_begin = m.main_data_begin;
    // Header and side information, no CRC.
    f.overhead = m.layer != 3 ? 0 : m.lsf ? (m.mono ? 13 : 21) : (m.mono ? 21 : 36);
    if (!m.mono) scan.last_stereo = scan.frames.size();
    scan.frames.push_back(f);
    at += m.length;
  }
  scan.fills.push_back({0, at, 0});
  scan.bytes = at;
  scan.header_errors = header_errors;
  return scan;
}

TEST(CutRuleTest, WarmUpFollowsTheReservoirOfTheFrameBeforeTheCut) {
  // MPEG-1 Layer III frames of 418 bytes hold 382 bytes of main data.
  const Made a{418, 0, 3, false, false};
  const Made m{418, 0, 3, false, true};
  auto mdb = [](Made m, uint16_t v) {
    m.main_data_begin = v;
    return m;
  };
  struct Case {
    const char* label;
    FrameScan scan;
    size_t cut;
    size_t expected;
  };
  const Made lsf{144, 0, 3, true, false};  // 123 bytes of main data
  const Made l2{418, 0, 2, false, false};
  const Made l1{416, 0, 1, false, false};
  std::vector<Case> cases = {
      {"no reservoir before the cut", made({a, a, a, a}), 2, 1},
      {"reservoir of the cut frame itself does not count", made({a, a, a, mdb(a, 500)}), 3, 1},
      {"reaches one frame back", made({a, a, a, mdb(a, 200), a}), 4, 2},
      {"exactly one frame's main data", made({a, a, a, mdb(a, 382), a}), 4, 2},
      {"one byte more: two frames", made({a, a, a, mdb(a, 383), a}), 4, 3},
      {"511 bytes over small frames", made({a, {150, 0, 3, false, false}, {150, 0, 3, false, false}, {150, 0, 3, false, false}, mdb(a, 511), a}), 5, 5},
      {"reaches before the first frame", made({a, mdb(a, 400), a}), 2, kNoCut},
      {"warm-up from the first frame", made({a, mdb(a, 300), a}), 2, 2},
      {"MPEG-2: two frames without reservoir", made({lsf, lsf, lsf, lsf}), 3, 2},
      {"MPEG-2: two plus the reach of the frame two before", made({lsf, lsf, lsf, mdb(lsf, 200), lsf, lsf}), 5, 4},
      {"MPEG-2: the reach of the frame before lies in the warm-up", made({lsf, lsf, lsf, lsf, mdb(lsf, 200), lsf}), 5, 2},
      {"MPEG-2: reaches before the first frame", made({lsf, mdb(lsf, 124), lsf, lsf}), 3, kNoCut},
      {"MPEG-2: no room for the warm-up", made({lsf, lsf}), 1, kNoCut},
      {"Layer II", made({l2, l2, l2}), 1, 1},
      {"Layer I is not cut", made({l1, l1, l1}), 2, kNoCut},
      {"layer changes before the warm-up", made({a, l2, mdb(a, 0), a}), 3, 1},
      {"reservoir reaches into a Layer II frame", made({a, l2, mdb(a, 100), a}), 3, kNoCut},
      {"layer changes at the frame before", made({a, a, l2, a}), 3, kNoCut},
      {"version changes before the warm-up", made({lsf, lsf, a, a, a}), 3, 1},
      {"MPEG-2 after MPEG-1", made({a, a, a, lsf, lsf}), 4, kNoCut},
      {"header error in the warm-up", made({a, a, mdb(a, 100), a}, {500}), 3, kNoCut},
      {"header error before the warm-up", made({a, a, mdb(a, 100), a}, {100}), 3, 2},
      {"header error at the cut frame's start", made({a, a, a, a}, {3 * 418}), 3, 1},
      {"one channel throughout", made({m, m, mdb(m, 390), m}), 3, 2},
      {"one channel at the cut, two later", made({m, m, m, m, a}), 2, kNoCut},
      {"channel count changes in the warm-up", made({a, m, mdb(a, 100), a}), 3, kNoCut},
      {"two channels after one, cut after the change", made({m, m, a, a, a}), 3, 1},
      {"first frame", made({a, a}), 0, kNoCut},
      {"past the last frame", made({a, a}), 2, kNoCut},
  };
  // Bytes skipped between two warm-up frames without a word from libmad.
  FrameScan gap = made({a, a, mdb(a, 100), a});
  gap.frames[3].start += 7;
  cases.push_back({"gap inside the warm-up", gap, 3, kNoCut});
  FrameScan gap_before = made({a, a, a, a});
  gap_before.frames[1].start += 3;
  gap_before.frames[2].start += 3;
  gap_before.frames[3].start += 3;
  cases.push_back({"gap before the warm-up", gap_before, 3, 1});

  for (const Case& c : cases) {
    EXPECT_EQ(warmUpFrames(c.scan, c.cut), c.expected) << c.label;
  }
}

TEST(CutRuleTest, PlannedCutsAreAllowedAndSpaced) {
  std::vector<unsigned char> bytes = repeated("s44_stereo.mp3", 3);
  FilePtr f = streamOf(bytes);
  FrameScan scan = scanFrames(f.get(), 0);
  ASSERT_GT(scan.frames.size(), 100u);
  std::vector<size_t> cuts = planCuts(scan, 10);
  ASSERT_FALSE(cuts.empty());
  size_t last = 0;
  for (size_t cut : cuts) {
    EXPECT_NE(warmUpFrames(scan, cut), kNoCut);
    EXPECT_GE(cut, last + 10);
    last = cut;
  }
  EXPECT_LT(scan.frames.size() - last, 2 * 10u + 10u);
}

}  // namespace
