#include "tags/tag_bytes.h"

#include <cstdio>
#include <cstring>

#include <id3tag.h>

#include "base/base.h"

namespace {

// Kept word for word: scripts match this text.
constexpr char kVerbatimShortTagWarning[] = "Warning: premature end of file, or tag is b0rked\n";

}  // namespace

std::vector<unsigned char> readTagBytes(const char* path, uint64_t size, bool warn) {
  // The size comes from a tag header, which outside input controls: the
  // buffer grows with the bytes actually read and never beyond them.
  constexpr size_t kChunk = 64 * 1024;
  std::vector<unsigned char> bytes;
  FilePtr file(std::fopen(path, "rb"));
  if (file) {
    while (bytes.size() < size) {
      uint64_t want = size - bytes.size();
      size_t chunk = want < kChunk ? static_cast<size_t>(want) : kChunk;
      size_t old_size = bytes.size();
      bytes.resize(old_size + chunk);
      size_t got = std::fread(bytes.data() + old_size, 1, chunk, file.get());
      bytes.resize(old_size + got);
      if (got < chunk) break;
    }
  }
  if (warn && bytes.size() < size) {
    std::fputs(kVerbatimShortTagWarning, stderr);
  }
  return bytes;
}

bool beginsWithUnreadableID3v2(const char* path) {
  unsigned char head[10];
  FilePtr file(std::fopen(path, "rb"));
  if (!file) return false;
  size_t got = std::fread(head, 1, sizeof head, file.get());
  return got >= 3 && std::memcmp(head, "ID3", 3) == 0 && id3_tag_query(head, got) <= 0;
}
