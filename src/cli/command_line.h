// The command line: options, usage text, version line.
#pragma once

#include <optional>

#include "run/run.h"

// Fills `options` (its verbose and display-only flags too) and `input_files`.
// Returns the exit status when the command line ends the run at once: 0
// after -h (usage text) or -v (version line), 1 after the message and usage
// text for a missing or malformed value of -g, -p or -P. Returns nothing
// when the run goes on.
std::optional<int> parseCommandLine(int argc, char** argv, RunOptions& options,
                                    InputFiles& input_files);

// The usage text, with `program` as the program path, to standard output.
void printUsage(const char* program);

// `message` and a newline to standard error, then the usage text when
// `program` is not null; returns the exit status of a usage error, 1.
int usageError(const char* message, const char* program);
