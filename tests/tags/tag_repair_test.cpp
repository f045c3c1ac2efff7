/*
 * Builds small ID3v2 tags byte by byte, hands them to repairRefusedTag and checks the outcome:
 * whether the tag is accounted for, and if so which frames the rebuilt tag holds, which were left
 * out as empty and which were carried with their body unchanged. The frame builders feed tagOf, so
 * a test can give a frame a size or flags its body does not bear out. The case table runs through
 * one loop, which offers the bytes after the tag only when the first call asks for them, then
 * parses the rebuilt bytes with libid3tag. Further tests cover undoing ID3v2.3 encodings and the
 * request for following bytes.
 */
#include "tags/tag_repair.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "support/tag_test_support.h"

namespace {

using tag_test::bigEndian;
using tag_test::synchsafe;

// A size of zero or more replaces the body's own length in the header, so 24 with a four-byte body
// claims 20 bytes that are not there. The default of -1 keeps the true length.
std::string frame24(const char* id, const std::string& body, unsigned flags = 0,
                    long size = -1) {
  return std::string(id, 4) + synchsafe(size < 0 ? body.size() : static_cast<size_t>(size)) +
         bigEndian(flags, 2) + body;
}

// The ID3v2.3 size is a plain 32-bit number, unlike the 7-bit groups of ID3v2.4. Four characters
// are read from id, so a three-letter ID3v2.2 name fills the fourth place with a zero byte.
std::string frame23(const char* id, const std::string& body, unsigned flags = 0) {
  return std::string(id, 4) + bigEndian(body.size(), 4) + bigEndian(flags, 2) + body;
}

// ID3v2.2 frame headers are six bytes: a three-character id and a three-byte size, with no flags.
std::string frame22(const char* id, const std::string& body) {
  return std::string(id, 3) + bigEndian(body.size(), 3) + body;
}

// Padding is counted in the tag size, the ten-byte header is not. The version lands in byte 3 and
// the flags in byte 5, where the tests look for them later.
std::string tagOf(int version, const std::string& frames, size_t padding = 0, unsigned flags = 0) {
  const std::string body = frames + std::string(padding, '\0');
  return "ID3" + std::string(1, static_cast<char>(version)) + std::string(1, '\0') +
         std::string(1, static_cast<char>(flags)) + synchsafe(body.size()) + body;
}

// Just the zlib stream, with no length in front; callers add one where the frame needs it. The
// buffer starts at zlib's worst-case bound and compress lowers length to the bytes written, so the
// rest is cut off.
std::string compressed(const std::string& text) {
  std::vector<unsigned char> out(compressBound(text.size()));
  uLongf length = out.size();
  compress(out.data(), &length, reinterpret_cast<const Bytef*>(text.data()), text.size());
  return std::string(out.begin(), out.begin() + length);
}

// The length is given by hand because the body starts with a zero encoding byte, at which a plain
// C string would end: 1 + 5 letters is 6.
const std::string kTitle = frame24("TIT2", std::string("\0Title", 6));
// A CTOC body of 29 bytes: ten for the element id, flags, entry count and one child id, then an
// embedded TIT2 of 10 + 9 = 19. The cases below add that 19 again and so claim 48. The literal is
// split so that the c of ch1 is not read as part of the hex escape.
const std::string kChapterToc = std::string("toc\0\x03\x01" "ch1\0", 10) +
                                frame24("TIT2", std::string("\0Contents", 9));

// The frames of a tag as "ID:body", walked by ID3v2.4 rules.
std::vector<std::string> frames(const std::vector<unsigned char>& tag) {
  std::vector<std::string> out;
  size_t at = 10;
  // A zero where an id would start means padding, which ends the walk.
  while (at + 10 <= tag.size() && tag[at] != 0) {
    // Each size byte gives seven bits: 201 is stored as 00 00 01 49 and read back as 128 + 73.
    const size_t size = (size_t{tag[at + 4]} << 21) | (size_t{tag[at + 5]} << 14) |
                        (size_t{tag[at + 6]} << 7) | tag[at + 7];
    out.push_back(std::string(tag.begin() + at, tag.begin() + at + 4) + ":" +
                  std::string(tag.begin() + at + 10, tag.begin() + at + 10 + size));
    at += 10 + size;
  }
  return out;
}

struct Case {
  const char* name;
  std::string tag;
  std::string after;  // bytes of the file after the tag
  bool accounted;
  std::vector<std::string> rebuilt;  // the frames of the rebuilt ID3v2.4 tag
  std::vector<std::string> empty_ids;
  std::vector<std::string> carried;  // ids carried as their body stands
};

// In ID3v2.4 frame flags 0x0008 marks compression, 0x0001 a data length indicator and 0x0040 a
// group byte. The TPE1 cases claim 24 bytes for a 4-byte body, so 20 must come from after the tag:
// zeros are accepted there, an MPEG audio header is not. The case of plain sizes uses 201 because
// below 128 a plain and a synchsafe number look the same.
const Case kCases[] = {
    {"compression without the data length indicator is inflated",
     tagOf(4, kTitle + frame24("XFOO", compressed("some data"), 0x0008)), "", true,
     {"TIT2:" + std::string("\0Title", 6), "XFOO:some data"}, {}, {}},
    {"a POPM without its rating is carried as it stands",
     tagOf(4, kTitle + frame24("POPM", std::string("a@b\0", 4)), 20), "", true,
     {"TIT2:" + std::string("\0Title", 6), "POPM:" + std::string("a@b\0", 4)}, {}, {"POPM"}},
    {"the last frame running past the tag into zero bytes",
     tagOf(4, kTitle + frame24("TPE1", std::string("\0art", 4), 0, 24)), std::string(40, '\0'),
     true, {"TIT2:" + std::string("\0Title", 6), "TPE1:" + std::string("\0art", 4)}, {}, {}},
    {"the last frame running past the tag into audio",
     tagOf(4, kTitle + frame24("TPE1", std::string("\0art", 4), 0, 24)),
     std::string("\xff\xfb\x90\x64") + std::string(36, '\0'), false, {}, {}, {}},
    {"a CTOC whose size counts its description twice",
     tagOf(4, kTitle + frame24("CTOC", kChapterToc, 0, kChapterToc.size() + 19)), "\xff\xfb", true,
     {"TIT2:" + std::string("\0Title", 6), "CTOC:" + kChapterToc}, {}, {}},
    {"a CTOC running past the tag whose embedded frame does not end with it",
     tagOf(4, kTitle + frame24("CTOC", kChapterToc.substr(0, kChapterToc.size() - 2), 0,
                               kChapterToc.size() + 19)),
     "\xff\xfb", false, {}, {}, {}},
    {"frames with no body are left out",
     tagOf(4, kTitle + frame24("TXXX", "") + frame24("TALB", std::string("\0A", 2)) +
                  frame24("XFOO", "", 0x0040)),
     "", true, {"TIT2:" + std::string("\0Title", 6), "TALB:" + std::string("\0A", 2)},
     {"TXXX", "XFOO"}, {}},
    {"compressed data that does not inflate",
     tagOf(4, kTitle + frame24("XFOO", synchsafe(4) + "data", 0x0009)), "", false, {}, {}, {}},
    {"a frame header cut short", tagOf(4, kTitle + "TPE"), "", false, {}, {}, {}},
    {"an id that is not capital letters and digits",
     tagOf(4, kTitle + frame24("tpe1", std::string("\0a", 2))), "", false, {}, {}, {}},
    {"bytes after the last frame that are not padding",
     tagOf(4, kTitle + std::string("\0\0junk", 6)), "", false, {}, {}, {}},
    {"a TXXX that does not parse is not carried as it stands",
     tagOf(4, kTitle + frame24("TXXX", std::string("\x07", 1))), "", false, {}, {}, {}},
    {"an ID3v2.3 frame libid3tag does not parse keeps its id",
     tagOf(3, frame23("TIT2", std::string("\0T", 2)) + frame23("POPM", "a@b")), "", true,
     {}, {}, {"POPM"}},
    {"an ID3v2.3 frame that does not parse and has no ID3v2.4 id to be carried under",
     tagOf(3, frame23("TYER", "") + frame23("TIT2", std::string("\0T", 2)) +
                  frame23("IPLS", "\x07" "abc")),
     "", false, {}, {}, {}},
    {"an ID3v2.3 tag: an empty year left out, the rest as it was",
     tagOf(3, frame23("TYER", "") + frame23("TIT2", std::string("\0T", 2)) +
                  frame23("TYER", std::string("\x07", 1))),
     "", true, {}, {"TYER"}, {}},
    {"an ID3v2.2 name in an ID3v2.3 tag becomes its ID3v2.3 frame",
     tagOf(3, frame23("TT2\0", std::string("\0Title", 6)) +
                  frame23("COM\0", std::string("\0engd\0text", 11))),
     "", true, {}, {}, {}},
    {"an ID3v2.2 picture name in an ID3v2.3 tag",
     tagOf(3, frame23("PIC\0", std::string("\0PNG\x03\0data", 10))), "", false, {}, {}, {}},
    {"ID3v2.4 sizes stored as plain numbers",
     tagOf(4, std::string("TPE1") + bigEndian(201, 4) + std::string(2, '\0') +
                  std::string(1, '\0') + std::string(200, 'x') + kTitle),
     "", true,
     {"TPE1:" + std::string(1, '\0') + std::string(200, 'x'), "TIT2:" + std::string("\0Title", 6)},
     {}, {}},
    {"an ID3v2.2 frame that does not parse",
     tagOf(2, frame22("TT2", std::string("\0T", 2)) + frame22("POP", "a@b")), "", false, {}, {},
     {}},
};

TEST(RepairRefusedTag, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> tag(c.tag.begin(), c.tag.end());
    const std::vector<unsigned char> after(c.after.begin(), c.after.end());
    RepairedTag repaired;
    bool accounted = repairRefusedTag(tag.data(), tag.size(), nullptr, 0, repaired);
    // A second try is made only if the case supplies as many bytes as were asked for; otherwise,
    // as with an empty after, the first answer stands.
    if (!accounted && repaired.needs_after > 0 && repaired.needs_after <= after.size()) {
      accounted = repairRefusedTag(tag.data(), tag.size(), after.data(), after.size(), repaired);
    }
    ASSERT_EQ(accounted, c.accounted);
    if (!accounted) continue;
    EXPECT_EQ(repaired.bytes.size(), tag.size());  // the old size: the frames fit
    EXPECT_EQ(repaired.empty_ids, c.empty_ids);
    std::vector<std::string> carried;
    for (const RepairedTag::Carried& k : repaired.carried) carried.push_back(k.id);
    EXPECT_EQ(carried, c.carried);

    tag_test::Tag parsed(id3_tag_parse(repaired.bytes.data(), repaired.bytes.size()));
    ASSERT_TRUE(parsed);
    // Ids are restored on the parsed tag before they are compared. The index picks the frame in
    // libid3tag's list, while at is the offset of the same id in the rebuilt bytes, so both views
    // have to agree.
    ASSERT_TRUE(restoreCarriedIds(parsed.get(), repaired));
    for (const RepairedTag::Carried& k : repaired.carried) {
      EXPECT_EQ(std::string(parsed->frames[k.index]->id), k.id);
      EXPECT_EQ(std::string(repaired.bytes.begin() + k.at, repaired.bytes.begin() + k.at + 4),
                k.id);
    }
    if (c.tag[3] == 4) {
      EXPECT_EQ(frames(repaired.bytes), c.rebuilt);
    }
  }
}

// An unsynchronised ID3v2.3 tag with a compressed frame and an empty one:
// the rebuilt tag holds the frame plain and is not unsynchronised.
TEST(RepairRefusedTag, ID3v23EncodingsAreUndone) {
  // 0xff followed by 0xe0 looks like an MPEG sync, the pattern unsynchronisation exists to break
  // up.
  const std::string title = std::string("\x00T\xff\xe0tle", 7);
  // Flag 0x0080 is compression in ID3v2.3, where the four-byte inflated size comes ahead of the
  // zlib data.
  const std::string frames_bytes =
      frame23("TIT2", bigEndian(title.size(), 4) + compressed(title), 0x0080) +
      frame23("TXXX", "");
  std::string unsynchronised;
  // The frame sizes were set before this step, so they do not count the inserted zeros, while the
  // tag size from tagOf does.
  for (char c : frames_bytes) {
    unsynchronised += c;
    if (c == '\xff') unsynchronised += '\0';
  }
  const std::string bytes = tagOf(3, unsynchronised, 8, 0x80);
  RepairedTag repaired;
  ASSERT_TRUE(repairRefusedTag(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                               nullptr, 0, repaired));
  EXPECT_EQ(repaired.empty_ids, std::vector<std::string>{"TXXX"});
  EXPECT_EQ(repaired.bytes[5], 0);  // no tag flags
  // Only this prefix is compared. The tag size in it still covers the whole old length, although
  // the plain frame needs less.
  const std::string expected = "ID3\x03" + std::string(2, '\0') +
                               synchsafe(bytes.size() - 10) + frame23("TIT2", title);
  ASSERT_GE(repaired.bytes.size(), expected.size());
  EXPECT_EQ(std::string(repaired.bytes.begin(), repaired.bytes.begin() + expected.size()),
            expected);
  EXPECT_EQ(repaired.bytes.size(), bytes.size());
}

// TPE1 claims 24 bytes and has 4, so 20 are wanted. Handing over 19 gives 20 again: needs_after
// counts from the end of the tag, not from what was already supplied.
TEST(RepairRefusedTag, AskForTheBytesAfterTheTagAFrameClaims) {
  const std::string bytes = tagOf(4, kTitle + frame24("TPE1", std::string("\0art", 4), 0, 24));
  RepairedTag repaired;
  EXPECT_FALSE(repairRefusedTag(reinterpret_cast<const unsigned char*>(bytes.data()),
                                bytes.size(), nullptr, 0, repaired));
  EXPECT_EQ(repaired.needs_after, 20u);
  const std::string short_after(19, '\0');
  EXPECT_FALSE(repairRefusedTag(reinterpret_cast<const unsigned char*>(bytes.data()),
                                bytes.size(),
                                reinterpret_cast<const unsigned char*>(short_after.data()),
                                short_after.size(), repaired));
  EXPECT_EQ(repaired.needs_after, 20u);
}

}  // namespace
