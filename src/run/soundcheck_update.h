// The -i pass: patches the words of every file's existing iTunNORM comment in
// place from the ReplayGain values stored in its tag.
#pragma once

#include "run/run_state.h"

// Uses options.soundcheck_album (-A), options.verbose and
// options.display_only. Returns 0, or 1 after "File could not be read or is
// empty." when a file opens but yields no byte (the files before it have
// been updated).
int updateSoundCheckFiles(const InputFiles& input_files, const RunOptions& options);
