#include "tags/probe.h"

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>

#include <id3tag.h>

#include "base/base.h"

namespace {

constexpr size_t kHeadBytes = 2048;
constexpr size_t kTailBytes = 128;
constexpr unsigned char kFooterFlag = 0x10;
constexpr uint64_t kFooterSize = 10;

// True when the last 128 bytes of the file hold an ID3v1 tag.
bool endsWithID3v1(const char* path) {
  FilePtr file(std::fopen(path, "rb"));
  if (!file) return false;
  // Fails for a file shorter than 128 bytes: no tail, no ID3v1 tag.
  if (fseeko(file.get(), -static_cast<off_t>(kTailBytes), SEEK_END) != 0) return false;
  unsigned char tail[kTailBytes];
  if (std::fread(tail, 1, kTailBytes, file.get()) != kTailBytes) return false;
  return id3_tag_query(tail, kTailBytes) == static_cast<signed long>(kTailBytes);
}

}  // namespace

uint64_t id3v2TagSize(const unsigned char* head, size_t count) {
  // A negative result marks a footer, which is no tag here.
  signed long size = id3_tag_query(head, count);
  if (size <= 0 || head[0] != 'I') return 0;
  uint64_t tag_size = static_cast<uint64_t>(size);
  if (head[3] != 4 && (head[5] & kFooterFlag) != 0) tag_size -= kFooterSize;
  return tag_size;
}

uint64_t id3v2TagSizeInFile(int fd, const unsigned char* head, size_t count) {
  uint64_t tag_size = id3v2TagSize(head, count);
  if (tag_size < 10 + kFooterSize || head[3] != 4 || (head[5] & kFooterFlag) == 0) return tag_size;
  char footer[3];
  const off_t at = static_cast<off_t>(tag_size - kFooterSize);
  // A footer that cannot be read lies beyond the end of the file: the size
  // stays as the header gives it, and the file is refused as too short.
  if (::pread(fd, footer, sizeof footer, at) != static_cast<ssize_t>(sizeof footer)) return tag_size;
  if (footer[0] != '3' || footer[1] != 'D' || footer[2] != 'I') tag_size -= kFooterSize;
  return tag_size;
}

bool probeTags(const char* path, TagProbe& probe) {
  probe = TagProbe();
  unsigned char head[kHeadBytes];
  size_t head_count = 0;
  {
    FilePtr file(std::fopen(path, "rb"));
    if (!file) return true;  // nothing read: no tags, size 0
    head_count = std::fread(head, 1, kHeadBytes, file.get());
    // The size comes from the 10-byte header and may exceed the bytes
    // read, or the file itself.
    if (head_count > 0) probe.id3v2_size = id3v2TagSizeInFile(fileno(file.get()), head, head_count);
  }
  if (head_count == 0) return false;

  probe.has_id3v1 = endsWithID3v1(path);
  probe.has_id3v2 = probe.id3v2_size > 0;
  return true;
}
