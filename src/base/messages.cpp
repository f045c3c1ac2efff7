/*
 * Formats a printf-style reason and sends it to standard error as one warning line.
 */
#include "base/messages.h"

#include <cstdarg>
#include <cstdio>
#include <string>

void warnFileUnchanged(const char* path, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring call uses up args, so the second call needs its own copy.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(&text[0], text.size() + 1, format, again);
  va_end(again);
  std::string line = std::string("WARNING: ") + path + ": " + text + "; file left unchanged\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}
