#include "tags/tag_crc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/base.h"
#include "tags/frames.h"

namespace {

using Bytes = std::vector<unsigned char>;

TagPtr parse(const Bytes& bytes) { return TagPtr(id3_tag_parse(bytes.data(), bytes.size())); }

// The stored track gain as libid3tag reads it, or a word for why not.
std::string trackGain(const Bytes& bytes) {
  TagPtr tag = parse(bytes);
  if (!tag) return "<no tag>";
  double gain = 0, peak = 0, album_gain = 0, album_peak = 0;
  if (!readReplayGainValues(tag.get(), &gain, &peak, &album_gain, &album_peak)) return "<none>";
  return std::to_string(gain);
}

// "-1.00 dB" becomes "-7.00 dB" in place, as an in-place update changes bytes.
void changeGain(Bytes& bytes) {
  const std::string old_text = "-1.00 dB";
  auto at = std::search(bytes.begin(), bytes.end(), old_text.begin(), old_text.end());
  ASSERT_NE(at, bytes.end());
  *(at + 1) = '7';
}

// libid3tag's own render with its default options carries a CRC in the
// extended header: after a change of a frame byte, libid3tag refuses the tag
// until the CRC is recomputed, then reads the new text. A tag whose CRC
// already matches is left byte for byte as it was.
TEST(TagCrc, RecomputedCrcOfLibid3tagsOwnRenderReadsBack) {
  TagPtr tag(id3_tag_new());
  setUserText(tag.get(), "replaygain_track_gain", "-1.00 dB");
  setUserText(tag.get(), "replaygain_track_peak", "0.500000");
  id3_tag_options(tag.get(), ID3_TAG_OPTION_COMPRESSION, 0);
  tag->paddedsize = 400;
  Bytes bytes(400);
  ASSERT_EQ(id3_tag_render(tag.get(), bytes.data()), 400u);
  ASSERT_EQ(bytes[5] & 0x40, 0x40);  // an extended header

  const Bytes rendered = bytes;
  EXPECT_EQ(refreshTagCRC(bytes.data(), bytes.size()), TagCRC::kUpdated);
  EXPECT_EQ(bytes, rendered);

  changeGain(bytes);
  EXPECT_EQ(trackGain(bytes), "<no tag>");
  EXPECT_EQ(refreshTagCRC(bytes.data(), bytes.size()), TagCRC::kUpdated);
  EXPECT_EQ(trackGain(bytes), std::to_string(-7.0));
  // Only the five CRC bytes and the changed byte differ.
  size_t differing = 0;
  for (size_t k = 0; k < bytes.size(); ++k) {
    if (bytes[k] != rendered[k]) {
      ++differing;
      EXPECT_TRUE((k >= 17 && k < 22) || rendered[k] == '1') << k;
    }
  }
  EXPECT_GE(differing, 2u);
}

}  // namespace
