// Message helpers for the rooms that change files.
#pragma once

// "WARNING: PATH: TEXT; file left unchanged" and a newline on standard
// error, TEXT made from `format` and the arguments as printf makes it: the
// one line that says a file was not changed, and why. Written in one piece.
void warnFileUnchanged(const char* path, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
