// The synthesis paths, their start-up check and the choice between them
// (see subband_synth.h and subband_synth_kernel.h).

#include "loudness/subband_synth.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "loudness/subband_synth_kernel.h"

using synth_internal::SynthTables;

namespace {

// One lane in plain integers: the reference every SIMD path is held to.
struct Portable {
  using V = int32_t;
  static constexpr int kLanes = 1;
  static V zero() { return 0; }
  static V add(V a, V b) {
    return static_cast<V>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
  }
  static V sub(V a, V b) {
    return static_cast<V>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
  }
  // (a * c) >> 28 in 64 bits, cut to 32: the kept bits 28..59 are the same
  // after a logical shift as after an arithmetic one.
  static V mul28(V a, int32_t c) {
    return static_cast<V>(static_cast<uint32_t>(static_cast<uint64_t>(int64_t{a} * c) >> 28));
  }
  static V oddLanes(V c) { return c; }
  static V mul16(V a, V c, V = 0) {
    return static_cast<V>(static_cast<uint32_t>(static_cast<uint64_t>(int64_t{a} * c) >> 16));
  }
  static V load(const int32_t* p) { return *p; }
  static void store(int32_t* p, V v) { *p = v; }
  static void transposeIn(const int32_t* const rows[1], V x[32]) {
    for (int i = 0; i < 32; ++i) x[i] = rows[0][i];
  }
  static void transpose(V*) {}
};

bool processorRuns(SynthPath path) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (path == SynthPath::kAvx512) {
    // Its file is built for AVX2 as well as AVX-512F.
    return synth_internal::kAvx512Built && __builtin_cpu_supports("avx512f") != 0 &&
           __builtin_cpu_supports("avx2") != 0;
  }
  if (path == SynthPath::kAvx2) {
    return synth_internal::kAvx2Built && __builtin_cpu_supports("avx2") != 0;
  }
  if (path == SynthPath::kSse2) {
    return synth_internal::kSse2Built && __builtin_cpu_supports("sse2") != 0;
  }
#else
  if (path == SynthPath::kAvx512 || path == SynthPath::kAvx2 || path == SynthPath::kSse2) {
    return false;
  }
#endif
  return true;
}

// libmad's state and a frame for the probes and the check.
struct MadPair {
  mad_synth synth;
  mad_frame frame;
  MadPair() {
    mad_synth_init(&synth);
    mad_frame_init(&frame);
    frame.options = 0;
  }
  ~MadPair() { mad_frame_finish(&frame); }
};

void setHeader(mad_frame& frame, mad_layer layer, mad_mode mode, bool lsf) {
  frame.header.layer = layer;
  frame.header.mode = mode;
  frame.header.samplerate = lsf ? 22050 : 44100;
  frame.header.flags = lsf ? MAD_FLAG_LSF_EXT : 0;
}

// A small deterministic generator for the built-in frames.
struct Lcg {
  uint32_t state;
  uint32_t next() {
    state = state * 1664525u + 1013904223u;
    return state;
  }
  // A value in [-2^bits, 2^bits).
  int32_t value(int bits) {
    uint32_t r = next() >> (31 - bits);
    return static_cast<int32_t>(r) - (int32_t{1} << bits);
  }
};

// The c with ((l * c) >> 16) cut to 32 bits == out, if exactly one
// exists near the quotient (|l| >= 2^17 leaves at most one).
bool solveCoefficient(int32_t l, int32_t out, int32_t* c) {
  double guess = (static_cast<double>(out) + 0.5) * 65536.0 / l;
  if (!(std::fabs(guess) < 1e9)) return false;
  long long centre = std::llround(guess);
  int found = 0;
  for (long long cand = centre - 2; cand <= centre + 2; ++cand) {
    if (Portable::mul16(l, static_cast<int32_t>(cand)) == out) {
      *c = static_cast<int32_t>(cand);
      ++found;
    }
  }
  return found == 1;
}

// The window's coefficients from libmad's own synthesis: filterbank values
// of 2^16 give each coefficient exactly, and for the newest slot (whose
// values the DCT writes) the coefficient is solved from the DCT's large
// outputs and the sample they give.
bool probeWindow(SynthTables& t) {
  std::unique_ptr<MadPair> mad(new MadPair());
  mad_synth& synth = mad->synth;
  mad_frame& frame = mad->frame;
  setHeader(frame, MAD_LAYER_I, MAD_MODE_SINGLE_CHANNEL, false);
  const mad_fixed_t kOne = 1 << 16;
  auto run = [&](unsigned phase) {
    synth.phase = phase;
    mad_synth_frame(&synth, &frame);
    return static_cast<const mad_fixed_t*>(synth.pcm.samples[0]);
  };
  Lcg lcg{12345};
  for (unsigned pe = 0; pe < 16; pe += 2) {
    const unsigned newest = pe >> 1;
    for (unsigned v = 0; v < 8; ++v) {
      int32_t* low = t.low[pe >> 1][v];
      int32_t* low_next = t.low_next[pe >> 1][v];
      low_next[15] = 0;
      if (v != newest) {
        std::memset(synth.filter, 0, sizeof synth.filter);
        std::memset(frame.sbsample, 0, sizeof frame.sbsample);
        for (int k = 0; k < 16; ++k) synth.filter[0][0][0][k][v] = kOne;
        const mad_fixed_t* pcm = run(pe);
        if (pcm[16] != 0) return false;
        for (int k = 0; k < 16; ++k) low[k] = pcm[k];
        for (int m = 0; m < 15; ++m) low_next[m] = pcm[31 - m];
        continue;
      }
      bool solved = false;
      for (int attempt = 0; attempt < 8 && !solved; ++attempt) {
        std::memset(synth.filter, 0, sizeof synth.filter);
        std::memset(frame.sbsample, 0, sizeof frame.sbsample);
        for (int i = 0; i < 32; ++i) frame.sbsample[0][0][i] = lcg.value(28);
        const mad_fixed_t* pcm = run(pe);
        const mad_fixed_t(*dct_low)[8] = synth.filter[0][0][0];
        bool large = true;
        for (int k = 0; k < 16; ++k) {
          int32_t f = dct_low[k][newest];
          if (f > -(1 << 17) && f < (1 << 17)) large = false;
        }
        if (!large) continue;
        solved = true;
        for (int k = 0; k < 16 && solved; ++k) {
          solved = solveCoefficient(dct_low[k][newest], pcm[k], &low[k]);
        }
        for (int m = 0; m < 15 && solved; ++m) {
          solved = solveCoefficient(dct_low[m + 1][newest], pcm[31 - m], &low_next[m]);
        }
      }
      if (!solved) return false;
    }
  }
  for (unsigned po = 1; po < 16; po += 2) {
    for (unsigned v = 0; v < 8; ++v) {
      std::memset(synth.filter, 0, sizeof synth.filter);
      std::memset(frame.sbsample, 0, sizeof frame.sbsample);
      synth.filter[0][0][0][0][v] = kOne;
      for (int k = 0; k < 16; ++k) synth.filter[0][1][0][k][v] = kOne;
      const mad_fixed_t* pcm = run(po);
      int32_t* high_low = t.high_low[po >> 1][v];
      int32_t* high = t.high[po >> 1][v];
      for (int k = 0; k < 16; ++k) high_low[k] = Portable::sub(0, pcm[k]);
      for (int m = 0; m < 15; ++m) high[m] = pcm[31 - m];
      high[15] = Portable::sub(0, pcm[16]);
    }
  }
  return true;
}

void runPath(SubbandSynth& s, const mad_frame& frame, const SynthTables& t) {
  const unsigned nch = MAD_NCHANNELS(&frame.header);
  const unsigned ns = MAD_NSBSAMPLES(&frame.header);
  mad_pcm& pcm = s.mad.pcm;
  pcm.samplerate = frame.header.samplerate;
  pcm.channels = static_cast<unsigned short>(nch);
  pcm.length = static_cast<unsigned short>(32 * ns);
  const mad_fixed_t(*const sb[2])[32] = {frame.sbsample[0], frame.sbsample[1]};
  mad_fixed_t* const out[2] = {pcm.samples[0], pcm.samples[1]};
  const int channels = static_cast<int>(nch);
  switch (s.path) {
    case SynthPath::kAvx512:
      synth_internal::synthFrameAvx512(s, sb, channels, ns, t, out);
      break;
    case SynthPath::kAvx2:
      synth_internal::synthFrameAvx2(s, sb, channels, ns, t, out);
      break;
    case SynthPath::kSse2:
      synth_internal::synthFrameSse2(s, sb, channels, ns, t, out);
      break;
    default:
      synth_internal::synthFramePortable(s, sb, channels, ns, t, out);
      break;
  }
  s.slots += ns;
  s.mad.phase = static_cast<unsigned>(s.slots & 15);
}

// The built-in frames: every layer's slot count, mono, stereo and dual
// channel, mono frames between stereo ones, subband samples of the usual
// size and some of any 32-bit value (whose sums wrap).
bool pathMatchesLibmad(SynthPath path, const SynthTables& t) {
  struct Shape {
    mad_layer layer;
    mad_mode mode;
    bool lsf;
    int bits;
  };
  static const Shape kShapes[] = {
      {MAD_LAYER_II, MAD_MODE_STEREO, false, 28},
      {MAD_LAYER_III, MAD_MODE_JOINT_STEREO, false, 30},
      {MAD_LAYER_I, MAD_MODE_SINGLE_CHANNEL, false, 28},
      {MAD_LAYER_III, MAD_MODE_SINGLE_CHANNEL, true, 27},
      {MAD_LAYER_II, MAD_MODE_DUAL_CHANNEL, false, 31},
      {MAD_LAYER_I, MAD_MODE_STEREO, false, 29},
      {MAD_LAYER_III, MAD_MODE_STEREO, true, 28},
      {MAD_LAYER_II, MAD_MODE_SINGLE_CHANNEL, false, 26},
      {MAD_LAYER_III, MAD_MODE_JOINT_STEREO, false, 28},
  };
  std::unique_ptr<MadPair> mad(new MadPair());
  std::unique_ptr<SubbandSynth> mine(new SubbandSynth(path));
  Lcg lcg{2024};
  for (const Shape& shape : kShapes) {
    mad_frame& frame = mad->frame;
    setHeader(frame, shape.layer, shape.mode, shape.lsf);
    for (int ch = 0; ch < 2; ++ch) {
      for (int s = 0; s < 36; ++s) {
        for (int sb = 0; sb < 32; ++sb) {
          frame.sbsample[ch][s][sb] =
              shape.bits == 31 ? static_cast<int32_t>(lcg.next()) : lcg.value(shape.bits);
        }
      }
    }
    mad_synth_frame(&mad->synth, &frame);
    runPath(*mine, frame, t);
    const mad_pcm& want = mad->synth.pcm;
    const mad_pcm& got = mine->mad.pcm;
    if (got.samplerate != want.samplerate || got.channels != want.channels ||
        got.length != want.length || mine->mad.phase != mad->synth.phase) {
      return false;
    }
    for (unsigned ch = 0; ch < want.channels; ++ch) {
      if (std::memcmp(got.samples[ch], want.samples[ch], want.length * sizeof(mad_fixed_t)) != 0) {
        return false;
      }
    }
  }
  return true;
}

// The tables and which paths work. Only the path chosen is checked at the
// first use; tests ask for the others (synthPathWorks), which are checked
// then.
struct Setup {
  SynthTables tables;
  bool probed = false;
  std::once_flag checked[5];
  bool works[5] = {true, false, false, false, false};  // by SynthPath
  SynthPath best = SynthPath::kLibmad;
};

Setup& setupTables() {
  static Setup* const kSetup = [] {
    Setup* setup = new Setup();
    SynthTables& t = setup->tables;
    for (int i = 0; i < 32; ++i) {
      t.cosine[i] =
          static_cast<int32_t>(std::lround(std::cos(i * std::acos(-1.0) / 64) * (1 << 28)));
    }
    setup->probed = probeWindow(t);
    return setup;
  }();
  return *kSetup;
}

bool checkedPath(SynthPath path) {
  Setup& setup = setupTables();
  int i = static_cast<int>(path);
  std::call_once(setup.checked[i], [&setup, path, i] {
    if (path != SynthPath::kLibmad) {
      setup.works[i] = setup.probed && processorRuns(path) && pathMatchesLibmad(path, setup.tables);
    }
  });
  return setup.works[i];
}

// The fastest path that passes the check: AVX-512, else AVX2, else SSE2,
// else libmad's own. The portable path, slower than libmad's on the
// processors measured (bench/synth_speed), is the reference the tests hold
// the others to.
const Setup& setup() {
  static const Setup* const kChosen = [] {
    Setup& setup = setupTables();
    for (SynthPath path : {SynthPath::kAvx512, SynthPath::kAvx2, SynthPath::kSse2}) {
      if (checkedPath(path)) {
        setup.best = path;
        break;
      }
    }
    return &setup;
  }();
  return *kChosen;
}

}  // namespace

namespace synth_internal {

void synthFramePortable(SubbandSynth& s, const mad_fixed_t (*const sbsample[2])[32], int channels,
                        unsigned ns, const SynthTables& t, mad_fixed_t* const pcm[2]) {
  synthFrameOn<Portable>(s, sbsample, channels, ns, t, pcm);
}

void resumeChannel(SubbandSynth& s, int ch) {
  const uint64_t end = s.channel_end[ch];
  const uint64_t now = s.slots;
  int32_t kept[16][4][16];
  for (uint64_t j = 0; j < 16; ++j) {
    // Slots before the first were never written: all zero, as libmad starts.
    if (end + j < 16) {
      std::memset(kept[j], 0, sizeof kept[j]);
    } else {
      std::memcpy(kept[j], s.ring[ch][(end - 16 + j) & (kRingSlots - 1)], sizeof kept[j]);
    }
  }
  for (uint64_t j = 0; j < 16; ++j) {
    uint64_t to = now - 16 + ((end + j - now) & 15);
    std::memcpy(s.ring[ch][to & (kRingSlots - 1)], kept[j], sizeof kept[j]);
  }
  s.channel_end[ch] = now;
}

}  // namespace synth_internal

SubbandSynth::SubbandSynth() : SubbandSynth(synthPathInUse()) {}

// A path this processor cannot run is never taken, forced or not.
SubbandSynth::SubbandSynth(SynthPath forced)
    : path(processorRuns(forced) ? forced : SynthPath::kLibmad) {
  mad_synth_init(&mad);
  std::memset(ring, 0, sizeof ring);
}

void synthFrame(SubbandSynth& synth, const mad_frame& frame) {
  // The half-rate option is libmad's alone.
  if (synth.path == SynthPath::kLibmad || (frame.options & MAD_OPTION_HALFSAMPLERATE)) {
    mad_synth_frame(&synth.mad, &frame);
    return;
  }
  runPath(synth, frame, setupTables().tables);
}

SynthPath synthPathInUse() { return setup().best; }

bool synthPathWorks(SynthPath path) { return checkedPath(path); }
