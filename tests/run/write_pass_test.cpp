// The write pass's steps on one tag: the Sound Check step (-I, -J, -A) and
// the ID3v1 rule. The whole pass is tested end to end (tests/e2e).
#include "run/write_pass.h"

#include <gtest/gtest.h>
#include <id3tag.h>

#include <string>
#include <vector>

#include "soundcheck/soundcheck.h"
#include "support/tag_test_support.h"
#include "tags/tags.h"

namespace {

using namespace tag_test;

TEST(ShouldEraseID3v1, FollowsTheRule) {
  struct Case {
    bool replace_id3v1, always_erase, has_v1, has_v2, erase;
  };
  const Case cases[] = {
      // Without an ID3v1 tag nothing is erased.
      {true, false, false, false, false},
      {true, true, false, true, false},
      {false, true, false, false, false},
      // Default: dropped only from a file that gets its first ID3v2 tag.
      {true, false, true, false, true},
      {true, false, true, true, false},
      // -1: kept in every case.
      {false, false, true, false, false},
      {false, false, true, true, false},
      // -2: dropped in every case.
      {true, true, true, false, true},
      {true, true, true, true, true},
      {false, true, true, true, true},
  };
  for (const Case& c : cases) {
    RunOptions options;
    options.replace_id3v1 = c.replace_id3v1;
    options.always_erase_id3v1 = c.always_erase;
    EXPECT_EQ(shouldEraseID3v1(options, c.has_v1, c.has_v2), c.erase)
        << c.replace_id3v1 << c.always_erase << c.has_v1 << c.has_v2;
  }
}

// --- updateITunNORMFrame --------------------------------------------------

struct FrameCase {
  const char* name;
  bool write;       // -I
  bool remove;      // -J
  bool album;       // -A
  AlbumMode mode;   // kNone: the run has no album figures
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
      {"-J removes, verbose", false, true, false, AlbumMode::kNone, true, own.c_str(),
       "Stripped iTunNORM from dir/a.mp3\n", "<none>"},
      {"-J removes silently", false, true, false, AlbumMode::kNone, false, own.c_str(), "",
       "<none>"},
      {"-J without a comment", false, true, false, AlbumMode::kNone, true, nullptr, "", "<none>"},
      {"-I adds", true, false, false, AlbumMode::kNone, true, nullptr, "Added new iTunNORM tag\n",
       kZeroDbText},
      {"-I adds silently", true, false, false, AlbumMode::kNone, false, nullptr, "", kZeroDbText},
      {"-I replaces and carries words", true, false, false, AlbumMode::kNone, true, own.c_str(),
       "Replaced existing iTunNORM tag\n", own_updated},
      {"-I -A takes the album values", true, false, true, AlbumMode::kMeasured, true, nullptr,
       "Added new iTunNORM tag\n", album_text},
      {"-I -A takes the given album gain", true, false, true, AlbumMode::kGiven, false, nullptr,
       "", album_text},
      // No -a or -g, or -a on one file: no album figures, so the track's.
      {"-I -A without album figures takes the track values", true, false, true, AlbumMode::kNone,
       true, nullptr, "Added new iTunNORM tag\n", kZeroDbText},
      {"neither option", false, false, true, AlbumMode::kMeasured, true, nullptr, "", "<none>"},
      {"neither option keeps a comment", false, false, false, AlbumMode::kNone, true, own.c_str(),
       "", own},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    Tag tag(id3_tag_new());
    setUserText(tag.get(), "replaygain_track_gain", "+0.00 dB");
    if (c.existing) setComment(tag.get(), "fre", "iTunNORM", c.existing);
    RunOptions options;
    options.write_itunnorm = c.write;
    options.remove_itunnorm = c.remove;
    options.soundcheck_album = c.album;
    options.album_mode = c.mode;
    options.album_gain = 6.0f;
    options.verbose = c.is_verbose;

    testing::internal::CaptureStdout();
    const bool changed = updateITunNORMFrame(tag.get(), "dir/a.mp3", 0.0f, 1.0f, options, 0.5f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(changed, commentText(tag.get(), "iTunNORM") != (c.existing ? c.existing : "<none>"));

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

// The words are those of the gain and peak as the TXXX frames store them
// ("%+.2f dB", "%.6f"), which -i reads back, not of the unrounded figures.
TEST(UpdateITunNORMFrame, WordsFollowTheStoredFigures) {
  struct StoredCase {
    const char* name;
    bool album;      // -A with a given album gain
    float gain;      // the figure before it is stored
    float peak;
    std::string text;
  };
  const StoredCase cases[] = {
      // Stored as "-4.26 dB" and "0.581192": the peak lies exactly at 19044.5
      // units, its stored text below; the unrounded gain gives A6E, 1A13.
      {"a track gain and a peak at a half unit", false, -4.2649f, 38089.0f / 65536.0f,
       " 00000A6B 00000A6B 00001A0B 00001A0B 00020000 00020000 00004A64 00004A64 00003000 00003000 "},
      // -g 2.005 is stored as "+2.01 dB" (word B 628 unrounded).
      {"a given album gain", true, 2.005f, 0.5f,
       " 00000276 00000276 00000626 00000626 00020000 00020000 00004000 00004000 00003000 00003000 "},
      // "-14.19 dB" is beyond word B's range (FFFA unrounded).
      {"a given album gain beyond word B's range", true, -14.185f, 1.0f,
       " 00006682 00006682 0000FFFF 0000FFFF 00020000 00020000 00008000 00008000 00003000 00003000 "},
  };
  for (const StoredCase& c : cases) {
    SCOPED_TRACE(c.name);
    Tag tag(id3_tag_new());
    RunOptions options;
    options.write_itunnorm = true;
    options.soundcheck_album = c.album;
    options.album_mode = c.album ? AlbumMode::kGiven : AlbumMode::kNone;
    options.album_gain = c.album ? c.gain : 0.0f;
    const float track_gain = c.album ? 0.0f : c.gain;
    const float track_peak = c.album ? 1.0f : c.peak;
    EXPECT_TRUE(updateITunNORMFrame(tag.get(), "x.mp3", track_gain, track_peak, options,
                                    c.album ? c.peak : 0.0f));
    EXPECT_EQ(commentText(tag.get(), "iTunNORM"), c.text);
  }
}

TEST(UpdateITunNORMFrame, RemovesEveryComment) {
  Tag tag(id3_tag_new());
  id3_tag_attachframe(tag.get(), makeID3Frame("COMM", "eng", "iTunNORM", "first"));
  id3_tag_attachframe(tag.get(), makeID3Frame("COMM", "eng", "", "kept"));
  id3_tag_attachframe(tag.get(), makeID3Frame("COMM", "XXX", "iTunNORM", "second"));
  RunOptions options;
  options.verbose = true;
  options.remove_itunnorm = true;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(updateITunNORMFrame(tag.get(), "x.mp3", 0.0f, 1.0f, options, 0.0f));
  EXPECT_FALSE(updateITunNORMFrame(tag.get(), "x.mp3", 0.0f, 1.0f, options, 0.0f));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Stripped iTunNORM from x.mp3\n");
  ASSERT_EQ(tag->nframes, 1u);
  EXPECT_EQ(findComment(tag.get(), "iTunNORM"), nullptr);
}

TEST(UpdateITunNORMFrame, WritingTwiceGivesTheSameBytes) {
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

}  // namespace
