// Command line: options, usage text, version line.
#pragma once

#include "cli/run_state.h"

// Fills `options` and `input_files` and sets `verbose` and `display_only`.
// May end the process: -h and -v with status 0, a missing or malformed
// value of -g, -p or -P with status 1 (message and usage text).
void parseCommandLine(int argc, char** argv, RunOptions& options, InputFiles& input_files);

// The usage text, with `program` as the program path, to standard output.
void printUsage(const char* program);

// `message` and a newline to standard error, then the usage text when
// `program` is not null, then exit with `status`.
[[noreturn]] void dieWithUsage(const char* message, int status, const char* program);
