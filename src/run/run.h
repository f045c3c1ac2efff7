// The run room: the passes that make up a run, over the input files in
// command-line order, and the settings and per-file results they share.
//  - run_state.h: RunOptions, InputFiles, FileResults.
//  - recovery_pass.h: finish what an interrupted run left half-changed.
//  - analysis_pass.h: probe, measure or re-use, print the figures.
//  - write_pass.h: store the results in each file's tag.
//  - strip_pass.h: -N, remove every ID3 tag.
//  - soundcheck_update.h: -i, patch existing iTunNORM comments in place.
// Each pass returns the run's exit status; only main ends the process.
// Internal: analysis_workers.h (the worker scheduler), reuse.h (-f),
// pass_messages.h (what the passes print in common).
// Builds on loudness/, soundcheck/, tags/ and base/.
#pragma once

#include "run/analysis_pass.h"
#include "run/recovery_pass.h"
#include "run/run_state.h"
#include "run/soundcheck_update.h"
#include "run/strip_pass.h"
#include "run/write_pass.h"
