// The write pass: stores the run's ReplayGain results in each file's tag.
#pragma once

#include "cli/run_state.h"

// For every file whose peak is not negative: load the old tag, set (or with
// -c remove) the ReplayGain frames, the Sound Check step, render under the
// padding policy and put the tag into the file. Ends the run with status 1
// when a file cannot be examined with stat.
void writePass(const InputFiles& input_files, const FileResults& results,
               const RunOptions& options);
