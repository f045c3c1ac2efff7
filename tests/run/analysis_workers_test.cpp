// The packed form a measured histogram waits in: every histogram comes back
// exactly, and bytes it does not make are refused.
#include "run/analysis_workers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

std::vector<uint32_t> empty() { return std::vector<uint32_t>(kTrackHistogramBins, 0); }

TEST(PackedHistogramTest, EveryHistogramComesBackExactly) {
  std::vector<std::vector<uint32_t>> cases;
  cases.push_back(empty());
  {
    // Both ends, the largest count, counts that take 1 to 5 groups of 7 bits.
    std::vector<uint32_t> h = empty();
    h[0] = 1;
    h[1] = UINT32_MAX;
    h[127] = 127;
    h[128] = 128;
    h[5000] = 16384;
    h[kTrackHistogramBins - 1] = 1u << 28;
    cases.push_back(h);
  }
  {
    // Every counter set: steps of one all the way.
    std::vector<uint32_t> h = empty();
    for (size_t b = 0; b < h.size(); ++b) h[b] = static_cast<uint32_t>(b * 2654435761u) | 1u;
    cases.push_back(h);
  }
  {
    // A song's spread: about 400 windows over a few thousand bins.
    std::vector<uint32_t> h = empty();
    uint32_t state = 7;
    for (int k = 0; k < 400; ++k) {
      state = state * 1103515245u + 12345u;
      h[6000 + (state >> 16) % 3000] += 1;
    }
    cases.push_back(h);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> packed = packHistogram(cases[i]);
    std::vector<uint32_t> back;
    ASSERT_TRUE(unpackHistogram(packed, back));
    EXPECT_EQ(back, cases[i]);
  }
  // The song's spread packs to a few bytes a window.
  EXPECT_LT(packHistogram(cases[3]).size(), 400u * 4);
  EXPECT_TRUE(packHistogram(cases[0]).empty());
}

TEST(PackedHistogramTest, BytesItDoesNotMakeAreRefused) {
  const std::vector<std::vector<uint8_t>> bad = {
      {0x05},                                      // a step without its count
      {0x00, 0x01},                                // a step of 0
      {0x01, 0x00},                                // a count of 0
      {0x81},                                      // a number cut short
      {0xE1, 0x5D, 0x01},                          // a step past the last bin (12001)
      {0x01, 0x01, 0xE0, 0x5D, 0x01},              // bins that add up past the last
      {0x01, 0x80, 0x80, 0x80, 0x80, 0x10},        // a count of 2^32
      {0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},  // endless
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<uint32_t> back(3, 9);
    EXPECT_FALSE(unpackHistogram(bad[i], back));
    EXPECT_TRUE(back.empty());
  }
}

}  // namespace
