/*
 * Searches a file backwards from its end, recognising one tag or block at a time by the bytes just
 * before the current end. Most recognisers take the `end` where a structure must finish and the
 * `floor` it may not begin before, and return its size, or zero when anything disagrees;
 * findAPETagEndingAt fills a location instead. findTrailingStructures subtracts each size and
 * searches again from there, after endsWithID3v1 has settled the last 128 bytes. The file is read
 * by absolute offset, so the descriptor's own position neither matters nor moves.
 */
#include "tags/trailing_tags.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tags/id3v1.h"

namespace {

constexpr uint64_t kID3v1Size = 128;
constexpr uint64_t kAPEFooterSize = 32;
// Bit 31 says a header stands before the items; bit 29 says these 32 bytes are themselves that
// header, not the footer.
constexpr uint32_t kAPEHasHeader = 0x80000000u;
constexpr uint32_t kAPEIsHeader = 0x20000000u;
// An APE item: value size, flags, a key of at least one byte and its NUL.
constexpr uint64_t kAPESmallestItem = 10;
constexpr uint64_t kAPELongestKey = 255;
constexpr uint64_t kID3v2HeaderSize = 10;
constexpr unsigned char kID3v2FooterFlag = 0x10;
constexpr uint64_t kLyricsBeginSize = 11;  // "LYRICSBEGIN"
constexpr uint64_t kLyricsEndSize = 9;     // "LYRICSEND" and "LYRICS200"
constexpr uint64_t kLyrics3v2SizeDigits = 6;
constexpr uint64_t kLyrics3v2FieldHead = 8;  // three-letter id, five-digit size
// Lyrics3v1 holds at most 5100 bytes of lyrics between its markers.
constexpr uint64_t kLyrics3v1MostLyrics = 5100;

}  // namespace

bool readExactlyAt(int fd, unsigned char* bytes, size_t count, uint64_t offset) {
  size_t done = 0;
  while (done < count) {
    ssize_t got = ::pread(fd, bytes + done, count - done, static_cast<off_t>(offset + done));
    // An interrupted read is tried again, but zero bytes means the end of the file and must fail,
    // or the loop would never finish. On failure the buffer may be partly filled.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

uint32_t littleEndian32(const unsigned char* p) {
  // The bytes are widened before shifting, since a top byte of 0x80 or more would overflow a
  // signed int. D0 07 00 00 gives 2000.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

namespace {

// `magic` may be at most 16 characters, the size of the buffer here.
bool hasMagicAt(int fd, uint64_t offset, const char* magic) {
  unsigned char bytes[16];
  const size_t n = std::strlen(magic);
  return readExactlyAt(fd, bytes, n, offset) && std::memcmp(bytes, magic, n) == 0;
}

// A number of `count` ASCII digits; false when any byte is not a digit.
bool decimal(const unsigned char* p, size_t count, uint64_t& value) {
  value = 0;
  for (size_t k = 0; k < count; ++k) {
    if (p[k] < '0' || p[k] > '9') return false;
    value = value * 10 + static_cast<uint64_t>(p[k] - '0');
  }
  return true;
}

// True when the items from `at` to `end` are exactly `count` APE items.
bool apeItemsFill(int fd, uint64_t at, uint64_t end, uint32_t count) {
  // Multiplying in 64 bits keeps a huge count from wrapping, and refuses it before any read: three
  // items need at least 30 bytes. No items in no space is accepted.
  if (end < at || static_cast<uint64_t>(count) * kAPESmallestItem > end - at) return false;
  for (uint32_t k = 0; k < count; ++k) {
    unsigned char head[8 + kAPELongestKey + 1];
    const uint64_t room = end - at;
    if (room < kAPESmallestItem) return false;
    // Near the end of the tag only the bytes left are read, so a key's NUL is never found outside
    // the items. The room test above leaves at least two bytes for key and NUL.
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(room, sizeof head));
    if (!readExactlyAt(fd, head, wanted, at)) return false;
    const uint64_t value_size = littleEndian32(head);
    const unsigned char* key = head + 8;
    const void* nul = std::memchr(key, 0, wanted - 8);
    if (nul == nullptr) return false;
    const uint64_t key_size = static_cast<uint64_t>(static_cast<const unsigned char*>(nul) - key);
    if (key_size == 0) return false;
    const uint64_t item_size = 8 + key_size + 1 + value_size;
    // An item with the key "Title" and a 5-byte value takes 8 + 5 + 1 + 5 = 19 bytes. Refusing one
    // larger than the room keeps `at` from passing `end`, where `end - at` would wrap.
    if (item_size > room) return false;
    at += item_size;
  }
  return at == end;
}

// An ID3v2.4 tag with a footer that ends at `end`: its size.
uint64_t id3v2WithFooterEndingAt(int fd, uint64_t end, uint64_t floor) {
  unsigned char footer[kID3v2HeaderSize];
  // `end` is compared first because the subtraction would wrap in a short file. The smallest tag
  // is a header and a footer, 20 bytes.
  if (end < 2 * kID3v2HeaderSize || end - 2 * kID3v2HeaderSize < floor) return 0;
  if (!readExactlyAt(fd, footer, sizeof footer, end - kID3v2HeaderSize)) return 0;
  if (std::memcmp(footer, "3DI", 3) != 0 || footer[3] != 4 || footer[4] == 0xff ||
      (footer[5] & kID3v2FooterFlag) == 0) {
    return 0;
  }
  uint64_t body = 0;
  for (int k = 6; k < 10; ++k) {
    // Each size byte carries seven bits, so a set top bit means this is no valid size. 00 00 02 01
    // gives 257, and with header and footer the tag is 277 bytes.
    if (footer[k] & 0x80) return 0;
    body = body << 7 | footer[k];
  }
  const uint64_t size = body + 2 * kID3v2HeaderSize;
  if (size > end || end - size < floor) return 0;
  unsigned char header[kID3v2HeaderSize];
  if (!readExactlyAt(fd, header, sizeof header, end - size)) return 0;
  // The header is the footer with "ID3" in place of "3DI".
  if (std::memcmp(header, "ID3", 3) != 0 || std::memcmp(header + 3, footer + 3, 7) != 0) return 0;
  return size;
}

// A Lyrics3v2 block that ends at `end`: its size, with the six digits and
// "LYRICS200". Its fields (three-letter id, five-digit size, text) must
// fill it exactly.
uint64_t lyrics3v2EndingAt(int fd, uint64_t end, uint64_t floor) {
  const uint64_t tail_size = kLyrics3v2SizeDigits + kLyricsEndSize;
  unsigned char tail[kLyrics3v2SizeDigits + kLyricsEndSize];
  if (end < tail_size + kLyricsBeginSize ||
      !readExactlyAt(fd, tail, sizeof tail, end - tail_size)) {
    return 0;
  }
  uint64_t body = 0;
  if (std::memcmp(tail + kLyrics3v2SizeDigits, "LYRICS200", kLyricsEndSize) != 0 ||
      !decimal(tail, kLyrics3v2SizeDigits, body) || body < kLyricsBeginSize) {
    return 0;
  }
  // The six digits count from "LYRICSBEGIN" to the last field, not themselves or the end marker:
  // "000030" makes a block of 30 + 15 = 45 bytes.
  const uint64_t size = body + tail_size;
  if (size > end || end - size < floor) return 0;
  // Six digits limit this allocation to 999999 bytes.
  std::vector<unsigned char> block(static_cast<size_t>(body));
  if (!readExactlyAt(fd, block.data(), block.size(), end - size)) return 0;
  if (std::memcmp(block.data(), "LYRICSBEGIN", kLyricsBeginSize) != 0) return 0;
  for (size_t at = kLyricsBeginSize; at != block.size();) {
    uint64_t field = 0;
    if (block.size() - at < kLyrics3v2FieldHead) return 0;
    for (int k = 0; k < 3; ++k) {
      if (block[at + k] < 'A' || block[at + k] > 'Z') return 0;
    }
    if (!decimal(block.data() + at + 3, 5, field)) return 0;
    // With this test `at` can land on the block's end but never pass it, which the loop's `!=`
    // relies on. A field with size "00003" takes 8 + 3 = 11 bytes.
    if (field > block.size() - at - kLyrics3v2FieldHead) return 0;
    at += kLyrics3v2FieldHead + field;
  }
  return size;
}

// A Lyrics3v1 block that ends at `end`: its size. Its lyrics hold neither
// marker, so the block begins at the last "LYRICSBEGIN" before "LYRICSEND".
uint64_t lyrics3v1EndingAt(int fd, uint64_t end, uint64_t floor) {
  if (end < kLyricsBeginSize + kLyricsEndSize || end - kLyricsBeginSize - kLyricsEndSize < floor ||
      !hasMagicAt(fd, end - kLyricsEndSize, "LYRICSEND")) {
    return 0;
  }
  const uint64_t lyrics_end = end - kLyricsEndSize;
  uint64_t from = lyrics_end - kLyricsBeginSize;
  from = from > kLyrics3v1MostLyrics ? from - kLyrics3v1MostLyrics : 0;
  // The first test in this function leaves at least 11 bytes between `floor` and the end marker,
  // so the window always has room for one "LYRICSBEGIN".
  if (from < floor) from = floor;
  std::vector<unsigned char> window(static_cast<size_t>(lyrics_end - from));
  if (!readExactlyAt(fd, window.data(), window.size(), from)) return 0;
  // Decrementing inside the condition lets offset 0 be tested without the unsigned counter
  // wrapping. A full window of 5111 bytes is searched from offset 5100 down.
  for (size_t at = window.size() - kLyricsBeginSize + 1; at-- > 0;) {
    if (std::memcmp(window.data() + at, "LYRICSBEGIN", kLyricsBeginSize) == 0) {
      return end - (from + at);
    }
  }
  return 0;
}

}  // namespace

bool findAPETagEndingAt(int fd, uint64_t end, uint64_t floor, APETagLocation& ape) {
  // Cleared first and filled only after every check, so a false result leaves all fields at their
  // defaults.
  ape = APETagLocation();
  unsigned char footer[kAPEFooterSize];
  if (end < kAPEFooterSize || end - kAPEFooterSize < floor ||
      !readExactlyAt(fd, footer, sizeof footer, end - kAPEFooterSize)) {
    return false;
  }
  if (std::memcmp(footer, "APETAGEX", 8) != 0) return false;
  const uint32_t version = littleEndian32(footer + 8);
  const uint64_t size = littleEndian32(footer + 12);  // the items and the footer
  const uint32_t count = littleEndian32(footer + 16);
  const uint32_t flags = littleEndian32(footer + 20);
  if ((version != 1000 && version != 2000) || (flags & kAPEIsHeader) != 0 || size < kAPEFooterSize ||
      size > end || end - size < floor) {
    return false;
  }
  const bool has_header = version == 2000 && (flags & kAPEHasHeader) != 0;
  // The stored size leaves the header out: a size of 132 with a header makes a tag of 164 bytes,
  // its items beginning 132 bytes before `end`. The header flag is ignored in version 1000.
  const uint64_t whole = size + (has_header ? kAPEFooterSize : 0);
  if (whole > end || end - whole < floor) return false;
  if (has_header) {
    unsigned char header[kAPEFooterSize];
    if (!readExactlyAt(fd, header, sizeof header, end - whole)) return false;
    if (std::memcmp(header, "APETAGEX", 8) != 0 || littleEndian32(header + 8) != version ||
        littleEndian32(header + 12) != size || littleEndian32(header + 16) != count ||
        (littleEndian32(header + 20) & kAPEIsHeader) == 0) {
      return false;
    }
  }
  const uint64_t footer_offset = end - kAPEFooterSize;
  const uint64_t items_offset = end - size;
  if (!apeItemsFill(fd, items_offset, footer_offset, count)) return false;
  ape.offset = end - whole;
  ape.size = whole;
  ape.footer_offset = footer_offset;
  ape.items_offset = items_offset;
  ape.version = version;
  ape.item_count = count;
  ape.flags = flags;
  ape.has_header = has_header;
  return true;
}

bool endsWithID3v1(int fd, uint64_t length) {
  if (length < kID3v1Size || !hasMagicAt(fd, length - kID3v1Size, "TAG")) return false;
  APETagLocation ape;
  // Both searches use floor 0, so a tag counts here however far back it begins.
  return !findAPETagEndingAt(fd, length, 0, ape) && id3v2WithFooterEndingAt(fd, length, 0) == 0;
}

TrailingLayout findTrailingStructures(int fd, uint64_t length, uint64_t floor) {
  TrailingLayout layout;
  uint64_t end = length;
  std::vector<TrailingStructure> found;
  // Moves `end` back to the structure's first byte, where the next search must finish. `size` must
  // not exceed `end`.
  auto take = [&](TrailingKind kind, uint64_t size) {
    end -= size;
    found.push_back({kind, end, size});
  };
  // The ID3v1 tag that ends the file counts as the probe counts it, even
  // where it overlaps the ID3v2 tag; so do the blocks its "TAG+" extends.
  if (endsWithID3v1(fd, length)) take(TrailingKind::kID3v1, kID3v1Size);
  // An ID3v1 tag taken above may begin before `floor`. `end` is then below `floor`, every test in
  // the loop fails, and audio_end stays below `floor` too.
  while (found.size() < kMostTrailingStructures) {
    const bool after_id3v1 = !found.empty() && found.back().kind == TrailingKind::kID3v1;
    APETagLocation ape;
    uint64_t size = 0;
    if (after_id3v1 && end >= kExtendedID3v1Size && end - kExtendedID3v1Size >= floor &&
        hasMagicAt(fd, end - kExtendedID3v1Size, "TAG+")) {
      take(TrailingKind::kExtendedID3v1, kExtendedID3v1Size);
    } else if (findAPETagEndingAt(fd, end, floor, ape)) {
      take(TrailingKind::kAPEv2, ape.size);
    } else if ((size = lyrics3v2EndingAt(fd, end, floor)) != 0) {
      take(TrailingKind::kLyrics3v2, size);
    } else if ((size = id3v2WithFooterEndingAt(fd, end, floor)) != 0) {
      take(TrailingKind::kID3v2, size);
    } else if ((size = lyrics3v1EndingAt(fd, end, floor)) != 0) {
      take(TrailingKind::kLyrics3v1, size);
    } else if (end >= kID3v1Size && end - kID3v1Size >= floor &&
               hasMagicAt(fd, end - kID3v1Size, "TAG")) {
      // Tried last, because "TAG" at this distance may be bytes inside one of the structures
      // tested above.
      take(TrailingKind::kID3v1, kID3v1Size);
    } else {
      break;
    }
  }
  layout.audio_end = end;
  // Found last to first, so reversed into file order. In a 10000-byte file ending with a 164-byte
  // APE tag and an ID3v1 tag, `end` goes to 9872, then 9708, which becomes audio_end.
  layout.structures.assign(found.rbegin(), found.rend());
  return layout;
}
