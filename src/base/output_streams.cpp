/*
 * Names a failed standard stream, flushing stdout first so buffered writes count.
 */
#include "base/output_streams.h"

#include <cstdio>

const char* failedStandardStream() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return "standard output";
  if (std::ferror(stderr)) return "standard error";
  return nullptr;
}
