// Before anything reads a file: the change an interrupted run (a crash, a
// kill, a power cut) left behind in one of the input files is finished.
#pragma once

#include "run/run_state.h"

// For every input file with a recovery record beside it, finishes the
// change the record describes (one line on standard error), or removes a
// record whose change never began. A file whose record cannot be applied
// (not the tool's, another file's, a failing write), or with display only
// one that has a change to finish, is taken out of `input_files` with a
// warning: it is neither measured nor changed in this run.
void recoveryPass(InputFiles& input_files, const RunOptions& options);
