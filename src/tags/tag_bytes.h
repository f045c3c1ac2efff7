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
