/*
 * Builds raw ID3v2.2 and ID3v2.3 tags in memory, parses them with libid3tag and passes the parsed
 * tag together with its raw bytes to carryUnrenderableFrames. That call changes the frames in the
 * tag, so the tests check the outcome by rendering the tag, parsing the rendering again and
 * turning each frame into a short string with describe. A call succeeds when its list of lost
 * frame ids comes back empty; the rendered frames are compared in that case. Further tests vary
 * the raw bytes against a fixed parsed tag, and cover tags that have no raw ID3v2 bytes to offer.
 */
#include "tags/frame_carry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/tag_test_support.h"

namespace {

using TagPtr = tag_test::Tag;
using tag_test::bigEndian;
using tag_test::synchsafe;

// ---- Raw ID3v2.2 and ID3v2.3 tags, so that every frame under test comes
// from libid3tag's parser as it would from a file.


std::string frame22(const char* id, const std::string& body) {
  // An ID3v2.2 header is six bytes, a three-letter id and a three-byte size, with no flags. The
  // size leaves out the header: for "TT2" with text("T") the body is two bytes, the size 00 00 02
  // and the whole frame eight bytes.
  return std::string(id, 3) + bigEndian(body.size(), 3) + body;
}

// The size is plain big-endian here, where ID3v2.4 would use seven bits per byte. The two flag
// bytes hold status bits in the high byte and format bits in the low one, so 0x8000 asks for an
// unknown frame to be discarded and 0x0040 marks encryption.
std::string frame23(const char* id, const std::string& body, unsigned flags = 0) {
  return std::string(id, 4) + bigEndian(body.size(), 4) + bigEndian(flags, 2) + body;
}

// A text body in ISO-8859-1, and in UTF-16 with a little-endian byte order mark.
std::string text(const std::string& s) { return std::string(1, '\0') + s; }
// Widens each character by adding a zero byte, which is right for ASCII input. text16("0") gives
// the five bytes 01 ff fe 30 00; no terminator is added, since the string runs to the end of the
// frame.
std::string text16(const std::string& s) {
  std::string out = "\x01\xff\xfe";
  for (char c : s) out += std::string(1, c) + std::string(1, '\0');
  return out;
}

// The bytes with a 0x00 after every 0xFF, as a writer unsynchronises a tag.
std::string unsynchronise(const std::string& bytes) {
  std::string out;
  // The pair needs an explicit length because its second byte is zero and would otherwise end the
  // literal. Each 0xFF is stuffed whatever follows it, so ff 00 ff e0 becomes ff 00 00 ff 00 e0.
  for (char c : bytes) out += c == '\xff' ? std::string("\xff\0", 2) : std::string(1, c);
  return out;
}

// A raw tag of the frames; flags 0x80 unsynchronises its body.
std::string tagBytes(int version, const std::vector<std::string>& frames, unsigned flags = 0,
                     size_t padding = 0) {
  std::string body;
  for (const std::string& frame : frames) body += frame;
  body += std::string(padding, '\0');
  // This must come before the header is put together, because the size written there counts the
  // body with the inserted zeros. The other flag bits go into the header without changing the
  // body.
  if (flags & 0x80) body = unsynchronise(body);
  // Ten header bytes: the magic, the major version, a zero revision, the flags and a four-byte
  // synchsafe size that covers frames and padding but not the header itself.
  return "ID3" + std::string(1, static_cast<char>(version)) + std::string(1, '\0') +
         std::string(1, static_cast<char>(flags)) + synchsafe(body.size()) + body;
}

// libid3tag returns null for bytes it can't take as a tag, so callers assert on the result before
// they look at any frame.
TagPtr parseTag(const std::string& bytes) {
  return TagPtr(id3_tag_parse(reinterpret_cast<const id3_byte_t*>(bytes.data()), bytes.size()));
}

// Copies by iterator, so that zero bytes inside pictures and headers survive the change of type.
std::vector<unsigned char> raw(const std::string& bytes) {
  return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

// An ID3v2.2 PIC body: encoding, image format, picture type, description
// (with its terminator), picture data.
std::string pic(char encoding, const char* format, char type, const std::string& description,
                const std::string& data) {
  // The format is taken as exactly three bytes with no terminator. The description is passed in
  // complete, with any byte order mark and terminator, so that cases can leave these out or damage
  // them. With encoding 0 and "cover" plus its zero, the picture data begins after 1 + 3 + 1 + 6 =
  // 11 bytes.
  return std::string(1, encoding) + std::string(format, 3) + std::string(1, type) + description +
         data;
}

// UTF-16 little-endian code units, without byte order mark or terminator.
std::string utf16le(const std::vector<unsigned> units) {
  std::string out;
  // The low byte goes first, so 0x00e9 becomes e9 00 and 0xd800 becomes 00 d8. Surrogates aren't
  // checked, which lets cases build broken UTF-16, and a terminator has to be given as a unit of
  // 0.
  for (unsigned u : units) out += std::string(1, static_cast<char>(u & 0xff)) +
                                  std::string(1, static_cast<char>(u >> 8));
  return out;
}

// A picture with the bytes unsynchronisation and terminators are about.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\x00\xff\xe0\x00\0\xff", 23);
// The length is spelled out for the same reason as in kPng: zero bytes inside the literal would
// cut it short. Both pictures hold a genuine FF 00 pair, which must come through unchanged and not
// be taken for an inserted zero.
const std::string kJpeg = std::string("\xff\xd8\xff\xe0\x00\x10JFIF\0\xff\x00\xff\xd9", 15);

std::string latin1(const id3_ucs4_t* s) {
  std::unique_ptr<id3_latin1_t, decltype(&std::free)> copy(id3_ucs4_latin1duplicate(s),
                                                           &std::free);
  // The return value is a std::string, filled before copy goes out of scope and frees libid3tag's
  // buffer.
  return reinterpret_cast<const char*>(copy.get());
}

// Text with every character outside ASCII as <hex>.
std::string escaped(const id3_ucs4_t* s) {
  std::string out;
  // Null and empty text both give an empty string, so a frame without a description shows nothing
  // between its colons.
  for (; s != nullptr && *s != 0; ++s) {
    char hex[24];
    std::snprintf(hex, sizeof hex, "<%lx>", static_cast<unsigned long>(*s));
    // Escaping keeps characters apart that a Latin-1 conversion would merge. The surrogate pair
    // d83c dfb5 in one of the cases decodes to U+1F3B5 and appears as <1f3b5>, while U+00E9
    // appears as <e9>.
    out += *s < 0x80 ? std::string(1, static_cast<char>(*s)) : std::string(hex);
  }
  return out;
}

// A frame as "ID raw:bytes" (kept undecoded), "ID encoding:text/text" (text
// frames), "ID bin:bytes" (one binary field), "APIC encoding:mime:type:
// description:data" or "ID" (anything else).
std::string describe(const id3_frame* frame) {
  std::string out = frame->id;
  // Tested before any field is read: a frame that libid3tag kept undecoded has its content in the
  // encoded bytes, and its fields say nothing about it.
  if (frame->encoded != nullptr) {
    return out + " raw:" +
           std::string(reinterpret_cast<const char*>(frame->encoded), frame->encoded_length);
  }
  // id3_frame_field gives null for an index past the last field, so a null second marks a frame of
  // at most one field. The binary branch further down relies on that.
  const id3_field* first = id3_frame_field(frame, 0);
  const id3_field* second = id3_frame_field(frame, 1);
  // Handled ahead of the general branches, because an APIC also starts with a text encoding but
  // has a Latin-1 MIME type next, not a string list.
  if (out == "APIC" && frame->nfields == 5) {
    id3_length_t length = 0;
    const id3_byte_t* data = id3_field_getbinarydata(id3_frame_field(frame, 4), &length);
    return out + " " + std::to_string(id3_field_gettextencoding(first)) + ":" +
           reinterpret_cast<const char*>(id3_field_getlatin1(second)) + ":" +
           std::to_string(id3_field_getint(id3_frame_field(frame, 2))) + ":" +
           escaped(id3_field_getstring(id3_frame_field(frame, 3))) + ":" +
           std::string(reinterpret_cast<const char*>(data), length);
  }
  if (first != nullptr && id3_field_type(first) == ID3_FIELD_TYPE_TEXTENCODING &&
      second != nullptr && id3_field_type(second) == ID3_FIELD_TYPE_STRINGLIST) {
    out += " " + std::to_string(id3_field_gettextencoding(first)) + ":";
    // Several strings in one text frame are joined by a slash. The encoding number in front tells
    // a frame written as UTF-16 (1) from one in ISO-8859-1 (0) even when the text is the same.
    for (unsigned k = 0; k < id3_field_getnstrings(second); ++k) {
      out += (k ? "/" : "") + latin1(id3_field_getstrings(second, k));
    }
  } else if (first != nullptr && second == nullptr &&
             id3_field_type(first) == ID3_FIELD_TYPE_BINARYDATA) {
    id3_length_t length = 0;
    const id3_byte_t* data = id3_field_getbinarydata(first, &length);
    // These are the body bytes as stored, including any leading encoding byte. A GRP1 made from
    // text("grp") therefore reads "bin:" followed by a zero byte and "grp".
    out += " bin:" + std::string(reinterpret_cast<const char*>(data), length);
  }
  return out;
}

// The frames of the tag as libid3tag renders it and parses it back.
std::vector<std::string> renderedFrames(id3_tag* tag) {
  // The mask names the two options to change and the zero switches both off; the tag's other
  // options stay as they were.
  id3_tag_options(tag, ID3_TAG_OPTION_COMPRESSION | ID3_TAG_OPTION_CRC, 0);
  // Rendering would otherwise pad the tag up to this size, and the padding would be counted in the
  // result.
  tag->paddedsize = 0;
  // A render call with a null buffer just returns the size needed. The parentheses matter: they
  // make a vector of that many bytes, where braces would make a one-element list.
  std::vector<id3_byte_t> bytes(id3_tag_render(tag, nullptr));
  std::vector<std::string> out;
  // A failed or inconsistent rendering returns an empty list, which then fails the comparison with
  // the expected frames in the caller.
  if (bytes.empty() || id3_tag_render(tag, bytes.data()) != bytes.size()) return out;
  TagPtr again(id3_tag_parse(bytes.data(), bytes.size()));
  for (unsigned k = 0; again && k < again->nframes; ++k) out.push_back(describe(again->frames[k]));
  return out;
}

// A v2.3 RVAD body: increment bits, 16 bits per value, right and left
// change, right and left peak.
const std::string kRvadBody = std::string("\x03\x10\x00\x10\x00\x20\x00\x00\x00\x00", 10);

// One tag and what carrying it should give. Cases with a lost frame check the return value and the
// list of ids, not the frames left in the tag.
struct Case {
  const char* name;
  int version;
  std::vector<std::string> frames;
  // The ids as the source tag spells them, joined by a comma and a space: an ID3v2.2 date is
  // reported as TDA, not TDAT.
  const char* lost;                   // "" when every frame is carried
  // Descriptions in the form that describe returns. The order is compared as well, so a case also
  // proves that a frame kept its place.
  std::vector<std::string> rendered;  // checked when nothing is lost
  unsigned flags = 0;                 // of the tag header
};

// Dates show the digit order of the old frames: TDAT holds day then month and TIME hours then
// minutes, so 2001 with 0203 and 0405 gives 2001-03-02T04:05. A part that can't be placed is
// listed as lost, such as a time with no date. Where the parser has made a TDRC from year frames,
// it stands behind the other frames even if the year came first; a short year in ID3v2.3 keeps its
// own place.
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
     "CRM, XYZ",
     {}},
    {"id3v22 frames ID3v2.4 dropped keep their bodies under their ID3v2.3 ids",
     2,
     {frame22("EQU", std::string("\x10\x80\x10\x00\x10", 5)), frame22("TT2", text("T")),
      frame22("TRD", text("Dec 31")), frame22("TSI", text("1234"))},
     "",
     {"EQUA bin:" + std::string("\x10\x80\x10\x00\x10", 5), "TIT2 0:T",
      "TRDA 0:Dec 31", "TSIZ 0:1234"}},
    {"id3v22 volume adjustment becomes RVAD in place",
     2,
     {frame22("TT2", text("T")), frame22("RVA", kRvadBody.substr(0, 6)),
      frame22("TAL", text("A"))},
     "",
     {"TIT2 0:T", "RVAD bin:" + kRvadBody.substr(0, 6), "TALB 0:A"}},
    {"id3v22 year of one character becomes TDRC as it stands",
     2,
     {frame22("TT2", text("T")), frame22("TYE", text("0"))},
     "",
     {"TIT2 0:T", "TDRC 0:0"}},
    {"id3v22 picture becomes APIC in place",
     2,
     {frame22("TT2", text("T")), frame22("PIC", pic(0, "PNG", 3, std::string("cover\0", 6), kPng)),
      frame22("TAL", text("A"))},
     "",
     {"TIT2 0:T", "APIC 0:image/png:3:cover:" + kPng, "TALB 0:A"}},
    {"id3v22 pictures with UTF-16 descriptions",
     2,
     {frame22("PIC", pic(1, "JPG", 3, "\xff\xfe" + utf16le({'c', 'o', 'v', 'e', 'r', 0}), kJpeg)),
      frame22("PIC", pic(1, "PNG", 4,
                         "\xfe\xff" + std::string("\0\xe9\xd8\x3c\xdf\xb5\0\0", 8), kPng))},
     "",
     {"APIC 1:image/jpeg:3:cover:" + kJpeg, "APIC 1:image/png:4:<e9><1f3b5>:" + kPng}},
    {"id3v22 pictures in an unsynchronised tag",
     2,
     {frame22("TT2", text("T")), frame22("PIC", pic(0, "PNG", 3, std::string("cover\0", 6), kPng)),
      frame22("PIC", pic(0, "gif", 0, std::string("\0", 1), "GIF89a\xff")),
      // (libid3tag misreads an unsynchronised tag that ends in 0xFF 0x00)
      frame22("TAL", text("\xff" "A"))},
     "",
     {"TIT2 0:T", "APIC 0:image/png:3:cover:" + kPng, "APIC 0:image/gif:0::GIF89a\xff",
      "TALB 0:\xff" "A"},
     0x80},
    {"id3v22 pictures with empty descriptions and other formats",
     2,
     {frame22("PIC", pic(1, "BMP", 0, std::string("\0\0", 2), std::string("\0\0BM", 4))),
      frame22("PIC", pic(0, "jpg", 17, std::string("\0", 1), std::string("\0", 1) + kJpeg)),
      frame22("PIC", pic(0, "JP2", 0, std::string("x\0", 2), ""))},
     "",
     {"APIC 1:image/bmp:0::" + std::string("\0\0BM", 4),
      "APIC 0:image/jpeg:17::" + std::string("\0", 1) + kJpeg, "APIC 0:image/jp2:0:x:"}},
    {"id3v22 picture and link: the link is garbled by the parser",
     2,
     {frame22("PIC", pic(0, "PNG", 3, std::string("cover\0", 6), kPng)),
      frame22("LNK", std::string("TT2http://x\0", 12))},
     "LNK",
     {}},
    {"id3v22 linked picture becomes a linked APIC",
     2,
     {frame22("TT2", text("T")),
      frame22("PIC", pic(0, "-->", 3, std::string("\0", 1), "http://x/a.jpg"))},
     "",
     {"TIT2 0:T", "APIC 0:-->:3::http://x/a.jpg"}},
    {"id3v22 picture whose description has an unpaired surrogate",
     2,
     {frame22("PIC", pic(1, "PNG", 3, "\xff\xfe" + utf16le({'c', 0xd800, 'x', 0}), kPng))},
     "PIC",
     {}},
    {"id3v22 picture whose description has a lone low surrogate",
     2,
     {frame22("PIC", pic(1, "PNG", 3, "\xff\xfe" + utf16le({0xdc00, 0}), kPng))},
     "PIC",
     {}},
    {"id3v22 picture whose UTF-16 description has no terminator",
     2,
     {frame22("PIC", pic(1, "PNG", 3, "\xff\xfe" + utf16le({'c', 'o'}), "xy"))},
     "PIC",
     {}},
    {"id3v22 picture in an encoding ID3v2.2 does not have",
     2,
     {frame22("PIC", pic(2, "PNG", 3, std::string("\0c\0\0", 4), kPng))},
     "PIC",
     {}},
    {"id3v22 picture whose format is not three letters",
     2,
     {frame22("PIC", pic(0, "P G", 3, std::string("cover\0", 6), kPng))},
     "PIC",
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
    {"id3v23 year longer than four characters replaces the TDRC made of it",
     3,
     {frame23("TYER", text("19999")), frame23("TIT2", text("T"))},
     "",
     {"TIT2 0:T", "TDRC 0:19999"}},
    {"id3v23 year longer than four characters with a date",
     3,
     {frame23("TYER", text("19999")), frame23("TDAT", text("0203"))},
     "TYER",
     {}},
    {"id3v23 years shorter than four characters, ISO-8859-1 and UTF-16",
     3,
     {frame23("TYER", text("0")), frame23("TIT2", text("T"))},
     "",
     {"TDRC 0:0", "TIT2 0:T"}},
    {"id3v23 UTF-16 year of one character",
     3,
     {frame23("TIT2", text("T")), frame23("TYER", text16("0"))},
     "",
     {"TIT2 0:T", "TDRC 1:0"}},
    {"id3v23 short year with a date: the date has no place",
     3,
     {frame23("TYER", text("0")), frame23("TDAT", text("0203"))},
     "TDAT",
     {}},
    {"id3v23 short year beside a TDRC",
     3,
     {frame23("TDRC", text("2001")), frame23("TYER", text("0"))},
     "TYER",
     {}},
    {"id3v23 volume adjustments stay RVAD, in place",
     3,
     {frame23("RVAD", kRvadBody), frame23("TIT2", text("T")), frame23("RVAD", kRvadBody)},
     "",
     {"RVAD bin:" + kRvadBody, "TIT2 0:T", "RVAD bin:" + kRvadBody}},
    {"id3v23 frames ID3v2.4 dropped keep their bodies, in place",
     3,
     {frame23("RVAD", kRvadBody), frame23("EQUA", std::string("\x10\x80\x10\x00\x10", 5)),
      frame23("TRDA", text("Dec 31")), frame23("TSIZ", text("1234")),
      frame23("EQUA", std::string("\x10\x80\x10\x00\x10", 5)), frame23("TIT2", text("T"))},
     "",
     {"RVAD bin:" + kRvadBody, "EQUA bin:" + std::string("\x10\x80\x10\x00\x10", 5),
      "TRDA 0:Dec 31", "TSIZ 0:1234",
      "EQUA bin:" + std::string("\x10\x80\x10\x00\x10", 5), "TIT2 0:T"}},
    {"id3v23 date without a year is lost, each lost id named once",
     3,
     {frame23("TDAT", text("0203")), frame23("TIME", text("0405")), frame23("TDAT", text("0304")),
      frame23("TIT2", text("T"))},
     "TDAT, TIME",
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
    // The same bytes go to the parser and to the function, so the raw tag matches the parsed one
    // in each of these cases.
    const std::string bytes = tagBytes(c.version, c.frames, c.flags);
    TagPtr tag = parseTag(bytes);
    ASSERT_TRUE(tag);
    // Starts with leftover text to prove that the function resets the list instead of adding to
    // it.
    std::string lost = "stale";
    const bool carried = carryUnrenderableFrames(tag.get(), raw(bytes), lost);
    EXPECT_EQ(lost, c.lost);
    // The return value has to agree with the list: true exactly when no id is expected in it.
    EXPECT_EQ(carried, std::string(c.lost).empty());
    if (carried) {
      EXPECT_EQ(renderedFrames(tag.get()), c.rendered);
    }
  }
}

// The raw tag a PIC is rebuilt from must pair with the parsed tag: the k-th
// PIC frame there for the k-th APIC here.
TEST(CarryUnrenderableFrames, PicturesComeFromAMatchingRawTag) {
  // One picture behind a title. This pair stays fixed as the parsed tag while the raw bytes differ
  // from case to case.
  const std::vector<std::string> frames = {
      frame22("TT2", text("T")), frame22("PIC", pic(0, "PNG", 3, std::string("cover\0", 6), kPng))};
  const std::string parsed = tagBytes(2, frames);
  const std::string other = frame22("PIC", pic(0, "JPG", 3, std::string("\0", 1), kJpeg));
  struct RawCase {
    const char* name;
    std::string raw;
    const char* lost;
  };
  // Padding after the frames is accepted as their end. The remaining rows break the match: one PIC
  // too many or none at all, a different version, a missing last byte, or a TAL frame that
  // declares nine bytes with two left. In those the picture is given up, even where the bytes of
  // the first PIC are still intact.
  const RawCase cases[] = {
      {"the same tag", parsed, ""},
      {"the same frames before padding", tagBytes(2, frames, 0, 20), ""},
      {"no raw tag", "", "PIC"},
      {"an ID3v2.3 tag", tagBytes(3, frames), "PIC"},
      {"one PIC more", tagBytes(2, {frames[0], frames[1], other}), "PIC"},
      {"no PIC", tagBytes(2, {frames[0]}), "PIC"},
      {"cut short", parsed.substr(0, parsed.size() - 1), "PIC"},
      {"a frame running past the tag",
       tagBytes(2, {frames[0], frames[1], std::string("TAL\0\0\x09\0A", 8)}), "PIC"},
      {"a frame header cut short", tagBytes(2, {frames[0], frames[1], "TAL"}), "PIC"},
      {"the ID3v2.2 compression flag", tagBytes(2, frames, 0x40), "PIC"},
  };
  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed again for each case, because the call may rewrite the frames of the tag it gets.
    TagPtr tag = parseTag(parsed);
    ASSERT_TRUE(tag);
    std::string lost = "stale";
    EXPECT_EQ(carryUnrenderableFrames(tag.get(), raw(c.raw), lost), std::string(c.lost).empty());
    EXPECT_EQ(lost, c.lost);
    if (lost.empty()) {
      EXPECT_EQ(renderedFrames(tag.get()),
                (std::vector<std::string>{"TIT2 0:T", "APIC 0:image/png:3:cover:" + kPng}));
    }
  }
}

TEST(CarryUnrenderableFrames, NewAndID3v1TagsAreLeftAsTheyAre) {
  TagPtr empty(id3_tag_new());
  std::string lost;
  // With no frames there is nothing to carry, so empty raw bytes aren't an error here, unlike for
  // a tag that holds a picture.
  EXPECT_TRUE(carryUnrenderableFrames(empty.get(), {}, lost));
  EXPECT_EQ(empty->nframes, 0u);

  // An ID3v1 tag is 128 bytes: 3 + 30 + 30 + 30 + 4 + 28 + 3. The zero after the 28 comment bytes
  // marks the ID3v1.1 layout, in which the next byte is the track number, here 1, followed by the
  // genre index, 12.
  std::string v1 = "TAG" + std::string(30, 'T') + std::string(30, 'A') + std::string(30, 'L') +
                   "1999" + std::string(28, 'C') + std::string("\0\x01\x0c", 3);
  TagPtr tag(id3_tag_parse(reinterpret_cast<const id3_byte_t*>(v1.data()), v1.size()));
  ASSERT_TRUE(tag);
  // The count is taken from the parser instead of being written down, since the test is about the
  // tag staying the same and not about how many frames an ID3v1 tag turns into.
  const unsigned frames = tag->nframes;
  EXPECT_TRUE(carryUnrenderableFrames(tag.get(), {}, lost));
  EXPECT_EQ(lost, "");
  EXPECT_EQ(tag->nframes, frames);
  EXPECT_EQ(renderedFrames(tag.get()).size(), frames);
}

}  // namespace
