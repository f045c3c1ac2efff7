/*
 * Exercises the helpers that find, set, remove and read text in ID3 frames, and those that build
 * new ones. Tags come either from raw ID3v2.4 bytes run through libid3tag's parser or from
 * libid3tag calls made here, and results are mostly read back with directText, encodingOf and
 * positionOf, so that an error in the tested code can't hide itself. Lookups go by tag order,
 * which is why many tests hold on to frame pointers and compare identity and position as well as
 * text. Messages on standard error are part of what is checked for fields that the helpers don't
 * handle.
 */
#include "tags/frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/base.h"

namespace {

// For frames that stand alone. A frame attached to a tag belongs to the tag and is deleted with
// it, so it must not be put in a FramePtr too.
struct FrameDeleter {
  void operator()(id3_frame* frame) const { id3_frame_delete(frame); }
};
using FramePtr = std::unique_ptr<id3_frame, FrameDeleter>;
using Text = std::unique_ptr<char, FreeDeleter>;

// ---- Raw ID3v2.4 bytes, so that the tags under test come from the parser
// with the encodings, duplicates and spellings a real file may hold.

std::string syncsafe(size_t n) {
  std::string out(4, '\0');
  // Fills the four bytes from the last to the first with seven bits each, leaving the top bit
  // clear. For 200 that is 200 & 0x7f = 0x48, then 1, giving 00 00 01 48. Sizes of 2^28 or more
  // would lose their high bits.
  for (int i = 3; i >= 0; --i) {
    out[i] = static_cast<char>(n & 0x7f);
    n >>= 7;
  }
  return out;
}

std::string rawFrame(const char* id, const std::string& body) {
  // ID3v2.4 frame sizes are syncsafe like the tag size, and the ten header bytes aren't counted.
  // The two zero bytes are the flags.
  return std::string(id, 4) + syncsafe(body.size()) + std::string(2, '\0') + body;
}

// UTF-16 with a little-endian byte order mark.
std::string utf16(const std::u16string& s) {
  std::string out = "\xff\xfe";
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xff);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

// Going through unsigned char keeps 0xE9 as U+00E9; a signed char would be sign-extended to
// U+FFE9.
std::u16string widen(const std::string& latin1) {
  std::u16string out;
  for (unsigned char c : latin1) out += static_cast<char16_t>(c);
  return out;
}

// A single zero ends the description in Latin-1, and the value runs to the end of the frame.
// Neither argument may contain a zero of its own, or the split would move.
std::string rawUserText(const std::string& description, const std::string& value) {
  return rawFrame("TXXX", std::string(1, '\0') + description + std::string(1, '\0') + value);
}

// In UTF-16 the separator is two zero bytes, and both strings carry their own byte order mark.
std::string rawUserText16(const std::u16string& description, const std::u16string& value) {
  return rawFrame("TXXX", "\x01" + utf16(description) + std::string(2, '\0') + utf16(value));
}

// The language is three plain bytes whatever the encoding, so it comes before the first byte order
// mark and isn't widened.
std::string rawComment16(const char* language, const std::string& description,
                         const std::string& text) {
  return rawFrame("COMM", "\x01" + std::string(language, 3) + utf16(widen(description)) +
                              std::string(2, '\0') + utf16(widen(text)));
}

std::string rawComment(const char* language, const std::string& description,
                       const std::string& text) {
  return rawFrame("COMM", std::string(1, '\0') + std::string(language, 3) + description +
                              std::string(1, '\0') + text);
}

std::string rawTitle(const std::string& title) {
  return rawFrame("TIT2", std::string(1, '\0') + title);
}

// Joins the frames behind an ID3v2.4 header with revision and flags zero. Positions in the list
// become positions in the tag, provided the parser accepts each frame, so tests check the result
// and often the frame count first.
TagPtr parseTag(const std::vector<std::string>& frames) {
  std::string body;
  for (const std::string& frame : frames) body += frame;
  std::string bytes = std::string("ID3\x04\x00\x00", 6) + syncsafe(body.size()) + body;
  return TagPtr(id3_tag_parse(reinterpret_cast<const id3_byte_t*>(bytes.data()), bytes.size()));
}

// ---- Tags built and read through libid3tag alone, independent of the code
// under test.

void setStringDirect(id3_field* field, const std::string& latin1) {
  // libid3tag copies the string into the field, so this temporary can be freed on return.
  std::unique_ptr<id3_ucs4_t, FreeDeleter> ucs4(
      id3_latin1_ucs4duplicate(reinterpret_cast<const id3_latin1_t*>(latin1.c_str())));
  // A full string may contain newlines and has its own setter; the plain setter refuses a field of
  // the other type.
  int result = id3_field_type(field) == ID3_FIELD_TYPE_STRINGFULL
                   ? id3_field_setfullstring(field, ucs4.get())
                   : id3_field_setstring(field, ucs4.get());
  // ASSERT in a helper returns from the helper alone. The test is marked as failed but goes on
  // running in the caller.
  ASSERT_EQ(result, 0);
}

// Values are given in Latin-1 and frames are attached in list order, so a description may appear
// twice to test which of the two is used.
TagPtr newTagWithUserTexts(const std::vector<std::pair<std::string, std::string>>& texts) {
  TagPtr tag(id3_tag_new());
  for (const auto& [description, value] : texts) {
    id3_frame* frame = id3_frame_new("TXXX");
    // In a TXXX frame field 0 is the encoding, 1 the description and 2 the value.
    setStringDirect(&frame->fields[1], description);
    setStringDirect(&frame->fields[2], value);
    // The tag takes ownership here, which is why the frame is held by a plain pointer until now.
    id3_tag_attachframe(tag.get(), frame);
  }
  return tag;
}

// The field's text as libid3tag holds it, in Latin-1; "<none>" when the
// field is missing or holds no text of a kind read here.
std::string directText(const id3_frame* frame, unsigned int index) {
  const id3_field* field = id3_frame_field(frame, index);
  if (field == nullptr) return "<none>";
  const id3_ucs4_t* ucs4 = nullptr;
  switch (id3_field_type(field)) {
    case ID3_FIELD_TYPE_LANGUAGE:
      // A language is stored inside the field itself as a short terminated string, not behind a
      // pointer, and is read directly.
      return field->immediate.value;
    case ID3_FIELD_TYPE_LATIN1:
      return reinterpret_cast<const char*>(id3_field_getlatin1(field));
    case ID3_FIELD_TYPE_STRING:
      ucs4 = id3_field_getstring(field);
      break;
    case ID3_FIELD_TYPE_STRINGFULL:
      ucs4 = id3_field_getfullstring(field);
      break;
    default:
      return "<none>";
  }
  // The duplicate is allocated by libid3tag and freed by Text after the return value has been
  // copied from it. Characters above U+00FF come out as libid3tag's replacement character.
  Text latin1(reinterpret_cast<char*>(id3_ucs4_latin1duplicate(ucs4)));
  return latin1.get();
}

// Expects a frame whose first field is the text encoding. That holds for TXXX and COMM but not for
// UFID or PCNT.
int encodingOf(const id3_frame* frame) { return id3_field_gettextencoding(&frame->fields[0]); }

// Compares pointers, not contents, so two frames with equal text are still told apart. A frame
// that isn't in the tag gives -1.
int positionOf(const id3_tag* tag, const id3_frame* frame) {
  for (unsigned int i = 0; i < tag->nframes; ++i) {
    if (tag->frames[i] == frame) return static_cast<int>(i);
  }
  return -1;
}

// A field of a type that no frame of libid3tag's table uses; libid3tag
// allocates its string with malloc.
struct FullLatin1Field {
  id3_field field;
  FullLatin1Field() {
    // Zeroing leaves the string pointer null, so the destructor is correct even if nothing was
    // ever stored in the field.
    std::memset(&field, 0, sizeof field);
    field.latin1.type = ID3_FIELD_TYPE_LATIN1FULL;
  }
  ~FullLatin1Field() { std::free(field.latin1.ptr); }
};

// ---- Finding frames

TEST(FramesFindDescribedFrame, MatchesWholeDescriptionCaseSensitivelyFirstInTagOrder) {
  TagPtr tag = parseTag({
      rawUserText("replaygain_track_gain", "+1.00 dB"),           // 0
      rawUserText16(u"replaygain_track_gain", u"-2.00 dB"),       // 1
      rawUserText("REPLAYGAIN_ALBUM_GAIN", "-3.00 dB"),           // 2
      rawComment16("fra", "iTunNORM", " 00000001"),               // 3
      rawUserText16(u"caf\u00e9", u"v"),                          // 4
      rawUserText16(u"smile\u263a", u"v"),                        // 5
      rawComment("eng", "", "no description"),                    // 6
      rawTitle("Title"),                                          // 7
  });
  ASSERT_TRUE(tag);
  // The expected positions below count on the parser keeping all eight frames in their order.
  ASSERT_EQ(tag->nframes, 8u);

  // Each row is one lookup. The field is an index into the frame's fields, so a description is
  // field 1 in TXXX but field 2 in COMM, where the language comes before it.
  struct Case {
    const char* id;
    const char* description;
    unsigned int field;
    int position;  // -1: not found
  } cases[] = {
      {"TXXX", "replaygain_track_gain", 1, 0},  // the earlier of two
      {"TXXX", "REPLAYGAIN_ALBUM_GAIN", 1, 2},
      {"TXXX", "replaygain_album_gain", 1, -1},  // case counts
      {"TXXX", "replaygain_track_gai", 1, -1},   // whole strings only
      {"TXXX", "replaygain_track_gain ", 1, -1},
      {"TXXX", "-2.00 dB", 2, 1},  // any string field can be the key
      {"COMM", "iTunNORM", 2, 3},  // whatever the language
      {"TXXX", "iTunNORM", 1, -1},  // other frame ids are not examined
      {"TXXX", "caf\xe9", 1, 4},    // UTF-16 read as Latin-1
      {"TXXX", "smile\xb7", 1, 5},  // beyond U+00FF: libid3tag's replacement
      {"COMM", "", 2, 6},
      {"TIT2", "Title", 1, -1},                  // a string list has no string
      {"TXXX", "replaygain_track_gain", 0, -1},  // encoding field
      {"TXXX", "replaygain_track_gain", 9, -1},  // no such field
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " '" + c.description + "' field " + std::to_string(c.field));
    id3_frame* found = findDescribedFrame(tag.get(), c.id, c.description, c.field);
    // Turns a null result into -1, so that found and missing frames fit in one table column.
    EXPECT_EQ(found ? positionOf(tag.get(), found) : -1, c.position);
  }

  // The two short forms differ in the frame id they look at: a comment's description isn't found
  // as a user text, nor the other way round.
  EXPECT_EQ(findUserText(tag.get(), "replaygain_track_gain"), tag->frames[0]);
  EXPECT_EQ(findComment(tag.get(), "iTunNORM"), tag->frames[3]);
  EXPECT_EQ(findComment(tag.get(), "replaygain_track_gain"), nullptr);
  EXPECT_EQ(findUserText(tag.get(), "iTunNORM"), nullptr);
}

TEST(FramesUserText, DuplicatesAreUpdatedAndRemovedFirstInTagOrder) {
  TagPtr tag = parseTag({
      rawUserText("replaygain_track_gain", "+1.00 dB"),
      rawTitle("Title"),
      rawUserText16(u"replaygain_track_gain", u"-2.00 dB"),
  });
  ASSERT_TRUE(tag);
  // Frames are separate allocations and the tag holds pointers to them, so second stays valid
  // while the array around it shrinks. The first pointer isn't used again once its frame has been
  // removed.
  id3_frame* first = tag->frames[0];
  id3_frame* second = tag->frames[2];

  // True means that an existing frame was updated; the count stays at three and the later
  // duplicate keeps its old value.
  EXPECT_TRUE(setUserText(tag.get(), "replaygain_track_gain", "+3.00 dB"));
  EXPECT_EQ(tag->nframes, 3u);
  EXPECT_EQ(directText(first, 2), "+3.00 dB");
  EXPECT_EQ(directText(second, 2), "-2.00 dB");

  // One call removes one frame. The duplicate moves from index 2 to 1 and is what the next lookup
  // returns.
  EXPECT_TRUE(removeUserText(tag.get(), "replaygain_track_gain"));
  ASSERT_EQ(tag->nframes, 2u);
  EXPECT_EQ(tag->frames[1], second);
  EXPECT_EQ(findUserText(tag.get(), "replaygain_track_gain"), second);

  EXPECT_TRUE(removeUserText(tag.get(), "replaygain_track_gain"));
  ASSERT_EQ(tag->nframes, 1u);
  EXPECT_STREQ(tag->frames[0]->id, "TIT2");
  // With no frame of that description left, the call reports false and leaves the tag alone.
  EXPECT_FALSE(removeUserText(tag.get(), "replaygain_track_gain"));
  EXPECT_EQ(tag->nframes, 1u);
}

TEST(FramesUserText, UpperCaseDescriptionIsAnotherFrame) {
  TagPtr tag = parseTag({rawUserText("REPLAYGAIN_TRACK_GAIN", "+1.00 dB")});
  ASSERT_TRUE(tag);
  EXPECT_EQ(findUserText(tag.get(), "replaygain_track_gain"), nullptr);

  // False means that nothing matched and a frame was added. The match is case-sensitive, so the
  // upper-case frame stays beside the new one with its old value; keepOneUserText is the call that
  // merges spellings.
  EXPECT_FALSE(setUserText(tag.get(), "replaygain_track_gain", "-1.00 dB"));
  ASSERT_EQ(tag->nframes, 2u);
  EXPECT_EQ(directText(tag->frames[0], 1), "REPLAYGAIN_TRACK_GAIN");
  EXPECT_EQ(directText(tag->frames[0], 2), "+1.00 dB");
  EXPECT_EQ(directText(tag->frames[1], 1), "replaygain_track_gain");
  EXPECT_EQ(directText(tag->frames[1], 2), "-1.00 dB");
}

// The frames of a tag as "description=value" (TXXX) or the frame id.
std::vector<std::string> frameList(const id3_tag* tag) {
  // Puts order, names and values in one list, so a single comparison shows a frame that moved, was
  // renamed or disappeared.
  std::vector<std::string> list;
  for (unsigned int i = 0; i < tag->nframes; ++i) {
    const id3_frame* frame = tag->frames[i];
    list.push_back(std::strcmp(frame->id, "TXXX") == 0
                       ? directText(frame, 1) + "=" + directText(frame, 2)
                       : std::string(frame->id));
  }
  return list;
}

TEST(FramesUserText, OneFramePerName) {
  // keepOneUserText then setUserText, as a store of the track gain does;
  // and removeAllUserText, as -c does.
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    // Counts the frames renamed or removed. An upper-case frame followed by the exact name gives
    // 2, one renamed and one removed; two exact frames give 1; a single exact frame gives 0.
    int kept;  // keepOneUserText's result
    std::vector<std::string> after_store;
    // Counts each frame that matches without regard to case, the exact spelling included, so it
    // can be higher than the count above: two exact frames give 2 here.
    int removed;  // removeAllUserText's result on the original tag
    std::vector<std::string> after_remove;
  } cases[] = {
      {"one other spelling takes the name in its place",
       {rawTitle("T"), rawUserText("REPLAYGAIN_TRACK_GAIN", "-8.27 dB"), rawTitle("U")},
       1,
       {"TIT2", "replaygain_track_gain=-9.90 dB", "TIT2"},
       1,
       {"TIT2", "TIT2"}},
      {"the first of several keeps the place, the rest go",
       {rawUserText("Replaygain_Track_Gain", "-1 dB"), rawTitle("T"),
        rawUserText16(u"REPLAYGAIN_TRACK_GAIN", u"-2 dB")},
       2,
       {"replaygain_track_gain=-9.90 dB", "TIT2"},
       2,
       {"TIT2"}},
      {"an other-case frame before the exact one keeps the place",
       {rawUserText("REPLAYGAIN_TRACK_GAIN", "-8.27 dB"), rawTitle("T"),
        rawUserText("replaygain_track_gain", "-1.00 dB")},
       2,
       {"replaygain_track_gain=-9.90 dB", "TIT2"},
       2,
       {"TIT2"}},
      {"two frames of the same spelling become one, the first",
       {rawTitle("T"), rawUserText("replaygain_track_gain", "+9.99 dB"), rawTitle("U"),
        rawUserText16(u"replaygain_track_gain", u"+8.88 dB")},
       1,
       {"TIT2", "replaygain_track_gain=-9.90 dB", "TIT2"},
       2,
       {"TIT2", "TIT2"}},
      {"a single exact frame is updated where it is",
       {rawUserText("replaygain_track_gain", "+1.00 dB"), rawTitle("T")},
       0,
       {"replaygain_track_gain=-9.90 dB", "TIT2"},
       1,
       {"TIT2"}},
      {"other names, near names and Latin-1 case stay",
       {rawUserText("REPLAYGAIN_TRACK_PEAK", "1"), rawUserText("REPLAYGAIN_TRACK_GAIN ", "2"),
        rawUserText16(u"R\u00c9PLAYGAIN_TRACK_GAIN", u"3")},
       0,
       {"REPLAYGAIN_TRACK_PEAK=1", "REPLAYGAIN_TRACK_GAIN =2", "R\xc9PLAYGAIN_TRACK_GAIN=3",
        "replaygain_track_gain=-9.90 dB"},
       0,
       {"REPLAYGAIN_TRACK_PEAK=1", "REPLAYGAIN_TRACK_GAIN =2", "R\xc9PLAYGAIN_TRACK_GAIN=3"}},
      {"a comment of that description is not a user text",
       {rawComment("eng", "REPLAYGAIN_TRACK_GAIN", "x")},
       0,
       {"COMM", "replaygain_track_gain=-9.90 dB"},
       0,
       {"COMM"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored and cleared are parsed separately from the same frames, because both operations
    // change the tag they work on.
    TagPtr stored = parseTag(c.frames);
    ASSERT_TRUE(stored);
    EXPECT_EQ(keepOneUserText(stored.get(), "replaygain_track_gain"), c.kept);
    // After keepOneUserText at most one frame has the name, in the exact spelling, so this updates
    // it where it stands or appends a new one if there was none. Both happen in the table, so the
    // result isn't checked.
    setUserText(stored.get(), "replaygain_track_gain", "-9.90 dB");
    EXPECT_EQ(frameList(stored.get()), c.after_store);

    TagPtr cleared = parseTag(c.frames);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(removeAllUserText(cleared.get(), "replaygain_track_gain"), c.removed);
    EXPECT_EQ(frameList(cleared.get()), c.after_remove);
  }
}

TEST(FramesUserText, NewFrameIsLatin1AndLast) {
  TagPtr tag(id3_tag_new());
  id3_tag_attachframe(tag.get(), id3_frame_new("TIT2"));
  id3_tag_attachframe(tag.get(), id3_frame_new("COMM"));

  // The two frames already in the tag don't match, so the new one goes to index 2.
  EXPECT_FALSE(setUserText(tag.get(), "replaygain_album_peak", "0.987654"));
  ASSERT_EQ(tag->nframes, 3u);
  const id3_frame* added = tag->frames[2];
  EXPECT_STREQ(added->id, "TXXX");
  EXPECT_EQ(encodingOf(added), ID3_FIELD_TEXTENCODING_ISO_8859_1);
  EXPECT_EQ(directText(added, 1), "replaygain_album_peak");
  EXPECT_EQ(directText(added, 2), "0.987654");
  EXPECT_EQ(findUserText(tag.get(), "replaygain_album_peak"), added);
}

// ---- Comments

TEST(FramesComment, UpdateRewritesLanguageAndTextInPlaceAndKeepsEncoding) {
  TagPtr tag = parseTag({
      rawTitle("Title"),
      rawComment16("fra", "iTunNORM", " 00000001 00000002"),
      rawComment("deu", "iTunNORM", "second"),
      rawUserText("replaygain_track_gain", "+1.00 dB"),
  });
  ASSERT_TRUE(tag);
  id3_frame* first = tag->frames[1];
  id3_frame* second = tag->frames[2];
  ASSERT_EQ(encodingOf(first), ID3_FIELD_TEXTENCODING_UTF_16);

  // The comment is looked up by its description alone. The French one is therefore reused and its
  // language becomes "eng", while the German one behind it stays as it was. The new text is stored
  // under the frame's existing UTF-16 encoding.
  EXPECT_TRUE(setComment(tag.get(), "eng", "iTunNORM", " 0000000A 0000000B"));
  ASSERT_EQ(tag->nframes, 4u);
  EXPECT_EQ(tag->frames[1], first);
  EXPECT_EQ(directText(first, 1), "eng");
  EXPECT_EQ(directText(first, 2), "iTunNORM");
  EXPECT_EQ(directText(first, 3), " 0000000A 0000000B");
  EXPECT_EQ(encodingOf(first), ID3_FIELD_TEXTENCODING_UTF_16);
  EXPECT_EQ(directText(second, 1), "deu");
  EXPECT_EQ(directText(second, 3), "second");

  // Removal ignores the language too, so the second call takes the German comment and the third
  // finds nothing.
  EXPECT_TRUE(removeComment(tag.get(), "iTunNORM"));
  EXPECT_EQ(findComment(tag.get(), "iTunNORM"), second);
  EXPECT_TRUE(removeComment(tag.get(), "iTunNORM"));
  EXPECT_FALSE(removeComment(tag.get(), "iTunNORM"));
  ASSERT_EQ(tag->nframes, 2u);

  // With both comments gone a new frame is appended, this time in ISO-8859-1, the encoding of a
  // new frame and not that of the removed ones.
  EXPECT_FALSE(setComment(tag.get(), "eng", "iTunNORM", " 00000003"));
  ASSERT_EQ(tag->nframes, 3u);
  const id3_frame* added = tag->frames[2];
  EXPECT_STREQ(added->id, "COMM");
  EXPECT_EQ(encodingOf(added), ID3_FIELD_TEXTENCODING_ISO_8859_1);
  EXPECT_EQ(directText(added, 1), "eng");
  EXPECT_EQ(directText(added, 2), "iTunNORM");
  EXPECT_EQ(directText(added, 3), " 00000003");
}

// ---- Reading and writing fields

TEST(FramesGetField, ReadsEachSupportedTypeAndReportsTheRest) {
  FramePtr comment(id3_frame_new("COMM"));
  // COMM has four fields: encoding, language, short description and full text, at indexes 0 to 3.
  // Index 4 therefore serves as the missing field in the table.
  ASSERT_EQ(id3_field_setlanguage(&comment->fields[1], "eng"), 0);
  setStringDirect(&comment->fields[3], "caf\xe9 au lait");
  FramePtr owner(id3_frame_new("UFID"));
  ASSERT_EQ(id3_field_setlatin1(&owner->fields[0],
                                reinterpret_cast<const id3_latin1_t*>("http://owner\xe9")),
            0);
  FramePtr title(id3_frame_new("TIT2"));
  FramePtr picture(id3_frame_new("APIC"));
  FullLatin1Field full;
  ASSERT_EQ(id3_field_setfulllatin1(&full.field,
                                    reinterpret_cast<const id3_latin1_t*>("two\nlines")),
            0);

  // Null and empty text are different results: an empty description reads as "", a field without a
  // readable string as null. The numbers in the messages are libid3tag's field types, 0 for a text
  // encoding, 6 for a string list, 10 for a one-byte integer and 15 for binary data. A missing
  // field gives null without any message.
  struct Case {
    const char* label;
    const id3_field* field;
    const char* text;  // null: no string
    const char* err;
  } cases[] = {
      {"COMM language", &comment->fields[1], nullptr, "YOU SUCK\n"},
      {"COMM text", &comment->fields[3], "caf\xe9 au lait", ""},
      {"COMM empty description", &comment->fields[2], "", ""},
      {"UFID owner (Latin-1)", &owner->fields[0], "http://owner\xe9", ""},
      {"full Latin-1", &full.field, "two\nlines", ""},
      {"COMM encoding", &comment->fields[0], nullptr,
       "ERROR: getField not implemented for field type 0!\n"},
      {"TIT2 string list", &title->fields[1], nullptr,
       "ERROR: getField not implemented for field type 6!\n"},
      {"APIC picture type", &picture->fields[2], nullptr,
       "ERROR: getField not implemented for field type 10!\n"},
      {"APIC data", &picture->fields[4], nullptr,
       "ERROR: getField not implemented for field type 15!\n"},
      {"missing field", id3_frame_field(comment.get(), 4), nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::internal::CaptureStderr();
    // The caller owns the returned string, and Text frees it at the end of each round.
    Text text(getField(c.field));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    if (c.text == nullptr) {
      EXPECT_EQ(text.get(), nullptr);
    } else {
      // Stops before the text comparison if no string came back, since the row expects one.
      ASSERT_NE(text.get(), nullptr);
      EXPECT_STREQ(text.get(), c.text);
    }
  }
}

TEST(FramesSetField, WritesEachSupportedTypeAndPassesLibid3tagsResultBack) {
  // A result of -1 has two sources: libid3tag refuses the text, which leaves standard error empty,
  // or the field type isn't handled, which prints a message. The newline rows show the first kind,
  // since a plain string refuses what the full string of COMM accepts.
  struct Case {
    const char* id;
    unsigned int field;
    const char* text;
    int result;
    const char* readback;  // null: not checked
    const char* err;
  } cases[] = {
      {"COMM", 1, "deu", 0, "deu", ""},
      {"COMM", 1, "english", -1, "XXX", ""},  // libid3tag wants three letters
      {"UFID", 0, "owner\xe9", 0, "owner\xe9", ""},
      {"UFID", 0, "a\nb", -1, nullptr, ""},  // no newline in a Latin-1 field
      {"TXXX", 1, "caf\xe9", 0, "caf\xe9", ""},
      {"TXXX", 2, "", 0, "", ""},
      {"TXXX", 2, "a\nb", -1, nullptr, ""},
      {"COMM", 3, "line1\nline2", 0, "line1\nline2", ""},
      {"TXXX", 0, "x", -1, nullptr, "ERROR: setField not implemented for field type 0!\n"},
      {"TIT2", 1, "x", -1, nullptr, "ERROR: setField not implemented for field type 6!\n"},
      {"APIC", 2, "3", -1, nullptr, "ERROR: setField not implemented for field type 10!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " field " + std::to_string(c.field) + " '" + c.text + "'");
    // A new frame for each row, so the "XXX" read after the refused language is the initial value
    // and not something left by an earlier row.
    FramePtr frame(id3_frame_new(c.id));
    testing::internal::CaptureStderr();
    EXPECT_EQ(setField(&frame->fields[c.field], c.text), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    if (c.readback != nullptr) {
      EXPECT_EQ(directText(frame.get(), c.field), c.readback);
    }
  }
}

TEST(FramesSetField, FullLatin1AndAbsentArguments) {
  FullLatin1Field full;
  // The full Latin-1 type accepts the newline that the plain Latin-1 field of UFID refuses.
  EXPECT_EQ(setField(&full.field, "a\nb\xe9"), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(id3_field_getfulllatin1(&full.field)), "a\nb\xe9");

  FramePtr frame(id3_frame_new("TXXX"));
  testing::internal::CaptureStderr();
  // TXXX has three fields, so index 3 yields null. A null field and a null text both return -1
  // without a message, and the description stays empty.
  EXPECT_EQ(setField(id3_frame_field(frame.get(), 3), "x"), -1);
  EXPECT_EQ(setField(&frame->fields[1], nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(directText(frame.get(), 1), "");
}

// ---- Building frames

TEST(FramesMakeID3Frame, WritesFieldsOneToThreeAsFarAsTheFrameHasThem) {
  // Texts 1 to 3 go to fields 1 to 3, and field 0 isn't written. TXXX ends at field 2, so its
  // third text may be null; PCNT has just field 0 and ignores all three. With more than four
  // fields a message is printed, but the first three texts are still tried and the frame is
  // returned. APIC shows both messages, because its field 2 is an integer.
  struct Case {
    const char* id;
    const char* text1;
    const char* text2;
    const char* text3;
    unsigned int nfields;
    const char* field1;  // expected texts; null: not a text field
    const char* field2;
    const char* field3;
    const char* err;
  } cases[] = {
      {"TXXX", "replaygain_track_gain", "+1.50 dB", nullptr, 3, "replaygain_track_gain",
       "+1.50 dB", nullptr, ""},
      {"COMM", "eng", "iTunNORM", " 00000001", 4, "eng", "iTunNORM", " 00000001", ""},
      {"PCNT", "1", "2", "3", 1, nullptr, nullptr, nullptr, ""},  // no field 1 at all
      {"UFID", "x", "y", "z", 2, nullptr, nullptr, nullptr,
       "ERROR: setField not implemented for field type 15!\n"},
      {"GEOB", "application/x-test", "file.bin", "an object", 5, "application/x-test",
       "file.bin", "an object", "ERROR: makeID3Frame not implemented for 5 fields!\n"},
      {"APIC", "image/png", "3", "cover", 5, "image/png", nullptr, "cover",
       "ERROR: setField not implemented for field type 10!\n"
       "ERROR: makeID3Frame not implemented for 5 fields!\n"},
      {"SYLT", "eng", "2", "1", 6, "eng", nullptr, nullptr,
       "ERROR: setField not implemented for field type 10!\n"
       "ERROR: setField not implemented for field type 10!\n"
       "ERROR: makeID3Frame not implemented for 6 fields!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    testing::internal::CaptureStderr();
    FramePtr frame(makeID3Frame(c.id, c.text1, c.text2, c.text3));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    ASSERT_NE(frame.get(), nullptr);
    EXPECT_STREQ(frame->id, c.id);
    ASSERT_EQ(frame->nfields, c.nfields);
    const char* expected[] = {c.field1, c.field2, c.field3};
    // Field i is checked against entry i - 1, and the second condition stops at the last field of
    // short frames such as UFID.
    for (unsigned int i = 1; i <= 3 && i < frame->nfields; ++i) {
      if (expected[i - 1] != nullptr) {
        EXPECT_EQ(directText(frame.get(), i), expected[i - 1]);
      }
    }
    // PCNT and UFID don't start with an encoding, so there is none to compare for them.
    if (id3_field_type(&frame->fields[0]) == ID3_FIELD_TYPE_TEXTENCODING) {
      EXPECT_EQ(encodingOf(frame.get()), ID3_FIELD_TEXTENCODING_ISO_8859_1);
    }
  }
  // The fields beyond field 3 keep libid3tag's initial values.
  testing::internal::CaptureStderr();
  FramePtr object(makeID3Frame("GEOB", "a", "b", "c"));
  testing::internal::GetCapturedStderr();
  // Starts at 1 so that the 0 checked below must have been written by the getter.
  id3_length_t length = 1;
  id3_field_getbinarydata(&object->fields[4], &length);
  EXPECT_EQ(length, 0u);

  // libid3tag creates frames for four-character ids, so this one gives no frame, and the null is
  // passed on to the caller.
  EXPECT_EQ(makeID3Frame("bad", "a", "b", "c"), nullptr);
}

// ---- Stored ReplayGain values

constexpr double kCallerGain = 99.0;

// The starting values are ones that no row has as a stored value, so anything the reader leaves
// alone can be recognised. A gain that isn't read keeps the caller's 99, while the 42 of a peak
// has to be replaced in every row, if only by 0 or -1.
struct Gains {
  bool found;
  double track_gain = kCallerGain, track_peak = 42, album_gain = kCallerGain, album_peak = 42;
};

Gains readGains(id3_tag* tag) {
  Gains g;
  g.found = readReplayGainValues(tag, &g.track_gain, &g.track_peak, &g.album_gain, &g.album_peak);
  return g;
}

// Without a gain frame the result is false and both peaks are -1, even when a peak is stored.
// Otherwise a stored peak is read, even without a gain of its own kind. A missing peak becomes 0
// if the gain frame of its kind is there and -1 if not: a lone track gain of +1.50 dB gives track
// peak 0 and album peak -1. Leading white space is skipped and scanning stops at the first
// character that isn't part of the number, so "  -7.5dB" reads as -7.5, while "dB +1.50" leaves
// the gain untouched.
TEST(FramesReadReplayGainValues, Table) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> frames;
    bool found;
    double track_gain, track_peak, album_gain, album_peak;
  } cases[] = {
      {"no frames", {}, false, kCallerGain, -1, kCallerGain, -1},
      {"only a track peak", {{"replaygain_track_peak", "0.5"}}, false, kCallerGain, -1,
       kCallerGain, -1},
      {"only a track gain",
       {{"replaygain_track_gain", "+1.50 dB"}},
       true, 1.5, 0, kCallerGain, -1},
      {"album gain and track peak",
       {{"replaygain_album_gain", "-3.20 dB"}, {"replaygain_track_peak", "0.912345"}},
       true, kCallerGain, 0.912345, -3.2, 0},
      {"all four, in another order",
       {{"replaygain_album_peak", "1.000000"},
        {"replaygain_track_peak", "0.250000"},
        {"replaygain_album_gain", "+0.01 dB"},
        {"replaygain_track_gain", "-12.34 dB"}},
       true, -12.34, 0.25, 0.01, 1.0},
      {"gain text beginning with letters",
       {{"replaygain_track_gain", "dB +1.50"}, {"replaygain_album_gain", "-2.00 dB"}},
       true, kCallerGain, 0, -2.0, 0},
      {"peak text beginning with letters",
       {{"replaygain_track_gain", "+1.00 dB"}, {"replaygain_track_peak", "n/a"}},
       true, 1.0, 0, kCallerGain, -1},
      {"leading white space and trailing words",
       {{"replaygain_track_gain", "  -7.5dB"}, {"replaygain_track_peak", "\t0.75 linear"}},
       true, -7.5, 0.75, kCallerGain, -1},
      {"upper-case descriptions are not read",
       {{"REPLAYGAIN_TRACK_GAIN", "+1.00 dB"}, {"replaygain_track_peak", "0.5"}},
       false, kCallerGain, -1, kCallerGain, -1},
      {"first of two gain frames",
       {{"replaygain_track_gain", "+4.00 dB"}, {"replaygain_track_gain", "+5.00 dB"}},
       true, 4.0, 0, kCallerGain, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TagPtr tag = newTagWithUserTexts(c.frames);
    Gains g = readGains(tag.get());
    EXPECT_EQ(g.found, c.found);
    // Compared without a tolerance: scanning "-12.34 dB" must give the same double as the literal
    // -12.34 in the table.
    EXPECT_EQ(g.track_gain, c.track_gain);
    EXPECT_EQ(g.track_peak, c.track_peak);
    EXPECT_EQ(g.album_gain, c.album_gain);
    EXPECT_EQ(g.album_peak, c.album_peak);
  }
}

// sscanf's %lf takes the C99 spellings of not-a-number and infinity, so such
// texts are read as those values rather than left alone.
TEST(FramesReadReplayGainValues, NanAndInfinityTextsAreScannedAsSuch) {
  TagPtr tag = newTagWithUserTexts({{"replaygain_track_gain", "nan dB"},
                                    {"replaygain_album_gain", "-inf dB"},
                                    {"replaygain_track_peak", "INFINITY"},
                                    {"replaygain_album_peak", "NaN"}});
  Gains g = readGains(tag.get());
  EXPECT_TRUE(g.found);
  // NaN isn't equal to itself, so it needs isnan where the infinities can be compared directly.
  EXPECT_TRUE(std::isnan(g.track_gain));
  EXPECT_EQ(g.album_gain, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(g.track_peak, std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(g.album_peak));
}

TEST(FramesReadReplayGainValues, Utf16FramesFromAParsedTag) {
  // Mixes the two encodings in one tag, with three frames in UTF-16 and the album gain in Latin-1,
  // behind a title that the search has to pass over.
  TagPtr tag = parseTag({
      rawTitle("Title"),
      rawUserText16(u"replaygain_track_gain", u"-6.42 dB"),
      rawUserText16(u"replaygain_track_peak", u"1.012345"),
      rawUserText("replaygain_album_gain", "+2.10 dB"),
      rawUserText16(u"replaygain_album_peak", u"0.500000"),
  });
  ASSERT_TRUE(tag);
  Gains g = readGains(tag.get());
  EXPECT_TRUE(g.found);
  EXPECT_EQ(g.track_gain, -6.42);
  EXPECT_EQ(g.track_peak, 1.012345);
  EXPECT_EQ(g.album_gain, 2.1);
  EXPECT_EQ(g.album_peak, 0.5);
}

}  // namespace
