// The strip pass (-N): removes the ID3v2 and ID3v1 tags of every input file.
#pragma once

#include "run/run_state.h"

// For every file the analysis pass found a tag in: "Stripping v1 and v2 from
// file PATH" (or v1, v2) when verbose, then, unless display only, both tags
// cut off. A file that is not as it was examined, or can no longer be
// examined at all (moved away or deleted), is left unchanged with a warning
// and the run goes on. Returns 0, or 1 when the run stops after a file
// (stopAfterFile).
int stripPass(const InputFiles& input_files, const FileResults& results,
              const RunOptions& options);
