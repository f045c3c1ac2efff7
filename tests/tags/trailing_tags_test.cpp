/*
 * Writes files of patterned audio followed by hand-built APE, Lyrics3, ID3v2 and ID3v1 tags, and
 * checks that findTrailingStructures reports where the audio ends and what follows it. The
 * builders return whole tags, so expected offsets come from adding up their sizes. Other tests
 * look at the fields findAPETagEndingAt fills in, at tags whose stored sizes contradict each other
 * and must count as audio, and at the floor, an offset below which the search may not reach except
 * for a final ID3v1 tag.
 */
#include "tags/trailing_tags.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/handles.h"
#include "support/file_test_support.h"

namespace {

using namespace file_test;

class TrailingTagsTest : public FileTest {};

void append(Bytes& to, const Bytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

void append(Bytes& to, const std::string& text) { to.insert(to.end(), text.begin(), text.end()); }

// Least significant byte first, whatever the byte order of the host: 2000 becomes d0 07 00 00.
void littleEndian(Bytes& to, uint32_t value) {
  for (int k = 0; k < 4; ++k) to.push_back(static_cast<unsigned char>(value >> (8 * k)));
}

struct APEItem {
  std::string key;
  Bytes value;
};

// An APEv2 tag, sizes written little-endian by hand.
Bytes apeTag(const std::vector<APEItem>& items, bool header, uint32_t version = 2000) {
  Bytes body;
  for (const APEItem& item : items) {
    // An item is its value size, a flags word, the key with a closing zero, and the value, so
    // Artist with a one-byte value takes 4 + 4 + 7 + 1 = 16 bytes.
    littleEndian(body, static_cast<uint32_t>(item.value.size()));
    littleEndian(body, 0);
    append(body, item.key);
    body.push_back(0);
    append(body, item.value);
  }
  // Header and footer share one 32-byte layout: eight bytes of signature, four numbers, eight zero
  // bytes. The size counts the items and the footer but not the header, so 32 is added once even
  // when both are written.
  auto block = [&](uint32_t flags) {
    Bytes b;
    append(b, std::string("APETAGEX"));
    littleEndian(b, version);
    littleEndian(b, static_cast<uint32_t>(body.size() + 32));
    littleEndian(b, static_cast<uint32_t>(items.size()));
    littleEndian(b, flags);
    b.resize(b.size() + 8, 0);
    return b;
  };
  // The top bit says the tag has a header and goes into both blocks; 0x20000000 marks the block
  // that is itself the header.
  const uint32_t has_header = header ? 0x80000000u : 0;
  Bytes tag = header ? block(has_header | 0x20000000u) : Bytes();
  append(tag, body);
  append(tag, block(has_header));
  return tag;
}

// The five-digit number is the length of the LYR text. The six-digit one counts from LYRICSBEGIN
// up to itself, without its own digits and LYRICS200: for the text "la" it is 29 + 2 = 31, in a
// block of 46 bytes.
Bytes lyrics3v2(const std::string& text) {
  std::string block = "LYRICSBEGIN" "IND00002" "10" "LYR";
  char size[8];
  std::snprintf(size, sizeof size, "%05zu", text.size());
  block += size + text;
  std::snprintf(size, sizeof size, "%06zu", block.size());
  Bytes out;
  append(out, block + size + "LYRICS200");
  return out;
}

// An ID3v2.4 tag of one text frame, with a footer.
Bytes id3v2WithFooter() {
  const std::string frame("TIT2\0\0\0\3\0\0\3ab", 13);
  // Flag 0x10 announces the footer. The frame is 10 + 3 = 13 bytes, and below 128 a synchsafe size
  // is the same as the plain number, so one char will do.
  const std::string head = std::string("ID3\4\0\x10\0\0\0", 9) + static_cast<char>(frame.size());
  const std::string foot = "3DI" + head.substr(3);
  Bytes tag;
  append(tag, head + frame + foot);
  return tag;
}

// The fixed 128 bytes of an ID3v1 tag, zero apart from the TAG mark.
Bytes id3v1() {
  Bytes tag(128, 0);
  std::memcpy(tag.data(), "TAG", 3);
  return tag;
}

TEST_F(TrailingTagsTest, FindsEveryStructureInFileOrder) {
  const Bytes audio = pattern(5000, 3);
  const Bytes cover = pattern(70000, 9);
  const Bytes ape = apeTag({{"Artist", {'x'}}, {"Cover Art (Front)", cover}}, true);
  const Bytes ape_v1 = apeTag({{"Title", {'y', 'z'}}}, false, 1000);
  const Bytes lyrics = lyrics3v2("[00:01]la");
  const Bytes appended = id3v2WithFooter();
  Bytes lyrics1;
  append(lyrics1, std::string("LYRICSBEGIN" "la la" "LYRICSEND"));
  // Points at the byte strings of this test, which have to outlive the cases.
  struct Part {
    const Bytes* bytes;
    TrailingKind kind;
  };
  const Bytes v1 = id3v1();
  // The last layout puts an ID3v1 tag ahead of an APE tag, so it must be found although it does
  // not end the file.
  const std::vector<std::vector<Part>> cases = {
      {},
      {{&v1, TrailingKind::kID3v1}},
      {{&ape, TrailingKind::kAPEv2}},
      {{&ape, TrailingKind::kAPEv2}, {&lyrics, TrailingKind::kLyrics3v2}, {&v1, TrailingKind::kID3v1}},
      {{&lyrics, TrailingKind::kLyrics3v2}, {&appended, TrailingKind::kID3v2},
       {&ape_v1, TrailingKind::kAPEv2}, {&v1, TrailingKind::kID3v1}},
      {{&appended, TrailingKind::kID3v2}, {&lyrics1, TrailingKind::kLyrics3v1},
       {&v1, TrailingKind::kID3v1}},
      {{&v1, TrailingKind::kID3v1}, {&ape, TrailingKind::kAPEv2}},
  };
  int n = 0;
  for (const auto& parts : cases) {
    Bytes file = audio;
    for (const Part& part : parts) append(file, *part.bytes);
    // n goes up here, so the messages below count from one: case 1 is t0.mp3.
    const std::string path = makeFile("t" + std::to_string(n++) + ".mp3", file);
    FileDescriptor fd(::open(path.c_str(), O_RDONLY));
    ASSERT_TRUE(fd.valid());
    const TrailingLayout layout = findTrailingStructures(fd.get(), file.size(), 0);
    EXPECT_EQ(layout.audio_end, audio.size()) << "case " << n;
    ASSERT_EQ(layout.structures.size(), parts.size()) << "case " << n;
    // Parts must follow each other without a gap from the end of the audio.
    uint64_t at = audio.size();
    for (size_t k = 0; k < parts.size(); ++k) {
      EXPECT_EQ(layout.structures[k].kind, parts[k].kind) << "case " << n << " part " << k;
      EXPECT_EQ(layout.structures[k].offset, at) << "case " << n << " part " << k;
      EXPECT_EQ(layout.structures[k].size, parts[k].bytes->size()) << "case " << n << " part " << k;
      at += parts[k].bytes->size();
    }
  }
}

TEST_F(TrailingTagsTest, APELocationDescribesTheTag) {
  const Bytes audio = pattern(3000, 4);
  // Items of 16, 16 and 14 bytes plus two 32-byte blocks make 110, so the tag runs from 3000 to
  // 3110 and its footer starts at 3078.
  const Bytes ape = apeTag({{"Artist", {'x'}}, {"Album", {'a', 'b'}}, {"Year", {'1'}}}, true);
  Bytes file = audio;
  append(file, ape);
  append(file, id3v1());
  const std::string path = makeFile("ape.mp3", file);
  FileDescriptor fd(::open(path.c_str(), O_RDONLY));
  APETagLocation location;
  ASSERT_TRUE(findAPETagEndingAt(fd.get(), file.size() - 128, 0, location));
  EXPECT_EQ(location.offset, audio.size());
  EXPECT_EQ(location.size, ape.size());
  EXPECT_EQ(location.items_offset, audio.size() + 32);
  EXPECT_EQ(location.footer_offset, audio.size() + ape.size() - 32);
  EXPECT_EQ(location.version, 2000u);
  EXPECT_EQ(location.item_count, 3u);
  // These are the footer's flags; the header block has 0x20000000 set as well.
  EXPECT_EQ(location.flags, 0x80000000u);
  EXPECT_TRUE(location.has_header);
  // Not where the footer does not end, nor reaching below the floor.
  EXPECT_FALSE(findAPETagEndingAt(fd.get(), file.size(), 0, location));
  EXPECT_FALSE(findAPETagEndingAt(fd.get(), file.size() - 128, audio.size() + 1, location));
}

TEST_F(TrailingTagsTest, StructuresWhoseSizesDisagreeAreAudio) {
  const Bytes audio = pattern(4000, 5);
  const Bytes good = apeTag({{"Artist", {'x'}}, {"Title", {'t'}}}, true);
  // Takes the bytes by value, so each case damages its own copy of the good tag in one field.
  auto patched = [](Bytes bytes, size_t at, uint32_t value) {
    for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<unsigned char>(value >> (8 * k));
    return bytes;
  };
  const size_t footer = good.size() - 32;
  Bytes bad_lyrics = lyrics3v2("la la");
  // LYRICS200 fills the last nine bytes, so this is the final digit of the size: 000034 becomes
  // 000039.
  bad_lyrics[bad_lyrics.size() - 10] = '9';  // the six-digit size, one off
  Bytes bad_footer = id3v2WithFooter();
  bad_footer[bad_footer.size() - 1] ^= 1;  // footer size differs from the header's
  // The good tag has two items in 31 bytes. Its header holds 31 + 32 = 63, and the patched 95
  // counts the header too.
  const std::vector<Bytes> cases = {
      patched(good, footer + 16, 3),                  // item count
      patched(good, footer + 12, 1000000),            // size beyond the file
      patched(good, 12, static_cast<uint32_t>(good.size())),  // header size
      patched(good, footer + 8, 3000),                // version
      patched(good, 32, 200),                         // an item's value size
      bad_lyrics,
      bad_footer,
  };
  int n = 0;
  for (const Bytes& trailer : cases) {
    Bytes file = audio;
    append(file, trailer);
    append(file, id3v1());
    const std::string path = makeFile("bad" + std::to_string(n++) + ".mp3", file);
    FileDescriptor fd(::open(path.c_str(), O_RDONLY));
    const TrailingLayout layout = findTrailingStructures(fd.get(), file.size(), 0);
    // The damaged tag stays in front of audio_end, while the ID3v1 tag after it is still found.
    EXPECT_EQ(layout.audio_end, file.size() - 128) << "case " << n;
    ASSERT_EQ(layout.structures.size(), 1u) << "case " << n;
    EXPECT_EQ(layout.structures[0].kind, TrailingKind::kID3v1);
  }
}

// The file is 46 bytes of Lyrics3 and a 128-byte ID3v1 tag, with no audio. A floor of 1 already
// cuts into the lyrics, so they are not taken off; a floor of 0 admits them and the audio ends at
// 0.
TEST_F(TrailingTagsTest, NothingBeforeTheFloorButTheLastID3v1Tag) {
  Bytes file = lyrics3v2("la");
  append(file, id3v1());
  const std::string path = makeFile("floor.mp3", file);
  FileDescriptor fd(::open(path.c_str(), O_RDONLY));
  // The ID3v1 tag counts even inside the ID3v2 tag, as the probe has it.
  TrailingLayout layout = findTrailingStructures(fd.get(), file.size(), file.size());
  EXPECT_EQ(layout.audio_end, file.size() - 128);
  EXPECT_EQ(layout.structures.size(), 1u);
  layout = findTrailingStructures(fd.get(), file.size(), 1);
  EXPECT_EQ(layout.audio_end, file.size() - 128);
  layout = findTrailingStructures(fd.get(), file.size(), 0);
  EXPECT_EQ(layout.audio_end, 0u);
  EXPECT_EQ(layout.structures.size(), 2u);
}

}  // namespace
