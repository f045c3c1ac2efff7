// The analysis pass: probes every input file, measures it (or re-uses its
// stored values with -f), prints the figures and fills the per-file results.
#pragma once

#include "cli/run_state.h"

// Changes no file. Ends the run with status 1 when a file cannot be
// examined or opened for measuring.
void analysisPass(const InputFiles& input_files, RunOptions& options, FileResults& results);
