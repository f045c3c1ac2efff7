// Sound Check words, the iTunNORM text and the patch of rendered tag bytes.
#include "soundcheck/soundcheck.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <id3tag.h>

#include "support/tag_test_support.h"
#include "tags/tags.h"

namespace {

using namespace tag_test;

// Follows a gain and a peak to the last bytes of a tag: numbers become words, words become a text
// of ten hexadecimal numbers, and the rendered comment holding that text has its final space
// turned into a NUL. The tests run mostly from tables, with a scoped trace that names the failing
// row. kZeroDbText serves both as the text expected from empty input and as the comment to be
// patched. The patch tests compare the whole buffer with a copy that differs in at most one byte,
// so a stray write shows up too.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();


// --- soundCheckWords ------------------------------------------------------

struct WordsCase {
  // In dB. Before the cap, 20 dB less multiplies both gain words by ten: 0 dB gives 1000 and 2500,
  // 6 dB gives 251 and 628.
  double gain;
  // A fraction of full scale, stored times 32768 and capped at 0x8000, so 0.5 becomes 0x4000.
  double peak;
  uint32_t a;
  uint32_t b;
  uint32_t peak_word;
};

// The rows at -18.16 and -14.18 dB bring one gain word just under the 0xFFFF cap. At -18.16 dB the
// factor is about 65.46, so 1000 times it still fits while 2500 times it is capped. The peak 2.5 /
// 32768 must give 3; rounding halves to even would give 2.
TEST(SoundCheckWords, Table) {
  const WordsCase cases[] = {
      {0.0, 1.0, 0x3E8, 0x9C4, 0x8000},
      {6.0, 0.5, 0xFB, 0x274, 0x4000},
      {-3.5, 0.98765, 0x8BF, 0x15DD, 0x7E6B},
      {-20.0, 1.2, 0xFFFF, 0xFFFF, 0x8000},  // both gain words and the peak capped
      {0.0, 0.0, 0x3E8, 0x9C4, 0},
      {kNaN, kNaN, 0, 0, 0},
      {0.0, -0.5, 0x3E8, 0x9C4, 0x8000},  // negative: capped, not 0
      {0.0, -1e300, 0x3E8, 0x9C4, 0x8000},
      {0.0, 1e300, 0x3E8, 0x9C4, 0x8000},
      {0.0, std::numeric_limits<double>::infinity(), 0x3E8, 0x9C4, 0x8000},
      {-1e6, 0.5, 0xFFFF, 0xFFFF, 0x4000},  // the scale overflows to infinity
      {1e6, 0.5, 0, 0, 0x4000},             // the scale underflows to 0
      {40.0, 0.5, 0, 0, 0x4000},            // 0.1 and 0.25 round to 0
      {-18.16, 0.5, 65464, 0xFFFF, 0x4000},
      {-14.18, 0.5, 26182, 65455, 0x4000},
      {0.0, 0.5 / 32768.0, 0x3E8, 0x9C4, 1},  // halves away from zero
      {0.0, 2.5 / 32768.0, 0x3E8, 0x9C4, 3},
      {0.0, -0.25 / 32768.0, 0x3E8, 0x9C4, 0},  // rounds to -0: no cap
  };
  for (const WordsCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "gain " << c.gain << " peak " << c.peak);
    SoundCheckWords words = soundCheckWords(c.gain, c.peak);
    EXPECT_EQ(words.gain_a, c.a);
    EXPECT_EQ(words.gain_b, c.b);
    EXPECT_EQ(words.peak, c.peak_word);
  }
}

// --- buildITunNORMText ----------------------------------------------------

struct TextCase {
  const char* name;
  // Read by position, not split at spaces: word k starts at index 9k - 8, so words 5, 6, 9 and 10
  // start at 37, 46, 73 and 82.
  std::string existing;
  std::string expected;
};

// Words 1 to 4, 7 and 8 come from the arguments, whatever the old text says. The other four are
// carried over, each with its own default (00020000 for 5 and 6, 00003000 for 9 and 10). A zero in
// word 6 is the special case: words 5 and 9 are then written twice, and word 10 is dropped even
// when it is not zero.
TEST(BuildITunNORMText, CarriesWordsFiveSixNineTen) {
  const SoundCheckWords words = soundCheckWords(0.0, 1.0);
  // The two gain words are each written twice in a row, as is the peak word below.
  const std::string head = " 000003E8 000003E8 000009C4 000009C4";
  const std::string peak = " 00008000 00008000";
  // The runs of spaces place digits at exact indexes: 37 spaces lead to word 5, and 19 spaces
  // after word 6 lead from index 54 to word 9 at 73. In the last row the ninth digit sits at index
  // 45, between words 5 and 6, and must not be read into either.
  const TextCase cases[] = {
      {"no existing text", "", kZeroDbText},
      {"own words passed on",
       " 00000001 00000002 00000003 00000004 0000AAAA 0000BBBB 00000007 00000008 0000CCCC 0000DDDD",
       head + " 0000AAAA 0000BBBB" + peak + " 0000CCCC 0000DDDD "},
      {"word 6 zero takes words 5 and 9",
       " 00000001 00000002 00000003 00000004 0000ABCD 00000000 00000007 00000008 00001234 00000000",
       head + " 0000ABCD 0000ABCD" + peak + " 00001234 00001234 "},
      {"word 6 zero overrides a word 10 of its own",
       " 00000001 00000002 00000003 00000004 0000ABCD 00000000 00000007 00000008 00001234 0000FFFF ",
       head + " 0000ABCD 0000ABCD" + peak + " 00001234 00001234 "},
      {"lower-case digits read", std::string(37, ' ') + "0000abcd 0000beef" +
                                     std::string(19, ' ') + "0000cafe 0000f00d",
       head + " 0000ABCD 0000BEEF" + peak + " 0000CAFE 0000F00D "},
      {"too short for any carried word", " 00000001 00000002",
       head + " 00020000 00020000" + peak + " 00003000 00003000 "},
      {"word 6 cut short by the end of the text",
       " 00000001 00000002 00000003 00000004 0000AAAA 0000B",
       head + " 0000AAAA 0000000B" + peak + " 00003000 00003000 "},
      {"word 6 cut short to a zero",
       " 00000001 00000002 00000003 00000004 0000AAAA 00",
       head + " 0000AAAA 0000AAAA" + peak + " 00003000 00003000 "},
      {"no hexadecimal number keeps the default",
       " 00000001 00000002 00000003 00000004 zzzzzzzz 0000BBBB 00000007 00000008 -------- 0000DDDD",
       head + " 00020000 0000BBBB" + peak + " 00003000 0000DDDD "},
      {"at most eight characters per word",
       std::string(37, ' ') + "0000ABCD1" + std::string(27, ' ') + "12345678",
       head + " 0000ABCD 00020000" + peak + " 12345678 00003000 "},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = buildITunNORMText(c.existing, words);
    EXPECT_EQ(text, c.expected);
    // Ten groups of a space and eight digits make 90 characters, and a closing space makes 91. The
    // patch needs that last space.
    EXPECT_EQ(text.size(), 91u);
  }
}

TEST(BuildITunNORMText, WordsAtTheirPositions) {
  // This gain and peak give three different words, so a swapped pair would be noticed.
  SoundCheckWords words = soundCheckWords(-3.5, 0.98765);
  std::string text = buildITunNORMText("", words);
  ASSERT_EQ(text.size(), 91u);
  const char* expected[10] = {"000008BF", "000008BF", "000015DD", "000015DD", "00020000",
                              "00020000", "00007E6B", "00007E6B", "00003000", "00003000"};
  for (int k = 1; k <= 10; ++k) {
    // Word 1 starts at index 1 and word 10 at 82, which ends at 89 and leaves index 90 for the
    // closing space.
    size_t at = 9 * k - 8;
    EXPECT_EQ(text[at - 1], ' ') << "word " << k;
    EXPECT_EQ(text.substr(at, 8), expected[k - 1]) << "word " << k;
  }
  EXPECT_EQ(text[90], ' ');
}

// --- readITunNORM ---------------------------------------------------------

TEST(ReadITunNORM, FirstCommentWhateverItsLanguage) {
  Tag tag(id3_tag_new());
  EXPECT_EQ(readITunNORM(tag.get()), "");
  // The description must match in full and in case: a longer one and a lower-case one are both
  // passed over.
  setComment(tag.get(), "eng", "iTunNORMx", "not this one");
  setComment(tag.get(), "eng", "itunnorm", "nor this one");
  EXPECT_EQ(readITunNORM(tag.get()), "");
  // Attached straight to the tag so that it holds two comments of the same description. The French
  // one comes first and wins, so order decides and English gets no preference.
  id3_tag_attachframe(tag.get(), makeID3Frame("COMM", "fre", "iTunNORM", " first"));
  id3_tag_attachframe(tag.get(), makeID3Frame("COMM", "eng", "iTunNORM", " second"));
  EXPECT_EQ(readITunNORM(tag.get()), " first");
}

// --- iTunesify --------------------------------------------------------------

struct RenderCase {
  const char* name;
  id3_length_t padding;           // bytes after the last frame
  bool comment_last;              // the comment is the tag's last frame
  enum id3_field_textencoding encoding;
  const char* text;               // the comment's text
  bool patched;                   // the text's final space becomes a NUL
  std::string err;
};

TEST(ITunesify, RenderedTags) {
  // Declared before the table because one row keeps a pointer into this string.
  const std::string not_space = std::string(kZeroDbText).substr(0, 90) + "x";
  const RenderCase cases[] = {
      {"comment ends the tag", 0, true, ID3_FIELD_TEXTENCODING_ISO_8859_1, kZeroDbText, true, ""},
      {"comment before padding", 64, true, ID3_FIELD_TEXTENCODING_ISO_8859_1, kZeroDbText, true,
       ""},
      {"comment before another frame", 0, false, ID3_FIELD_TEXTENCODING_ISO_8859_1, kZeroDbText,
       true, ""},
      {"last character not a space", 0, true, ID3_FIELD_TEXTENCODING_ISO_8859_1,
       not_space.c_str(), false, "Unexpected error while iTunesifying iTunNORM!\n"},
      {"UTF-16 comment is not found", 0, true, ID3_FIELD_TEXTENCODING_UTF_16, kZeroDbText, false,
       ""},
  };
  for (const RenderCase& c : cases) {
    SCOPED_TRACE(c.name);
    Tag tag(id3_tag_new());
    setUserText(tag.get(), "replaygain_track_gain", "-3.20 dB");
    setComment(tag.get(), "eng", "iTunNORM", c.text);
    id3_field_settextencoding(id3_frame_field(findComment(tag.get(), "iTunNORM"), 0),
                              c.encoding);
    // A frame added after the comment puts other bytes behind its text, so the patch cannot rely
    // on the tag's end.
    if (!c.comment_last) setUserText(tag.get(), "replaygain_track_peak", "0.500000");
    std::vector<unsigned char> bytes = renderTag(tag.get(), c.padding);
    const std::vector<unsigned char> before = bytes;

    // Where the text's final character lies, found independently of the
    // 16-byte pattern: after "iTunNORM" and its NUL, 90 characters on.
    size_t last = 0;
    // Comparing nine bytes includes the literal's own NUL. The text starts at i + 9 and its 91st
    // character lies 90 further on. A UTF-16 comment does not hold these bytes in a row, so `last`
    // stays 0.
    for (size_t i = 0; i + 9 <= bytes.size(); ++i) {
      if (std::memcmp(&bytes[i], "iTunNORM", 9) == 0) last = i + 9 + 90;
    }
    if (c.encoding == ID3_FIELD_TEXTENCODING_ISO_8859_1) {
      ASSERT_NE(last, 0u);
      if (c.comment_last && c.padding == 0) {
        EXPECT_EQ(last, bytes.size() - 1);
      }
    }

    testing::internal::CaptureStderr();
    iTunesify(bytes.data(), bytes.size());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);

    std::vector<unsigned char> expected = before;
    if (c.patched) {
      ASSERT_EQ(expected[last], ' ');
      expected[last] = 0x00;
    }
    EXPECT_EQ(bytes, expected);

    // The patched tag still parses, its comment read back as 90 characters.
    Tag reread(id3_tag_parse(bytes.data(), bytes.size()));
    ASSERT_TRUE(reread);
    // The NUL ends the ISO-8859-1 text one character early; an unpatched text keeps all 91.
    EXPECT_EQ(readITunNORM(reread.get()).size(), c.patched ? 90u : 91u);
  }
}

struct BufferCase {
  const char* name;
  size_t length;
  size_t pattern_at;  // where the pattern is put
  long changed;       // the byte that becomes NUL, or -1
};

TEST(ITunesify, SearchBounds) {
  // The end of an ID3v2 frame header and the start of its comment: two zero flag bytes, encoding 0
  // for ISO-8859-1, the language, the description with its NUL, and the text's first space. A
  // UTF-16 comment has another encoding byte and so does not match.
  static const unsigned char kPattern[16] = {0, 0, 0, 'e', 'n', 'g', 'i', 'T',
                                             'u', 'n', 'N', 'O', 'R', 'M', 0, ' '};
  // The pattern's last byte is already the text's first character, so the final one lies 15 + 90 =
  // 105 bytes after the pattern's start. A match therefore needs 106 bytes: in 300 bytes, start
  // 194 reaches index 299, and start 195 would need index 300.
  const BufferCase cases[] = {
      {"exactly 106 bytes", 106, 0, 105},
      {"pattern at the last possible start", 300, 194, 299},
      {"one byte too short for the text", 105, 0, -1},
      {"pattern too late for its text", 300, 195, -1},
      {"pattern in the middle", 300, 50, 155},
      {"empty buffer", 0, 0, -1},
  };
  for (const BufferCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A heap buffer of exactly `length` bytes, so that reading past its end
    // shows up under the address sanitizer.
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[c.length + 1]);
    // Spaces everywhere mean that the byte at the patch position is patchable in each row; only
    // the bounds decide the result.
    std::memset(bytes.get(), ' ', c.length);
    // Clips the pattern at the buffer's end and copies nothing into an empty buffer.
    size_t copy = c.pattern_at < c.length ? std::min<size_t>(16, c.length - c.pattern_at) : 0;
    std::memcpy(bytes.get() + c.pattern_at, kPattern, copy);
    std::vector<unsigned char> expected(bytes.get(), bytes.get() + c.length);
    if (c.changed >= 0) expected[c.changed] = 0x00;
    iTunesify(bytes.get(), c.length);
    EXPECT_EQ(std::vector<unsigned char>(bytes.get(), bytes.get() + c.length), expected);
  }
}

TEST(ITunesify, OnlyTheFirstMatch) {
  static const unsigned char kPattern[16] = {0, 0, 0, 'e', 'n', 'g', 'i', 'T',
                                             'u', 'n', 'N', 'O', 'R', 'M', 0, ' '};
  std::vector<unsigned char> bytes(400, 'x');
  std::memcpy(&bytes[10], kPattern, 16);  // byte 115 is 'x': reported, search ends
  std::memcpy(&bytes[200], kPattern, 16);
  // The second match ends its text here (200 + 105) with a proper space. It would be patched if
  // the search went on after the failed first match, so an unchanged buffer shows that it stopped.
  bytes[305] = ' ';
  const std::vector<unsigned char> before = bytes;
  testing::internal::CaptureStderr();
  iTunesify(bytes.data(), bytes.size());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Unexpected error while iTunesifying iTunNORM!\n");
  EXPECT_EQ(bytes, before);
}

}  // namespace
