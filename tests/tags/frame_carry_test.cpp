#include "tags/frame_carry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

struct TagDeleter {
  void operator()(id3_tag* tag) const { id3_tag_delete(tag); }
};
using TagPtr = std::unique_ptr<id3_tag, TagDeleter>;

// ---- Raw ID3v2.2 and ID3v2.3 tags, so that every frame under test comes
// from libid3tag's parser as it would from a file.

std::string bigEndian(size_t n, int bytes) {
  std::string out(bytes, '\0');
  for (int i = bytes - 1; i >= 0; --i, n >>= 8) out[i] = static_cast<char>(n & 0xff);
  return out;
}

std::string synchsafe(size_t n) {
  std::string out(4, '\0');
  for (int i = 3; i >= 0; --i, n >>= 7) out[i] = static_cast<char>(n & 0x7f);
  return out;
}

std::string frame22(const char* id, const std::string& body) {
  return std::string(id, 3) + bigEndian(body.size(), 3) + body;
}

std::string frame23(const char* id, const std::string& body, unsigned flags = 0) {
  return std::string(id, 4) + bigEndian(body.size(), 4) + bigEndian(flags, 2) + body;
}

// A text body in ISO-8859-1, and in UTF-16 with a little-endian byte order mark.
std::string text(const std::string& s) { return std::string(1, '\0') + s; }
std::string text16(const std::string& s) {
  std::string out = "\x01\xff\xfe";
  for (char c : s) out += std::string(1, c) + std::string(1, '\0');
  return out;
}

TagPtr parseTag(int version, const std::vector<std::string>& frames) {
  std::string body;
  for (const std::string& frame : frames) body += frame;
  const std::string bytes =
      "ID3" + std::string(1, static_cast<char>(version)) + std::string(2, '\0') +
      synchsafe(body.size()) + body;
  return TagPtr(id3_tag_parse(reinterpret_cast<const id3_byte_t*>(bytes.data()), bytes.size()));
}

std::string latin1(const id3_ucs4_t* s) {
  std::unique_ptr<id3_latin1_t, decltype(&std::free)> copy(id3_ucs4_latin1duplicate(s),
                                                           &std::free);
  return reinterpret_cast<const char*>(copy.get());
}

// A frame as "ID raw:bytes" (kept undecoded), "ID encoding:text/text" (text
// frames), "ID bin:bytes" (one binary field) or "ID" (anything else).
std::string describe(const id3_frame* frame) {
  std::string out = frame->id;
  if (frame->encoded != nullptr) {
    return out + " raw:" +
           std::string(reinterpret_cast<const char*>(frame->encoded), frame->encoded_length);
  }
  const id3_field* first = id3_frame_field(frame, 0);
  const id3_field* second = id3_frame_field(frame, 1);
  if (first != nullptr && id3_field_type(first) == ID3_FIELD_TYPE_TEXTENCODING &&
      second != nullptr && id3_field_type(second) == ID3_FIELD_TYPE_STRINGLIST) {
    out += " " + std::to_string(id3_field_gettextencoding(first)) + ":";
    for (unsigned k = 0; k < id3_field_getnstrings(second); ++k) {
      out += (k ? "/" : "") + latin1(id3_field_getstrings(second, k));
    }
  } else if (first != nullptr && second == nullptr &&
             id3_field_type(first) == ID3_FIELD_TYPE_BINARYDATA) {
    id3_length_t length = 0;
    const id3_byte_t* data = id3_field_getbinarydata(first, &length);
    out += " bin:" + std::string(reinterpret_cast<const char*>(data), length);
  }
  return out;
}

// The frames of the tag as libid3tag renders it and parses it back.
std::vector<std::string> renderedFrames(id3_tag* tag) {
  id3_tag_options(tag, ID3_TAG_OPTION_COMPRESSION | ID3_TAG_OPTION_CRC, 0);
  tag->paddedsize = 0;
  std::vector<id3_byte_t> bytes(id3_tag_render(tag, nullptr));
  std::vector<std::string> out;
  if (bytes.empty() || id3_tag_render(tag, bytes.data()) != bytes.size()) return out;
  TagPtr again(id3_tag_parse(bytes.data(), bytes.size()));
  for (unsigned k = 0; again && k < again->nframes; ++k) out.push_back(describe(again->frames[k]));
  return out;
}

// A v2.3 RVAD body: increment bits, 16 bits per value, right and left
// change, right and left peak.
const std::string kRvadBody = std::string("\x03\x10\x00\x10\x00\x20\x00\x00\x00\x00", 10);

struct Case {
  const char* name;
  int version;
  std::vector<std::string> frames;
  const char* lost;                   // "" when every frame is carried
  std::vector<std::string> rendered;  // checked when nothing is lost
};

const Case kCases[] = {
    {"id3v22 sort orders and compilation flag, in place",
     2,
     {frame22("TT2", text("Title")), frame22("TCP", text("1")), frame22("TST", text("Sort title")),
      frame22("TP1", text("Artist")), frame22("TSA", text("Sort album")),
      frame22("TSP", text16("Sort artist")), frame22("TS2", text("Sort aa")),
      frame22("TSC", text("Sort comp")), frame22("TAL", text("Album"))},
     "",
     {"TIT2 0:Title", "TCMP 0:1", "TSOT 0:Sort title", "TPE1 0:Artist", "TSOA 0:Sort album",
      "TSOP 1:Sort artist", "TSO2 0:Sort aa", "TSOC 0:Sort comp", "TALB 0:Album"}},
    {"id3v22 grouping and movement",
     2,
     {frame22("GP1", text("grp")), frame22("MVN", text16("mv")), frame22("MVI", text("2/3"))},
     "",
     {"GRP1 bin:" + text("grp"), "MVNM bin:" + text16("mv"), "MVIN bin:" + text("2/3")}},
    {"id3v22 year, date and time are in TDRC",
     2,
     {frame22("TYE", text("1999")), frame22("TDA", text("3112")), frame22("TIM", text("2359")),
      frame22("TT2", text("T"))},
     "",
     {"TIT2 0:T", "TDRC 0:1999-12-31T23:59"}},
    {"id3v22 time without a date is not in TDRC",
     2,
     {frame22("TYE", text("1999")), frame22("TIM", text("2359"))},
     "TIM",
     {}},
    {"id3v22 date without a year gives no TDRC",
     2,
     {frame22("TDA", text("3112")), frame22("TT2", text("T"))},
     "TDA",
     {}},
    {"id3v22 frames with no ID3v2.4 form",
     2,
     {frame22("RVA", kRvadBody.substr(0, 6)),
      frame22("EQU", std::string("\x10\x80\x10\x00\x10", 5)), frame22("TRD", text("Dec 31")),
      frame22("TSI", text("1234")), frame22("CRM", std::string("me\0x\0data", 9)),
      frame22("XYZ", "abc"), frame22("TT2", text("T"))},
     "RVA, EQU, TRD, TSI, CRM, XYZ",
     {}},
    {"id3v22 picture and link are garbled by the parser",
     2,
     {frame22("PIC", std::string("\0JPG\x03" "cover\0", 11) + "image\ndata"),
      frame22("LNK", std::string("TT2http://x\0", 12))},
     "PIC, LNK",
     {}},
    {"id3v22 renamed frame that does not parse as text",
     2,
     {frame22("TCP", "\x07" "1")},
     "TCP",
     {}},
    {"id3v23 v2.4 frames and unknown frames render as they are",
     3,
     {frame23("TSOP", text("Sort artist")), frame23("TSOA", text("Sort album")),
      frame23("TSOT", text16("Sort title")), frame23("TSO2", text("Sort aa")),
      frame23("TSOC", text("Sort comp")), frame23("TCMP", text("1")),
      frame23("XSOP", text("X sort")), frame23("ABCD", "abc")},
     "",
     {"TSOP 0:Sort artist", "TSOA 0:Sort album", "TSOT 1:Sort title", "TSO2 0:Sort aa",
      "TSOC 0:Sort comp", "TCMP 0:1", "XSOP bin:" + text("X sort"), "ABCD bin:abc"}},
    {"id3v23 year, date and time are in TDRC, TORY becomes TDOR",
     3,
     {frame23("TIT2", text("T")), frame23("TYER", text16("2001")), frame23("TDAT", text("0203")),
      frame23("TIME", text("0405")), frame23("TORY", text("1980"))},
     "",
     {"TIT2 0:T", "TDOR 0:1980", "TDRC 0:2001-03-02T04:05"}},
    {"id3v23 year longer than four characters",
     3,
     {frame23("TYER", text("19999"))},
     "TYER",
     {}},
    {"id3v23 frames with no ID3v2.4 form, each named once",
     3,
     {frame23("RVAD", kRvadBody), frame23("EQUA", std::string("\x10\x80\x10\x00\x10", 5)),
      frame23("TRDA", text("Dec 31")), frame23("TSIZ", text("1234")), frame23("RVAD", kRvadBody),
      frame23("TIT2", text("T"))},
     "RVAD, EQUA, TRDA, TSIZ",
     {}},
    {"id3v23 known frame asking to be discarded by software that does not know it",
     3,
     {frame23("TIT3", text("Sub"), 0x8000), frame23("TIT2", text("T"))},
     "",
     {"TIT3 0:Sub", "TIT2 0:T"}},
    {"id3v23 unknown frame asking to be discarded",
     3,
     {frame23("ABCD", "abc", 0x8000), frame23("TIT2", text("T"))},
     "ABCD",
     {}},
    {"id3v23 frame kept undecoded for an unknown format flag",
     3,
     {frame23("TIT1", text("x"), 0x0010), frame23("TIT2", text("T"))},
     "TIT1",
     {}},
    {"id3v23 encrypted frame is rendered from its raw bytes",
     3,
     {frame23("TPE2", "\x80secret", 0x0040), frame23("TIT2", text("T"))},
     "",
     {"TPE2 raw:secret", "TIT2 0:T"}},
};

TEST(CarryUnrenderableFrames, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TagPtr tag = parseTag(c.version, c.frames);
    ASSERT_TRUE(tag);
    std::string lost = "stale";
    const bool carried = carryUnrenderableFrames(tag.get(), lost);
    EXPECT_EQ(lost, c.lost);
    EXPECT_EQ(carried, std::string(c.lost).empty());
    if (carried) {
      EXPECT_EQ(renderedFrames(tag.get()), c.rendered);
    }
  }
}

TEST(CarryUnrenderableFrames, NewAndID3v1TagsAreLeftAsTheyAre) {
  TagPtr empty(id3_tag_new());
  std::string lost;
  EXPECT_TRUE(carryUnrenderableFrames(empty.get(), lost));
  EXPECT_EQ(empty->nframes, 0u);

  std::string v1 = "TAG" + std::string(30, 'T') + std::string(30, 'A') + std::string(30, 'L') +
                   "1999" + std::string(28, 'C') + std::string("\0\x01\x0c", 3);
  TagPtr tag(id3_tag_parse(reinterpret_cast<const id3_byte_t*>(v1.data()), v1.size()));
  ASSERT_TRUE(tag);
  const unsigned frames = tag->nframes;
  EXPECT_TRUE(carryUnrenderableFrames(tag.get(), lost));
  EXPECT_EQ(lost, "");
  EXPECT_EQ(tag->nframes, frames);
  EXPECT_EQ(renderedFrames(tag.get()).size(), frames);
}

}  // namespace
