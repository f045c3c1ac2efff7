// The tag probe: where a file's ID3v2 tag ends and whether it ends with an
// ID3v1 tag.
#pragma once

#include <cstddef>
#include <cstdint>

struct TagProbe {
  uint64_t id3v2_size = 0;  // from the tag header; may exceed the file
  bool has_id3v1 = false;
  bool has_id3v2 = false;
  // Where the audio begins: after the ID3v2 tag and every further ID3v2 tag
  // stacked right behind it (a tool that did not find the first tag put
  // another in front of it); id3v2_size when there is none.
  uint64_t audio_start = 0;
  // The bytes at the end of the file that are no audio: the ID3v1 tag and
  // the tags and blocks before it (trailing_tags.h). 128 for a file that
  // ends with an ID3v1 tag and nothing more, 0 for one with none.
  uint64_t trailing_size = 0;
};

// The size of the ID3v2 tag that `head` (the first `count` bytes of a file)
// begins with, as id3_tag_query reads it, except that the 10-byte footer
// counts only in an ID3v2.4 tag: libid3tag counts it whenever flag bit 0x10
// is set, but ID3v2.2 and ID3v2.3 define no footer, and there the 10 bytes
// after the tag are audio. 0 when no tag begins there.
uint64_t id3v2TagSize(const unsigned char* head, size_t count);

// id3v2TagSize for the file open on `fd`, whose first `count` bytes are
// `head`, with one more check: an ID3v2.4 header that announces a footer
// counts it only when the footer is there ("3DI" ten bytes before the end
// of the tag). A header whose flag is set without a footer behind the tag
// would otherwise make the first ten bytes of audio part of the tag, and a
// rewrite would cut them.
uint64_t id3v2TagSizeInFile(int fd, const unsigned char* head, size_t count);

// The ID3v2 tags stacked at the start of the file open on `fd`: the first
// one, `first_size` bytes, and each further tag that begins right where the
// one before it ends and ends no later than `end`. Their size together.
uint64_t stackedID3v2Size(int fd, uint64_t first_size, uint64_t end);

// Reads at most the first 2048 and the last 128 bytes of the file, and the
// structures after the audio of a regular file; prints nothing. A file that cannot be opened gives no tags and size 0. False when
// the file opens but yields no byte.
bool probeTags(const char* path, TagProbe& probe);
