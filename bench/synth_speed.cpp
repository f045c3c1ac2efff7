// The subband synthesis alone: the frames of the given MP3 files decoded
// once by libmad, then synthesized again and again on libmad's own
// mad_synth_frame and on each path of the tool's synthesis that works on
// this processor. Prints nanoseconds per frame, best of several rounds, and
// each path's ratio to libmad's figure of the same run.
//
// usage: synth_speed FILE.mp3...

#include <mad.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "loudness/subband_synth.h"

namespace {

constexpr size_t kMostFrames = 4000;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Every frame of the files (up to kMostFrames), as mad_frame_decode left it.
std::vector<std::unique_ptr<mad_frame>> decodeFrames(int count, char** paths) {
  std::vector<std::unique_ptr<mad_frame>> frames;
  for (int i = 0; i < count && frames.size() < kMostFrames; ++i) {
    std::ifstream in(paths[i], std::ios::binary);
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), {});
    data.insert(data.end(), MAD_BUFFER_GUARD, 0);
    mad_stream stream;
    mad_stream_init(&stream);
    mad_stream_buffer(&stream, data.data(), data.size());
    std::unique_ptr<mad_frame> frame(new mad_frame);
    mad_frame_init(frame.get());
    while (frames.size() < kMostFrames) {
      if (mad_frame_decode(frame.get(), &stream) == -1) {
        if (MAD_RECOVERABLE(stream.error)) continue;
        break;
      }
      std::unique_ptr<mad_frame> copy(new mad_frame(*frame));
      copy->overlap = nullptr;
      frames.push_back(std::move(copy));
    }
    mad_frame_finish(frame.get());
    mad_stream_finish(&stream);
  }
  return frames;
}

// Seconds for one pass over the frames on `path`; `sum` keeps the PCM used.
double pass(const std::vector<std::unique_ptr<mad_frame>>& frames, SynthPath path, long* sum) {
  std::unique_ptr<SubbandSynth> synth(new SubbandSynth(path));
  double start = now();
  for (const auto& frame : frames) {
    synthFrame(*synth, *frame);
    *sum += synth->mad.pcm.samples[0][7];
  }
  return now() - start;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: synth_speed FILE.mp3...\n");
    return 2;
  }
  std::vector<std::unique_ptr<mad_frame>> frames = decodeFrames(argc - 1, argv + 1);
  if (frames.empty()) {
    std::fprintf(stderr, "synth_speed: no frames decoded\n");
    return 1;
  }
  const SynthPath kPaths[] = {SynthPath::kLibmad, SynthPath::kPortable, SynthPath::kSse2,
                              SynthPath::kAvx2, SynthPath::kAvx512};
  const char* const kNames[] = {"libmad mad_synth_frame", "portable", "SSE2", "AVX2", "AVX-512"};
  double best[5] = {0, 0, 0, 0, 0};
  long sum = 0;
  // The paths take turns, round after round; the fastest round counts.
  for (int round = 0; round < 15; ++round) {
    for (int p = 0; p < 5; ++p) {
      if (!synthPathWorks(kPaths[p])) continue;
      double t = pass(frames, kPaths[p], &sum);
      if (round == 0 || t < best[p]) best[p] = t;
    }
  }
  std::printf("synthesis of %zu frames (in use: %s), best of 15 rounds:\n", frames.size(),
              kNames[static_cast<int>(synthPathInUse())]);
  for (int p = 0; p < 5; ++p) {
    if (!synthPathWorks(kPaths[p])) {
      std::printf("  %-24s not run here\n", kNames[p]);
      continue;
    }
    std::printf("  %-24s %8.0f ns/frame  ratio to libmad %.3f\n", kNames[p],
                best[p] * 1e9 / frames.size(), best[p] / best[0]);
  }
  std::printf("(check %ld)\n", sum & 0xff);
  return 0;
}
