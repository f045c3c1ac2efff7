// The benchmark's floor: libmad's synchronous decoder over the given files,
// fed in 16384-byte blocks the way the measuring driver feeds it, with every
// decoded frame discarded. What the tool spends beyond this is the cost of
// the loudness analysis. Prints only the totals, so the work cannot be
// optimised away and the corpus can be checked.

#include <mad.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr size_t kBlockSize = 16384;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

struct Input {
  FILE* file;
  unsigned char block[kBlockSize];
  size_t length;
  unsigned long long frames;
  unsigned long long samples;  // per channel
  unsigned long long errors;
};

mad_flow readInput(void* data, mad_stream* stream) {
  Input* in = static_cast<Input*>(data);
  size_t carried = static_cast<size_t>(stream->bufend - stream->next_frame);
  if (carried > 0) std::memmove(in->block, in->block + (in->length - carried), carried);
  size_t got = std::fread(in->block + carried, 1, kBlockSize - carried, in->file);
  if (got == 0) return MAD_FLOW_STOP;
  in->length = carried + got;
  mad_stream_buffer(stream, in->block, in->length);
  return MAD_FLOW_CONTINUE;
}

mad_flow discardOutput(void* data, mad_header const*, mad_pcm* pcm) {
  Input* in = static_cast<Input*>(data);
  in->frames += 1;
  in->samples += pcm->length;
  return MAD_FLOW_CONTINUE;
}

mad_flow countError(void* data, mad_stream*, mad_frame*) {
  static_cast<Input*>(data)->errors += 1;
  return MAD_FLOW_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: decode_floor FILE.mp3...\n");
    return 2;
  }
  std::unique_ptr<Input> in(new Input());
  for (int i = 1; i < argc; ++i) {
    std::unique_ptr<FILE, FileCloser> file(std::fopen(argv[i], "rb"));
    if (!file) {
      std::fprintf(stderr, "decode_floor: cannot open %s\n", argv[i]);
      return 1;
    }
    in->file = file.get();
    in->length = 0;
    mad_decoder decoder;
    mad_decoder_init(&decoder, in.get(), readInput, nullptr, nullptr, discardOutput, countError,
                     nullptr);
    mad_decoder_run(&decoder, MAD_DECODER_MODE_SYNC);
    mad_decoder_finish(&decoder);
  }
  std::printf("files %d frames %llu samples %llu errors %llu\n", argc - 1, in->frames,
              in->samples, in->errors);
  return 0;
}
