// The analysis pass: probes every input file, measures it (or re-uses its
// stored values with -f), prints the figures and fills the per-file results.
#pragma once

#include "run/run_state.h"

// Changes no file. Returns 0, or 1 after the message when a file yields no
// byte, cannot be examined or cannot be opened for measuring (the workers
// are stopped first).
int analysisPass(const InputFiles& input_files, RunOptions& options, FileResults& results);
