// The raw-frame reader on hand-made tags, and the value carry built on it:
// each old frame must render, after the carry, with exactly the body the
// old tag held (or libid3tag's documented normalisation of it).
#include "tags/raw_frames.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "support/tag_test_support.h"
#include "tags/value_carry.h"

namespace {

using TagPtr = tag_test::Tag;
using tag_test::bigEndian;
using tag_test::synchsafe;

// The explicit count keeps embedded NULs, which a plain const char* conversion would stop at. A
// count one above the characters written takes in the literal's own terminator, so such a body
// ends in NUL.
std::string S(const char* bytes, size_t n) { return std::string(bytes, n); }

// Writes the frame header in each version's layout. ID3v2.2 has a three-byte size and no flags, so
// the flags argument is ignored there; ID3v2.3 has a plain four-byte size and ID3v2.4 a synchsafe
// one. The size counts the bytes as stored, so callers apply compression, prefixes and
// unsynchronisation before calling.
std::string frame(int version, const char* id, const std::string& stored, unsigned flags = 0) {
  if (version == 2) return S(id, 3) + bigEndian(stored.size(), 3) + stored;
  return S(id, 4) + (version == 3 ? bigEndian(stored.size(), 4) : synchsafe(stored.size())) +
         bigEndian(flags, 2) + stored;
}

// Puts 00 after every FF, whatever follows it: FF 00 E0 becomes FF 00 00 E0. A reader that drops
// one 00 after each FF gets the input back.
std::string unsynchronise(const std::string& bytes) {
  std::string out;
  for (char c : bytes) out += c == '\xff' ? S("\xff\0", 2) : std::string(1, c);
  return out;
}

std::string deflated(const std::string& bytes) {
  // compressBound gives the worst case, so the buffer has to be cut to the size compress writes
  // back; otherwise trailing zeros would count towards the frame's stored size.
  uLongf size = compressBound(bytes.size());
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(&out[0]), &size,
           reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
  out.resize(size);
  return out;
}

// Builds the ten-byte tag header and the body. The header's size is taken after unsynchronisation,
// so it counts stored bytes. Only tags before ID3v2.4 are unsynchronised as a whole here, extended
// header included; with version 4 the 0x80 flag is only written down, and the caller must
// unsynchronise the frame bodies itself.
std::string tagBytes(int version, const std::string& frames, unsigned flags = 0,
                     const std::string& extended = "") {
  std::string body = extended + frames;
  if ((flags & 0x80) && version < 4) body = unsynchronise(body);
  return "ID3" + std::string(1, static_cast<char>(version)) + S("\0", 1) +
         std::string(1, static_cast<char>(flags)) + synchsafe(body.size()) + body;
}

// The tag is returned even when reading fails, so check ok before looking at its frames.
RawTag readTag(const std::string& bytes, bool& ok) {
  RawTag tag;
  ok = readRawFrames(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), tag);
  return tag;
}

std::string bodyOf(const RawFrame& frame) { return std::string(frame.body.begin(), frame.body.end()); }

// The 14th byte is the literal's terminator. With its single FF, the text grows to 15 bytes when
// unsynchronised.
const std::string kText = S("\0Artists\0A\xff\x00\xe0", 14);  // a TXXX body with FF 00 and FF E0

TEST(RawFrames, FrameEncodingsAreUndone) {
  const std::string plain = S("\0d\0one\0two", 11);
  struct Case {
    const char* name;
    std::string tag;
    std::string id;
    // Expected in the ID3v2.4 layout whatever the source version: the ID3v2.3 flags 0x8000, 0x0080
    // and 0x0020 come back as 0x4000, 0x0008 and 0x0040. Unsynchronisation announced only by the
    // tag header leaves the frame's flags at 0.
    unsigned flags;
    std::string body;
  };
  // Where encodings combine, the body is deflated first and unsynchronised last, so the reader has
  // to undo them in the opposite order. The extended headers count differently: the ID3v2.4 size
  // of 6 includes its own four bytes (4 + 2), while the ID3v2.3 size of 6 leaves them out (2 flag
  // bytes + 4 of padding size).
  const Case cases[] = {
      {"v2.4 plain", tagBytes(4, frame(4, "TXXX", plain)), "TXXX", 0, plain},
      {"v2.4 unsynchronised frame", tagBytes(4, frame(4, "TXXX", unsynchronise(kText), 0x0002)),
       "TXXX", 0x0002, kText},
      {"v2.4 data length indicator",
       tagBytes(4, frame(4, "TXXX", synchsafe(plain.size()) + plain, 0x0001)), "TXXX", 0x0001,
       plain},
      {"v2.4 compressed",
       tagBytes(4, frame(4, "TXXX", synchsafe(plain.size()) + deflated(plain), 0x0009)), "TXXX",
       0x0009, plain},
      {"v2.4 compressed and unsynchronised",
       tagBytes(4, frame(4, "TXXX", synchsafe(kText.size()) + unsynchronise(deflated(kText)),
                         0x000b)),
       "TXXX", 0x000b, kText},
      {"v2.4 grouped", tagBytes(4, frame(4, "TXXX", "\x07" + plain, 0x0040)), "TXXX", 0x0040,
       plain},
      {"v2.4 tag header saying every frame is unsynchronised",
       tagBytes(4, frame(4, "TXXX", unsynchronise(kText)), 0x80), "TXXX", 0, kText},
      {"v2.4 unsynchronised tag and frame",
       tagBytes(4, frame(4, "TXXX", unsynchronise(kText), 0x0002), 0x80), "TXXX", 0x0002, kText},
      {"v2.4 extended header",
       tagBytes(4, frame(4, "TXXX", plain), 0x40, synchsafe(6) + S("\x01\x00", 2)), "TXXX", 0,
       plain},
      {"v2.3 plain, status flags", tagBytes(3, frame(3, "TXXX", plain, 0x8000)), "TXXX", 0x4000,
       plain},
      {"v2.3 compressed",
       tagBytes(3, frame(3, "TXXX", bigEndian(plain.size(), 4) + deflated(plain), 0x0080)), "TXXX",
       0x0008, plain},
      {"v2.3 grouped", tagBytes(3, frame(3, "TXXX", "\x07" + plain, 0x0020)), "TXXX", 0x0040,
       plain},
      {"v2.3 unsynchronised tag", tagBytes(3, frame(3, "TXXX", kText), 0x80), "TXXX", 0, kText},
      {"v2.3 extended header with padding",
       tagBytes(3, frame(3, "TXXX", plain) + std::string(20, '\0'), 0x40,
                bigEndian(6, 4) + S("\0\0", 2) + bigEndian(20, 4)),
       "TXXX", 0, plain},
      {"v2.2", tagBytes(2, frame(2, "TXX", plain)), "TXX", 0, plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = false;
    const RawTag tag = readTag(c.tag, ok);
    ASSERT_TRUE(ok);
    // This must be an ASSERT, because the checks below index the first frame.
    ASSERT_EQ(tag.frames.size(), 1u);
    EXPECT_EQ(tag.frames[0].id, c.id);
    EXPECT_EQ(tag.frames[0].flags, c.flags);
    EXPECT_TRUE(tag.frames[0].decoded);
    EXPECT_EQ(bodyOf(tag.frames[0]), c.body);
  }
}

// Separates two outcomes. A frame that is intact but encrypted or marked with an unknown flag is
// still listed, with decoded false, and the tag reads successfully. Sizes that don't fit, a broken
// zlib stream or a compressed ID3v2.2 tag make the whole read fail.
TEST(RawFrames, UndecodableFramesAndBrokenTags) {
  const std::string plain = S("\0d\0v", 5);
  struct Case {
    const char* name;
    std::string tag;
    bool read;
    // Compared only when read is true; in the failing cases it is a filler.
    bool decoded;
  };
  // The cut-off cases differ in which size is wrong. In "frame beyond the tag" the tag size is
  // right, but the frame claims 5 bytes and 2 remain after its header. In the last case the tag
  // header claims 15 bytes and only 5 follow it. "inflated size wrong" states 9 bytes for a stream
  // that inflates to 5.
  const Case cases[] = {
      {"v2.4 encrypted", tagBytes(4, frame(4, "TXXX", "\x80" + plain, 0x0004)), true, false},
      {"v2.4 unknown format flag", tagBytes(4, frame(4, "TXXX", plain, 0x0010)), true, false},
      {"v2.3 unknown format flag", tagBytes(3, frame(3, "TXXX", plain, 0x0001)), true, false},
      {"frame beyond the tag", tagBytes(4, frame(4, "TXXX", plain).substr(0, 12)), false, false},
      {"v2.4 compressed without a length", tagBytes(4, frame(4, "TXXX", deflated(plain), 0x0008)),
       false, false},
      {"bad zlib stream", tagBytes(4, frame(4, "TXXX", synchsafe(5) + "nozlib", 0x0009)), false,
       false},
      {"inflated size wrong",
       tagBytes(4, frame(4, "TXXX", synchsafe(9) + deflated(plain), 0x0009)), false, false},
      {"v2.2 compression flag", tagBytes(2, frame(2, "TXX", plain), 0x40), false, false},
      {"tag larger than its bytes", tagBytes(4, frame(4, "TXXX", plain)).substr(0, 15), false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = false;
    const RawTag tag = readTag(c.tag, ok);
    EXPECT_EQ(ok, c.read);
    if (ok) {
      ASSERT_EQ(tag.frames.size(), 1u);
      EXPECT_EQ(tag.frames[0].decoded, c.decoded);
    }
  }
}

// Zero bytes where a frame ID should start end the walk without an error, so the "junk" after the
// padding is neither reported as a frame nor makes the read fail.
TEST(RawFrames, WalkEndsAtPadding) {
  bool ok = false;
  const RawTag tag = readTag(
      tagBytes(4, frame(4, "TIT2", S("\0a", 2)) + frame(4, "TPE1", S("\0b", 2)) +
                      std::string(50, '\0') + "junk"),
      ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(tag.frames.size(), 2u);
  EXPECT_EQ(tag.frames[1].id, "TPE1");
}

// The body the first frame has in the tag rendered after the value carry.
bool carriedBody(const std::string& tag_bytes, std::string& id, std::string& body,
                 std::string& lost) {
  const std::vector<unsigned char> bytes(tag_bytes.begin(), tag_bytes.end());
  TagPtr tag(id3_tag_parse(bytes.data(), bytes.size()));
  if (!tag) return false;
  // The carry gets the parsed tag together with the original bytes. Its result is held back until
  // the end, so id and body are filled in from the rendered tag even when the carry reports a
  // loss.
  const bool carried = carryFrameValues(tag.get(), bytes, lost);
  // Clears every render option, so libid3tag adds no compression or unsynchronisation of its own.
  id3_tag_options(tag.get(), ~0, 0);
  // The first call, without a buffer, only measures; the second writes and returns the length
  // used.
  std::vector<unsigned char> rendered(id3_tag_render(tag.get(), nullptr));
  rendered.resize(id3_tag_render(tag.get(), rendered.data()));
  bool ok = false;
  // The rendered tag goes back through readRawFrames, so the bodies compared below have their
  // frame encodings undone, and a fault in the reader would show up here too.
  const RawTag raw = readTag(std::string(rendered.begin(), rendered.end()), ok);
  if (!ok || raw.frames.empty()) return false;
  id = raw.frames[0].id;
  body = bodyOf(raw.frames[0]);
  return carried;
}

TEST(ValueCarry, EveryValueRendersAsTheOldTagHeldIt) {
  // 201 bytes, above 127, so the plain and synchsafe sizes differ: 00 00 00 C9 against 00 00 01
  // 49. A chapter whose embedded frame header was copied unchanged would fail.
  const std::string chapter_title = std::string(1, '\0') + std::string(200, 'c');
  struct Case {
    const char* name;
    std::string tag;
    // The ID as rendered, so ID3v2.2's TXX and TCO are expected as TXXX and TCON.
    const char* id;
    // Some literals are split after a \x escape because the escape would otherwise swallow a
    // following hexadecimal digit, as in "\x00" "4".
    std::string body;  // as rendered after the carry
  };
  // The expected body differs from the stored one where values are normalised. A genre reference
  // loses its brackets, and a name after it is dropped only if it matches exactly: "(17)Rock"
  // gives "17", but "(17)rock" gives "17" and "rock". Trailing zeros of ID3v2.3 text are padding
  // and go, whereas an ID3v2.4 text frame ending in two NULs keeps its empty last value.
  const Case cases[] = {
      {"TXXX values", tagBytes(4, frame(4, "TXXX", S("\0Artists\0A\0B", 12))), "TXXX",
       S("\0Artists\0A\0B", 12)},
      {"TXXX UTF-16 of odd length",
       tagBytes(4, frame(4, "TXXX", S("\x01\xff\xfe" "D\0\0\0\xff\xfe" "A\0B", 12))), "TXXX",
       S("\x01\xff\xfe" "D\0\0\0\xff\xfe" "A\0B", 12)},
      {"TXXX value list ending in NUL", tagBytes(4, frame(4, "TXXX", S("\0d\0a\0b\0", 7))), "TXXX",
       S("\0d\0a\0b\0", 7)},
      {"TXXX newline", tagBytes(4, frame(4, "TXXX", S("\0d\0x\ny", 6))), "TXXX",
       S("\0d\0x\ny", 6)},
      {"text frame list ending in NUL (terminator dropped)",
       tagBytes(4, frame(4, "TIT2", S("\0a\0b\0", 5))), "TIT2", S("\0a\0b", 4)},
      {"COMM values", tagBytes(4, frame(4, "COMM", S("\0engd\0one\0two", 14))), "COMM",
       S("\0engd\0one\0two", 14)},
      {"unsynchronised frame", tagBytes(4, frame(4, "TXXX", unsynchronise(kText), 0x0002)),
       "TXXX", kText},
      {"frame of an unsynchronised tag (libid3tag reads it as stored)",
       tagBytes(4, frame(4, "TIT2", unsynchronise(S("\0T\xff\0x", 5))), 0x80), "TIT2",
       S("\0T\xff\0x", 5)},
      {"compressed frame",
       tagBytes(4, frame(4, "TXXX", synchsafe(12) + deflated(S("\0Artists\0A\0B", 12)), 0x0009)),
       "TXXX", S("\0Artists\0A\0B", 12)},
      {"ReplayGain value keeps its first value",
       tagBytes(4, frame(4, "TXXX", S("\0replaygain_track_gain\0+1.50 dB\0junk", 37))), "TXXX",
       S("\0replaygain_track_gain\0+1.50 dB", 31)},
      {"v2.3 TXXX values", tagBytes(3, frame(3, "TXXX", S("\0d\0a\0b", 6))), "TXXX",
       S("\0d\0a\0b", 6)},
      {"v2.3 TCON reference", tagBytes(3, frame(3, "TCON", S("\0(4)Eurodisco", 13))), "TCON",
       S("\x00" "4\0Eurodisco", 12)},
      {"v2.3 TCON reference followed by its own name",
       tagBytes(3, frame(3, "TCON", S("\0(3)Dance", 9))), "TCON", S("\x00" "3", 2)},
      {"v2.3 TCON values", tagBytes(3, frame(3, "TCON", S("\0Dance\0Classics\0", 16))), "TCON",
       S("\0Dance\0Classics", 15)},
      {"v2.3 TCON references and values", tagBytes(3, frame(3, "TCON", S("\0(3)\0(4)Rock", 12))),
       "TCON", S("\x00" "3\x00" "4\0Rock", 9)},
      {"v2.3 TCON reference followed by its name", tagBytes(3, frame(3, "TCON", S("\0(17)Rock", 9))),
       "TCON", S("\x00" "17", 3)},
      {"v2.3 TCON references followed by the first one's name",
       tagBytes(3, frame(3, "TCON", S("\0(3)(4)Dance", 12))), "TCON", S("\x00" "3\x00" "4", 4)},
      {"v2.3 TCON cover followed by its name",
       tagBytes(3, frame(3, "TCON", S("\0(CR)Cover", 11))), "TCON", S("\0CR", 3)},
      {"v2.3 TCON reference followed by another spelling of its name",
       tagBytes(3, frame(3, "TCON", S("\0(17)rock", 9))), "TCON", S("\x00" "17\0rock", 8)},
      {"v2.2 TCO reference followed by its name",
       tagBytes(2, frame(2, "TCO", S("\0(17)Rock", 9))), "TCON", S("\x00" "17", 3)},
      {"v2.3 TCON value with a newline", tagBytes(3, frame(3, "TCON", S("\0Dance\0a\nb", 10))),
       "TCON", S("\0Dance\0a\nb", 10)},
      {"v2.3 zero padding after the last value",
       tagBytes(3, frame(3, "TXXX", S("\0d\0a\0\0\0", 7))), "TXXX", S("\0d\0a", 4)},
      {"v2.3 genre list with zero padding",
       tagBytes(3, frame(3, "TCON", S("\0Dance\0Pop\0\0\0", 14))), "TCON",
       S("\0Dance\0Pop", 10)},
      {"v2.4 empty last value", tagBytes(4, frame(4, "TPE1", S("\0a\0\0", 4))), "TPE1",
       S("\0a\0\0", 4)},
      {"v2.4 UTF-16BE empty last value",
       tagBytes(4, frame(4, "TPE1", S("\x02\0a\0\0\0\0", 7))), "TPE1",
       S("\x02\0a\0\0\0\0", 7)},
      {"v2.2 TXX values", tagBytes(2, frame(2, "TXX", S("\0d\0a\0b", 6))), "TXXX",
       S("\0d\0a\0b", 6)},
      {"v2.3 chapter", tagBytes(3, frame(3, "CHAP", S("c1\0", 3) + std::string(16, '\x01') +
                                                        frame(3, "TIT2", chapter_title, 0x8000))),
       "CHAP",
       S("c1\0", 3) + std::string(16, '\x01') + "TIT2" + synchsafe(201) + S("\x40\0", 2) +
           chapter_title},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id, body, lost;
    EXPECT_TRUE(carriedBody(c.tag, id, body, lost)) << lost;
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(body, c.body);
  }
}

// A false result could also come from a failed parse or an empty render; lost being exactly "CHAP"
// ties it to the carry and shows that the TPE1 frame beside it was not reported.
TEST(ValueCarry, EmbeddedFramesThatCannotBeRewrittenAreLost) {
  const std::string sub = frame(3, "TIT2", S("\0x", 2), 0x0020);  // grouped
  const std::string tag = tagBytes(3, frame(3, "TPE1", S("\0a", 2)) +
                                          frame(3, "CHAP", S("c1\0", 3) + std::string(16, '\0') + sub));
  std::string id, body, lost;
  EXPECT_FALSE(carriedBody(tag, id, body, lost));
  EXPECT_EQ(lost, "CHAP");
}

// libid3tag renders an encrypted frame as stored; one that an ID3v2.3 tag
// also compressed keeps the inflated size it stated, which ID3v2.4 needs.
TEST(ValueCarry, EncryptedCompressedFrameKeepsItsInflatedSize) {
  // Four bytes of inflated size and one encryption method byte precede the data; neither belongs
  // to the body expected below.
  const std::string stored = bigEndian(40, 4) + "\x80" + "encrypted bytes";
  const std::string tag = tagBytes(3, frame(3, "TXXX", stored, 0x00c0));
  std::string id, body, lost;
  ASSERT_TRUE(carriedBody(tag, id, body, lost)) << lost;
  EXPECT_EQ(id, "TXXX");
  EXPECT_EQ(body, "encrypted bytes");
}

}  // namespace
