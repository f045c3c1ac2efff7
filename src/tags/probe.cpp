#include "tags/probe.h"

#include <sys/types.h>

#include <cstdio>

#include <id3tag.h>

#include "base/base.h"

namespace {

constexpr size_t kHeadBytes = 2048;
constexpr size_t kTailBytes = 128;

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

bool probeTags(const char* path, TagProbe& probe) {
  probe = TagProbe();
  unsigned char head[kHeadBytes];
  size_t head_count = 0;
  {
    FilePtr file(std::fopen(path, "rb"));
    if (!file) return true;  // nothing read: no tags, size 0
    head_count = std::fread(head, 1, kHeadBytes, file.get());
  }
  if (head_count == 0) return false;

  probe.has_id3v1 = endsWithID3v1(path);
  // The size comes from the 10-byte header and may exceed the bytes read,
  // or the file itself. A negative result marks a footer: no tag here.
  signed long size = id3_tag_query(head, head_count);
  if (size > 0) {
    probe.id3v2_size = static_cast<uint64_t>(size);
    probe.has_id3v2 = true;
  }
  return true;
}
