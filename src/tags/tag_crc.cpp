#include "tags/tag_crc.h"

#include <array>
#include <cstring>

namespace {

constexpr uint64_t kHeaderSize = 10;
constexpr unsigned char kFlagUnsynchronised = 0x80;
constexpr unsigned char kFlagExtendedHeader = 0x40;
// ID3v2.4 extended header flags.
constexpr unsigned char kV24Update = 0x40;
constexpr unsigned char kV24CRC = 0x20;
// ID3v2.3 extended header flag.
constexpr unsigned kV23CRC = 0x8000;

uint64_t synchsafe(const unsigned char* p, int count) {
  uint64_t value = 0;
  for (int k = 0; k < count; ++k) value = (value << 7) | (p[k] & 0x7F);
  return value;
}

uint64_t bigEndian(const unsigned char* p, int count) {
  uint64_t value = 0;
  for (int k = 0; k < count; ++k) value = (value << 8) | p[k];
  return value;
}

std::array<uint32_t, 256> crcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

// CRC-32 of ISO 3309 (reflected, polynomial 0x04C11DB7), as ID3v2 asks.
uint32_t crc32(const unsigned char* data, uint64_t size) {
  static const std::array<uint32_t, 256> table = crcTable();
  uint32_t crc = 0xFFFFFFFFu;
  for (uint64_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// ID3v2.4: the CRC, 35 bits in five synchsafe bytes, covers everything
// between the extended header and the end of the tag (padding included,
// footer not).
TagCRC refreshV24(unsigned char* tag, uint64_t end) {
  const uint64_t at = kHeaderSize;
  if (end - at < 6) return TagCRC::kUnsupported;
  const uint64_t extended_size = synchsafe(tag + at, 4);
  if (extended_size < 6 || extended_size > end - at) return TagCRC::kUnsupported;
  if (tag[at + 4] != 1) return TagCRC::kUnsupported;  // one flag byte, as written
  const unsigned char flags = tag[at + 5];
  if (!(flags & kV24CRC)) return TagCRC::kNone;
  const uint64_t extended_end = at + extended_size;
  uint64_t data = at + 6;
  if (flags & kV24Update) {
    if (data >= extended_end) return TagCRC::kUnsupported;
    data += 1 + tag[data];
  }
  if (data >= extended_end || tag[data] < 5 || extended_end - data < 6) {
    return TagCRC::kUnsupported;
  }
  const uint32_t crc = crc32(tag + extended_end, end - extended_end);
  for (int k = 0; k < 5; ++k) {
    tag[data + 1 + k] = static_cast<unsigned char>((crc >> (7 * (4 - k))) & 0x7F);
  }
  return TagCRC::kUpdated;
}

// ID3v2.3: the CRC, four bytes, covers the frames without the padding.
TagCRC refreshV23(unsigned char* tag, uint64_t end, bool unsynchronised) {
  const uint64_t at = kHeaderSize;
  if (end - at < 4) return TagCRC::kUnsupported;
  const uint64_t extended_size = bigEndian(tag + at, 4);
  if (extended_size > end - at - 4) return TagCRC::kUnsupported;
  if (extended_size < 6) return TagCRC::kNone;  // no flags: libid3tag looks no further
  // The header and its CRC would have to be read through the
  // unsynchronisation.
  if (unsynchronised) return TagCRC::kUnsupported;
  const unsigned flags = static_cast<unsigned>(bigEndian(tag + at + 4, 2));
  if (!(flags & kV23CRC)) return TagCRC::kNone;
  const uint64_t frames = at + 4 + extended_size;
  const uint64_t padding = bigEndian(tag + at + 6, 4);
  if (extended_size < 10 || padding > end - frames) return TagCRC::kUnsupported;
  const uint32_t crc = crc32(tag + frames, end - padding - frames);
  for (int k = 0; k < 4; ++k) tag[at + 10 + k] = static_cast<unsigned char>(crc >> (8 * (3 - k)));
  return TagCRC::kUpdated;
}

}  // namespace

TagCRC refreshTagCRC(unsigned char* tag, uint64_t size) {
  if (size < kHeaderSize || std::memcmp(tag, "ID3", 3) != 0) return TagCRC::kNone;
  const unsigned char flags = tag[5];
  if (!(flags & kFlagExtendedHeader)) return TagCRC::kNone;
  const uint64_t body = synchsafe(tag + 6, 4);
  if (body > size - kHeaderSize) return TagCRC::kUnsupported;
  const uint64_t end = kHeaderSize + body;
  switch (tag[3]) {
    case 4:
      return refreshV24(tag, end);
    case 3:
      return refreshV23(tag, end, (flags & kFlagUnsynchronised) != 0);
    default:
      return TagCRC::kNone;  // ID3v2.2 has no CRC
  }
}
