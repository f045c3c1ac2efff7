// The check that a track was measured exactly as another: every figure
// bit for bit, the histogram, the held messages and where its first frame
// falls in them.
#pragma once

#include <gtest/gtest.h>

#include "loudness/loudness.h"
#include "loudness_test_support.h"

namespace loudness_test {

inline void expectSameTrack(const TrackMeasurement& want, const TrackMeasurement& got) {
  EXPECT_EQ(got.error_count, want.error_count);
  EXPECT_TRUE(sameBits(got.peak, want.peak)) << got.peak << " vs " << want.peak;
  EXPECT_TRUE(sameBits(got.gain, want.gain)) << got.gain << " vs " << want.gain;
  EXPECT_EQ(got.first_rate, want.first_rate);
  EXPECT_EQ(got.last_rate, want.last_rate);
  EXPECT_EQ(got.rate_changed, want.rate_changed);
  EXPECT_EQ(got.histogram, want.histogram);
  EXPECT_EQ(got.messages, want.messages);
  EXPECT_EQ(got.first_frame_at, want.first_frame_at);
}

}  // namespace loudness_test
