#include "tags/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>

#include <id3tag.h>

#include "base/base.h"
#include "tags/trailing_tags.h"

namespace {

constexpr size_t kHeadBytes = 2048;
constexpr size_t kTailBytes = 128;
constexpr unsigned char kFooterFlag = 0x10;
constexpr uint64_t kFooterSize = 10;

// True when the last 128 bytes of the file hold an ID3v1 tag.
bool endsWithID3v1Tag(const char* path) {
  FilePtr file(std::fopen(path, "rb"));
  if (!file) return false;
  // Fails for a file shorter than 128 bytes: no tail, no ID3v1 tag.
  if (fseeko(file.get(), -static_cast<off_t>(kTailBytes), SEEK_END) != 0) return false;
  unsigned char tail[kTailBytes];
  if (std::fread(tail, 1, kTailBytes, file.get()) != kTailBytes) return false;
  const off_t length = ftello(file.get());
  return id3_tag_query(tail, kTailBytes) == static_cast<signed long>(kTailBytes) && length > 0 &&
         endsWithID3v1(fileno(file.get()), static_cast<uint64_t>(length));
}

// Where the audio of the regular file at `path`, whose ID3v2 tag ends at
// `id3v2_size`, begins and how many bytes after it are none. Without a
// regular file, as the probe has it: the audio begins after the first tag
// and nothing is found after it.
void findAudio(const char* path, TagProbe& probe) {
  probe.audio_start = probe.id3v2_size;
  probe.trailing_size = 0;
  FileDescriptor fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  const uint64_t before_id3v1 = length - (probe.has_id3v1 && length >= kTailBytes ? kTailBytes : 0);
  probe.audio_start = stackedID3v2Size(fd.get(), probe.id3v2_size, before_id3v1);
  probe.trailing_size = length - findTrailingStructures(fd.get(), length, probe.audio_start).audio_end;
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

namespace {

// id3v2TagSizeInFile for a tag whose header, `head` (`count` bytes), is at
// `offset` of the file.
uint64_t id3v2TagSizeAt(int fd, const unsigned char* head, size_t count, uint64_t offset) {
  uint64_t tag_size = id3v2TagSize(head, count);
  if (tag_size < 10 + kFooterSize || head[3] != 4 || (head[5] & kFooterFlag) == 0) return tag_size;
  char footer[3];
  const off_t at = static_cast<off_t>(offset + tag_size - kFooterSize);
  // A footer that cannot be read lies beyond the end of the file: the size
  // stays as the header gives it, and the file is refused as too short.
  if (::pread(fd, footer, sizeof footer, at) != static_cast<ssize_t>(sizeof footer)) return tag_size;
  if (footer[0] != '3' || footer[1] != 'D' || footer[2] != 'I') tag_size -= kFooterSize;
  return tag_size;
}

}  // namespace

uint64_t id3v2TagSizeInFile(int fd, const unsigned char* head, size_t count) {
  return id3v2TagSizeAt(fd, head, count, 0);
}

uint64_t stackedID3v2Size(int fd, uint64_t first_size, uint64_t end) {
  uint64_t size = first_size;
  while (size > 0 && size < end) {
    unsigned char head[10];
    if (::pread(fd, head, sizeof head, static_cast<off_t>(size)) != static_cast<ssize_t>(sizeof head)) {
      break;
    }
    const uint64_t next = id3v2TagSizeAt(fd, head, sizeof head, size);
    if (next == 0 || next > end - size) break;
    size += next;
  }
  return size;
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

  probe.has_id3v1 = endsWithID3v1Tag(path);
  probe.has_id3v2 = probe.id3v2_size > 0;
  findAudio(path, probe);
  // The ID3v1 tag counts here as the probe found it, should the file have
  // changed in between.
  if (probe.has_id3v1 && probe.trailing_size < kTailBytes) probe.trailing_size = kTailBytes;
  return true;
}
