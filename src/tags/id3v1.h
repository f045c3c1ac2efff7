// The ID3v1 tag at the end of a file: what libid3tag gets wrong when it
// turns one into ID3v2 frames, and whether the file may lose it.
#pragma once

#include <cstdint>

#include <id3tag.h>

// Mends the frames libid3tag made of the 128-byte ID3v1 tag `v1`:
//  - a track byte of 128 to 255 becomes that number (libid3tag reads the
//    byte as a signed char and writes 4294967295 and the like);
//  - a text field (title, artist, album, year, comment) that is valid UTF-8
//    and has bytes above 127 is carried as UTF-8 (such text is almost never
//    meant as Latin-1); any other stays Latin-1, as libid3tag read it;
//  - with `extended`, the 227-byte extended block ("TAG+") right before the
//    tag: a title, artist or album that fills its 30 bytes goes on with the
//    block's field of 60 bytes, the whole text read by the rule above.
void mendID3v1Frames(id3_tag* tag, const unsigned char v1[128],
                     const unsigned char* extended = nullptr);

// The size of an extended ID3v1 block.
constexpr uint64_t kExtendedID3v1Size = 227;

// What right before a file's ID3v1 tag relies on it staying at the end.
enum class ID3v1Anchor {
  kNone,
  kLyrics3,  // a Lyrics3 block: "LYRICS200" or "LYRICSEND" ends right before it
  kAPEv2,    // an APEv2 tag: its "APETAGEX" footer ends right before it
  kExtended, // an extended ID3v1 block ("TAG+", 227 bytes) right before it
  kUnread,   // the bytes before it could not be read
};

// Looks at the bytes right before the ID3v1 tag that ends the file at `path`.
ID3v1Anchor id3v1Anchor(const char* path);
