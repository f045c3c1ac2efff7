// Sound Check words, the iTunNORM text, the -I/-J step on a tag and the
// patch of rendered tag bytes.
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

#include "tags/frames.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const char kZeroDbText[] =
    " 000003E8 000003E8 000009C4 000009C4 00020000 00020000 00008000 00008000 00003000 00003000 ";

struct TagDeleter {
  void operator()(id3_tag* tag) const { id3_tag_delete(tag); }
};
using Tag = std::unique_ptr<id3_tag, TagDeleter>;

// Sets the process-wide verbose flag for one test and restores it.
class VerboseScope {
 public:
  explicit VerboseScope(bool on) : saved_(verbose) { verbose = on; }
  ~VerboseScope() { verbose = saved_; }

 private:
  bool saved_;
};

// The text field of the first COMM frame with this description, or "<none>".
std::string commentText(id3_tag* tag, const char* description) {
  id3_frame* frame = findComment(tag, description);
  if (!frame) return "<none>";
  char* text = getField(id3_frame_field(frame, 3));
  std::string result = text ? text : "<null>";
  std::free(text);
  return result;
}

std::string commentLanguage(id3_frame* frame) {
  return id3_frame_field(frame, 1)->immediate.value;
}

// Renders the tag without compression or CRC, filled up to `extra` bytes of
// padding beyond its frames (0: the last frame ends the tag).
std::vector<unsigned char> renderTag(id3_tag* tag, id3_length_t extra) {
  id3_tag_options(tag, ID3_TAG_OPTION_COMPRESSION | ID3_TAG_OPTION_CRC, 0);
  tag->paddedsize = 0;
  id3_length_t exact = id3_tag_render(tag, nullptr);
  tag->paddedsize = exact + extra;
  std::vector<unsigned char> bytes(exact + extra);
  EXPECT_EQ(id3_tag_render(tag, bytes.data()), bytes.size());
  return bytes;
}

// --- soundCheckWords ------------------------------------------------------

struct WordsCase {
  double gain;
  double peak;
  uint32_t a;
  uint32_t b;
  uint32_t peak_word;
};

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
  std::string existing;
  std::string expected;
};

TEST(BuildITunNORMText, CarriesWordsFiveSixNineTen) {
  const SoundCheckWords words = soundCheckWords(0.0, 1.0);
  const std::string head = " 000003E8 000003E8 000009C4 000009C4";
  const std::string peak = " 00008000 00008000";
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
    EXPECT_EQ(text.size(), 91u);
  }
}

TEST(BuildITunNORMText, WordsAtTheirPositions) {
  SoundCheckWords words = soundCheckWords(-3.5, 0.98765);
  std::string text = buildITunNORMText("", words);
  ASSERT_EQ(text.size(), 91u);
  const char* expected[10] = {"000008BF", "000008BF", "000015DD", "000015DD", "00020000",
                              "00020000", "00007E6B", "00007E6B", "00003000", "00003000"};
  for (int k = 1; k <= 10; ++k) {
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
  setComment(tag.get(), "eng", "iTunNORMx", "not this one");
  setComment(tag.get(), "eng", "itunnorm", "nor this one");
  EXPECT_EQ(readITunNORM(tag.get()), "");
  id3_tag_attachframe(tag.get(), makeID3Frame("COMM", "fre", "iTunNORM", " first"));
  id3_tag_attachframe(tag.get(), makeID3Frame("COMM", "eng", "iTunNORM", " second"));
  EXPECT_EQ(readITunNORM(tag.get()), " first");
}

// --- updateITunNORMFrame --------------------------------------------------

struct FrameCase {
  const char* name;
  bool write;       // -I
  bool remove;      // -J
  bool album;       // -A
  bool is_verbose;  // -V
  const char* existing;  // text of an iTunNORM comment in "fre" beforehand, or null
  std::string out;       // standard output
  std::string text;      // the comment's text afterwards, or "<none>"
};

TEST(UpdateITunNORMFrame, Table) {
  const std::string own =
      " 00000001 00000002 00000003 00000004 0000AAAA 0000BBBB 00000007 00000008 0000CCCC 0000DDDD";
  const std::string own_updated =
      " 000003E8 000003E8 000009C4 000009C4 0000AAAA 0000BBBB 00008000 00008000 0000CCCC 0000DDDD ";
  // -A: album gain +6 dB, album peak 0.5.
  const std::string album_text =
      " 000000FB 000000FB 00000274 00000274 00020000 00020000 00004000 00004000 00003000 00003000 ";
  const FrameCase cases[] = {
      {"-J removes, verbose", false, true, false, true, own.c_str(),
       "Stripped iTunNORM from dir/a.mp3\n", "<none>"},
      {"-J removes silently", false, true, false, false, own.c_str(), "", "<none>"},
      {"-J without a comment", false, true, false, true, nullptr, "", "<none>"},
      {"-I adds", true, false, false, true, nullptr, "Added new iTunNORM tag\n", kZeroDbText},
      {"-I adds silently", true, false, false, false, nullptr, "", kZeroDbText},
      {"-I replaces and carries words", true, false, false, true, own.c_str(),
       "Replaced existing iTunNORM tag\n", own_updated},
      {"-I -A takes the album values", true, false, true, true, nullptr,
       "Added new iTunNORM tag\n", album_text},
      {"neither option", false, false, true, true, nullptr, "", "<none>"},
      {"neither option keeps a comment", false, false, false, true, own.c_str(), "", own},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    VerboseScope scope(c.is_verbose);
    Tag tag(id3_tag_new());
    setUserText(tag.get(), "replaygain_track_gain", "+0.00 dB");
    if (c.existing) setComment(tag.get(), "fre", "iTunNORM", c.existing);
    RunOptions options;
    options.write_itunnorm = c.write;
    options.remove_itunnorm = c.remove;
    options.soundcheck_album = c.album;
    options.album_gain = 6.0f;

    testing::internal::CaptureStdout();
    updateITunNORMFrame(tag.get(), "dir/a.mp3", 0.0f, 1.0f, options, 0.5f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);

    EXPECT_EQ(commentText(tag.get(), "iTunNORM"), c.text);
    id3_frame* frame = findComment(tag.get(), "iTunNORM");
    if (frame && c.write) {
      EXPECT_EQ(commentLanguage(frame), "eng");
    }
    // The TXXX frame is never touched, and the comment, when written, is the
    // only one.
    EXPECT_NE(findUserText(tag.get(), "replaygain_track_gain"), nullptr);
    EXPECT_EQ(tag->nframes, 1u + (c.text == "<none>" ? 0u : 1u));
  }
}

TEST(UpdateITunNORMFrame, RemovesOnlyTheFirstComment) {
  VerboseScope scope(true);
  Tag tag(id3_tag_new());
  id3_tag_attachframe(tag.get(), makeID3Frame("COMM", "eng", "iTunNORM", "first"));
  id3_tag_attachframe(tag.get(), makeID3Frame("COMM", "eng", "iTunNORM", "second"));
  RunOptions options;
  options.remove_itunnorm = true;
  testing::internal::CaptureStdout();
  updateITunNORMFrame(tag.get(), "x.mp3", 0.0f, 1.0f, options, 0.0f);
  updateITunNORMFrame(tag.get(), "x.mp3", 0.0f, 1.0f, options, 0.0f);
  updateITunNORMFrame(tag.get(), "x.mp3", 0.0f, 1.0f, options, 0.0f);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Stripped iTunNORM from x.mp3\nStripped iTunNORM from x.mp3\n");
  EXPECT_EQ(tag->nframes, 0u);
}

TEST(UpdateITunNORMFrame, WritingTwiceGivesTheSameBytes) {
  VerboseScope scope(false);
  RunOptions options;
  options.write_itunnorm = true;
  Tag tag(id3_tag_new());
  updateITunNORMFrame(tag.get(), "x.mp3", -3.5f, 0.98765f, options, 0.0f);
  std::vector<unsigned char> first = renderTag(tag.get(), 0);
  iTunesify(first.data(), first.size());

  Tag reread(id3_tag_parse(first.data(), first.size()));
  ASSERT_TRUE(reread);
  EXPECT_EQ(readITunNORM(reread.get()).size(), 90u);
  updateITunNORMFrame(reread.get(), "x.mp3", -3.5f, 0.98765f, options, 0.0f);
  std::vector<unsigned char> second = renderTag(reread.get(), 0);
  iTunesify(second.data(), second.size());
  EXPECT_EQ(first, second);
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
    if (!c.comment_last) setUserText(tag.get(), "replaygain_track_peak", "0.500000");
    std::vector<unsigned char> bytes = renderTag(tag.get(), c.padding);
    const std::vector<unsigned char> before = bytes;

    // Where the text's final character lies, found independently of the
    // 16-byte pattern: after "iTunNORM" and its NUL, 90 characters on.
    size_t last = 0;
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
  static const unsigned char kPattern[16] = {0, 0, 0, 'e', 'n', 'g', 'i', 'T',
                                             'u', 'n', 'N', 'O', 'R', 'M', 0, ' '};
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
    std::memset(bytes.get(), ' ', c.length);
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
  bytes[305] = ' ';
  const std::vector<unsigned char> before = bytes;
  testing::internal::CaptureStderr();
  iTunesify(bytes.data(), bytes.size());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Unexpected error while iTunesifying iTunNORM!\n");
  EXPECT_EQ(bytes, before);
}

}  // namespace
