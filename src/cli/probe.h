// The tag probe: where a file's ID3v2 tag ends and whether it ends with an
// ID3v1 tag.
#pragma once

#include <cstdint>

struct TagProbe {
  uint64_t id3v2_size = 0;  // from the tag header; may exceed the file
  bool has_id3v1 = false;
  bool has_id3v2 = false;
};

// Reads at most the first 2048 and the last 128 bytes of the file.
// A file that cannot be opened gives no tags and size 0. A file that opens
// but yields no byte ends the run: "File could not be read or is empty.",
// status 1. Prints "File has an ID3v1 tag." / "File has an ID3v2 tag." when
// verbose.
TagProbe probeTags(const char* path);

// The same findings without any message and without ending the run; false
// when the file opens but yields no byte.
bool probeTagsQuietly(const char* path, TagProbe& probe);
