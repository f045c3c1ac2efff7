/*
 * Checks how a gain and a peak become the fixed-point numbers of an RVA2 frame, with their
 * rounding and limits.
 */
#include "tags/volume_frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// A step is 1/512 dB, so 1.36 gives 696. Gains past either end stop at 32767 or -32768, and NaN
// gives the lowest.
TEST(VolumeFrames, AdjustmentIsTheNearestStepWithinSixteenBits) {
  struct Case {
    double gain;
    int16_t steps;
  } cases[] = {
      {0.0, 0},          {1.36, 696},         // 696.32
      {-1.36, -696},     {-15.0, -7680},      {0.0009765625, 1},  // half a step: away from 0
      {-0.0009765625, -1}, {0.0009, 0},       {63.998046875, 32767},
      {64.82, 32767},    {-64.0, -32768},     {-70.0, -32768},    {NAN, -32768},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rva2Adjustment(c.gain), c.steps) << c.gain;
  }
}

// A peak of 1.0 is 2^(bits - 1), written high byte first in the fewest whole bytes that hold the
// bits: 0.25 in 12 bits is 512, or 02 00.
TEST(VolumeFrames, PeakInItsOwnWidth) {
  using Bytes = std::vector<unsigned char>;
  struct Case {
    double peak;
    unsigned bits;
    Bytes bytes;
  } cases[] = {
      {0.5, 16, {0x40, 0x00}},
      {1.0, 16, {0x80, 0x00}},
      {0.999317, 16, {0x7f, 0xea}},        // 32745.6 -> 32746
      {1.999999, 16, {0xff, 0xff}},        // 65535.97 held to 16 bits
      {2.5, 16, {0xff, 0xff}},
      {0.5, 8, {0x40}},
      {0.5, 24, {0x40, 0x00, 0x00}},
      {0.25, 12, {0x02, 0x00}},            // 1.0 is 2^11
      {3.0, 12, {0x0f, 0xff}},
      {1.0, 1, {0x01}},
      {0.5, 40, {0x40, 0x00, 0x00, 0x00, 0x00}},
      {0.0, 16, {0x00, 0x00}},
      {0.5, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rva2Peak(c.peak, c.bits), c.bytes) << c.peak << " in " << c.bits << " bits";
  }
}

}  // namespace
