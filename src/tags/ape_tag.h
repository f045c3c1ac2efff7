// An APEv2 (or APEv1) tag read item by item, changed and rendered again.
//
// Some tools store ReplayGain values in an APEv2 tag after the audio of an
// MP3 file (items "REPLAYGAIN_TRACK_GAIN" and so on), and some players
// (GStreamer among them) apply those before the ID3v2 values. A run keeps
// such items in step with the TXXX frames it writes.
//
// The tag: an optional 32-byte header (APEv2 only), the items, and a 32-byte
// footer. Header and footer: "APETAGEX", the version (1000 or 2000), the
// size of the items and the footer, the number of items, flags, 8 reserved
// bytes; numbers little-endian. An item: the value's size, the item's flags,
// the key (NUL-terminated), the value. Everything the tool does not change
// is rendered again as it was: the items' bytes and order, the version, the
// flags and reserved bytes of header and footer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct APEItem {
  uint32_t flags = 0;
  std::string key;
  std::vector<unsigned char> value;
};

struct APETag {
  bool has_header = false;
  std::vector<unsigned char> header;  // the 32 header bytes as read (when has_header)
  std::vector<unsigned char> footer;  // the 32 footer bytes as read
  std::vector<APEItem> items;
};

// Reads a whole tag (header, items, footer) from `bytes`. False unless the
// footer and the header (when the footer announces one) agree with each
// other and with `size`, the items fill the tag exactly, and rendering the
// tag again gives the same bytes.
bool parseAPETag(const unsigned char* bytes, size_t size, APETag& tag);

// The tag's bytes, with the sizes and item counts of header and footer
// brought up to date; empty when the tag has no item left.
std::vector<unsigned char> renderAPETag(const APETag& tag);

// In every text item whose key is `key` in any letter case (ASCII): the
// first takes `value`, the others are removed. The number of items whose
// bytes changed or that were removed.
int setAPEItemText(APETag& tag, const char* key, const std::string& value);

// Removes every item whose key is `key` in any letter case; the number
// removed.
int removeAPEItems(APETag& tag, const char* key);

// The APEv2 tag after the audio of a file, as the write pass finds it.
struct TrailingAPETag {
  enum class State {
    kNone,        // no APEv2 tag after the audio
    kReadable,    // `tag` holds it, read item by item
    kUnreadable,  // an "APETAGEX" footer whose sizes do not agree, or a tag
                  // that cannot be read item by item: not to be written
  };
  State state = State::kNone;
  uint64_t offset = 0;  // its first byte (the header, or the first item)
  uint64_t size = 0;    // all of it, header and footer included
  APETag tag;
};

// The APEv2 tag among the structures after the audio of the file open on
// `fd` (`length` bytes, its ID3v2 tag ending at `floor`): the last one when
// there are several, whether it ends the file or stands before a Lyrics3
// block, an ID3v1 tag or other such structures.
TrailingAPETag readTrailingAPETag(int fd, uint64_t length, uint64_t floor);

// The bytes of the open file from `from` to `to`; false when they cannot
// all be read.
bool readFileBytes(int fd, uint64_t from, uint64_t to, std::vector<unsigned char>& bytes);
