/*
 * Builds APE tags byte by byte and checks that the parser accepts, refuses and edits them as
 * expected. The builders nest: put32 writes the numbers, item and frame lay out one item and one
 * header or footer, and tagOf joins them with matching sizes and counts. The tests then parse such
 * bytes into an APETag, change it if need be, and compare its rendering or its items with a tag
 * built the same way. The refusal cases start from a good tag and spoil one thing, so that nothing
 * else can explain the refusal.
 */
#include "tags/ape_tag.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Low byte first, as APE tags store numbers: 2000 (0x7D0) becomes D0 07 00 00.
void put32(Bytes& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<unsigned char>(v >> (8 * k)));
}

// The size counts the value alone, not the key or its NUL, and the value has no terminator.
// "Title" with "x" takes 4 + 4 + 5 + 1 + 1 = 15 bytes.
Bytes item(const std::string& key, const std::string& value, uint32_t flags = 0) {
  Bytes out;
  put32(out, static_cast<uint32_t>(value.size()));
  put32(out, flags);
  out.insert(out.end(), key.begin(), key.end());
  out.push_back(0);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// "APETAGEX", version, size, count, flags, reserved.
Bytes frame(uint32_t version, uint32_t size, uint32_t count, uint32_t flags,
            unsigned char reserved = 0) {
  // 32 bytes in all. The version is at offset 8, the size at 12, the count at 16 and the flags at
  // 20; the tests below patch fields by these offsets.
  Bytes out = {'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X'};
  put32(out, version);
  put32(out, size);
  put32(out, count);
  put32(out, flags);
  out.insert(out.end(), 8, reserved);
  return out;
}

Bytes tagOf(const std::vector<Bytes>& items, bool header, uint32_t version = 2000,
            unsigned char reserved = 0) {
  Bytes body;
  for (const Bytes& i : items) body.insert(body.end(), i.begin(), i.end());
  // The size covers the items and the footer but not the header, even when there is one.
  const uint32_t size = static_cast<uint32_t>(body.size() + 32);
  const uint32_t count = static_cast<uint32_t>(items.size());
  Bytes out;
  // Bit 31 says that the tag has a header and bit 29 that this block is the header, so the footer
  // of the same tag carries bit 31 alone.
  if (header) out = frame(version, size, count, 0xA0000000u, reserved);
  out.insert(out.end(), body.begin(), body.end());
  const Bytes footer = frame(version, size, count, header ? 0x80000000u : 0, reserved);
  out.insert(out.end(), footer.begin(), footer.end());
  return out;
}

std::vector<std::pair<std::string, std::string>> itemsOf(const APETag& tag) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const APEItem& i : tag.items) out.emplace_back(i.key, std::string(i.value.begin(), i.value.end()));
  return out;
}

TEST(APETag, ReadsAndRendersEveryFormByteForByte) {
  // The explicit length keeps the NUL inside the binary value; without it the string would end
  // after "c".
  const std::vector<Bytes> items = {item("Title", "x"), item("Cover Art (Front)", std::string("c\0\xff", 3), 2),
                                    item("REPLAYGAIN_TRACK_GAIN", "-1.00 dB", 1)};
  // The form with 0x5a shows that reserved bytes survive the round trip, and the last one that an
  // empty value does.
  const Bytes forms[] = {tagOf(items, true), tagOf(items, false), tagOf(items, false, 1000),
                         tagOf(items, true, 2000, 0x5a), tagOf({item("A", "")}, true)};
  for (const Bytes& bytes : forms) {
    APETag tag;
    ASSERT_TRUE(parseAPETag(bytes.data(), bytes.size(), tag));
    EXPECT_EQ(renderAPETag(tag), bytes);
  }
}

TEST(APETag, RefusesATagThatDoesNotHoldTogether) {
  const std::vector<Bytes> items = {item("Title", "x"), item("Artist", "y")};
  const Bytes good = tagOf(items, true);
  // Returns a fresh copy of the good tag with one 32-bit field overwritten, so the cases do not
  // build on each other.
  auto with = [&](size_t at, uint32_t v) {
    Bytes b = good;
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<unsigned char>(v >> (8 * k));
    return b;
  };
  const size_t footer = good.size() - 32;
  // The items take 15 + 16 = 31 bytes, so the size is 63 and the whole tag 95. The footer also
  // starts at 63, because the header left out of the size is as long as the footer.
  const uint32_t size = static_cast<uint32_t>(good.size() - 32);
  const Bytes cases[] = {
      with(footer + 12, size + 1),                        // footer size too large
      with(footer + 12, size - 1),                        // too small
      with(12, size + 4),                                 // header disagrees with footer
      with(footer + 16, 3),                               // more items than there are
      with(footer + 16, 1),                               // fewer
      with(footer + 8, 3000),                             // unknown version
      with(footer + 20, 0xA0000000u),                     // a header where the footer is
      with(32, 5),                                        // an item longer than its place
      Bytes(good.begin() + 1, good.end()),                // a byte missing
      tagOf(items, false, 1000) /* APEv1 */ ,
  };
  // Stops before the last row, the APEv1 tag, which must parse.
  for (size_t k = 0; k + 1 < sizeof cases / sizeof cases[0]; ++k) {
    APETag tag;
    EXPECT_FALSE(parseAPETag(cases[k].data(), cases[k].size(), tag)) << "case " << k;
  }
  // An APEv1 tag has no header: its footer's has-header flag is not looked at.
  APETag v1;
  // The index is fixed, so a new refusal case must go before this row and the index must move with
  // it.
  EXPECT_TRUE(parseAPETag(cases[9].data(), cases[9].size(), v1));
  // An item key without its NUL.
  Bytes cut = tagOf({item("Title", "")}, false);
  cut.erase(cut.begin() + 13);  // the key's NUL
  // Lowers the size from 46 to 45 to match the erased byte, leaving the missing NUL as the only
  // fault. The field starts 20 bytes before the end.
  cut[cut.size() - 20] -= 1;    // the footer's size
  APETag tag;
  EXPECT_FALSE(parseAPETag(cut.data(), cut.size(), tag));
}

TEST(APETag, ItemsOfOneNameInAnyCase) {
  const Bytes bytes = tagOf({item("replaygain_track_gain", "-20.00 dB"), item("Title", "x"),
                             item("REPLAYGAIN_TRACK_GAIN", "-9.00 dB"),
                             item("Replaygain_Track_Gain", "bin", 2),
                             item("REPLAYGAIN_TRACK_GAINX", "1")},
                            true);
  APETag tag;
  ASSERT_TRUE(parseAPETag(bytes.data(), bytes.size(), tag));
  // A copy, so that the removal below starts from the five original items.
  APETag set = tag;
  // The first text item takes the value; the second text item goes; the
  // binary one and a longer key stay.
  EXPECT_EQ(setAPEItemText(set, "REPLAYGAIN_TRACK_GAIN", "+1.00 dB"), 2);
  // The rewritten item keeps its place and the spelling of its own key, not that of the argument.
  EXPECT_EQ(itemsOf(set), (std::vector<std::pair<std::string, std::string>>{
                              {"replaygain_track_gain", "+1.00 dB"},
                              {"Title", "x"},
                              {"Replaygain_Track_Gain", "bin"},
                              {"REPLAYGAIN_TRACK_GAINX", "1"}}));
  // The count is of items changed or dropped, so setting the same value again gives 0.
  EXPECT_EQ(setAPEItemText(set, "REPLAYGAIN_TRACK_GAIN", "+1.00 dB"), 0);

  APETag removed = tag;
  // Unlike setting a text, removal takes the binary item too.
  EXPECT_EQ(removeAPEItems(removed, "REPLAYGAIN_TRACK_GAIN"), 3);
  EXPECT_EQ(itemsOf(removed), (std::vector<std::pair<std::string, std::string>>{
                                  {"Title", "x"}, {"REPLAYGAIN_TRACK_GAINX", "1"}}));
  const Bytes rendered = renderAPETag(removed);
  EXPECT_EQ(rendered, tagOf({item("Title", "x"), item("REPLAYGAIN_TRACK_GAINX", "1")}, true));

  APETag empty = removed;
  removeAPEItems(empty, "Title");
  removeAPEItems(empty, "replaygain_track_gainx");
  // With no items left nothing is rendered, not even a bare header and footer.
  EXPECT_TRUE(renderAPETag(empty).empty());
}

}  // namespace
