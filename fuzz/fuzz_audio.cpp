// Audio side: arbitrary bytes as an MPEG stream, read by measureFile from a
// memory-backed FILE. The figures must be numbers in range and the driver
// must never read past its byte limit.
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "loudness/loudness.h"
#include "fuzz_support.h"

namespace {

constexpr float kNoGainValue = -24601.0f;

void measureOnce(const uint8_t* data, size_t size, uint64_t limit) {
  // fmemopen refuses a zero-length buffer; one byte is a harmless stand-in.
  static const uint8_t kOneByte = 0;
  const size_t length = size > 0 ? size : 1;
  FILE* stream = fmemopen(const_cast<uint8_t*>(size > 0 ? data : &kOneByte), length, "rb");
  if (stream == nullptr) invariantBroken("fmemopen failed");
  float peak = -1, gain = 0;
  uint64_t errors = measureFile(stream, limit, &peak, &gain);
  // The driver reads with fread alone, so the stream's position is what it
  // read.
  long read = std::ftell(stream);
  std::fclose(stream);
  if (read < 0) invariantBroken("ftell failed");
  uint64_t bytes_read = static_cast<uint64_t>(read);

  if (!(peak >= 0.0f) || !std::isfinite(peak)) invariantBroken("peak not a finite number >= 0");
  if (!std::isfinite(gain)) invariantBroken("gain not finite");
  if (gain != kNoGainValue && (gain < -100.0f || gain > 100.0f)) invariantBroken("gain out of range");
  if (limit != 0 && bytes_read > limit) invariantBroken("read past the byte limit");
  if (bytes_read > length) invariantBroken("read more than the stream holds");
  (void)errors;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  measureOnce(data, size, 0);
  // A second pass bounded inside the stream, as the analysis pass bounds the
  // audio before an ID3v1 tag; the bound comes from the input's last byte.
  if (size > 1) measureOnce(data, size, size - 1 - data[size - 1] % (size - 1));
  return 0;
}
