// Helpers the fuzz targets share: a private scratch folder per process and
// whole-file reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A folder of its own for this process, made on first use under $TMPDIR
// (or /tmp) and removed at exit.
const std::string& scratchDir();

// Replaces the file's content with the bytes; false when that fails.
bool writeWholeFile(const std::string& path, const uint8_t* data, size_t size);

// The file's bytes; false when it cannot be read.
bool readWholeFile(const std::string& path, std::vector<uint8_t>& bytes);

// Stops the process with a report on standard error, so that libFuzzer
// keeps the input: an invariant does not hold.
[[noreturn]] void invariantBroken(const char* what);
