// Where a file's audio ends: the tags and blocks that other tools put after
// the MPEG audio (an APEv2 tag, a Lyrics3 block, an ID3v2.4 tag with a
// footer, an extended ID3v1 block, the ID3v1 tag), found from the end of the
// file backwards in any order and any number. None of them is MPEG data:
// decoding them as audio gives decoding errors, and a false sync inside a
// cover picture gives samples that change the figures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum class TrailingKind {
  kID3v1,          // "TAG", 128 bytes
  kExtendedID3v1,  // "TAG+", 227 bytes right before an ID3v1 tag
  kLyrics3v1,      // "LYRICSBEGIN" ... "LYRICSEND"
  kLyrics3v2,      // "LYRICSBEGIN" ... six-digit size, "LYRICS200"
  kAPEv2,          // items and an "APETAGEX" footer, perhaps a header before them
  kID3v2,          // an ID3v2.4 tag with a "3DI" footer
};

// Reads exactly `count` bytes at `offset` of the file open on `fd`, going
// on after an interrupted or short read; false when they are not all there
// (a read error, or the end of the file).
bool readExactlyAt(int fd, unsigned char* bytes, size_t count, uint64_t offset);

// The little-endian 32-bit number at `p` (as APE tags store their numbers).
uint32_t littleEndian32(const unsigned char* p);

struct TrailingStructure {
  TrailingKind kind;
  uint64_t offset;  // of its first byte
  uint64_t size;    // every byte of it: header, body and footer
};

// An APEv2 (or APEv1) tag as its footer describes it. Sizes are read
// little-endian, as the format stores them.
struct APETagLocation {
  uint64_t offset = 0;         // the header, or the first item without one
  uint64_t size = 0;           // the whole tag, header included
  uint64_t footer_offset = 0;  // the 32-byte "APETAGEX" footer
  uint64_t items_offset = 0;   // the first item
  uint32_t version = 0;        // 1000 or 2000
  uint32_t item_count = 0;
  uint32_t flags = 0;          // the footer's flags
  bool has_header = false;
};

// Looks for an APEv2 tag whose footer ends at offset `end` of the file open
// on `fd`, beginning no earlier than `floor`. True only when the footer and
// the header (when the footer announces one) agree, and the items, walked
// one by one, fill the tag exactly.
bool findAPETagEndingAt(int fd, uint64_t end, uint64_t floor, APETagLocation& ape);

// Whether the last 128 bytes of the file open on `fd`, `length` bytes long,
// are an ID3v1 tag: they begin with "TAG", and no APEv2 tag or ID3v2.4 tag
// with a footer that holds together ends the file (a "TAG" 128 bytes from
// the end is then some of that tag's bytes).
bool endsWithID3v1(int fd, uint64_t length);

struct TrailingLayout {
  uint64_t audio_end = 0;  // where the audio ends: the first structure's offset
  // In file order, from audio_end to the end of the file.
  std::vector<TrailingStructure> structures;
};

// Most structures taken from the end of one file; any before them count as
// audio.
constexpr size_t kMostTrailingStructures = 256;

// The structures at the end of the file open on `fd`, `length` bytes long,
// none beginning before `floor` (the end of the ID3v2 tag at its start),
// except that an ID3v1 tag in the last 128 bytes always counts, as the tag
// probe counts it. Each is taken only when its sizes are consistent and it
// lies wholly in the file; the search stops at the first place where none
// ends. A read that fails stops it as well.
TrailingLayout findTrailingStructures(int fd, uint64_t length, uint64_t floor);
