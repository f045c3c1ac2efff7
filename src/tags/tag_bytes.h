// Reading a file's ID3v2 tag bytes.
#pragma once

#include <cstdint>
#include <vector>

// The first `size` bytes of the file (fewer when the file is shorter or
// cannot be opened; the vector's size is the count read). Never allocates
// more than the file holds, whatever `size` claims. Prints
// "Warning: premature end of file, or tag is b0rked" on standard error when
// fewer than `size` bytes were read (unless `warn` is false).
std::vector<unsigned char> readTagBytes(const char* path, uint64_t size, bool warn = true);

// True when the file begins with "ID3" but no ID3v2 tag libid3tag can read
// (a size that is not synchsafe, a version byte of 0xFF): no reader parses
// such a tag, and a new tag put in front of it would leave it inside the
// audio, a second tag behind the first.
bool beginsWithUnreadableID3v2(const char* path);
