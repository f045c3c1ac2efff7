// The tag probe: where a file's ID3v2 tag ends and whether it ends with an
// ID3v1 tag.
#pragma once

#include <cstdint>

struct TagProbe {
  uint64_t id3v2_size = 0;  // from the tag header; may exceed the file
  bool has_id3v1 = false;
  bool has_id3v2 = false;
};

// Reads at most the first 2048 and the last 128 bytes of the file; prints
// nothing. A file that cannot be opened gives no tags and size 0. False when
// the file opens but yields no byte.
bool probeTags(const char* path, TagProbe& probe);
