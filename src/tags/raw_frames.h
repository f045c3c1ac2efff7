// The frames of an ID3v2.2, ID3v2.3 or ID3v2.4 tag read straight from its
// bytes, walked exactly the way libid3tag walks them, with every frame
// encoding undone. libid3tag keeps a frame only as the fields it parses,
// and some fields hold less than the format allows (one string where the
// frame holds several, newlines turned into blanks); these raw bodies are
// what the old tag really said.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A reader over one stretch of bytes: `plain` and `synchsafe` read `n`
// big-endian bytes at `at` and move past them; the caller checks `left()`
// first, so that no read goes past `end`.
struct Cursor {
  const unsigned char* at;
  const unsigned char* end;

  size_t left() const { return static_cast<size_t>(end - at); }
  uint32_t plain(int n) {
    uint32_t value = 0;
    for (int k = 0; k < n; ++k) value = (value << 8) | *at++;
    return value;
  }
  // As libid3tag reads a synchsafe number: the low seven bits of each byte.
  uint32_t synchsafe(int n) {
    uint32_t value = 0;
    for (int k = 0; k < n; ++k) value = (value << 7) | (*at++ & 0x7f);
    return value;
  }
};

struct RawFrame {
  std::string id;                  // as in the tag: three letters in ID3v2.2, else four
  unsigned flags = 0;              // the frame's flags in ID3v2.4 form (v2.3 ones converted)
  bool decoded = true;             // false: encrypted, or format flags libid3tag does not
                                   // know; `body` then holds the bytes as stored
  std::vector<unsigned char> body; // the frame's content: unsynchronisation undone,
                                   // group, encryption and length bytes removed,
                                   // decompressed
};

struct RawTag {
  unsigned major = 0;  // 2, 3 or 4
  std::vector<RawFrame> frames;
};

// Reads the frames of the ID3v2 tag at the start of `bytes`. Tag-level
// unsynchronisation (ID3v2.2 and ID3v2.3) and frame-level unsynchronisation
// (ID3v2.4: a frame's flag, or the tag header's, which covers every frame)
// are undone, an extended header and ID3v2.3 padding skipped, a
// compressed frame inflated to the size it states; the walk ends at the
// first zero byte where a frame would begin, or at the end of the tag.
// False when the bytes are not such a tag or a frame cannot be read as
// libid3tag would read it (libid3tag then refuses the whole tag too).
bool readRawFrames(const unsigned char* bytes, size_t size, RawTag& tag);

// The bytes with each 0xFF 0x00 turned back into 0xFF.
std::vector<unsigned char> deunsynchronised(const unsigned char* bytes, size_t size);

// Whether the bytes can be unsynchronised at all: no 0xFF is followed by a
// byte of 0xE0 or more, or ends them. An ID3v2.4 tag header's flag is taken
// for a frame only where this holds; a frame that no unsynchronisation
// could have made is stored as it is (as other readers take it too: a
// picture's 0xFF 0x00 then keeps its zero).
bool mayBeUnsynchronised(const unsigned char* bytes, size_t size);
