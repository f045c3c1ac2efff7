// The polyphase synthesis that turns a decoded frame's subband samples into
// PCM, in place of libmad's mad_synth_frame and with exactly its output.
//
// In libmad's 64-bit fixed-point mode the synthesis is integer arithmetic:
// a 32-point DCT per subband slot whose products are 32 x 32 -> 64-bit,
// shifted right by 28 and cut to 32 bits, and a window whose products are
// shifted by 16 and cut, summed in 32 bits with wrap-around. Each product is
// cut on its own, so the sums come out the same in any order, and the
// integer lanes of SSE2 and AVX2 give the same bits as the scalar code: the
// DCT runs on four or eight slots at once, the window on the sixteen
// outputs of a half slot at once.
//
// The window's coefficients are read from the linked libmad at the first
// use (its synthesis on chosen filterbank values returns them), and every
// path is then checked against libmad's mad_synth_frame on built-in frames.
// A path that differs (another libmad build or fixed-point mode) or that
// this processor cannot run is never used; without AVX2 or SSE2, libmad's
// own synthesis is (the portable path, slower than libmad's, is the tests'
// reference).
#pragma once

#include <mad.h>

#include <cstdint>

enum class SynthPath { kLibmad, kPortable, kSse2, kAvx2, kAvx512 };

// One stream's synthesis, from its first frame on. The PCM of every path is
// left in mad.pcm, as mad_synth_frame leaves it.
struct SubbandSynth {
  mad_synth mad;
  SynthPath path;
  uint64_t slots = 0;                // subband slots synthesized so far
  uint64_t channel_end[2] = {0, 0};  // `slots` when each channel last took part
  // The DCT outputs of the last slots, by slot number modulo 32: for each
  // channel and slot the four rows the window reads (see
  // subband_synth_kernel.h). Not over-aligned: the kernels load and store
  // unaligned, and an over-aligned allocation for every piece's decoder
  // costs the run megabytes of heap.
  int32_t ring[2][32][4][16];

  // On the path in use (synthPathInUse()), or on `path` for tests.
  SubbandSynth();
  explicit SubbandSynth(SynthPath forced);
  SubbandSynth(const SubbandSynth&) = delete;
  SubbandSynth& operator=(const SubbandSynth&) = delete;
};

// mad_synth_frame's work for one frame: PCM, rate, channels and length in
// synth.mad.pcm.
void synthFrame(SubbandSynth& synth, const mad_frame& frame);

// The path in use: AVX2 or SSE2 where the processor has it and it passed
// the start-up check, else libmad's own.
SynthPath synthPathInUse();

// Tests only: whether `path` runs here and passed the check (libmad's own
// always does).
bool synthPathWorks(SynthPath path);
