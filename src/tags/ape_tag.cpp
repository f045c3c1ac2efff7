/*
 * Finds the APE tag that follows a file's audio, splits it into items, and turns an edited item
 * list back into bytes. readTrailingAPETag locates the tag, reads its bytes and hands them to
 * parseAPETag, which fills an APETag; setAPEItemText and removeAPEItems then change only that
 * structure in memory. renderAPETag produces the new bytes, and parseAPETag also calls it to prove
 * that a tag survives the round trip. Nothing here writes to the file.
 */
#include "tags/ape_tag.h"

#include <cstdint>
#include <cstring>

#include "tags/frames.h"
#include "tags/trailing_tags.h"

namespace {

constexpr size_t kAPEFrameSize = 32;  // header and footer alike
// Bit 31, tested in the footer's flags, announces a header; bit 29 tells a header from a footer.
constexpr uint32_t kHasHeader = 0x80000000u;
constexpr uint32_t kIsHeader = 0x20000000u;
constexpr uint32_t kItemTypeMask = 0x6u;  // bits 1-2: 0 text, 1 binary, 2 external

// Overwrites four bytes in place, lowest byte first whatever the host's byte order: 0x00000120
// becomes 20 01 00 00.
void put32(unsigned char* p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<unsigned char>(v >> (8 * k));
}

void append32(std::vector<unsigned char>& out, uint32_t v) {
  unsigned char bytes[4];
  put32(bytes, v);
  out.insert(out.end(), bytes, bytes + 4);
}

// Whether the key is `b` in any letter case (ASCII); a key holding a NUL
// matches nothing.
bool sameKey(const std::string& a, const char* b) {
  return a.size() == std::strlen(b) && equalFoldingAscii(a.c_str(), b);
}

// The items from `at` to `end`: exactly `count` of them, filling the range.
bool readItems(const unsigned char* bytes, size_t at, size_t end, uint32_t count,
               std::vector<APEItem>& items) {
  for (uint32_t k = 0; k < count; ++k) {
    // Nine bytes are the size, the flags and at least the key's NUL. `at` never passes `end`, so
    // the subtraction cannot wrap.
    if (end - at < 9) return false;
    const uint64_t value_size = littleEndian32(bytes + at);
    APEItem item;
    item.flags = littleEndian32(bytes + at + 4);
    const unsigned char* key = bytes + at + 8;
    const void* nul = std::memchr(key, 0, end - at - 8);
    if (nul == nullptr) return false;
    const size_t key_size = static_cast<const unsigned char*>(nul) - key;
    if (key_size == 0) return false;
    const size_t value_at = at + 8 + key_size + 1;
    // Compared with the room left instead of added to value_at, so a huge size cannot overflow. A
    // 21-character key with an 8-byte value takes 8 + 21 + 1 + 8 = 38 bytes.
    if (value_size > end - value_at) return false;
    item.key.assign(reinterpret_cast<const char*>(key), key_size);
    item.value.assign(bytes + value_at, bytes + value_at + value_size);
    items.push_back(std::move(item));
    at = value_at + static_cast<size_t>(value_size);
  }
  // Bytes left over mean that the count was too low for the range.
  return at == end;
}

}  // namespace

bool parseAPETag(const unsigned char* bytes, size_t size, APETag& tag) {
  tag = APETag();
  if (size < kAPEFrameSize) return false;
  const unsigned char* footer = bytes + size - kAPEFrameSize;
  if (std::memcmp(footer, "APETAGEX", 8) != 0) return false;
  const uint32_t version = littleEndian32(footer + 8);
  // Held in 64 bits so that adding the header's 32 bytes below cannot wrap.
  const uint64_t body = littleEndian32(footer + 12);  // items and footer
  const uint32_t count = littleEndian32(footer + 16);
  const uint32_t flags = littleEndian32(footer + 20);
  if ((version != 1000 && version != 2000) || (flags & kIsHeader) != 0) return false;
  tag.has_header = version == 2000 && (flags & kHasHeader) != 0;
  // The stored size leaves out the header: one 38-byte item gives a body of 70, in a tag of 70
  // bytes without a header or 102 with one.
  if (body < kAPEFrameSize || body + (tag.has_header ? kAPEFrameSize : 0) != size) return false;
  if (tag.has_header) {
    const unsigned char* header = bytes;
    if (std::memcmp(header, "APETAGEX", 8) != 0 || littleEndian32(header + 8) != version ||
        littleEndian32(header + 12) != body || littleEndian32(header + 16) != count ||
        (littleEndian32(header + 20) & kIsHeader) == 0) {
      return false;
    }
    tag.header.assign(header, header + kAPEFrameSize);
  }
  tag.footer.assign(footer, footer + kAPEFrameSize);
  const size_t items_at = tag.has_header ? kAPEFrameSize : 0;
  // From here on a false return can leave `tag` partly filled, so callers must go by the result.
  if (!readItems(bytes, items_at, size - kAPEFrameSize, count, tag.items)) return false;
  // Nothing in the tag that the items and the two frames do not account for.
  const std::vector<unsigned char> again = renderAPETag(tag);
  // A tag with no items also fails here, because it renders to nothing.
  return again.size() == size && std::memcmp(again.data(), bytes, size) == 0;
}

// Patches copies of the stored header and footer at offsets 12 and 16 only, which keeps their
// other bytes. A tag with items must therefore already hold its 32 footer bytes, and its header
// bytes when has_header is set.
std::vector<unsigned char> renderAPETag(const APETag& tag) {
  std::vector<unsigned char> items;
  for (const APEItem& item : tag.items) {
    append32(items, static_cast<uint32_t>(item.value.size()));
    append32(items, item.flags);
    items.insert(items.end(), item.key.begin(), item.key.end());
    items.push_back(0);
    items.insert(items.end(), item.value.begin(), item.value.end());
  }
  std::vector<unsigned char> out;
  if (tag.items.empty()) return out;
  const uint32_t body = static_cast<uint32_t>(items.size() + kAPEFrameSize);
  const uint32_t count = static_cast<uint32_t>(tag.items.size());
  if (tag.has_header) {
    std::vector<unsigned char> header = tag.header;
    put32(header.data() + 12, body);
    put32(header.data() + 16, count);
    out.insert(out.end(), header.begin(), header.end());
  }
  out.insert(out.end(), items.begin(), items.end());
  std::vector<unsigned char> footer = tag.footer;
  put32(footer.data() + 12, body);
  put32(footer.data() + 16, count);
  out.insert(out.end(), footer.begin(), footer.end());
  return out;
}

// Never adds an item: 0 means that no text item has the key or that the only one already holds the
// value. Three matches with an old value give 3, one rewritten and two removed.
int setAPEItemText(APETag& tag, const char* key, const std::string& value) {
  int changed = 0;
  bool set = false;
  for (size_t k = 0; k < tag.items.size();) {
    APEItem& item = tag.items[k];
    if (!sameKey(item.key, key) || (item.flags & kItemTypeMask) != 0) {
      ++k;
      continue;
    }
    if (set) {
      // The next item moves into position k, so k stays put.
      tag.items.erase(tag.items.begin() + static_cast<std::ptrdiff_t>(k));
      ++changed;
      continue;
    }
    set = true;
    const std::vector<unsigned char> bytes(value.begin(), value.end());
    if (item.value != bytes) {
      item.value = bytes;
      ++changed;
    }
    ++k;
  }
  return changed;
}

// Unlike setAPEItemText, this ignores the item type, so binary and external items go too.
int removeAPEItems(APETag& tag, const char* key) {
  int removed = 0;
  for (size_t k = 0; k < tag.items.size();) {
    if (sameKey(tag.items[k].key, key)) {
      tag.items.erase(tag.items.begin() + static_cast<std::ptrdiff_t>(k));
      ++removed;
    } else {
      ++k;
    }
  }
  return removed;
}

bool readFileBytes(int fd, uint64_t from, uint64_t to, std::vector<unsigned char>& bytes) {
  bytes.clear();
  // The second test matters where size_t is narrower than 64 bits and the resize would be cut
  // short.
  if (to < from || to - from > SIZE_MAX) return false;
  bytes.resize(static_cast<size_t>(to - from));
  return readExactlyAt(fd, bytes.data(), bytes.size(), from);
}

TrailingAPETag readTrailingAPETag(int fd, uint64_t length, uint64_t floor) {
  TrailingAPETag found;
  const TrailingLayout layout = findTrailingStructures(fd, length, floor);
  for (const TrailingStructure& structure : layout.structures) {
    if (structure.kind != TrailingKind::kAPEv2) continue;
    // Later matches overwrite earlier ones, so the last in the list wins.
    found.state = TrailingAPETag::State::kReadable;
    found.offset = structure.offset;
    found.size = structure.size;
  }
  if (found.state == TrailingAPETag::State::kNone) {
    // A footer right where the structures stop, which they did not take: a
    // tag whose sizes do not agree with each other or with the file.
    std::vector<unsigned char> footer;
    // The floor test keeps the subtraction from wrapping and the read out of the ID3v2 tag. In
    // this case offset and size stay 0.
    if (layout.audio_end >= floor + kAPEFrameSize &&
        readFileBytes(fd, layout.audio_end - kAPEFrameSize, layout.audio_end, footer) &&
        std::memcmp(footer.data(), "APETAGEX", 8) == 0) {
      found.state = TrailingAPETag::State::kUnreadable;
    }
    return found;
  }
  std::vector<unsigned char> bytes;
  if (!readFileBytes(fd, found.offset, found.offset + found.size, bytes) ||
      !parseAPETag(bytes.data(), bytes.size(), found.tag)) {
    // Offset and size still describe the tag found, but its items may be incomplete.
    found.state = TrailingAPETag::State::kUnreadable;
  }
  return found;
}
