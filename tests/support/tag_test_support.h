// Helpers for the tests that build tags in memory: an owning tag pointer,
// a comment's text and language, and a render without compression or CRC.
#pragma once

#include <gtest/gtest.h>
#include <id3tag.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tags/tags.h"

namespace tag_test {

struct TagDeleter {
  void operator()(id3_tag* tag) const { id3_tag_delete(tag); }
};
using Tag = std::unique_ptr<id3_tag, TagDeleter>;

// The text field of the first COMM frame with this description, or "<none>".
inline std::string commentText(id3_tag* tag, const char* description) {
  id3_frame* frame = findComment(tag, description);
  if (!frame) return "<none>";
  char* text = getField(id3_frame_field(frame, 3));
  std::string result = text ? text : "<null>";
  std::free(text);
  return result;
}

inline std::string commentLanguage(id3_frame* frame) {
  return id3_frame_field(frame, 1)->immediate.value;
}

// Renders the tag without compression or CRC, filled up to `extra` bytes of
// padding beyond its frames (0: the last frame ends the tag).
inline std::vector<unsigned char> renderTag(id3_tag* tag, id3_length_t extra) {
  id3_tag_options(tag, ID3_TAG_OPTION_COMPRESSION | ID3_TAG_OPTION_CRC, 0);
  tag->paddedsize = 0;
  id3_length_t exact = id3_tag_render(tag, nullptr);
  tag->paddedsize = exact + extra;
  std::vector<unsigned char> bytes(exact + extra);
  EXPECT_EQ(id3_tag_render(tag, bytes.data()), bytes.size());
  return bytes;
}

// Numbers as raw tags store them: big-endian, and synchsafe (seven bits a
// byte, four bytes).
inline std::string bigEndian(size_t n, int bytes) {
  std::string out(bytes, '\0');
  for (int i = bytes - 1; i >= 0; --i, n >>= 8) out[i] = static_cast<char>(n & 0xff);
  return out;
}

inline std::string synchsafe(size_t n) {
  std::string out(4, '\0');
  for (int i = 3; i >= 0; --i, n >>= 7) out[i] = static_cast<char>(n & 0x7f);
  return out;
}

// The iTunNORM text of a 0 dB gain and a full-scale peak, with the default
// words 5, 6, 9 and 10.
constexpr char kZeroDbText[] =
    " 000003E8 000003E8 000009C4 000009C4 00020000 00020000 00008000 00008000 00003000 00003000 ";

}  // namespace tag_test
