// Changing MP3 files in place: replacing the ID3v2 tag at the start of a
// file, cutting an ID3v1 tag off its end, and cutting both tags off (-N).
//
// Every operation leaves the file either byte-for-byte unchanged or fully
// updated when a call fails, and says so on standard error naming the file.
#pragma once

#include <cstdint>

// Puts the `tag_size`-byte `tag` at offset 0 in place of the
// `old_tag_size`-byte old tag region of a file that was `file_length` bytes
// long; the bytes after the old region follow the new tag unchanged. True
// when the file was updated; false when it was left unchanged (a message
// naming the file has been printed). In file_update.cpp L is the file
// length, S the size of the old tag region and N that of the new tag.
bool replaceTagInFile(const char* path, uint64_t file_length, uint64_t old_tag_size,
                      const unsigned char* tag, uint64_t tag_size);

// Cuts the last 128 bytes off the file when they still hold an ID3v1 tag.
// False, with nothing printed and nothing changed, only when the file cannot
// be examined with stat (the caller ends the run).
bool eraseID3v1Tag(const char* path);

// Cuts the first `id3v2_size` bytes (0: no ID3v2 tag) and, with
// `has_id3v1`, the last 128 bytes off a file that was `file_length` bytes
// long, when the tags are still where they were found. True when the file
// was changed; false when it was left unchanged (a message naming the file
// has been printed).
bool stripTagsFromFile(const char* path, uint64_t file_length, uint64_t id3v2_size,
                       bool has_id3v1);
