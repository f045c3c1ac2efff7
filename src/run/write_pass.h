// The write pass: stores the run's ReplayGain results in each file's tag.
#pragma once

#include <id3tag.h>

#include "run/run_state.h"

// For every file the analysis pass did not leave alone: load the old tag,
// set (or with -c remove) the ReplayGain frames, the Sound Check step,
// render under the padding policy and put the tag into the file. A file
// that can no longer be examined (moved away or deleted since it was
// measured) is left with a warning naming it, and the pass goes on.
// Returns 0, or 1 after "Error while opening file for updating!" when a
// file vanishes between its new tag and the cut of its ID3v1 tag.
int writePass(const InputFiles& input_files, const FileResults& results,
              const RunOptions& options);

// The write pass's Sound Check step on one tag: -J removes the comment, -I
// writes it (track values, or with -A the album values when the run has
// album figures). True when the tag changed.
bool updateITunNORMFrame(id3_tag* tag, const char* path, float track_gain, float track_peak,
                         const RunOptions& options, float album_peak);

// The ID3v1 rule, applied after a tag has been put into the file.
bool shouldEraseID3v1(const RunOptions& options, bool has_id3v1, bool has_id3v2);
