// Changing MP3 files in place: replacing the ID3v2 tag at the start of a
// file, cutting an ID3v1 tag off its end, and the strip pass (-N).
//
// Every operation leaves the file either byte-for-byte unchanged or fully
// updated when a call fails, and says so on standard error naming the file.
#pragma once

#include <cstdint>

#include "cli/run_state.h"

// Puts the N-byte tag at offset 0 in place of the S-byte old tag region of a
// file that was L bytes long; the bytes after the old region follow the new
// tag unchanged. True when the file was updated; false when it was left
// unchanged (a message naming the file has been printed).
bool replaceTagInFile(const char* path, uint64_t L, uint64_t S, const unsigned char* tag,
                      uint64_t N);

// Cuts the last 128 bytes off the file ("Erasing old id3v1 tag." when
// verbose). Ends the run with status 1 when the file cannot be examined.
void eraseID3v1Tag(const char* path);

// The ID3v1 rule, applied after a tag has been put into the file.
bool shouldEraseID3v1(const RunOptions& options, bool has_id3v1, bool has_id3v2);

// -N: removes the ID3v2 and ID3v1 tags of every input file.
void stripPass(const InputFiles& input_files, const FileResults& results);
