// Changing MP3 files in place: replacing the ID3v2 tag at the start of a
// file (and with it, on request, cutting an ID3v1 tag off its end), and
// cutting both tags off (-N).
//
// Each operation works on the descriptor the caller opened read-write,
// locked and checked (FileLock), never on the path again, and makes its
// change through applyFileChange (recovery_record.h): at every instant the
// file is the original, the complete result, or recoverable by the next run;
// and it is durable when the operation returns true. A file left unchanged,
// or a change stopped midway by a failing write, is reported on standard
// error, naming the file.
#pragma once

#include <cstdint>

// Puts the `tag_size`-byte `tag` at offset 0 in place of the
// `old_tag_size`-byte old tag region of a file that was `file_length` bytes
// long; the bytes after the old region follow the new tag unchanged, but for
// the last 128 with `cut_id3v1` (the caller has made sure they are an ID3v1
// tag that may go). True when the file was updated. In file_update.cpp L is
// the file length, S the size of the old tag region and N that of the new
// tag.
//
// With `tail`, the bytes from `tail->from` to the end of the file (an APEv2
// tag after the audio and what follows it) are replaced by its bytes in the
// same change; `cut_id3v1` is then not looked at (the tail holds what is
// kept).
struct TailReplacement {
  uint64_t from = 0;
  const unsigned char* bytes = nullptr;
  uint64_t length = 0;
};
bool replaceTagInFile(int fd, const char* path, uint64_t file_length, uint64_t old_tag_size,
                      const unsigned char* tag, uint64_t tag_size, bool cut_id3v1,
                      const TailReplacement* tail = nullptr);

// Cuts the first `id3v2_size` bytes (0: no ID3v2 tag) and, with
// `has_id3v1`, the last 128 bytes off a file that was `file_length` bytes
// long, when the tags are still where they were found. True when the file
// was changed.
bool stripTagsFromFile(int fd, const char* path, uint64_t file_length, uint64_t id3v2_size,
                       bool has_id3v1);
